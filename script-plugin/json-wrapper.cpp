// Placeholder opener until the module lands: an empty module table.
#include <lua.hpp>

#include "../plugins/modules.h"

int luaopen_json(lua_State *L)
{
    lua_createtable(L, 0, 0);
    return 1;
}
