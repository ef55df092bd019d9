// Lua C modules for scripts. Internal to the plugin.
#ifndef TK_CMODULES_INTERNAL_H
#define TK_CMODULES_INTERNAL_H

#include <lua.hpp>

// Replaces require's two C searchers and package.loadlib in the state's
// package library (opened already) with ones that keep every library they
// open for the life of the process: a request pays no dlopen or dlclose
// for a module that an earlier one opened, and a module's static data
// outlives the state that loaded it. Searching package.cpath, the names
// of the luaopen_ functions and every error text are the interpreter's.
// The first library opened also makes the interpreter's own symbols
// visible to the modules, which expect to find them in the process
// rather than in a library they name. May raise (memory).
void cmodules_install(lua_State *L);

#endif
