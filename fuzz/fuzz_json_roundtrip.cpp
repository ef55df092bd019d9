// Fuzz target: JSON.decode and JSON.encode in a real interpreter state.
//
// On arbitrary bytes:
// - decode accepts exactly what a second, plain recursive reading of RFC
//   8259 accepts (within the depth limit and the range of doubles), and
//   reads every number as glibc's correctly rounded strtod does;
// - a rejected text gives nil and "line L, column C: ...";
// - what decode gives, encode writes, and the text it writes decodes to an
//   equal value and encodes to the same text again (with and without
//   indentation).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <lua.hpp>

#include "check.h"
#include "modules.h"

namespace {

constexpr int depth_limit = 1000;

// ---- the second reading ---------------------------------------------------

struct reader {
    const unsigned char *p = nullptr, *end = nullptr;
    std::vector<double> numbers; // every number's strtod value, in text order
    bool too_deep = false;
    bool out_of_range = false;

    void blanks()
    {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    }
    bool eat(char c)
    {
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    bool word(const char *w)
    {
        size_t n = strlen(w);
        if (static_cast<size_t>(end - p) < n || memcmp(p, w, n) != 0)
            return false;
        p += n;
        return true;
    }
    static int hex(unsigned char c)
    {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    }
    long u4()
    {
        if (end - p < 4)
            return -1;
        long v = 0;
        for (int i = 0; i < 4; ++i) {
            int d = hex(p[i]);
            if (d < 0)
                return -1;
            v = v * 16 + d;
        }
        p += 4;
        return v;
    }
    // One UTF-8 character of U+0080 and beyond, by its code point.
    bool utf8()
    {
        unsigned c = *p;
        int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
        if (n < 0 || c > 0xF4 || end - p <= n)
            return false;
        unsigned long cp = c & (0x3F >> n);
        for (int i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (p[i] & 0x3F);
        }
        static const unsigned long least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += n + 1;
        return true;
    }
    bool string()
    {
        if (!eat('"'))
            return false;
        while (p < end && *p != '"') {
            if (*p < 0x20)
                return false;
            if (*p >= 0x80) {
                if (!utf8())
                    return false;
                continue;
            }
            if (*p++ != '\\')
                continue;
            if (p == end)
                return false;
            unsigned char e = *p++;
            if (e == 'u') {
                long cp = u4();
                if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF))
                    return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (!eat('\\') || !eat('u'))
                        return false;
                    long low = u4();
                    if (low < 0xDC00 || low > 0xDFFF)
                        return false;
                }
            } else if (!strchr("\"\\/bfnrt", e) || e == 0) {
                return false;
            }
        }
        return eat('"');
    }
    bool digits()
    {
        const unsigned char *from = p;
        while (p < end && *p >= '0' && *p <= '9')
            ++p;
        return p > from;
    }
    bool number()
    {
        const unsigned char *from = p;
        eat('-');
        if (eat('0')) {
            // no more digits may follow; the caller sees them as garbage
        } else if (!digits()) {
            return false;
        }
        if (eat('.') && !digits())
            return false;
        if (p < end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (!eat('+'))
                eat('-');
            if (!digits())
                return false;
        }
        std::string text(reinterpret_cast<const char *>(from), static_cast<size_t>(p - from));
        double d = strtod(text.c_str(), nullptr);
        if (std::isinf(d))
            out_of_range = true;
        numbers.push_back(d);
        return true;
    }
    bool value(int depth)
    {
        blanks();
        if (p == end)
            return false;
        if (*p == '{' || *p == '[') {
            if (depth == depth_limit) {
                too_deep = true;
                return false;
            }
            const char close = *p == '{' ? '}' : ']';
            const bool object = close == '}';
            ++p;
            blanks();
            if (eat(close))
                return true;
            do {
                if (object) {
                    blanks();
                    if (!string())
                        return false;
                    blanks();
                    if (!eat(':'))
                        return false;
                }
                if (!value(depth + 1))
                    return false;
                blanks();
            } while (eat(','));
            return eat(close);
        }
        if (*p == '"')
            return string();
        if (*p == '-' || (*p >= '0' && *p <= '9'))
            return number();
        return word("true") || word("false") || word("null");
    }
    bool text()
    {
        if (!value(0))
            return false;
        blanks();
        return p == end;
    }
};

// ---- comparing values -------------------------------------------------------

// Whether a number of the value on top stands inside an object, where the
// order of the members, and so of the numbers, is not the text's.
bool numbers_in_objects(lua_State *L, bool inside)
{
    int t = lua_type(L, -1);
    if (t == LUA_TNUMBER)
        return inside;
    if (t != LUA_TTABLE)
        return false;
    require(lua_checkstack(L, 4), "no stack room to walk the value");
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        if (numbers_in_objects(L, inside || lua_type(L, -2) == LUA_TSTRING)) {
            lua_pop(L, 2);
            return true;
        }
        lua_pop(L, 1);
    }
    return false;
}

// The numbers of the value on top, arrays walked by index.
void array_numbers(lua_State *L, std::vector<double> &out)
{
    int t = lua_type(L, -1);
    if (t == LUA_TNUMBER) {
        out.push_back(lua_tonumber(L, -1));
        return;
    }
    if (t != LUA_TTABLE)
        return;
    lua_Integer n = static_cast<lua_Integer>(lua_rawlen(L, -1));
    for (lua_Integer i = 1; i <= n; ++i) {
        lua_rawgeti(L, -1, i);
        array_numbers(L, out);
        lua_pop(L, 1);
    }
}

