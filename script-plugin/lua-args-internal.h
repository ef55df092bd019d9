// Argument checks shared by the script modules' bindings. Internal to the
// plugin.
#ifndef TK_LUA_ARGS_INTERNAL_H
#define TK_LUA_ARGS_INTERNAL_H

#include <climits>

#include <lua.hpp>

namespace tk {

// Whether truncating `n` toward zero gives an int (false for NaN).
inline bool in_int_range(lua_Number n)
{
    return n > static_cast<lua_Number>(INT_MIN) - 1 && n < static_cast<lua_Number>(INT_MAX) + 1;
}

// A descriptor or status-code argument, truncated toward zero. NaN and
// numbers beyond the int range name no descriptor; they become -1, on which
// every send fails, instead of an undefined conversion.
inline int check_client(lua_State *L, int arg)
{
    lua_Number n = luaL_checknumber(L, arg);
    return in_int_range(n) ? static_cast<int>(n) : -1;
}

} // namespace tk

#endif
