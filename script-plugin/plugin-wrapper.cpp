// The std script module: response heads, bodies, cookies, encodings, files
// and utilities for api.lua, each a thin binding of one toolkit function.
// Lua errors and resources: see HACKING.md, Bindings.
#include <lua.hpp>

#include <climits>
#include <cstring>

#include "../plugins/base64.h"
#include "../plugins/internal.h"
#include "../plugins/modules.h"
#include "../plugins/plugin.h"
#include "../plugins/utils.h"
#include "lua-args-internal.h"
#include "lua-table-internal.h"
#include "std-bindings.h"
#include "ws-bindings.h"

namespace {

// Longest text that the Base64 bindings take: the buffer sizes are ints.
constexpr size_t max_coded = size_t{1} << 30;

using tk::check_client;

// A number truncated toward zero; beyond the int range it saturates, and
// NaN becomes 0.
int check_int(lua_State *L, int arg)
{
    lua_Number n = luaL_checknumber(L, arg);
    if (tk::in_int_range(n))
        return static_cast<int>(n);
    if (n != n)
        return 0;
    return n > 0 ? INT_MAX : INT_MIN;
}

// A string argument, used up to its first zero byte.
const char *check_text(lua_State *L, int arg) { return luaL_checklstring(L, arg, nullptr); }

int push_text_protected(lua_State *L)
{
    lua_pushstring(L, static_cast<const char *>(lua_touserdata(L, 1)));
    return 1;
}

// Pushes a text that the toolkit allocated (nil for null) and releases it.
// Running out of memory while pushing is raised only after the release.
int push_owned(lua_State *L, char *text)
{
    lua_pushcfunction(L, push_text_protected);
    lua_pushlightuserdata(L, text);
    int status = lua_pcall(L, 1, 1, 0);
    tk::release(text);
    if (status != LUA_OK)
        return lua_error(L);
    return 1;
}

// ---- heads ------------------------------------------------------------------

// The shapes that most heads share: the client, perhaps a text, one call.
int send_head(lua_State *L, void (*send)(int))
{
    send(check_client(L, 1));
    return 0;
}

int send_head_with(lua_State *L, void (*send)(int, const char *))
{
    int client = check_client(L, 1);
    send(client, check_text(L, 2));
    return 0;
}

int l_header(lua_State *L) { return send_head_with(L, header); }
int l_html(lua_State *L) { return send_head(L, html); }
int l_text(lua_State *L) { return send_head(L, text); }
int l_json(lua_State *L) { return send_head(L, json); }
int l_jpeg(lua_State *L) { return send_head(L, jpeg); }
int l_textstream(lua_State *L) { return send_head(L, textstream); }
int l_octstream(lua_State *L) { return send_head_with(L, octstream); }
int l_unknow(lua_State *L) { return send_head(L, unknow); }
int l_redirect(lua_State *L) { return send_head_with(L, redirect); }

// Without a table as third argument nothing is written and nothing raised,
// whatever the other arguments are. The client and the type are checked
// before the table is converted, so that an argument error cannot leave the
// converted dictionary behind. A cookie whose value is a table has no text
// to write and is left out; so is everything when the conversion runs out
// of memory.
int l_set_cookie(lua_State *L)
{
    if (lua_type(L, 3) != LUA_TTABLE)
        return 0;
    int client = check_client(L, 1);
    const char *type = check_text(L, 2);
    dict_t cookies = tk::lua_table_texts(L, 3);
    if (!cookies)
        return 0;
    set_cookie(client, type, cookies);
    iterate_lua_table_free(cookies);
    return 0;
}

// ---- bodies -----------------------------------------------------------------

int send_body(lua_State *L, int (*send)(int, const char *))
{
    int client = check_client(L, 1);
    lua_pushnumber(L, send(client, check_text(L, 2)));
    return 1;
}

// The text goes out unchanged: it is the argument of "%s", never a format.
int send_line(int client, const char *line) { return __t(client, "%s", line); }

int l_t(lua_State *L) { return send_body(L, send_line); }
int l_f(lua_State *L) { return send_body(L, __f); }
int l_fb(lua_State *L) { return send_body(L, __fb); }

int l_ti(lua_State *L)
{
    int client = check_client(L, 1);
    lua_pushnumber(L, __ti(client, check_int(L, 2)));
    return 1;
}

// ---- encodings --------------------------------------------------------------

int l_base64_encode(lua_State *L)
{
    const char *text = check_text(L, 1);
    size_t length = strlen(text);
    luaL_argcheck(L, length < max_coded, 1, "text too long");
    luaL_Buffer b;
    char *coded = luaL_buffinitsize(L, &b, static_cast<size_t>(Base64encode_len(static_cast<int>(length))));
    int written = Base64encode(coded, text, static_cast<int>(length));
    luaL_pushresultsize(&b, written > 0 ? static_cast<size_t>(written) - 1 : 0);
    return 1;
}

// The decoded bytes up to the first zero byte among them.
int l_base64_decode(lua_State *L)
{
    const char *coded = check_text(L, 1);
    luaL_argcheck(L, strlen(coded) < max_coded, 1, "text too long");
    luaL_Buffer b;
    char *plain = luaL_buffinitsize(L, &b, static_cast<size_t>(Base64decode_len(coded)));
    Base64decode(plain, coded);
    luaL_pushresultsize(&b, strlen(plain));
    return 1;
}

int l_simple_hash(lua_State *L)
{
    lua_pushnumber(L, static_cast<lua_Number>(simple_hash(check_text(L, 1))));
    return 1;
}

int l_md5(lua_State *L)
{
    const char *text = check_text(L, 1);
    char digest[33];
    md5(reinterpret_cast<const uint8_t *>(text), strlen(text), digest);
    lua_pushstring(L, digest);
    return 1;
}

int l_sha1(lua_State *L)
{
    const char *text = check_text(L, 1);
    char digest[41];
    sha1(text, digest);
    lua_pushstring(L, digest);
    return 1;
}

// ---- files ------------------------------------------------------------------

int l_upload(lua_State *L)
{
    const char *from = check_text(L, 1);
    lua_pushnumber(L, upload(from, check_text(L, 2)));
    return 1;
}

int l_mime(lua_State *L)
{
    lua_pushstring(L, mime(check_text(L, 1)));
    return 1;
}

int l_is_bin(lua_State *L)
{
    lua_pushboolean(L, is_bin(check_text(L, 1)));
    return 1;
}

int l_ext(lua_State *L) { return push_owned(L, ext(check_text(L, 1))); }

// ---- utilities --------------------------------------------------------------

// Trims a copy held by the interpreter; the script's string stays as it was.
int l_trim(lua_State *L)
{
    const char *text = check_text(L, 1);
    const char *chars = check_text(L, 2);
    size_t length = strlen(text);
    luaL_Buffer b;
    char *copy = luaL_buffinitsize(L, &b, length + 1);
    memcpy(copy, text, length + 1);
    trim(copy, static_cast<unsigned char>(chars[0]));
    luaL_pushresultsize(&b, strlen(copy));
    return 1;
}

int l_route(lua_State *L) { return push_owned(L, route(check_text(L, 1))); }

// No line break: what comes next runs on in the same line.
int l_log(lua_State *L)
{
    TK_LOG("%s", check_text(L, 1));
    return 0;
}

const luaL_Reg standard[] = {
    {"_header", l_header},
    {"_redirect", l_redirect},
    {"_html", l_html},
    {"_text", l_text},
    {"_json", l_json},
    {"_jpeg", l_jpeg},
    {"b64encode", l_base64_encode},
    {"b64decode", l_base64_decode},
    {"_octstream", l_octstream},
    {"_textstream", l_textstream},
    {"_ti", l_ti},
    {"_t", l_t},
    {"_f", l_f},
    {"_fb", l_fb},
    {"trim", l_trim},
    {"upload", l_upload},
    {"route", l_route},
    {"mime", l_mime},
    {"is_bin", l_is_bin},
    {"_unknow", l_unknow},
    {"console", l_log},
    {"_setCookie", l_set_cookie},
    {"hash", l_simple_hash},
    {"md5", l_md5},
    {"sha1", l_sha1},
    {"ext", l_ext},
    {"utf8_check", l_utf8_check},
    {"ws_recv", l_ws_recv},
    {"ws_b", l_ws_b},
    {"ws_send", l_ws_send},
    {"ws_header", l_ws_read_header},
    {"ws_read", l_ws_read_data},
    {"ws_f", l_ws_f},
    {"ws_t", l_ws_t},
    {"ws_close", l_ws_close},
    {"head", l_head},
    {"cookie", l_cookie},
    {"escape_html", l_escape_html},
    {"url_encode", l_url_encode},
    {"url_decode", l_url_decode},
    {"random", l_random},
    {"sha256", l_sha256},
    {"hmac", l_hmac},
    {"sleep", l_sleep},
    {nullptr, nullptr},
};

} // namespace

int luaopen_standard(lua_State *L)
{
    luaL_newlib(L, standard);
    return 1;
}
