// Placeholder WebSocket entries until the codec lands.
#include "ws-bindings.h"

int l_ws_read_header(lua_State *) { return 0; }
int l_ws_read_data(lua_State *) { return 0; }
int l_ws_f(lua_State *) { return 0; }
int l_ws_t(lua_State *) { return 0; }
int l_ws_close(lua_State *) { return 0; }
