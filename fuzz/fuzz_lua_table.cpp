// Fuzz target: iterate_lua_table on script tables built from the input.
// The bytes drive a small builder: new tables hung under other tables,
// entries with string, integer, float, boolean and table keys, values of
// every kind, and references back to any table (so cycles and shared
// subtables occur). The dictionary is compared with a model computed here
// from the same tables, the stack must be left as found, and releasing the
// dictionary must free everything (LeakSanitizer watches).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>

#include <lua.hpp>

#include "check.h"
#include "modules.h"

namespace {

constexpr int kMaxTables = 48;

// Reads bytes of the input one at a time; zeros once it is used up.
struct Bytes {
    const uint8_t *data;
    size_t size, at = 0;
    bool more() const { return at < size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

struct Build {
    lua_State *L;
    Bytes in;
    int tables = 0; // the tables live in stack slots 1..tables

    void push_key()
    {
        switch (in.next() % 5) {
        case 0: { // a short string, zero bytes possible
            size_t length = in.next() % 8;
            char buffer[8];
            for (size_t i = 0; i < length; ++i)
                buffer[i] = static_cast<char>(in.next());
            lua_pushlstring(L, buffer, length);
            break;
        }
        case 1:
            lua_pushinteger(L, static_cast<int8_t>(in.next()));
            break;
        case 2:
            lua_pushnumber(L, static_cast<int8_t>(in.next()) / 4.0);
            break; // 2.0 or 0.25
        case 3:
            lua_pushboolean(L, in.next() & 1);
            break;
        default:
            lua_pushvalue(L, 1 + in.next() % tables);
            break; // a table as key
        }
    }

    void push_value()
    {
        switch (in.next() % 6) {
        case 0:
            push_key();
            break;
        case 1:
            lua_pushinteger(L, static_cast<int64_t>(in.next()) << (in.next() % 56));
            break;
        case 2: {
            double d = 0;
            uint8_t raw[8];
            for (auto &b : raw)
                b = in.next();
            memcpy(&d, raw, sizeof d);
            lua_pushnumber(L, d); // any double, NaN and infinities included
            break;
        }
        case 3:
            lua_pushboolean(L, in.next() & 1);
            break;
        case 4:
            lua_pushcfunction(L, [](lua_State *) { return 0; });
            break;
        default:
            lua_pushvalue(L, 1 + in.next() % tables);
            break; // shares or cycles
        }
    }

    // Stores key and value (on top) into the table in slot `t`, unless
    // the key cannot be one (nil or NaN).
    void store(int t)
    {
        bool bad_key =
            lua_isnil(L, -2) || (lua_type(L, -2) == LUA_TNUMBER && lua_tonumber(L, -2) != lua_tonumber(L, -2));
        if (bad_key)
            lua_pop(L, 2);
        else
            lua_rawset(L, t);
    }

    void run()
    {
        lua_createtable(L, 0, 0);
        tables = 1;
        while (in.more()) {
            require(lua_checkstack(L, 8), "no stack room");
            int t = 1 + in.next() % tables;
            uint8_t op = in.next();
            if (op % 4 == 0 && tables < kMaxTables) {
                lua_createtable(L, 0, 0); // slot tables + 1
                ++tables;
                push_key();
                lua_pushvalue(L, tables);
                store(t);
            } else {
                push_key();
                push_value();
                store(t);
            }
        }
    }
};

// What the conversion should give: texts, or nested dictionaries.
struct Node;
using Model = std::map<std::string, Node>;
struct Node {
    std::variant<std::string, std::unique_ptr<Model>> v;
};

// The text of the value on top as lua_tolstring gives it (of a copy, so the
// original stays untouched); false when it has none.
bool text_of_top(lua_State *L, std::string &out)
{
    lua_pushvalue(L, -1);
    const char *s = lua_tolstring(L, -1, nullptr);
    if (s)
        out = s; // a text is used up to its first zero byte
    lua_pop(L, 1);
    return s != nullptr;
}

// Walks the table on top the way the conversion does; a table already on
// the path from the root becomes an empty dictionary.
std::unique_ptr<Model> model(lua_State *L, std::set<const void *> &path)
{
    auto m = std::make_unique<Model>();
    const void *self = lua_topointer(L, -1);
    if (path.count(self))
        return m;
    path.insert(self);
    require(lua_checkstack(L, 4), "no stack room for the model");
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        lua_pushvalue(L, -2);
        std::string key;
        bool keyed = text_of_top(L, key);
        lua_pop(L, 1);
        if (keyed) {
            if (lua_istable(L, -1)) {
                (*m)[key].v = model(L, path);
            } else {
                std::string text;
                if (text_of_top(L, text))
                    (*m)[key].v = text;
            }
        }
        lua_pop(L, 1);
    }
    path.erase(self);
    return m;
}

size_t entries(dict_t d)
{
    size_t n = 0;
    for (int i = 0; i < DICT_BUCKETS; ++i)
        for (dict_entry_t *e = d[i]; e; e = e->next)
            ++n;
    return n;
}

void compare(dict_t d, const Model &m)
{
    require(d != nullptr, "no dictionary where the model has a table");
    require(entries(d) == m.size(), "entry count differs from the model");
    for (const auto &[key, node] : m) {
        dict_entry_t *e = dlookup(d, key.c_str());
        require(e != nullptr && e->value != nullptr, "entry missing");
        if (auto *text = std::get_if<std::string>(&node.v))
            require(*text == static_cast<const char *>(e->value), "value text differs");
        else
            compare(static_cast<dict_t>(e->value), *std::get<std::unique_ptr<Model>>(node.v));
    }
}

struct Input {
    const uint8_t *data;
    size_t size;
};

int run(lua_State *L)
{
    auto *input = static_cast<Input *>(lua_touserdata(L, 1));
    lua_pop(L, 1);
    Build build{L, {input->data, input->size}};
    build.run();

    int top = lua_gettop(L);
    int index = (input->size && (input->data[0] & 1)) ? -top : 1; // relative or absolute
    dict_t d = iterate_lua_table(L, index);
    require(lua_gettop(L) == top, "stack changed by the conversion");
    lua_pushvalue(L, 1);
    std::set<const void *> path;
    auto expected = model(L, path);
    lua_pop(L, 1);
    compare(d, *expected);
    iterate_lua_table_free(d);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    lua_State *L = luaL_newstate();
    require(L != nullptr, "no interpreter state");
    Input input{data, size};
    lua_pushcfunction(L, run);
    lua_pushlightuserdata(L, &input);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        fprintf(stderr, "lua_table: raised: %s\n", lua_tostring(L, -1));
        abort();
    }
    lua_close(L);
    return 0;
}
