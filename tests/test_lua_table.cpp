// iterate_lua_table on interpreter states of the test's own, with the
// interpreter's functions taken from the plugin's dependencies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <lua.hpp>

#include "harness.h"
#include "modules.h"

namespace {

struct Lua {
    decltype(&::luaL_newstate) newstate = TK_SYM(luaL_newstate);
    decltype(&::lua_newstate) newstate_with = TK_SYM(lua_newstate);
    decltype(&::lua_close) close = TK_SYM(lua_close);
    decltype(&::luaL_loadstring) loadstring = TK_SYM(luaL_loadstring);
    decltype(&::lua_pcallk) pcallk = TK_SYM(lua_pcallk);
    decltype(&::lua_gettop) gettop = TK_SYM(lua_gettop);
    decltype(&::lua_pushnumber) pushnumber = TK_SYM(lua_pushnumber);
    decltype(&::iterate_lua_table) convert = TK_SYM(iterate_lua_table);
    decltype(&::iterate_lua_table_free) release = TK_SYM(iterate_lua_table_free);

    // Runs a chunk that returns one value and leaves that value on the stack.
    void push(lua_State *L, const char *chunk) const
    {
        ASSERT_EQ(loadstring(L, chunk), 0) << chunk;
        ASSERT_EQ(pcallk(L, 0, 1, 0, 0, nullptr), 0) << chunk;
    }
};

const Lua &lua()
{
    static Lua l;
    return l;
}

struct State {
    lua_State *L = lua().newstate();
    ~State() { lua().close(L); }
};

using Names = std::set<std::string>;

std::string show(dict_t d, const Names &nested_keys);

// A converted dictionary as a map; the values under `nested_keys` are shown
// as nested dictionaries, "{key=value,...}" in key order.
std::map<std::string, std::string> entries(dict_t d, const Names &nested_keys)
{
    std::map<std::string, std::string> out;
    for (int i = 0; i < DICT_BUCKETS; ++i)
        for (dict_entry_t *e = d[i]; e; e = e->next)
            out[e->key] = nested_keys.count(e->key) ? show(static_cast<dict_t>(e->value), nested_keys)
                                                    : std::string(static_cast<const char *>(e->value));
    return out;
}

std::string show(dict_t d, const Names &nested_keys)
{
    std::string out = "{";
    for (const auto &[k, v] : entries(d, nested_keys))
        out += k + "=" + v + ",";
    return out + "}";
}

struct Converted {
    dict_t d;
    explicit Converted(dict_t dict) : d(dict) {}
    ~Converted() { lua().release(d); }
};

} // namespace

TEST(LuaTable, KeysAndValuesAsTexts)
{
    State s;
    lua().push(s.L, "return {a = 'x', [1] = 2, [2.0] = 'two', f = 1.5, g = 1.0, i = 3, b = true, fn = print,"
                    " [true] = 1, [{}] = 'table key', n = {k = 'v', [0] = 0}, z = 'a\\0b', e = ''}");
    int top = lua().gettop(s.L);
    Converted c(lua().convert(s.L, -1));
    ASSERT_NE(c.d, nullptr);
    EXPECT_EQ(lua().gettop(s.L), top);
    std::map<std::string, std::string> expected = {
        {"a", "x"}, {"1", "2"},          {"2", "two"}, {"f", "1.5"}, {"g", "1.0"},
        {"i", "3"}, {"n", "{0=0,k=v,}"}, {"z", "a"},   {"e", ""},
    };
    EXPECT_EQ(entries(c.d, {"n"}), expected);
}

TEST(LuaTable, SameTextKeysEndAsOneEntry)
{
    State s;
    lua().push(s.L, "local t = {} t[1] = 'number' t['1'] = 'string' return t");
    Converted c(lua().convert(s.L, 1)); // a positive index works as well
    ASSERT_NE(c.d, nullptr);
    auto e = entries(c.d, {});
    ASSERT_EQ(e.size(), 1u);
    EXPECT_TRUE(e["1"] == "number" || e["1"] == "string");
}

