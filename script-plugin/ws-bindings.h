// Script entries of the WebSocket codec, registered as the last five
// entries of the std module's table. Internal to the plugin.
#ifndef TK_WS_BINDINGS_H
#define TK_WS_BINDINGS_H

#include <lua.hpp>

int l_ws_read_header(lua_State *L);
int l_ws_read_data(lua_State *L);
int l_ws_f(lua_State *L);
int l_ws_t(lua_State *L);
int l_ws_close(lua_State *L);

#endif
