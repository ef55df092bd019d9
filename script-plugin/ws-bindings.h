// Script entries of the WebSocket codec, and the UTF-8 check for the texts
// they read, registered in the std module's table. Internal to the plugin.
// The first argument of each WebSocket entry is the client descriptor,
// read as std reads it.
#ifndef TK_WS_BINDINGS_H
#define TK_WS_BINDINGS_H

#include <lua.hpp>

// ws_header(client): the next frame's header as a table {fin, opcode, plen,
// mask_key = {[0]..[3]}} of floats, or nil when no valid header could be
// read. Pings and close frames have been answered when it returns, their
// payloads consumed; a faulty control frame has been refused (nil).
int l_ws_read_header(lua_State *L);

// ws_read(client, header): the next min(1024, plen) payload bytes of the
// frame, gathered over short receives: a string (zero bytes included) for
// opcode 1, else a table of byte values under 0..n-1; nil on a failed
// receive or an ended stream. A non-table header sends close 1011 and gives
// nil. The header's fields are read raw, each as atoi reads its text form:
// fin, opcode and the key bytes kept to 8 bits, plen to 32 bits; a missing
// field or one without a text form reads as 0, and so does a mask_key that
// is not a table. Key byte i is the value under the string key "i", else
// under the integer key i; a value without a text form under either makes
// it 0. The script's table is left unchanged: a script reading a longer
// frame lowers plen itself.
int l_ws_read_data(lua_State *L);

// ws_f, ws_t and ws_close give 1, or 0 when a send failed (the peer has
// gone), as the module's other output functions do.

// ws_f(client, path): the file as one binary message; close 1011 when it
// cannot be opened or read, and then 0 although the close went out.
int l_ws_f(lua_State *L);

// ws_recv(client, header): what has arrived of the frame's payload, at
// least one byte (it waits for that) and at most 64 KiB, as a string for
// every opcode; "" when plen is 0, without a receive. The header is read
// as ws_read reads it, and it must be a table (an argument error
// otherwise); its plen is lowered by the count and its mask_key turned, so
// the same table is handed in again until plen is 0. nil on a failed
// receive or an ended stream, the table unchanged.
int l_ws_recv(lua_State *L);

// ws_t(client, text): one text frame of the whole string, zero bytes
// included.
int l_ws_t(lua_State *L);

// ws_b(client, bytes): one binary frame of the whole string. 1, or 0 when
// a send failed.
int l_ws_b(lua_State *L);

// ws_send(client, opcode, bytes [, fin]): one frame of opcode 0, 1 or 2
// (continuation, text, binary) carrying the whole string, fin true, false,
// 1 or 0 (absent: true), so that a script sends a fragmented message of
// its own; what follows what is the script's affair. 1, or 0 when a send
// failed.
int l_ws_send(lua_State *L);

// ws_close(client, code): a close frame with the code's low two bytes, the
// code read as the client is.
int l_ws_close(lua_State *L);

// utf8_check(piece [, state]): whether the piece, following pieces that
// left `state` (absent: 0, a new text), is still strict UTF-8, and the
// state after it: 0 when it ends on a character boundary, another number
// inside a character split at its end, which the next piece continues.
// Once false, false for every later piece with that state.
int l_utf8_check(lua_State *L);

#endif
