// Script entries of the WebSocket codec: ws_header, ws_read, ws_recv,
// ws_f, ws_t, ws_b, ws_send and ws_close of the std module, and the UTF-8
// check that a script needs for the texts it reads. Lua errors and
// resources: see HACKING.md, Bindings.
#include "ws-bindings.h"

#include <cstdint>
#include <cstdlib>

#include "../plugins/utf8.h"
#include "../plugins/ws.h"
#include "lua-args-internal.h"

namespace {

constexpr int read_chunk = 1024;
// The most ws_recv takes at once: more than a socket usually holds, little
// for a thread's stack.
constexpr uint32_t recv_piece = 65536;
constexpr int close_internal_error = 1011;

bool has_text_form(int type) { return type == LUA_TNUMBER || type == LUA_TSTRING; }

// Pops the value on top and reads it as atoi reads its text form (blanks,
// a sign, digits), without atoi's undefined overflow; 0 when it has no
// text form. Only the stack's copy becomes a string, never the table's.
long long pop_integer(lua_State *L)
{
    long long n = 0;
    if (has_text_form(lua_type(L, -1)))
        n = strtoll(lua_tolstring(L, -1, nullptr), nullptr, 10);
    lua_pop(L, 1);
    return n;
}

// Raw reads: a script's metatable has no say in the frame that is read.
long long field(lua_State *L, int table, const char *name)
{
    lua_pushstring(L, name);
    lua_rawget(L, table);
    return pop_integer(L);
}

uint8_t key_byte(lua_State *L, int mask, int i)
{
    const char name[2] = {static_cast<char>('0' + i), '\0'};
    int by_number = lua_rawgeti(L, mask, i);
    lua_pushstring(L, name);
    int by_name = lua_rawget(L, mask);
    if ((by_number != LUA_TNIL && !has_text_form(by_number)) || (by_name != LUA_TNIL && !has_text_form(by_name))) {
        lua_pop(L, 2);
        return 0;
    }
    if (by_name == LUA_TNIL)
        lua_pop(L, 1);
    else
        lua_remove(L, -2);
    return static_cast<uint8_t>(pop_integer(L));
}

ws_frame_header_t header_from(lua_State *L, int table)
{
    ws_frame_header_t h{};
    h.fin = static_cast<uint8_t>(field(L, table, "fin"));
    h.opcode = static_cast<uint8_t>(field(L, table, "opcode"));
    h.plen = static_cast<uint32_t>(field(L, table, "plen"));
    lua_pushstring(L, "mask_key");
    if (lua_rawget(L, table) == LUA_TTABLE) {
        int mask = lua_gettop(L);
        for (int i = 0; i < 4; ++i)
            h.mask_key[i] = key_byte(L, mask, i);
    }
    lua_pop(L, 1);
    return h;
}

// Receives min(1024, plen) payload bytes into buffer, completing short
// receives; each piece continues the mask phase where the previous one
// stopped. The count, or -1 when a receive fails or the stream ends first.
int gather(int client, ws_frame_header_t *h, uint8_t *buffer)
{
    int want = h->plen < static_cast<uint32_t>(read_chunk) ? static_cast<int>(h->plen) : read_chunk;
    int got = 0;
    while (got < want) {
        int n = ws_read_data(client, h, want - got, buffer + got);
        if (n <= 0)
            return -1;
        got += n;
    }
    return got;
}

// Zero bytes included: U+0000 is a character of a text like any other.
void push_text(lua_State *L, const uint8_t *buffer, int n)
{
    lua_pushlstring(L, reinterpret_cast<const char *>(buffer), static_cast<size_t>(n));
}

// What ws_recv has consumed, written back so that the same table reads on
// where this piece ended: plen lowered, the key turned to the next byte's
// phase. The key goes under the integer keys 0..3, where ws_header puts
// it; a copy under the text "0".."3" would shadow it and is dropped.
void store_progress(lua_State *L, int table, const ws_frame_header_t &h)
{
    lua_pushliteral(L, "plen");
    lua_pushnumber(L, h.plen);
    lua_rawset(L, table);
    lua_pushliteral(L, "mask_key");
    if (lua_rawget(L, table) == LUA_TTABLE) {
        int mask = lua_gettop(L);
        for (int i = 0; i < 4; ++i) {
            lua_pushnumber(L, h.mask_key[i]);
            lua_rawseti(L, mask, i);
            const char name[2] = {static_cast<char>('0' + i), '\0'};
            lua_pushstring(L, name);
            if (lua_rawget(L, mask) != LUA_TNIL) {
                lua_pushstring(L, name);
                lua_pushnil(L);
                lua_rawset(L, mask);
            }
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
}

// A payload to send: the whole string, zero bytes included, in a length
// that a frame header can carry.
const uint8_t *check_payload(lua_State *L, int arg, uint32_t *length)
{
    size_t n;
    const char *s = luaL_checklstring(L, arg, &n);
    luaL_argcheck(L, n <= UINT32_MAX, arg, "too long for one frame");
    *length = static_cast<uint32_t>(n);
    return reinterpret_cast<const uint8_t *>(s);
}

// The fin flag of ws_send: true or false, 1 or 0; absent means true.
uint8_t check_fin(lua_State *L, int arg)
{
    if (lua_isnoneornil(L, arg))
        return 1;
    if (lua_isboolean(L, arg))
        return lua_toboolean(L, arg) ? 1 : 0;
    lua_Integer fin = luaL_checkinteger(L, arg);
    luaL_argcheck(L, fin == 0 || fin == 1, arg, "fin must be true, false, 1 or 0");
    return static_cast<uint8_t>(fin);
}

// Key 0 lives in the hash part, keys 1.. in the array part.
void push_bytes(lua_State *L, const uint8_t *buffer, int n)
{
    lua_createtable(L, n > 0 ? n - 1 : 0, 1);
    for (int i = 0; i < n; ++i) {
        lua_pushnumber(L, buffer[i]);
        lua_rawseti(L, -2, i);
    }
}

} // namespace

int l_ws_read_header(lua_State *L)
{
    int client = tk::check_client(L, 1);
    ws_frame_header_t *read = ws_read_header(client);
    if (!read) {
        lua_pushnil(L);
        return 1;
    }
    ws_frame_header_t h = *read; // released before anything can raise
    free(read);

    lua_createtable(L, 0, 4);
    lua_pushnumber(L, h.fin);
    lua_setfield(L, -2, "fin");
    lua_pushnumber(L, h.opcode);
    lua_setfield(L, -2, "opcode");
    lua_pushnumber(L, h.plen);
    lua_setfield(L, -2, "plen");
    lua_createtable(L, 3, 1);
    for (int i = 0; i < 4; ++i) {
        lua_pushnumber(L, h.mask_key[i]);
        lua_rawseti(L, -2, i);
    }
    lua_setfield(L, -2, "mask_key");
    return 1;
}

int l_ws_read_data(lua_State *L)
{
    int client = tk::check_client(L, 1);
    if (!lua_istable(L, 2)) {
        ws_close(client, close_internal_error);
        lua_pushnil(L);
        return 1;
    }
    ws_frame_header_t h = header_from(L, 2);

    uint8_t buffer[read_chunk];
    int got = gather(client, &h, buffer);
    if (got < 0)
        lua_pushnil(L);
    else if (h.opcode == 1)
        push_text(L, buffer, got);
    else
        push_bytes(L, buffer, got);
    return 1;
}

int l_ws_f(lua_State *L)
{
    int client = tk::check_client(L, 1);
    lua_pushnumber(L, ws_f(client, luaL_checklstring(L, 2, nullptr)));
    return 1;
}

int l_ws_recv(lua_State *L)
{
    int client = tk::check_client(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    ws_frame_header_t h = header_from(L, 2);
    if (h.plen == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    uint8_t buffer[recv_piece];
    int got = ws_read_data(client, &h, static_cast<int>(recv_piece), buffer);
    if (got < 0) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushlstring(L, reinterpret_cast<const char *>(buffer), static_cast<size_t>(got));
    store_progress(L, 2, h);
    return 1;
}

namespace {

// One final frame of `opcode` holding the whole string at 2; 1 or 0.
int send_whole(lua_State *L, uint8_t opcode)
{
    int client = tk::check_client(L, 1);
    uint32_t n;
    const uint8_t *data = check_payload(L, 2, &n);
    lua_pushnumber(L, ws_send_frame(client, data, ws_frame_header_t{1, opcode, n, {}}));
    return 1;
}

} // namespace

int l_ws_t(lua_State *L) { return send_whole(L, 1); }

int l_ws_b(lua_State *L) { return send_whole(L, 2); }

int l_ws_send(lua_State *L)
{
    int client = tk::check_client(L, 1);
    lua_Integer opcode = luaL_checkinteger(L, 2);
    luaL_argcheck(L, opcode >= 0 && opcode <= 2, 2, "data opcode expected (0, 1 or 2)");
    uint32_t n;
    const uint8_t *data = check_payload(L, 3, &n);
    uint8_t fin = check_fin(L, 4);
    lua_pushnumber(L, ws_send_frame(client, data, ws_frame_header_t{fin, static_cast<uint8_t>(opcode), n, {}}));
    return 1;
}

int l_ws_close(lua_State *L)
{
    int client = tk::check_client(L, 1);
    lua_pushnumber(L, ws_close(client, tk::check_client(L, 2)));
    return 1;
}

int l_utf8_check(lua_State *L)
{
    size_t n;
    const char *piece = luaL_checklstring(L, 1, &n);
    lua_Integer state = luaL_optinteger(L, 2, UTF8_ACCEPT);
    luaL_argcheck(L, state >= UTF8_ACCEPT && state <= UTF8_REJECT, 2, "not a state of utf8_check");
    unsigned after = utf8_check(static_cast<unsigned>(state), reinterpret_cast<const uint8_t *>(piece), n);
    lua_pushboolean(L, after != UTF8_REJECT);
    lua_pushnumber(L, after);
    return 2;
}
