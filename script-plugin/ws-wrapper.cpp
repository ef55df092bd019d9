// Script entries of the WebSocket codec: ws_header, ws_read, ws_f, ws_t and
// ws_close of the std module. Every argument is checked before anything is
// sent; no binding holds a resource across a call that can raise.
#include "ws-bindings.h"

#include <cstdlib>
#include <cstring>

#include "../plugins/modules.h"
#include "../plugins/ws.h"
#include "lua-args-internal.h"

namespace {

constexpr int read_chunk = 1024;
constexpr int close_internal_error = 1011;

// The leading decimal integer of a text as atoi reads it (blanks, a sign,
// digits), without atoi's undefined overflow. Null reads as 0.
long long leading_integer(const void *text)
{
    return text ? strtoll(static_cast<const char *>(text), nullptr, 10) : 0;
}

bool has_text_form(int type)
{
    return type == LUA_TNUMBER || type == LUA_TSTRING;
}

// The converted dictionary holds a text or a nested dictionary under a key,
// and only the script's table tells which. These record, before the
// conversion, which of the header's fields can be read as texts: those
// whose every value stored under that name has a text form. Any other
// field reads as 0, and a mask_key that is not a table reads as a zero key,
// so that a dictionary is never read as a text nor a text as a dictionary.
struct header_shape {
    bool fin, opcode, plen, mask_key;
    bool key_byte[4];
};

bool raw_field_is_text(lua_State *L, int table, const char *name)
{
    lua_pushstring(L, name);
    bool ok = has_text_form(lua_rawget(L, table));
    lua_pop(L, 1);
    return ok;
}

// Key byte i of a mask_key table: the integer key i and the string key "i"
// both convert to the dictionary key "i"; each must be absent or textual,
// and at least one present.
bool key_byte_is_text(lua_State *L, int table, int i)
{
    const char name[2] = {static_cast<char>('0' + i), '\0'};
    int by_number = lua_rawgeti(L, table, i);
    lua_pop(L, 1);
    lua_pushstring(L, name);
    int by_name = lua_rawget(L, table);
    lua_pop(L, 1);
    bool clean = (by_number == LUA_TNIL || has_text_form(by_number)) && (by_name == LUA_TNIL || has_text_form(by_name));
    return clean && (by_number != LUA_TNIL || by_name != LUA_TNIL);
}

header_shape read_shape(lua_State *L, int table)
{
    header_shape s{};
    s.fin = raw_field_is_text(L, table, "fin");
    s.opcode = raw_field_is_text(L, table, "opcode");
    s.plen = raw_field_is_text(L, table, "plen");
    lua_pushstring(L, "mask_key");
    s.mask_key = lua_rawget(L, table) == LUA_TTABLE;
    if (s.mask_key) {
        int mask = lua_gettop(L);
        for (int i = 0; i < 4; ++i)
            s.key_byte[i] = key_byte_is_text(L, mask, i);
    }
    lua_pop(L, 1);
    return s;
}

// Builds the native header from the converted table: fields as atoi reads
// them, fin and opcode and key bytes kept to 8 bits, plen to 32 bits.
ws_frame_header_t header_from(dict_t d, const header_shape &s)
{
    ws_frame_header_t h{};
    if (s.fin)
        h.fin = static_cast<uint8_t>(leading_integer(dvalue(d, "fin")));
    if (s.opcode)
        h.opcode = static_cast<uint8_t>(leading_integer(dvalue(d, "opcode")));
    if (s.plen)
        h.plen = static_cast<uint32_t>(leading_integer(dvalue(d, "plen")));
    if (s.mask_key) {
        auto mask = static_cast<dict_t>(dvalue(d, "mask_key"));
        const char *names[4] = {"0", "1", "2", "3"};
        for (int i = 0; i < 4; ++i)
            if (s.key_byte[i])
                h.mask_key[i] = static_cast<uint8_t>(leading_integer(dvalue(mask, names[i])));
    }
    return h;
}

void set_number(lua_State *L, const char *key, lua_Number value)
{
    lua_pushstring(L, key);
    lua_pushnumber(L, value);
    lua_settable(L, -3);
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

// The bytes as a string that ends at the first zero byte, if any; the
// buffer has room for the terminator.
void push_text(lua_State *L, uint8_t *buffer, int n)
{
    buffer[n] = 0;
    lua_pushstring(L, reinterpret_cast<const char *>(buffer));
}

// The bytes as a table of values 0..255 under the keys 0..n-1.
void push_bytes(lua_State *L, const uint8_t *buffer, int n)
{
    lua_createtable(L, n > 0 ? n - 1 : 0, 1);
    for (int i = 0; i < n; ++i) {
        lua_pushnumber(L, i);
        lua_pushnumber(L, buffer[i]);
        lua_settable(L, -3);
    }
}

} // namespace

// ws_header(client): the next frame's header as a table {fin, opcode, plen,
// mask_key = {[0]..[3]}} of floats, or nil when no valid header could be
// read. Pings and close frames have been answered when it returns.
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
    set_number(L, "fin", h.fin);
    set_number(L, "opcode", h.opcode);
    set_number(L, "plen", h.plen);
    lua_pushstring(L, "mask_key");
    lua_createtable(L, 3, 1);
    for (int i = 0; i < 4; ++i) {
        lua_pushnumber(L, i);
        lua_pushnumber(L, h.mask_key[i]);
        lua_settable(L, -3);
    }
    lua_settable(L, -3);
    return 1;
}

// ws_read(client, header): the next min(1024, plen) payload bytes of the
// frame, gathered over short receives: a string (up to its first zero byte)
// for opcode 1, else a table of byte values under 0..n-1. nil on a failed
// receive, an ended stream or a table that cannot be converted; a
// non-table header sends close 1011 and gives nil. The script's table is
// left unchanged: a script reading a longer frame lowers plen itself.
int l_ws_read_data(lua_State *L)
{
    int client = tk::check_client(L, 1);
    if (!lua_istable(L, 2)) {
        ws_close(client, close_internal_error);
        lua_pushnil(L);
        return 1;
    }
    header_shape shape = read_shape(L, 2);
    dict_t d = iterate_lua_table(L, 2);
    if (!d) {
        lua_pushnil(L);
        return 1;
    }
    ws_frame_header_t h = header_from(d, shape);
    iterate_lua_table_free(d);

    uint8_t buffer[read_chunk + 1];
    int got = gather(client, &h, buffer);
    if (got < 0)
        lua_pushnil(L);
    else if (h.opcode == 1)
        push_text(L, buffer, got);
    else
        push_bytes(L, buffer, got);
    return 1;
}

// ws_f(client, path): the file as one binary message; close 1011 when it
// cannot be opened or read.
int l_ws_f(lua_State *L)
{
    int client = tk::check_client(L, 1);
    const char *path = luaL_checklstring(L, 2, nullptr);
    ws_f(client, path);
    return 0;
}

// ws_t(client, text): one text frame, the text up to its first zero byte.
int l_ws_t(lua_State *L)
{
    int client = tk::check_client(L, 1);
    const char *text = luaL_checklstring(L, 2, nullptr);
    ws_t(client, text);
    return 0;
}

// ws_close(client, code): a close frame with the code's low two bytes.
int l_ws_close(lua_State *L)
{
    int client = tk::check_client(L, 1);
    int code = tk::check_client(L, 2);
    ws_close(client, code);
    return 0;
}