TEST(LuaTable, TablesOnTheirOwnPathBecomeEmpty)
{
    State s;
    lua().push(s.L, "local t = {name = 't'} t.self = t"
                    " t.a = {b = {name = 'b'}} t.a.b.up = t t.a.b.me = t.a.b"
                    " local shared = {k = 'v'} t.x = shared t.y = shared" // shared, not a cycle
                    " return t");
    Converted c(lua().convert(s.L, -1));
    ASSERT_NE(c.d, nullptr);
    Names nested = {"self", "a", "b", "up", "me", "x", "y"};
    std::map<std::string, std::string> expected = {
        {"name", "t"}, {"self", "{}"}, {"a", "{b={me={},name=b,up={},},}"}, {"x", "{k=v,}"}, {"y", "{k=v,}"},
    };
    EXPECT_EQ(entries(c.d, nested), expected);
}

TEST(LuaTable, DepthIsBounded)
{
    State s;
    lua().push(s.L, "local root = {} local t = root"
                    " for i = 1, 300 do t.n = {v = i} t = t.n end return root");
    Converted c(lua().convert(s.L, -1));
    ASSERT_NE(c.d, nullptr);
    int filled = 0;
    dict_t d = c.d;
    auto dvalue = TK_SYM(dvalue);
    while (dict_t next = static_cast<dict_t>(dvalue(d, "n"))) {
        ++filled;
        d = next;
    }
    EXPECT_EQ(filled, 200); // 200 levels converted, the next one left empty
    EXPECT_EQ(dvalue(d, "v"), nullptr);
}

TEST(LuaTable, NotATableGivesNull)
{
    State s;
    lua().pushnumber(s.L, 5);
    EXPECT_EQ(lua().convert(s.L, -1), nullptr);
    EXPECT_EQ(lua().convert(s.L, 7), nullptr); // no such position
    EXPECT_EQ(lua().gettop(s.L), 1);
    lua().release(nullptr);
}

// An interpreter whose allocator refuses to grow anything once its budget
// is spent: every failure point of the conversion is met in turn, and each
// gives null or a complete dictionary, never a leak or a changed stack.
namespace {
long budget = -1; // negative: unlimited

void *limited_alloc(void *, void *ptr, size_t osize, size_t nsize)
{
    if (nsize == 0) {
        free(ptr);
        return nullptr;
    }
    if (nsize > (ptr ? osize : 0) && budget >= 0) {
        if (budget == 0)
            return nullptr; // stays spent, also for the retry after a collection
        --budget;
    }
    return realloc(ptr, nsize);
}
} // namespace

TEST(LuaTable, RunningOutOfMemoryGivesNullAndLeaksNothing)
{
    lua_State *L = lua().newstate_with(limited_alloc, nullptr);
    ASSERT_NE(L, nullptr);
    lua().push(L, "local t = {} for i = 1, 40 do t[i + 1000] = i + 0.25 end t.n = {7.5, {8.5}} return t");
    int top = lua().gettop(L);
    int failures = 0;
    bool done = false;
    for (long b = 0; b < 100000 && !done; ++b) {
        budget = b;
        dict_t d = lua().convert(L, -1);
        budget = -1;
        EXPECT_EQ(lua().gettop(L), top);
        if (!d) {
            ++failures;
            continue;
        }
        done = true;
        auto e = entries(d, {"n", "2"});
        EXPECT_EQ(e.size(), 41u);
        EXPECT_EQ(e["1001"], "1.25");
        EXPECT_EQ(e["1040"], "40.25");
        EXPECT_EQ(e["n"], "{1=7.5,2={1=8.5,},}");
        lua().release(d);
    }
    EXPECT_TRUE(done);
    EXPECT_GT(failures, 0);
    lua().close(L);
}
