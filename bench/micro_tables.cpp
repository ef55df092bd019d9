// The dictionary and iterate_lua_table on request-sized data: the headers
// and cookies of a browser's request.
#include <lua.hpp>

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench.h"
#include "dictionary.h"
#include "modules.h"

namespace bench {
namespace {

const std::vector<std::pair<std::string, std::string>> &request_fields()
{
    // Static, because the registered lambdas and the pointers handed to the dictionary and the map
    // refer to these texts long after registration. The keys all differ, so the map ends up with
    // 16 entries and no value is overwritten.
    static const std::vector<std::pair<std::string, std::string>> fields = {
        {"method", "GET"},
        {"path", "/lua/users/42"},
        {"version", "HTTP/1.1"},
        {"host", "127.0.0.1:8080"},
        {"user-agent", "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0"},
        {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"accept-language", "en-GB,en;q=0.5"},
        {"accept-encoding", "gzip, deflate, br"},
        {"connection", "keep-alive"},
        {"referer", "http://127.0.0.1:8080/lua/"},
        {"upgrade-insecure-requests", "1"},
        {"sec-fetch-dest", "document"},
        {"sec-fetch-mode", "navigate"},
        {"sec-fetch-site", "same-origin"},
        {"id", "42"},
        {"page", "3"},
    };
    return fields;
}

// Build the request's dictionary, look every field up once, release it.
void register_dictionary()
{
    auto *make = fn<decltype(::dict)>("dict");
    auto *put = fn<decltype(::dput)>("dput");
    auto *value = fn<decltype(::dvalue)>("dvalue");
    auto *release = fn<decltype(::freedict)>("freedict");
    if (!make || !put || !value || !release)
        return;
    const auto &fields = request_fields();
    const std::string row = "dictionary 16 fields";
    pair_side(row, true, "dict + dput + dvalue + freedict", [=, &fields](benchmark::State &st) {
        for (auto _ : st) {
            dict_t d = make();
            for (const auto &f : fields)
                put(d, f.first.c_str(), const_cast<char *>(f.second.c_str()));
            for (const auto &f : fields)
                benchmark::DoNotOptimize(value(d, f.first.c_str()));
            release(d);
        }
    });
    pair_side(row, false, "std::unordered_map<std::string, const char *>", [&fields](benchmark::State &st) {
        for (auto _ : st) {
            // Built inside the loop, so that allocating and destroying the map is timed, as make
            // and release are on the other side. The keys are copied, the values only pointed to.
            std::unordered_map<std::string, const char *> m;
            for (const auto &f : fields)
                m[f.first] = f.second.c_str();
            // Each key was inserted just above, so find cannot return end() and its result is
            // dereferenced unchecked.
            for (const auto &f : fields)
                benchmark::DoNotOptimize(m.find(f.first)->second);
        }
    });
}

// The same fields as a script table, with a nested table of three cookies.
void push_request_table(lua_State *L)
{
    lua_createtable(L, 0, 0);
    for (const auto &f : request_fields()) {
        lua_pushstring(L, f.second.c_str());
        lua_setfield(L, -2, f.first.c_str());
    }
    // While this table is on top, -2 in the loop means the table just below the pushed text. The
    // last setfield pops it into the outer table, which alone stays on the stack for the caller.
    lua_createtable(L, 0, 0);
    for (const char *c : {"session", "theme", "lang"}) {
        lua_pushstring(L, "3f9a1c2b7d");
        lua_setfield(L, -2, c);
    }
    lua_setfield(L, -2, "cookie");
}

struct text_pair {
    char *key, *value;
};

// The least a conversion can do: walk with lua_next and copy every text.
void copy_walk(lua_State *L, int index, std::vector<text_pair> &out)
{
    // A copy of the table on top puts it at -2 for lua_next, whether index was relative or
    // absolute.
    lua_pushvalue(L, index);
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        // lua_tostring converts a number in place, which would confuse lua_next if done to the key
        // itself, so it is given a copy. The stack is now table, key, value, copy, hence -2 for
        // the value.
        lua_pushvalue(L, -2);
        const char *k = lua_tostring(L, -1);
        if (lua_type(L, -2) == LUA_TTABLE)
            copy_walk(L, -2, out);
        else if (const char *v = lua_tostring(L, -2))
            out.push_back({strdup(k), strdup(v)});
        // Drops the copy and the value but leaves the key, from which lua_next goes on.
        lua_pop(L, 2);
    }
    lua_pop(L, 1);
}

void register_iterate()
{
    auto *iterate = fn<decltype(::iterate_lua_table)>("iterate_lua_table");
    auto *release = fn<decltype(::iterate_lua_table_free)>("iterate_lua_table_free");
    if (!iterate || !release)
        return;
    const std::string row = "iterate_lua_table 16 fields + 3 cookies";
    pair_side(row, true, "iterate_lua_table + iterate_lua_table_free", [=](benchmark::State &st) {
        lua_State *L = luaL_newstate();
        push_request_table(L);
        for (auto _ : st) {
            dict_t d = iterate(L, -1);
            benchmark::DoNotOptimize(d);
            release(d);
        }
        lua_close(L);
    });
    pair_side(row, false, "lua_next walk copying each text", [](benchmark::State &st) {
        lua_State *L = luaL_newstate();
        push_request_table(L);
        // The walk flattens the nested table and records no pair for "cookie" itself, so each pass
        // yields 16 + 3 = 19 pairs. Their texts come from strdup and text_pair has no destructor,
        // so they must be freed before clear, which keeps the capacity for the next pass.
        std::vector<text_pair> out;
        for (auto _ : st) {
            copy_walk(L, -1, out);
            for (auto &p : out) {
                free(p.key);
                free(p.value);
            }
            out.clear();
        }
        lua_close(L);
    });
}

} // namespace

void register_tables()
{
    register_dictionary();
    register_iterate();
}

} // namespace bench
