// Conversion of a script table into a dictionary of texts and nested
// dictionaries, and its release.
//
// A converted table is a record whose first member is the dictionary's
// bucket array, so the record's address is the dict_t handed out: every
// consumer sees a plain dictionary (nested values are dict_t pointers),
// and freedict() releases the record together with the heads. Behind the
// heads the record lists what the conversion allocated for the values, so
// the release never has to guess whether a value is a text or a nested
// dictionary.
//
// The walk runs in protected mode: turning a number into its text can run
// the interpreter out of memory, and that error must not skip the release
// of what has been allocated so far.
#include <lua.hpp>

#include <cstdlib>
#include <cstring>

#include "../plugins/modules.h"
#include "lua-table-internal.h"

namespace {

// Tables nested deeper than this become empty dictionaries.
constexpr int max_depth = 200;

// A value text owned by the conversion; the text follows the record.
struct text_copy {
    text_copy *next;
    char *text() { return reinterpret_cast<char *>(this + 1); }
};

struct converted {
    dict_entry_t *heads[DICT_BUCKETS]; // first: the record is the dict_t
    text_copy *texts;                  // value texts stored at this level
    converted *children;               // nested dictionaries stored at this level
    converted *next;                   // next sibling among the parent's children
};

struct conversion {
    bool keep_nested;
    converted *root;
    const void *path[max_depth]; // tables being converted, outermost first
};

converted *new_record() { return static_cast<converted *>(calloc(1, sizeof(converted))); }

void release(converted *c)
{
    if (!c)
        return;
    for (converted *child = c->children; child;) {
        converted *next = child->next;
        release(child);
        child = next;
    }
    for (text_copy *t = c->texts; t;) {
        text_copy *next = t->next;
        free(t);
        t = next;
    }
    freedict(c->heads);
}

[[noreturn]] void out_of_memory(lua_State *L)
{
    luaL_error(L, "not enough memory");
    abort(); // not reached: luaL_error does not return
}

bool on_path(const conversion *c, int depth, const void *table)
{
    for (int i = 0; i <= depth; ++i)
        if (c->path[i] == table)
            return true;
    return false;
}

void fill(lua_State *L, conversion *c, converted *into, int depth);

// The value on top of the stack (below the key copy) is a table: store a
// nested dictionary for it, converted unless it is already being converted
// further up, lies too deep, or the stack cannot grow for it.
void put_nested(lua_State *L, conversion *c, converted *into, int depth, const char *key)
{
    converted *child = new_record();
    if (!child)
        out_of_memory(L);
    child->next = into->children;
    into->children = child;
    if (!dput(into->heads, key, child->heads))
        out_of_memory(L);
    const void *table = lua_topointer(L, -2);
    if (depth + 1 >= max_depth || on_path(c, depth, table) || !lua_checkstack(L, 4))
        return;
    lua_pushvalue(L, -2);
    fill(L, c, child, depth + 1);
    lua_pop(L, 1);
}

void put_text(lua_State *L, converted *into, const char *key, const char *value)
{
    size_t length = strlen(value);
    auto *copy = static_cast<text_copy *>(malloc(sizeof(text_copy) + length + 1));
    if (!copy)
        out_of_memory(L);
    memcpy(copy->text(), value, length + 1);
    copy->next = into->texts;
    into->texts = copy;
    if (!dput(into->heads, key, copy->text()))
        out_of_memory(L);
}

// Converts the table on top of the stack into `into`; the stack is left as
// found. Needs three free stack slots.
void fill(lua_State *L, conversion *c, converted *into, int depth)
{
    c->path[depth] = lua_topointer(L, -1);
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        lua_pushvalue(L, -2); // the key that lua_next needs stays untouched
        if (const char *key = lua_tolstring(L, -1, nullptr)) {
            if (lua_type(L, -2) == LUA_TTABLE) {
                if (c->keep_nested)
                    put_nested(L, c, into, depth, key);
            } else if (const char *value = lua_tolstring(L, -2, nullptr)) {
                put_text(L, into, key, value);
            }
        }
        lua_pop(L, 2);
    }
}

// Arguments: the conversion, the table.
int convert_protected(lua_State *L)
{
    auto *c = static_cast<conversion *>(lua_touserdata(L, 1));
    c->root = new_record();
    if (!c->root)
        out_of_memory(L);
    fill(L, c, c->root, 0);
    return 0;
}

dict_t convert(lua_State *L, int index, bool keep_nested)
{
    if (lua_type(L, index) != LUA_TTABLE || !lua_checkstack(L, 3))
        return nullptr;
    index = lua_absindex(L, index);
    conversion c{};
    c.keep_nested = keep_nested;
    lua_pushcfunction(L, convert_protected);
    lua_pushlightuserdata(L, &c);
    lua_pushvalue(L, index);
    if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
        lua_pop(L, 1);
        release(c.root);
        return nullptr;
    }
    return c.root->heads;
}

} // namespace

dict_t iterate_lua_table(lua_State *L, int index) { return convert(L, index, true); }

void iterate_lua_table_free(dict_t d) { release(reinterpret_cast<converted *>(d)); }

dict_t tk::lua_table_texts(lua_State *L, int index) { return convert(L, index, false); }
