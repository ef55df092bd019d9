// Argument checks shared by the script modules' bindings. Internal to the
// plugin.
#ifndef TK_LUA_ARGS_INTERNAL_H
#define TK_LUA_ARGS_INTERNAL_H

#include <climits>
#include <cstring>
#include <initializer_list>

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

// Raises for a key of the options table at `arg` that is not in `known`,
// so that a misspelt option is an error rather than silently ignored.
inline void check_option_names(lua_State *L, int arg, std::initializer_list<const char *> known)
{
    lua_pushnil(L);
    while (lua_next(L, arg)) {
        lua_pop(L, 1);
        const char *name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
        bool found = false;
        for (const char *k : known)
            found = found || (name && strcmp(k, name) == 0);
        if (!found)
            luaL_error(L, "unknown option %s", name ? name : luaL_typename(L, -1));
    }
}

} // namespace tk

#endif
