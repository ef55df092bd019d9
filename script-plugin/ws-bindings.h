// Script entries of the WebSocket codec, registered as the last five
// entries of the std module's table. Internal to the plugin. The first
// argument of each is the client descriptor, read as std reads it.
#ifndef TK_WS_BINDINGS_H
#define TK_WS_BINDINGS_H

#include <lua.hpp>

// ws_header(client): the next frame's header as a table {fin, opcode, plen,
// mask_key = {[0]..[3]}} of floats, or nil when no valid header could be
// read. Pings and close frames have been answered when it returns.
int l_ws_read_header(lua_State *L);

// ws_read(client, header): the next min(1024, plen) payload bytes of the
// frame, gathered over short receives: a string (up to its first zero byte)
// for opcode 1, else a table of byte values under 0..n-1; nil on a failed
// receive or an ended stream. A non-table header sends close 1011 and gives
// nil. The header's fields are read raw, each as atoi reads its text form:
// fin, opcode and the key bytes kept to 8 bits, plen to 32 bits; a missing
// field or one without a text form reads as 0, and so does a mask_key that
// is not a table. Key byte i is the value under the string key "i", else
// under the integer key i; a value without a text form under either makes
// it 0. The script's table is left unchanged: a script reading a longer
// frame lowers plen itself.
int l_ws_read_data(lua_State *L);

// ws_f(client, path): the file as one binary message; close 1011 when it
// cannot be opened or read. No result.
int l_ws_f(lua_State *L);

// ws_t(client, text): one text frame, the text up to its first zero byte.
// No result.
int l_ws_t(lua_State *L);

// ws_close(client, code): a close frame with the code's low two bytes, the
// code read as the client is. No result.
int l_ws_close(lua_State *L);

#endif