bool same_number(double a, double b) { return memcmp(&a, &b, sizeof a) == 0 || (a == 0 && b == 0); }

// Whether the values at a and b are equal: numbers of the same subtype and
// bits, strings byte for byte, tables key by key, the array mark alike.
bool equal(lua_State *L, int a, int b)
{
    a = lua_absindex(L, a);
    b = lua_absindex(L, b);
    require(lua_checkstack(L, 8), "no stack room to compare");
    int t = lua_type(L, a);
    if (t != lua_type(L, b))
        return false;
    if (t == LUA_TNUMBER) {
        if (lua_isinteger(L, a) != lua_isinteger(L, b))
            return false;
        if (lua_isinteger(L, a))
            return lua_tointeger(L, a) == lua_tointeger(L, b);
        double x = lua_tonumber(L, a), y = lua_tonumber(L, b);
        return memcmp(&x, &y, sizeof x) == 0;
    }
    if (t != LUA_TTABLE)
        return lua_rawequal(L, a, b);
    bool marked_a = lua_getmetatable(L, a), marked_b = lua_getmetatable(L, b);
    lua_pop(L, marked_a + marked_b);
    if (marked_a != marked_b)
        return false;
    size_t count = 0;
    lua_pushnil(L);
    while (lua_next(L, a)) {
        ++count;
        lua_pushvalue(L, -2);
        lua_rawget(L, b);
        bool same = equal(L, -2, -1);
        lua_pop(L, 2);
        if (!same) {
            lua_pop(L, 1);
            return false;
        }
    }
    lua_pushnil(L);
    while (lua_next(L, b)) {
        --count;
        lua_pop(L, 1);
    }
    return count == 0;
}

// ---- the property -----------------------------------------------------------

// Calls JSON[f] on the values above the module table (at 1) and leaves
// its results; returns how many.
int call(lua_State *L, const char *f, int args)
{
    int base = lua_gettop(L) - args;
    lua_getfield(L, 1, f);
    lua_insert(L, base + 1);
    lua_call(L, args, LUA_MULTRET);
    return lua_gettop(L) - base;
}

// Encodes the value at `v` (sorted, and indented when asked); leaves the text.
void encode(lua_State *L, int v, bool indent)
{
    lua_pushvalue(L, v);
    lua_createtable(L, 0, 2);
    lua_pushboolean(L, 1);
    lua_setfield(L, -2, "sort_keys");
    if (indent) {
        lua_pushinteger(L, 2);
        lua_setfield(L, -2, "indent");
    }
    require(call(L, "encode", 2) == 1 && lua_type(L, -1) == LUA_TSTRING, "encode gave no text");
}

int property(lua_State *L)
{
    luaopen_json(L);
    lua_insert(L, 1); // 1: the module, 2: the text
    size_t size = 0;
    const char *data = lua_tolstring(L, 2, &size);
    reader r;
    r.p = reinterpret_cast<const unsigned char *>(data);
    r.end = r.p + size;
    const bool valid = r.text();

    lua_pushvalue(L, 2);
    int results = call(L, "decode", 1); // 3: the value, or nil and a message
    if (!valid || r.out_of_range) {
        require(results == 2 && lua_isnil(L, 3), "decode accepted what RFC 8259 rejects");
        const char *m = lua_tostring(L, 4);
        int line = 0, column = 0, used = 0;
        require(m && sscanf(m, "line %d, column %d: %n", &line, &column, &used) == 2 && used > 0 && m[used],
                "decode's message does not name line and column");
        require(line >= 1 && column >= 1, "line and column count from 1");
        return 0;
    }
    require(results == 1 && !lua_isnil(L, 3), "decode rejected what RFC 8259 accepts");

    std::vector<double> mine;
    lua_pushvalue(L, 3);
    if (!numbers_in_objects(L, false)) {
        array_numbers(L, mine);
        require(mine.size() == r.numbers.size(), "decode gave another count of numbers");
        for (size_t i = 0; i < mine.size(); ++i)
            require(same_number(mine[i], r.numbers[i]), "decode read a number otherwise than strtod");
    }
    lua_settop(L, 3);

    for (bool indent : {false, true}) {
        encode(L, 3, indent); // 4: the text of the value
        lua_pushvalue(L, 4);
        require(call(L, "decode", 1) == 1 && !lua_isnil(L, 5), "decode rejected what encode wrote");
        require(equal(L, 3, 5), "the value differs after encode and decode");
        encode(L, 5, indent);
        require(lua_rawequal(L, 4, 6), "encode wrote another text the second time");
        lua_settop(L, 3);
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lua_State *L = luaL_newstate();
    require(L != nullptr, "no interpreter state");
    lua_pushcfunction(L, property);
    lua_pushlstring(L, reinterpret_cast<const char *>(data), size);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        const char *message = lua_tostring(L, -1);
        fprintf(stderr, "json_roundtrip: raised: %s\n", message ? message : "?");
        abort();
    }
    lua_close(L);
    return 0;
}
