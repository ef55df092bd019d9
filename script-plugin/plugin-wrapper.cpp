// Placeholder opener until the module lands: an empty module table.
#include <lua.hpp>

#include "../plugins/modules.h"

int luaopen_standard(lua_State *L)
{
    lua_createtable(L, 0, 0);
    return 1;
}

dict_t iterate_lua_table(lua_State *, int) { return nullptr; }
void iterate_lua_table_free(dict_t) {}
