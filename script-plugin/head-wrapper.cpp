// std.head and std.cookie: a head of any status with any fields, and the
// text of a Set-Cookie field. Every name and value is checked before
// anything is sent, so that no value, whoever wrote it, can start a field
// or a cookie attribute of its own. Lua errors and resources: see
// HACKING.md, Bindings.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../plugins/plugin.h"
#include "lua-args-internal.h"
#include "std-bindings.h"
#include "support/ascii.h"
#include "support/http.h"

namespace {

// Longest text of a number: Lua writes a float with "%.14g".
constexpr size_t number_room = 48;

// One field of the head as the binding collects it: the name and value
// point into strings that the script's table holds, or the value is null
// and `number` holds the text of a value that was a number. `order` keeps
// a repeated name's values in list order through the sort.
struct field {
    http_field_t text;
    int order;
    char number[number_room];
};

// A number's text lives in its own field, so it is pointed to only once
// the fields have stopped moving.
const char *value_of(const field &f) { return f.text.value ? f.text.value : f.number; }

bool has_control(const char *s, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) < 0x20 || s[i] == 0x7f)
            return true;
    return false;
}

int check_status(lua_State *L, int arg)
{
    lua_Number n = luaL_checknumber(L, arg);
    luaL_argcheck(L, n >= 100 && n <= 599 && n == static_cast<int>(n), arg,
                  "status must be a whole number from 100 to 599");
    return static_cast<int>(n);
}

// The name on the stack at `index`, checked to be a token.
const char *check_name(lua_State *L, int index)
{
    if (lua_type(L, index) != LUA_TSTRING)
        luaL_error(L, "header name must be a string, not a %s", luaL_typename(L, index));
    size_t n;
    const char *name = lua_tolstring(L, index, &n);
    if (!tk::is_token({name, n})) {
        if (has_control(name, n))
            luaL_error(L, "header name holds a control character");
        luaL_error(L, "header name \"%s\" is not an HTTP token", name);
    }
    return name;
}

// Checks the value at `index` (a string or a number) for the field
// `name`: a string's text, or null when the value was a number, whose text
// then goes to `number`.
const char *check_value(lua_State *L, int index, const char *name, char *number)
{
    int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        luaL_error(L, "value of header \"%s\" must be a string, a number or a list of them, not a %s", name,
                   luaL_typename(L, index));
    size_t n;
    if (type == LUA_TNUMBER) {
        lua_pushvalue(L, index); // the table's own value stays a number
        const char *text = lua_tolstring(L, -1, &n);
        memcpy(number, text, std::min(n + 1, number_room - 1));
        number[number_room - 1] = '\0';
        lua_pop(L, 1);
        return nullptr;
    }
    const char *value = lua_tolstring(L, index, &n);
    if (!tk::is_field_value({value, n}))
        luaL_error(L, "value of header \"%s\" holds a control character (CR, LF, NUL or another)", name);
    return value;
}

// Counts the fields of the table at `t`: one per text, one per item of a
// list. Checks the value types on the way.
int count_fields(lua_State *L, int t)
{
    int count = 0;
    lua_pushnil(L);
    while (lua_next(L, t)) {
        const char *name = check_name(L, -2);
        if (lua_type(L, -1) == LUA_TTABLE) {
            lua_Unsigned items = lua_rawlen(L, -1);
            if (items > 10000)
                luaL_error(L, "header \"%s\" has more than 10000 values", name);
            count += static_cast<int>(items);
        } else {
            ++count;
        }
        lua_pop(L, 1);
        if (count > 100000)
            luaL_error(L, "more than 100000 header fields");
    }
    return count;
}

// Fills `fields` from the table at `t` and returns how many it holds.
int collect_fields(lua_State *L, int t, field *fields)
{
    int n = 0;
    lua_pushnil(L);
    while (lua_next(L, t)) {
        const char *name = check_name(L, -2);
        if (lua_type(L, -1) == LUA_TTABLE) {
            int value_table = lua_gettop(L);
            lua_Integer items = static_cast<lua_Integer>(lua_rawlen(L, value_table));
            for (lua_Integer i = 1; i <= items; ++i) {
                lua_rawgeti(L, value_table, i);
                fields[n].text = {name, check_value(L, -1, name, fields[n].number)};
                fields[n].order = n;
                ++n;
                lua_pop(L, 1);
            }
        } else {
            fields[n].text = {name, check_value(L, -1, name, fields[n].number)};
            fields[n].order = n;
            ++n;
        }
        lua_pop(L, 1);
    }
    return n;
}

// ---- cookies ------------------------------------------------------------

