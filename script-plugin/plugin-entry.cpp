// Entry points of the script plugin and the per-request script runner.
#include <cstring>

#include <lua.hpp>

#include "../plugins/internal.h"
#include "../plugins/modules.h"
#include "../plugins/plugin.h"
#include "../plugins/utils.h"
#include "arena.h"

void (*__init__)(void) = init;

void init(void) { TK_LOG("%s \n", "INIT LUA HANDLER, DO Nothing"); }

void pexit(void) { TK_LOG("%s \n", "Exit LUA Handler"); }

namespace {

const luaL_Reg module_loaders[] = {
    {"sqlite", luaopen_sqlite},
    {"std", luaopen_standard},
    {"JSON", luaopen_json},
    {nullptr, nullptr},
};

// Pushes one new table holding the dictionary's entries in walk order. Only
// the request's own "cookie" entry holds a nested dictionary: inside the
// cookie set every value is a text, whatever its name.
void push_dict_to_lua(lua_State *L, dict_t d, bool top_level)
{
    lua_createtable(L, 0, 0);
    tk::dict_each(d, [&](dict_entry_t *e) {
        if (top_level && strcmp(e->key, "cookie") == 0)
            push_dict_to_lua(L, static_cast<dict_t>(e->value), false);
        else
            lua_pushstring(L, static_cast<const char *>(e->value)); // null pushes nil
        lua_setfield(L, -2, e->key);
    });
}

struct request_args {
    int client;
    const char *method;
    const char *path;
    dict_t request;
    const char *apiroot;
};

// Opens the standard libraries and publishes modules, __api__ and REQUEST.
// Runs in protected mode, so that running out of memory here is an error
// that is logged rather than a panic.
int publish_globals(lua_State *L)
{
    auto *args = static_cast<const request_args *>(lua_touserdata(L, 1));
    // Nothing built here is garbage, so collecting while building is wasted
    // work; the collector runs again, as in any fresh state, for the script.
    lua_gc(L, LUA_GCSTOP, 0);
    luaL_openlibs(L);

    luaL_newlib(L, module_loaders);
    lua_setglobal(L, "modules");

    lua_createtable(L, 0, 0);
    lua_pushstring(L, __plugin__.name);
    lua_setfield(L, -2, "name");
    lua_pushstring(L, __plugin__.htdocs_dir);
    lua_setfield(L, -2, "root");
    lua_pushstring(L, args->apiroot);
    lua_setfield(L, -2, "apiroot");
    lua_setglobal(L, "__api__");

    lua_createtable(L, 0, 0);
    lua_pushnumber(L, static_cast<lua_Number>(args->client));
    lua_setfield(L, -2, "id");
    lua_pushstring(L, args->method);
    lua_setfield(L, -2, "method");
    lua_pushstring(L, args->path);
    lua_setfield(L, -2, "path");
    push_dict_to_lua(L, args->request, true);
    lua_setfield(L, -2, "query");
    lua_setglobal(L, "REQUEST");
    lua_gc(L, LUA_GCRESTART, 0);
    return 0;
}

// Logs the error value on top of the stack. The line has no line break.
void log_error(lua_State *L)
{
    const char *message = lua_tostring(L, -1);
    if (message)
        TK_LOG("cannot run apis. file: %s", message);
    else
        TK_LOG("cannot run apis. file: (error object is a %s value)", luaL_typename(L, -1));
}

// Every request's state draws on the thread's arena: a state with all
// standard libraries is a few hundred small blocks that die together, and
// handing them back whole costs far less than freeing them one by one.
struct state_closer {
    void operator()(lua_State *L) const { arena_close(L); }
};
using state_ptr = std::unique_ptr<lua_State, state_closer>;

} // namespace

void handler(int client, const char *method, const char *path, dict_t request)
{
    tk::owned_text dir(config_dir());
    tk::owned_text script(__s("%s/%s", dir.get(), "api.lua"));

    state_ptr state(arena_newstate());
    lua_State *L = state.get();
    if (!L) {
        TK_LOG("cannot create an interpreter state\n");
        return;
    }

    request_args args{client, method, path, request, dir.get()};
    lua_pushcfunction(L, publish_globals);
    lua_pushlightuserdata(L, &args);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        log_error(L);
        return;
    }

    if (is_file(script.get()) == 0)
        return; // api.lua is a directory: nothing to run, nothing to log

    if (luaL_loadfilex(L, script.get(), nullptr) != LUA_OK) {
        log_error(L);
        return;
    }
    if (lua_pcall(L, 0, 0, 0) != LUA_OK)
        log_error(L);
}
