// JSON.encode and JSON.decode: RFC 8259 text from Lua values and back.
//
// Both walk iteratively and keep the open containers on the Lua stack, so
// a deeply nested text costs stack slots of the interpreter (bounded by the
// depth limit) and never frames of the C stack. Numbers go through
// std::to_chars and std::from_chars, which ignore whatever locale a script
// sets with os.setlocale: to_chars gives the shortest text that reads back
// to the same double, from_chars the correctly rounded double of a text.
//
// The encoder calls no Lua function that can raise or run a finalizer, so
// it may hold C++ objects; it reports a fault and the binding raises only
// after they are gone. The decoder allocates Lua values as it goes and may
// raise at any allocation, so it holds nothing that needs releasing: its
// state is on the C stack in plain variables and on the Lua stack.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_set>
#include <vector>

#include <lua.hpp>

#include "../plugins/utf8.h"
#include "json-codec-internal.h"
#include "lua-args-internal.h"
#include "support/ascii.h"

namespace {

using tk::check_option_names;
using tk::is_digit;
using tk::json_default_depth;
using tk::json_max_depth;

// The registry name of the metatable that marks a table as an array.
constexpr const char *array_marker = "JSON.array";

// ---- shared ---------------------------------------------------------------

// 1 for the bytes that stand for themselves inside a JSON string: printable
// ASCII other than the quote and the backslash.
constexpr auto plain_bytes = [] {
    struct table {
        bool v[256];
    } t{};
    for (int c = 0x20; c < 0x80; ++c)
        t.v[c] = c != '"' && c != '\\';
    return t;
}();

inline bool plain(unsigned char c) { return plain_bytes.v[c]; }

// The first byte from `p` on that is not plain, or `end`. Strings are
// mostly runs of plain ASCII, and this is where encode and decode spend
// their time on them, so eight bytes are tested at once: the lowest flag
// of the word marks the first byte that needs a look (a borrow can only
// flag bytes above it).
inline const unsigned char *skip_plain(const unsigned char *p, const unsigned char *end)
{
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
        for (; end - p >= 8; p += 8) {
            uint64_t x;
            memcpy(&x, p, 8);
            const uint64_t quote = x ^ (ones * '"'), backslash = x ^ (ones * '\\');
            const uint64_t found =
                (((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | x) & highs;
            if (found)
                return p + (std::countr_zero(found) >> 3);
        }
    }
    while (p < end && plain(*p))
        ++p;
    return p;
}

// The decimal text of `v` at `out` (room for 20 bytes); returns its end.
// Written here rather than with std::to_chars, whose integer templates
// would be exported from the plugin like any function of namespace std.
char *integer_text(char *out, lua_Integer v)
{
    uint64_t u = static_cast<uint64_t>(v);
    if (v < 0) {
        *out++ = '-';
        u = 0 - u;
    }
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    while (n)
        *out++ = digits[--n];
    return out;
}

// The length of the well-formed UTF-8 character that starts at `p` with a
// byte of 0x80 or more, or 0 when it is none, by the toolkit's strict
// check (no overlong forms, encoded surrogates or code points beyond
// U+10FFFF).
size_t utf8_sequence(const unsigned char *p, const unsigned char *end)
{
    const unsigned c = p[0];
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (!n || static_cast<size_t>(end - p) < n)
        return 0;
    return utf8_check(UTF8_ACCEPT, p, n) == UTF8_ACCEPT ? n : 0;
}

// The depth limit of an options table at `arg` (already checked to be a
// table or absent).
int depth_option(lua_State *L, int arg)
{
    if (lua_getfield(L, arg, "max_depth") == LUA_TNIL) {
        lua_pop(L, 1);
        return json_default_depth;
    }
    int isnum = 0;
    lua_Integer depth = lua_tointegerx(L, -1, &isnum);
    lua_pop(L, 1);
    if (!isnum || depth < 1 || depth > json_max_depth)
        luaL_error(L, "max_depth must be an integer from 1 to %d", json_max_depth);
    return static_cast<int>(depth);
}

// ---- encoding -------------------------------------------------------------

// The output of encode. One per thread, kept between calls so that a
// request encoding many answers does not allocate each time; a buffer grown
// beyond `keep` by one large text is given back afterwards, and the next
// encode starts at that text's size, so that a thread writing large texts
// allocates once for each rather than growing step by step.
class text_sink {
public:
    static constexpr size_t keep = size_t{256} << 10;

    ~text_sink() { free(data_); }

    // Room for `n` more bytes; false when memory cannot be had.
    bool room(size_t n) { return cap_ - len_ >= n || grow(n); }
    void put(char c) { data_[len_++] = c; }
    void put(const char *s, size_t n)
    {
        memcpy(data_ + len_, s, n);
        len_ += n;
    }
    char *tail() { return data_ + len_; }
    void advance(size_t n) { len_ += n; }
    void start()
    {
        len_ = 0;
        if (last_ > cap_)
            grow(last_);
    }
    std::string_view text() const { return {data_, len_}; }
    void trim()
    {
        last_ = len_ > keep ? len_ + len_ / 8 : 0;
        if (cap_ > keep) {
            free(data_);
            data_ = nullptr;
            cap_ = len_ = 0;
        }
    }

private:
    bool grow(size_t n)
    {
        if (n > SIZE_MAX / 2 - len_)
            return false;
        size_t cap = std::max({cap_ * 2, len_ + n, size_t{256}});
        char *data = static_cast<char *>(realloc(data_, cap));
        if (!data)
            return false;
        data_ = data;
        cap_ = cap;
        return true;
    }

    char *data_ = nullptr;
    size_t len_ = 0, cap_ = 0;
    size_t last_ = 0; // the room the last large text needed
};

thread_local text_sink encode_output;

enum class fault { none, memory, stack, depth, cycle, value_type, key_type, utf8, number, marked, duplicate };

struct encode_options {
    int max_depth = json_default_depth;
    bool sort_keys = false;
    bool pretty = false;
    std::string_view indent; // with `pretty`: what one level indents by
};

// A table's identity, a type of this file so that the set of them stays
// inside the plugin.
struct table_id {
    const void *p;
    bool operator==(const table_id &o) const { return p == o.p; }
    struct hash {
        size_t operator()(const table_id &t) const { return std::hash<const void *>()(t.p); }
    };
};

// One table being written: an array walked by index, an object walked with
// lua_next (its current key in the slot above the table), or an object
// whose keys were pushed above the table and sorted.
struct frame {
    enum kind_t { array, object, sorted } kind = object;
    int table = 0;              // stack index of the table
    const void *self = nullptr; // its identity, to find it again on its own path
    lua_Integer next = 1;       // array: the index to write next
    lua_Integer size = 0;       // array: the last index
    bool pending = false;       // object: lua_next already gave the first pair
    size_t items = 0;           // members written so far
    int key = 0;                // object, sorted: stack index of the current key
    std::vector<int> order;     // sorted: key slots in output order
    size_t at = 0;              // sorted: position in `order`
};

// The key of a sorted object as it will be written.
struct sort_key {
    int slot;
    const char *text; // null for an integer key, whose digits are below
    size_t length;
    char digits[24];
    std::string_view view() const { return text ? std::string_view(text, length) : std::string_view(digits, length); }
};

class encoder {
public:
    encoder(lua_State *state, const encode_options &options, int marker_index)
        : L(state), o(options), marker(marker_index), out(encode_output)
    {
    }

    // Writes the value at stack index `value` into the thread's sink.
    fault run(int value);
    // What went wrong and where, for the message of the raised error.
    void describe(fault f, char *message, size_t size) const;

private:
    fault value_on_top();
    fault open_table();
    fault step();
    fault write_key(frame &f, int index);
    fault write_number(int index);
    fault write_string(const char *s, size_t n);
    fault start_sorted(frame &f);
    bool separator(frame &f);
    bool close(frame &f, char bracket);
    bool newline(size_t depth);
    std::string path() const;

    lua_State *L;
    const encode_options &o;
    int marker;
    text_sink &out;
    std::vector<frame> frames;
    // The tables on the path below the first `shallow` levels, which are
    // searched one by one: a deep path is searched in constant time.
    std::unordered_set<table_id, table_id::hash> deep;
    static constexpr size_t shallow = 32;
    const char *what = "";  // the offending type or number
    char key_text[24] = ""; // the key given twice
};

fault encoder::run(int value)
{
    out.start();
    lua_pushvalue(L, value);
    fault f = value_on_top();
    while (f == fault::none && !frames.empty())
        f = step();
    return f;
}

// The value on top of the stack: a scalar is written and popped, a table
// becomes the innermost frame and stays.
fault encoder::value_on_top()
{
    fault f = fault::none;
    switch (lua_type(L, -1)) {
    case LUA_TTABLE:
        return open_table();
    case LUA_TSTRING: {
        size_t n;
        const char *s = lua_tolstring(L, -1, &n);
        f = write_string(s, n);
        break;
    }
    case LUA_TNUMBER:
        f = write_number(-1);
        break;
    case LUA_TBOOLEAN:
        if (!out.room(5))
            return fault::memory;
        if (lua_toboolean(L, -1))
            out.put("true", 4);
        else
            out.put("false", 5);
        break;
    case LUA_TLIGHTUSERDATA:
        if (lua_touserdata(L, -1) != nullptr) {
            what = "light userdata other than JSON.null";
            return fault::value_type;
        }
        [[fallthrough]];
    case LUA_TNIL:
        if (!out.room(4))
            return fault::memory;
        out.put("null", 4);
        break;
    default:
        what = luaL_typename(L, -1);
        return fault::value_type;
    }
    lua_pop(L, 1);
    return f;
}

fault encoder::write_number(int index)
{
    if (!out.room(32))
        return fault::memory;
    char *w = out.tail();
    if (lua_isinteger(L, index)) {
        out.advance(static_cast<size_t>(integer_text(w, lua_tointeger(L, index)) - w));
        return fault::none;
    }
    double d = lua_tonumber(L, index);
    if (!std::isfinite(d)) {
        what = std::isnan(d) ? "NaN" : d > 0 ? "inf" : "-inf";
        return fault::number;
    }
    char *end = std::to_chars(w, w + 32, d).ptr;
    // An integral float is written with ".0" so that it reads back as a float.
    if (std::find_if(w, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
        *end++ = '.';
        *end++ = '0';
    }
    out.advance(static_cast<size_t>(end - w));
    return fault::none;
}

// Room is kept for the rest of the text as it is and the closing quote;
// each escape makes room for its own few bytes more.
fault encoder::write_string(const char *s, size_t n)
{
    if (n > SIZE_MAX - 2 || !out.room(n + 2))
        return fault::memory;
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    const auto *end = p + n;
    const auto *run = p;
    out.put('"');
    while ((p = skip_plain(p, end)) < end) {
        unsigned char c = *p;
        if (c >= 0x80) {
            size_t len = utf8_sequence(p, end);
            if (!len)
                return fault::utf8;
            p += len;
        } else {
            out.put(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
            if (!out.room(6 + static_cast<size_t>(end - p)))
                return fault::memory;
            if (c == '"' || c == '\\') {
                out.put('\\');
                out.put(static_cast<char>(c));
            } else {
                out.put("\\u00", 4);
                out.put(tk::hex_digit(c >> 4));
                out.put(tk::hex_digit(c));
            }
            run = ++p;
        }
    }
    out.put(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
    out.put('"');
    return fault::none;
}

bool encoder::newline(size_t depth)
{
    if (!o.pretty)
        return true;
    if (depth > SIZE_MAX / 64 || !out.room(1 + o.indent.size() * depth))
        return false;
    out.put('\n');
    for (size_t i = 0; i < depth; ++i)
        out.put(o.indent.data(), o.indent.size());
    return true;
}

bool encoder::separator(frame &f)
{
    if (f.items++) {
        if (!out.room(1))
            return false;
        out.put(',');
    }
    return newline(frames.size());
}

bool encoder::close(frame &f, char bracket)
{
    if (f.items && !newline(frames.size() - 1))
        return false;
    if (!out.room(1))
        return false;
    out.put(bracket);
    lua_settop(L, f.table - 1);
    if (frames.size() > shallow)
        deep.erase({f.self});
    frames.pop_back();
    return true;
}

// A text key that is also an integer's canonical decimal text.
bool canonical_integer(std::string_view s, lua_Integer &value)
{
    if (s.empty() || s.size() > 20 || (s[0] != '-' && !is_digit(s[0])))
        return false;
    // Whatever reads back from its own digits is canonical.
    const bool negative = s[0] == '-';
    uint64_t u = 0;
    for (size_t i = negative; i < s.size(); ++i) {
        if (!is_digit(s[i]) || u > (UINT64_MAX - 9) / 10)
            return false;
        u = u * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    if (u > (negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX)))
        return false;
    value = static_cast<lua_Integer>(negative ? 0 - u : u);
    char back[24];
    return std::string_view(back, static_cast<size_t>(integer_text(back, value) - back)) == s;
}

// A fault in a key is reported at the table that holds it, and the key
// becomes part of the path only once it is written.
fault encoder::write_key(frame &f, int index)
{
    f.key = 0;
    if (!separator(f))
        return fault::memory;
    fault r;
    if (lua_type(L, index) == LUA_TSTRING) {
        size_t n;
        const char *s = lua_tolstring(L, index, &n);
        lua_Integer k;
        // The key "1" and the key 1 would both be written as "1".
        if (f.kind == frame::object && canonical_integer({s, n}, k)) {
            bool both = lua_rawgeti(L, f.table, k) != LUA_TNIL;
            lua_pop(L, 1);
            if (both) {
                snprintf(key_text, sizeof key_text, "%s", s);
                return fault::duplicate;
            }
        }
        r = write_string(s, n);
    } else if (lua_isinteger(L, index)) {
        if (!out.room(1))
            return fault::memory;
        out.put('"');
        if ((r = write_number(index)) != fault::none)
            return r;
        if (!out.room(1))
            return fault::memory;
        out.put('"');
    } else {
        what = lua_type(L, index) == LUA_TNUMBER ? "float" : luaL_typename(L, index);
        return fault::key_type;
    }
    if (r != fault::none)
        return r;
    if (!out.room(2))
        return fault::memory;
    f.key = index;
    if (o.pretty)
        out.put(": ", 2);
    else
        out.put(':');
    return fault::none;
}

// Pushes every key of the object above its table and orders them by the
// text they are written as.
fault encoder::start_sorted(frame &f)
{
    std::vector<sort_key> keys;
    lua_pushnil(L);
    while (lua_next(L, f.table)) {
        lua_pop(L, 1);
        if (!lua_checkstack(L, 4))
            return fault::stack;
        sort_key k{lua_gettop(L), nullptr, 0, {}};
        if (lua_type(L, -1) == LUA_TSTRING) {
            k.text = lua_tolstring(L, -1, &k.length);
        } else if (lua_isinteger(L, -1)) {
            k.length = static_cast<size_t>(integer_text(k.digits, lua_tointeger(L, -1)) - k.digits);
        } else {
            what = lua_type(L, -1) == LUA_TNUMBER ? "float" : luaL_typename(L, -1);
            return fault::key_type;
        }
        keys.push_back(k);
        lua_pushvalue(L, -1); // the next lua_next continues from this key
    }
    std::sort(keys.data(), keys.data() + keys.size(),
              [](const sort_key &a, const sort_key &b) { return a.view() < b.view(); });
    f.order.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i && keys[i].view() == keys[i - 1].view()) {
            snprintf(key_text, sizeof key_text, "%.*s", static_cast<int>(keys[i].length), keys[i].view().data());
            return fault::duplicate;
        }
        f.order.push_back(keys[i].slot);
    }
    return fault::none;
}

// The table on top of the stack becomes the innermost frame: an array when
// its keys are exactly 1..n (or it is marked and empty), else an object.
fault encoder::open_table()
{
    if (frames.size() >= static_cast<size_t>(o.max_depth))
        return fault::depth;
    if (!lua_checkstack(L, 8))
        return fault::stack;
    const void *self = lua_topointer(L, -1);
    for (size_t i = 0; i < frames.size() && i < shallow; ++i)
        if (frames[i].self == self)
            return fault::cycle;
    if (frames.size() >= shallow && deep.count({self}))
        return fault::cycle;
    bool marked = false;
    if (lua_getmetatable(L, -1)) {
        marked = lua_rawequal(L, -1, marker);
        lua_pop(L, 1);
    }
    frame f;
    f.kind = frame::object;
    f.table = lua_gettop(L);
    f.self = self;
    lua_pushnil(L);
    if (!lua_next(L, f.table)) {
        if (!out.room(2))
            return fault::memory;
        out.put(marked ? "[]" : "{}", 2);
        lua_pop(L, 1);
        return fault::none;
    }
    bool array = lua_type(L, -2) != LUA_TSTRING;
    if (array) {
        // Every key an integer from 1 to the border, and as many keys as that.
        f.size = static_cast<lua_Integer>(lua_rawlen(L, f.table));
        lua_Integer count = 0;
        do {
            lua_pop(L, 1);
            lua_Integer k = lua_isinteger(L, -1) ? lua_tointeger(L, -1) : 0;
            if (k < 1 || k > f.size) {
                array = false;
                break;
            }
            ++count;
        } while (lua_next(L, f.table));
        array = array && count == f.size;
        lua_settop(L, f.table);
    }
    if (array) {
        f.kind = frame::array;
    } else if (marked) {
        return fault::marked;
    } else if (o.sort_keys) {
        lua_settop(L, f.table);
        f.kind = frame::sorted;
    } else if (lua_gettop(L) == f.table) {
        lua_pushnil(L); // the key slot; lua_next starts from it
    } else {
        f.pending = true; // the first pair is on the stack already
    }
    if (!out.room(1))
        return fault::memory;
    out.put(array ? '[' : '{');
    if (frames.size() >= shallow)
        deep.insert({self});
    frames.push_back(std::move(f));
    if (frames.back().kind == frame::sorted)
        return start_sorted(frames.back());
    return fault::none;
}

// Writes the next member of the innermost frame, or closes it.
fault encoder::step()
{
    frame &f = frames.back();
    switch (f.kind) {
    case frame::array:
        if (f.next > f.size)
            return close(f, ']') ? fault::none : fault::memory;
        if (!separator(f))
            return fault::memory;
        lua_rawgeti(L, f.table, f.next++);
        return value_on_top();
    case frame::object:
        if (!f.pending && !lua_next(L, f.table))
            return close(f, '}') ? fault::none : fault::memory;
        f.pending = false;
        if (fault r = write_key(f, lua_gettop(L) - 1); r != fault::none)
            return r;
        return value_on_top();
    case frame::sorted:
        if (f.at == f.order.size())
            return close(f, '}') ? fault::none : fault::memory;
        int slot = f.order[f.at++];
        if (fault r = write_key(f, slot); r != fault::none)
            return r;
        lua_pushvalue(L, slot);
        lua_rawget(L, f.table);
        return value_on_top();
    }
    return fault::none;
}

// Where the walk stood, as Lua would index it: items[2].name
std::string encoder::path() const
{
    auto word_byte = [](char c) { return tk::is_alnum(c) || c == '_'; };
    std::string p;
    char number[32];
    for (const frame &f : frames) {
        if (f.kind == frame::array) {
            if (f.next > 1) {
                p += '[';
                p.append(number, integer_text(number, f.next - 1));
                p += ']';
            }
            continue;
        }
        if (!f.key)
            continue;
        if (lua_type(L, f.key) == LUA_TSTRING) {
            size_t n;
            const char *s = lua_tolstring(L, f.key, &n);
            std::string_view k(s, std::min<size_t>(n, 40));
            if (!k.empty() && !is_digit(k[0]) && k.size() == n && std::all_of(k.begin(), k.end(), word_byte)) {
                if (!p.empty())
                    p += '.';
                p += k;
            } else {
                p += "[\"";
                p += k;
                p += k.size() < n ? "...\"]" : "\"]";
            }
        } else if (lua_type(L, f.key) == LUA_TNUMBER) {
            p += '[';
            p.append(number, lua_isinteger(L, f.key) ? integer_text(number, lua_tointeger(L, f.key))
                                                     : std::to_chars(number, number + 32, lua_tonumber(L, f.key)).ptr);
            p += ']';
        } else {
            p += '[';
            p += luaL_typename(L, f.key);
            p += ']';
        }
    }
    return p;
}

void encoder::describe(fault f, char *message, size_t size) const
{
    char m[160] = "";
    switch (f) {
    case fault::none:
        break;
    case fault::memory:
        snprintf(message, size, "not enough memory");
        return;
    case fault::stack:
        snprintf(m, sizeof m, "too many keys or levels for the interpreter's stack");
        break;
    case fault::depth:
        snprintf(m, sizeof m, "nesting deeper than %d levels", o.max_depth);
        break;
    case fault::cycle:
        snprintf(m, sizeof m, "table contains itself");
        break;
    case fault::value_type:
        snprintf(m, sizeof m, "cannot encode a %s", what);
        break;
    case fault::key_type:
        snprintf(m, sizeof m, "cannot encode a key of type %s", what);
        break;
    case fault::utf8:
        snprintf(m, sizeof m, "string is not valid UTF-8");
        break;
    case fault::number:
        snprintf(m, sizeof m, "cannot encode %s", what);
        break;
    case fault::marked:
        snprintf(m, sizeof m, "table marked by JSON.array has keys other than 1..n");
        break;
    case fault::duplicate:
        snprintf(m, sizeof m, "key %s given both as an integer and as a string", key_text);
        break;
    }
    const std::string where = path();
    if (where.empty())
        snprintf(message, size, "%s", m);
    else
        snprintf(message, size, "%s at %.120s%s", m, where.c_str(), where.size() > 120 ? "..." : "");
}

encode_options read_encode_options(lua_State *L, int arg)
{
    encode_options o;
    if (lua_isnoneornil(L, arg))
        return o;
    luaL_checktype(L, arg, LUA_TTABLE);
    check_option_names(L, arg, {"indent", "sort_keys", "max_depth"});
    o.max_depth = depth_option(L, arg);
    lua_getfield(L, arg, "sort_keys");
    o.sort_keys = lua_toboolean(L, -1);
    lua_pop(L, 1);
    // The indent text stays referenced from the options table, which stays
    // on the stack for the whole call.
    switch (lua_getfield(L, arg, "indent")) {
    case LUA_TNIL:
        break;
    case LUA_TBOOLEAN:
        o.pretty = lua_toboolean(L, -1);
        o.indent = "  ";
        break;
    case LUA_TNUMBER: {
        int isnum = 0;
        lua_Integer n = lua_tointegerx(L, -1, &isnum);
        if (!isnum || n < 0 || n > 16)
            luaL_error(L, "indent must be true, a count of spaces from 0 to 16, or a text of blanks");
        o.pretty = true;
        o.indent = std::string_view("                ", static_cast<size_t>(n));
        break;
    }
    case LUA_TSTRING: {
        size_t n;
        const char *s = lua_tolstring(L, -1, &n);
        if (n > 16 || strspn(s, " \t") != n)
            luaL_error(L, "indent must be true, a count of spaces from 0 to 16, or a text of blanks");
        o.pretty = true;
        o.indent = std::string_view(s, n);
        break;
    }
    default:
        luaL_error(L, "indent must be true, a count of spaces from 0 to 16, or a text of blanks");
    }
    lua_pop(L, 1);
    return o;
}

// JSON.encode(value [, options]): the JSON text of the value.
int l_encode(lua_State *L)
{
    luaL_checkany(L, 1);
    encode_options o = read_encode_options(L, 2);
    lua_settop(L, 2);
    lua_pushvalue(L, lua_upvalueindex(1));
    char message[400] = "";
    {
        encoder e(L, o, 3);
        try {
            fault f = e.run(1);
            if (f != fault::none)
                e.describe(f, message, sizeof message);
        } catch (const std::bad_alloc &) {
            snprintf(message, sizeof message, "not enough memory");
        }
    }
    lua_settop(L, 3);
    if (message[0]) {
        encode_output.trim();
        return luaL_error(L, "JSON.encode: %s", message);
    }
    std::string_view text = encode_output.text();
    lua_pushlstring(L, text.data(), text.size());
    encode_output.trim();
    return 1;
}

// ---- decoding -------------------------------------------------------------

class decoder {
public:
    decoder(lua_State *state, const char *text, size_t n, int depth_limit, int marker_index)
        : L(state), begin(text), p(text), end(text + n), max_depth(depth_limit), marker(marker_index)
    {
        std::fill(size_hint[0], size_hint[0] + hinted_levels, first_object_hint);
    }

    // Pushes the value of the whole text; false with a fault noted and the
    // stack in disorder when the text is not JSON.
    bool run();
    // Pushes "line L, column C: what".
    void push_error() const;

private:
    bool fail(const char *what, const char *at)
    {
        error = what;
        error_at = at;
        return false;
    }
    void skip_blanks()
    {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
            ++p;
    }
    bool open(bool array, int depth, bool in_array, lua_Integer count);
    bool string();
    bool escaped(const char *from);
    bool number();
    bool literal(const char *word, size_t n);
    bool unexpected();

    lua_State *L;
    const char *begin, *p, *end;
    int max_depth;
    int marker;
    const char *error = "";
    const char *error_at = nullptr;
    char detail[64] = "";
    // The size of the last array and object closed at each of the first
    // levels presizes the next one there: documents are mostly lists of
    // records alike, and a table made to size is never rebuilt as it grows.
    // The first object of a level is made for a few members. Small, so that
    // a text cannot make a table far larger than itself.
    static constexpr int hinted_levels = 16, largest_hint = 32, first_object_hint = 4;
    int size_hint[2][hinted_levels] = {};
};

bool decoder::literal(const char *word, size_t n)
{
    if (static_cast<size_t>(end - p) < n || memcmp(p, word, n) != 0) {
        snprintf(detail, sizeof detail, "expected '%s'", word);
        return fail(detail, p);
    }
    p += n;
    return true;
}

bool decoder::unexpected()
{
    if (p == end)
        return fail("unexpected end of text", p);
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c > 0x20 && c < 0x7f)
        snprintf(detail, sizeof detail, "unexpected character '%c'", c);
    else
        snprintf(detail, sizeof detail, "unexpected byte 0x%02x", c);
    return fail(detail, p);
}

// Pushes the parent's state (when there is a parent) and a new table for a
// container that has just begun.
bool decoder::open(bool array, int depth, bool in_array, lua_Integer count)
{
    if (depth >= max_depth) {
        snprintf(detail, sizeof detail, "nesting deeper than %d levels", max_depth);
        return fail(detail, p);
    }
    if (!lua_checkstack(L, 4))
        return fail("nesting too deep for the interpreter's stack", p);
    if (depth)
        lua_pushinteger(L, count * 2 + in_array);
    const int hint = depth < hinted_levels ? size_hint[array][depth] : 0;
    lua_createtable(L, array ? hint : 0, array ? 0 : hint);
    ++p;
    return true;
}

bool decoder::run()
{
    enum { want_value, have_value, want_key } state = want_value;
    int depth = 0;
    bool in_array = false; // the innermost open container is an array
    lua_Integer count = 0; // elements it holds so far
    skip_blanks();
    for (;;) {
        switch (state) {
        case want_value:
            if (p == end)
                return fail(depth ? "unexpected end of text" : "no value", p);
            switch (*p) {
            case '[':
            case '{': {
                const bool array = *p == '[';
                if (!open(array, depth, in_array, count))
                    return false;
                ++depth;
                in_array = array;
                count = 0;
                skip_blanks();
                if (p < end && *p == (array ? ']' : '}')) {
                    ++p;
                    if (array) {
                        lua_pushvalue(L, marker);
                        lua_setmetatable(L, -2);
                    }
                    goto closed;
                }
                state = array ? want_value : want_key;
                continue;
            }
            case '"':
                if (!string())
                    return false;
                break;
            case 't':
                if (!literal("true", 4))
                    return false;
                lua_pushboolean(L, 1);
                break;
            case 'f':
                if (!literal("false", 5))
                    return false;
                lua_pushboolean(L, 0);
                break;
            case 'n':
                if (!literal("null", 4))
                    return false;
                lua_pushlightuserdata(L, nullptr);
                break;
            default:
                if (*p != '-' && !is_digit(*p))
                    return unexpected();
                if (!number())
                    return false;
            }
            state = have_value;
            continue;

        case want_key:
            if (p == end || *p != '"') {
                if (p < end && *p == '}')
                    return fail("comma before '}'", p);
                return p == end ? unexpected() : fail("expected a string key", p);
            }
            if (!string())
                return false;
            skip_blanks();
            if (p == end || *p != ':')
                return p == end ? unexpected() : fail("expected ':' after the key", p);
            ++p;
            skip_blanks();
            state = want_value;
            continue;

        case have_value:
            if (depth == 0) {
                skip_blanks();
                return p == end || fail("text after the value", p);
            }
            if (in_array)
                lua_rawseti(L, -2, ++count);
            else {
                lua_rawset(L, -3);
                ++count;
            }
            skip_blanks();
            if (p < end && *p == ',') {
                ++p;
                skip_blanks();
                if (in_array && p < end && *p == ']')
                    return fail("comma before ']'", p);
                state = in_array ? want_value : want_key;
                continue;
            }
            if (p < end && *p == (in_array ? ']' : '}')) {
                ++p;
                goto closed;
            }
            if (p == end)
                return unexpected();
            return fail(in_array ? "expected ',' or ']'" : "expected ',' or '}'", p);
        }
    closed:
        // The container on top is complete: it is a value of its parent.
        if (--depth < hinted_levels)
            size_hint[in_array][depth] = static_cast<int>(std::min<lua_Integer>(count, largest_hint));
        if (depth) {
            lua_Integer saved = lua_tointeger(L, -2);
            lua_replace(L, -2);
            in_array = saved & 1;
            count = saved >> 1;
        }
        state = have_value;
    }
}

bool decoder::string()
{
    const char *from = ++p;
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    const auto *uend = reinterpret_cast<const unsigned char *>(end);
    while ((u = skip_plain(u, uend)) < uend) {
        const unsigned char c = *u;
        if (c == '"') {
            lua_pushlstring(L, from, static_cast<size_t>(reinterpret_cast<const char *>(u) - from));
            p = reinterpret_cast<const char *>(u + 1);
            return true;
        }
        if (c >= 0x80) {
            size_t n = utf8_sequence(u, uend);
            if (!n) {
                p = reinterpret_cast<const char *>(u);
                return fail("invalid UTF-8 in a string", p);
            }
            u += n;
            continue;
        }
        p = reinterpret_cast<const char *>(u);
        if (c == '\\')
            return escaped(from);
        return fail("control character in a string (write it as an escape)", p);
    }
    return fail("string not closed", from - 1);
}

// Four hexadecimal digits at `s`, or -1.
long hex4(const char *s)
{
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = tk::hex_value(s[i]);
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

void add_utf8(luaL_Buffer *b, unsigned long cp)
{
    char s[4];
    size_t n;
    if (cp < 0x80) {
        s[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        s[0] = static_cast<char>(0xC0 | (cp >> 6));
        s[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        s[0] = static_cast<char>(0xE0 | (cp >> 12));
        s[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        s[0] = static_cast<char>(0xF0 | (cp >> 18));
        s[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    luaL_addlstring(b, s, n);
}

// The rest of a string from its first backslash (at p), decoded into a
// buffer that lives on the Lua stack.
bool decoder::escaped(const char *from)
{
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    luaL_addlstring(&b, from, static_cast<size_t>(p - from));
    while (p < end) {
        const char *run = p;
        const auto *u = reinterpret_cast<const unsigned char *>(p);
        const auto *uend = reinterpret_cast<const unsigned char *>(end);
        while ((u = skip_plain(u, uend)) < uend && *u >= 0x80) {
            size_t n = utf8_sequence(u, uend);
            if (!n) {
                p = reinterpret_cast<const char *>(u);
                return fail("invalid UTF-8 in a string", p);
            }
            u += n;
        }
        p = reinterpret_cast<const char *>(u);
        luaL_addlstring(&b, run, static_cast<size_t>(p - run));
        if (p == end)
            break;
        if (*p == '"') {
            ++p;
            luaL_pushresult(&b);
            return true;
        }
        if (*p != '\\')
            return fail("control character in a string (write it as an escape)", p);
        const char *escape = p++;
        if (p == end)
            break;
        char c = *p++;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            luaL_addchar(&b, c);
            break;
        case 'b':
            luaL_addchar(&b, '\b');
            break;
        case 'f':
            luaL_addchar(&b, '\f');
            break;
        case 'n':
            luaL_addchar(&b, '\n');
            break;
        case 'r':
            luaL_addchar(&b, '\r');
            break;
        case 't':
            luaL_addchar(&b, '\t');
            break;
        case 'u': {
            long cp = end - p >= 4 ? hex4(p) : -1;
            if (cp < 0)
                return fail("\\u needs four hexadecimal digits", escape);
            p += 4;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
                return fail("low surrogate without a high one before it", escape);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                long low = end - p >= 6 && p[0] == '\\' && p[1] == 'u' ? hex4(p + 2) : -1;
                if (low < 0xDC00 || low > 0xDFFF)
                    return fail("high surrogate without a low one after it", escape);
                p += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            add_utf8(&b, static_cast<unsigned long>(cp));
            break;
        }
        default:
            return fail("unknown escape", escape);
        }
    }
    return fail("string not closed", from - 1);
}

bool decoder::number()
{
    const char *start = p;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    if (p == end || !is_digit(*p))
        return fail("expected a digit", p);
    uint64_t mantissa = 0;
    int64_t digits = 0;
    int64_t leading_zeros = 0; // of the fraction, when the integer part is 0
    if (*p == '0') {
        ++p;
        if (p < end && is_digit(*p))
            return fail("leading zero in a number", start);
    } else {
        for (; p < end && is_digit(*p); ++p, ++digits)
            if (digits < 19)
                mantissa = mantissa * 10 + static_cast<uint64_t>(*p - '0');
    }
    bool integral = true;
    if (p < end && *p == '.') {
        integral = false;
        ++p;
        if (p == end || !is_digit(*p))
            return fail("expected a digit after the decimal point", p);
        const char *f = p;
        while (p < end && is_digit(*p))
            ++p;
        if (digits == 0)
            for (const char *z = f; z < p && *z == '0'; ++z)
                ++leading_zeros;
    }
    long exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        integral = false;
        ++p;
        bool down = p < end && *p == '-';
        if (p < end && (*p == '+' || *p == '-'))
            ++p;
        if (p == end || !is_digit(*p))
            return fail("expected a digit in the exponent", p);
        for (; p < end && is_digit(*p); ++p)
            if (exponent < 100000)
                exponent = exponent * 10 + (*p - '0');
        if (down)
            exponent = -exponent;
    }
    if (integral && digits <= 19) {
        if (!negative && mantissa <= static_cast<uint64_t>(INT64_MAX)) {
            lua_pushinteger(L, static_cast<lua_Integer>(mantissa));
            return true;
        }
        if (negative && mantissa <= uint64_t{1} << 63) {
            lua_pushinteger(L, static_cast<lua_Integer>(0 - mantissa));
            return true;
        }
    }
    double d = 0;
    auto r = std::from_chars(start, p, d);
    if (r.ec == std::errc::result_out_of_range) {
        // Too small rounds to zero; too large has no double.
        if (digits + exponent - leading_zeros > 0)
            return fail("number too large for a double", start);
        d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != p) {
        return fail("invalid number", start);
    }
    lua_pushnumber(L, d);
    return true;
}

void decoder::push_error() const
{
    lua_Integer line = 1, column = 1;
    for (const char *q = begin; q < error_at; ++q) {
        if (*q == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(*q) & 0xC0) != 0x80) {
            ++column; // columns count characters, not bytes
        }
    }
    lua_pushfstring(L, "line %I, column %I: %s", line, column, error);
}

// JSON.decode(text [, options]): the value of a JSON text, or nil and a
// message naming the line and column of the first fault.
int l_decode(lua_State *L)
{
    size_t n;
    const char *text = luaL_checklstring(L, 1, &n);
    int max_depth = json_default_depth;
    if (!lua_isnoneornil(L, 2)) {
        luaL_checktype(L, 2, LUA_TTABLE);
        check_option_names(L, 2, {"max_depth"});
        max_depth = depth_option(L, 2);
    }
    lua_settop(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    decoder d(L, text, n, max_depth, 2);
    if (d.run())
        return 1;
    lua_settop(L, 2);
    lua_pushnil(L);
    d.push_error();
    return 2;
}

// JSON.array([t]): marks t (or a new table) to be written as an array, so
// that an empty one gives [] rather than {}. Returns the table.
int l_array(lua_State *L)
{
    if (lua_isnoneornil(L, 1)) {
        lua_settop(L, 0);
        lua_createtable(L, 0, 0);
    } else {
        luaL_checktype(L, 1, LUA_TTABLE);
        if (lua_getmetatable(L, 1)) {
            luaL_argcheck(L, lua_rawequal(L, -1, lua_upvalueindex(1)), 1, "table has a metatable already");
            lua_pop(L, 1);
        }
        lua_settop(L, 1);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_setmetatable(L, 1);
    return 1;
}

const luaL_Reg codec[] = {
    {"encode", l_encode},
    {"decode", l_decode},
    {"array", l_array},
    {nullptr, nullptr},
};

} // namespace

void tk::json_mark_array(lua_State *L, int index)
{
    index = lua_absindex(L, index);
    luaL_newmetatable(L, array_marker);
    lua_setmetatable(L, index);
}

void tk::json_codec_register(lua_State *L)
{
    luaL_newmetatable(L, array_marker);
    luaL_setfuncs(L, codec, 1);
    lua_pushlightuserdata(L, nullptr);
    lua_setfield(L, -2, "null");
}