// RFC 6265 section 4.1.1: no control character, blank, '"', ',', ';' or
// '\'. A value may also stand inside one pair of double quotes.
bool cookie_octet(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\'; }

bool cookie_value(const char *s, size_t n)
{
    if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
        ++s;
        n -= 2;
    }
    for (size_t i = 0; i < n; ++i)
        if (!cookie_octet(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

// An attribute's value: any character but the controls and ';'.
bool attribute_value(const char *s, size_t n) { return tk::is_field_value({s, n}) && !memchr(s, ';', n); }

const char *const attribute_names[] = {"path",   "domain",    "max_age",   "expires",
                                       "secure", "http_only", "same_site", nullptr};
enum attribute { path, domain, max_age, expires, secure, http_only, same_site };

// The attributes read from the script's table before the text is built:
// a luaL_Buffer may not share the stack with anything pushed between its
// calls. Texts point into strings that the table holds.
struct cookie_attributes {
    const char *path = nullptr, *domain = nullptr, *expires = nullptr, *same_site = nullptr;
    size_t path_length = 0, domain_length = 0, expires_length = 0;
    bool secure = false, http_only = false;
    char max_age[32] = "";
    char date[30] = "";
};

// Raw reads: a value that a metatable made up would not be held by the
// table, and its text could go before the cookie is built.
void raw_field(lua_State *L, int t, const char *name)
{
    lua_pushstring(L, name);
    lua_rawget(L, t);
}

// Refuses keys that name no attribute: a misspelt "httponly" would
// otherwise leave a session cookie open to scripts without a word.
void check_attribute_names(lua_State *L, int t)
{
    lua_pushnil(L);
    while (lua_next(L, t)) {
        bool known = false;
        if (lua_type(L, -2) == LUA_TSTRING)
            for (const char *const *a = attribute_names; *a; ++a)
                known = known || strcmp(*a, lua_tostring(L, -2)) == 0;
        if (!known) {
            lua_pop(L, 1);
            luaL_error(L, "unknown cookie attribute %s",
                       lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : luaL_typename(L, -1));
        }
        lua_pop(L, 1);
    }
}

// The text of attribute `a`, or null when the table does not give it.
const char *text_attribute(lua_State *L, int t, attribute a, size_t *length)
{
    raw_field(L, t, attribute_names[a]);
    const char *value = nullptr;
    if (!lua_isnil(L, -1)) {
        if (lua_type(L, -1) != LUA_TSTRING)
            luaL_error(L, "cookie attribute %s must be a string", attribute_names[a]);
        value = lua_tolstring(L, -1, length);
        if (!attribute_value(value, *length))
            luaL_error(L, "cookie attribute %s holds a control character or ';'", attribute_names[a]);
    }
    lua_pop(L, 1);
    return value;
}

bool flag_attribute(lua_State *L, int t, attribute a)
{
    raw_field(L, t, attribute_names[a]);
    if (!lua_isnil(L, -1) && !lua_isboolean(L, -1))
        luaL_error(L, "cookie attribute %s must be a boolean", attribute_names[a]);
    bool on = lua_toboolean(L, -1);
    lua_pop(L, 1);
    return on;
}

void read_max_age(lua_State *L, int t, cookie_attributes &c)
{
    raw_field(L, t, attribute_names[max_age]);
    if (!lua_isnil(L, -1)) {
        int whole = 0;
        lua_Integer seconds = lua_type(L, -1) == LUA_TNUMBER ? lua_tointegerx(L, -1, &whole) : 0;
        if (!whole)
            luaL_error(L, "cookie attribute max_age must be a whole number of seconds");
        snprintf(c.max_age, sizeof c.max_age, "%lld", static_cast<long long>(seconds));
    }
    lua_pop(L, 1);
}

// A number is a Unix time, written as an HTTP date; a text stands as given.
void read_expires(lua_State *L, int t, cookie_attributes &c)
{
    raw_field(L, t, attribute_names[expires]);
    bool number = lua_type(L, -1) == LUA_TNUMBER;
    lua_Number when = number ? lua_tonumber(L, -1) : 0;
    lua_pop(L, 1);
    if (!number) {
        c.expires = text_attribute(L, t, expires, &c.expires_length);
        return;
    }
    if (!(when > -1e15 && when < 1e15) || !tk::http_date(static_cast<time_t>(when), c.date))
        luaL_error(L, "cookie attribute expires is out of range");
    c.expires = c.date;
    c.expires_length = strlen(c.date);
}

void read_same_site(lua_State *L, int t, cookie_attributes &c)
{
    static const char *const modes[] = {"Strict", "Lax", "None"};
    raw_field(L, t, attribute_names[same_site]);
    if (!lua_isnil(L, -1)) {
        const char *mode = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
        for (const char *m : modes)
            if (tk::iequals(m, mode))
                c.same_site = m;
        if (!c.same_site)
            luaL_error(L, "cookie attribute same_site must be \"Strict\", \"Lax\" or \"None\"");
    }
    lua_pop(L, 1);
}

cookie_attributes read_attributes(lua_State *L, int t)
{
    cookie_attributes c;
    if (!t)
        return c;
    check_attribute_names(L, t);
    c.path = text_attribute(L, t, path, &c.path_length);
    c.domain = text_attribute(L, t, domain, &c.domain_length);
    read_max_age(L, t, c);
    read_expires(L, t, c);
    c.secure = flag_attribute(L, t, secure);
    c.http_only = flag_attribute(L, t, http_only);
    read_same_site(L, t, c);
    return c;
}

void add_attribute(luaL_Buffer *b, const char *label, const char *value, size_t length)
{
    luaL_addstring(b, "; ");
    luaL_addstring(b, label);
    if (value) {
        luaL_addchar(b, '=');
        luaL_addlstring(b, value, length);
    }
}

} // namespace

int l_head(lua_State *L)
{
    int client = tk::check_client(L, 1);
    int status = check_status(L, 2);
    if (!lua_isnoneornil(L, 3))
        luaL_checktype(L, 3, LUA_TTABLE);
    int count = lua_istable(L, 3) ? count_fields(L, 3) : 0;
    // A usual head's fields fit on the C stack, which a raised error leaves
    // as it is; a larger array is a userdata, owned by the collector
    // whatever is raised while it is filled. (A request that made no
    // userdata has its state dropped whole at its end.)
    constexpr int on_stack = 32;
    field local_fields[on_stack];
    http_field_t local_texts[on_stack];
    field *fields = local_fields;
    http_field_t *texts = local_texts;
    if (count > on_stack) {
        fields = static_cast<field *>(lua_newuserdata(L, sizeof(field) * static_cast<size_t>(count)));
        texts = static_cast<http_field_t *>(lua_newuserdata(L, sizeof(http_field_t) * static_cast<size_t>(count)));
    }
    if (count)
        count = collect_fields(L, 3, fields);
    std::sort(fields, fields + count, [](const field &a, const field &b) {
        int c = strcmp(a.text.name, b.text.name);
        return c != 0 ? c < 0 : a.order < b.order;
    });
    // The fields as status_head takes them, in sorted order.
    for (int i = 0; i < count; ++i)
        texts[i] = {fields[i].text.name, value_of(fields[i])};
    lua_pushnumber(L, status_head(client, status, texts, count) == 1 ? 1 : 0);
    return 1;
}

int l_cookie(lua_State *L)
{
    size_t name_length, value_length;
    const char *name = luaL_checklstring(L, 1, &name_length);
    const char *value = luaL_checklstring(L, 2, &value_length);
    luaL_argcheck(L, tk::is_token({name, name_length}), 1, "cookie name must be an HTTP token");
    luaL_argcheck(L, cookie_value(value, value_length), 2,
                  "cookie value may hold only RFC 6265 cookie-octets (no blank, '\"', ',', ';', '\\' or control "
                  "character): encode it first, e.g. with std.url_encode");
    if (!lua_isnoneornil(L, 3))
        luaL_checktype(L, 3, LUA_TTABLE);
    cookie_attributes c = read_attributes(L, lua_istable(L, 3) ? 3 : 0);

    luaL_Buffer b;
    luaL_buffinit(L, &b);
    luaL_addlstring(&b, name, name_length);
    luaL_addchar(&b, '=');
    luaL_addlstring(&b, value, value_length);
    if (c.path) {
        add_attribute(&b, "Path", c.path, c.path_length);
    } else { // the path _setCookie writes: the plugin's own
        luaL_addstring(&b, "; Path=/");
        luaL_addstring(&b, __plugin__.name ? __plugin__.name : "");
    }
    if (c.domain)
        add_attribute(&b, "Domain", c.domain, c.domain_length);
    if (c.max_age[0])
        add_attribute(&b, "Max-Age", c.max_age, strlen(c.max_age));
    if (c.expires)
        add_attribute(&b, "Expires", c.expires, c.expires_length);
    if (c.secure)
        add_attribute(&b, "Secure", nullptr, 0);
    if (c.http_only)
        add_attribute(&b, "HttpOnly", nullptr, 0);
    if (c.same_site)
        add_attribute(&b, "SameSite", c.same_site, strlen(c.same_site));
    luaL_pushresult(&b);
    return 1;
}
