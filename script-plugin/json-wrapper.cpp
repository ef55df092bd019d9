// Script module JSON: decodes JSON texts and files into Lua values.
//
// The conversion is thin: strings are handed over exactly as they stand
// between their quotes (escapes are not decoded), numbers become floats,
// arrays become tables keyed from 0, and null becomes nil, so null members
// and elements simply leave no entry.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <lua.hpp>

#include "../plugins/internal.h"
#include "../plugins/modules.h"
#include "support/handles.h"
#include "jsmn.h"
#include "json-codec-internal.h"

namespace {

// Token slots per decoding: 16 KiB on the C stack, so that nothing needs
// releasing when the interpreter raises an error in the middle of a walk.
constexpr uint32_t token_slots = 1024;

// The tokens that jsmn_parse stored; the walk never looks past them. They
// are counted and indexed by int, as the tokenizer counts them, so that a
// walk step can answer -1 for a failure.
struct token_span {
    const json_token_t *first;
    int count;

    int size() const { return count; }
    const json_token_t &operator[](int index) const { return first[index]; }
};

using file_text = tk::malloc_ptr<char>;

} // namespace

static int token_to_object(lua_State *L, token_span tokens, const char *text, int index);

// The index after the token at `index` and everything stored under it.
static int skip_token(token_span tokens, int index)
{
    for (int pending = 1; pending > 0 && index < tokens.size(); ++index)
        pending += tokens[index].child_count - 1;
    return index;
}

// Makes room for a container's table, a key and a value. Nesting can go as
// deep as the token slots allow, far beyond the room the interpreter
// guarantees a native function, so the stack grows as the walk descends.
static bool room_to_descend(lua_State *L)
{
    if (lua_checkstack(L, 3))
        return true;
    TK_LOG("JSON nested too deeply\n");
    return false;
}

// An object's children are its keys, each holding its value as its first
// child. A key without a value stores nothing; a container among the keys
// is a value without a key and is passed over with everything inside it.
static int process_token_object(lua_State *L, token_span tokens, const char *text, int index)
{
    const int members = tokens[index].child_count;
    if (!room_to_descend(L))
        return -1;
    lua_createtable(L, 0, members);
    int next = index + 1;
    for (int m = 0; m < members && next < tokens.size(); ++m) {
        const json_token_t &key = tokens[next];
        if (key.type == JSON_OBJECT || key.type == JSON_ARRAY || key.child_count == 0) {
            next = skip_token(tokens, next);
            continue;
        }
        lua_pushlstring(L, text + key.start, static_cast<size_t>(key.end - key.start));
        next = token_to_object(L, tokens, text, next + 1);
        if (next < 0)
            return -1;
        lua_rawset(L, -3);                                    // a later null removes an earlier value of the key
        for (int extra = 1; extra < key.child_count; ++extra) // lenient: "a":1 2
            next = skip_token(tokens, next);
    }
    return next;
}

static int process_token_array(lua_State *L, token_span tokens, const char *text, int index)
{
    const int elements = tokens[index].child_count;
    if (!room_to_descend(L))
        return -1;
    // Key 0 lives in the hash part, keys 1.. in the array part.
    lua_createtable(L, elements > 1 ? elements - 1 : 0, elements > 0 ? 1 : 0);
    int next = index + 1;
    for (int i = 0; i < elements && next < tokens.size(); ++i) {
        next = token_to_object(L, tokens, text, next);
        if (next < 0)
            return -1;
        if (lua_isnil(L, -1))
            lua_pop(L, 1); // a hole
        else
            lua_rawseti(L, -2, i);
    }
    return next;
}

// A string that is also a key (an array element followed by a colon) gives
// its own text; what was stored under it is passed over.
static int process_token_string(lua_State *L, token_span tokens, const char *text, int index)
{
    const json_token_t &t = tokens[index];
    lua_pushlstring(L, text + t.start, static_cast<size_t>(t.end - t.start));
    return t.child_count ? skip_token(tokens, index) : index + 1;
}

// The number that atof reads from a primitive. Short integers are the
// common case and exact in a double, so they are converted here with the
// same result and without atof's format handling. atof follows the
// process's locale; the host never calls setlocale, so the decimal point is
// a dot and a comma that ends a primitive is never read into its number.
static lua_Number primitive_number(const char *p, const char *end)
{
    const char *digits = (*p == '-' || *p == '+') ? p + 1 : p;
    if (end - digits >= 1 && end - digits <= 15) {
        int64_t value = 0;
        const char *q = digits;
        while (q < end && *q >= '0' && *q <= '9')
            value = value * 10 + (*q++ - '0');
        if (q == end)
            return *p == '-' ? -static_cast<lua_Number>(value) : static_cast<lua_Number>(value);
    }
    return atof(p);
}

// Only the first character decides: a number, true, false, or else nil.
static int process_token_primitive(lua_State *L, token_span tokens, const char *text, int index)
{
    const json_token_t &t = tokens[index];
    const char first = text[t.start];
    if (first == '+' || first == '-' || (first >= '0' && first <= '9'))
        lua_pushnumber(L, primitive_number(text + t.start, text + t.end));
    else if (first == 't' || first == 'f')
        lua_pushboolean(L, first == 't');
    else
        lua_pushnil(L);
    return t.child_count ? skip_token(tokens, index) : index + 1;
}

// Pushes the value of the token at `index` and returns the index after it
// and everything inside it; a missing token pushes nil. Returns -1, having
// pushed nothing sound, when the stack cannot grow deep enough.
static int token_to_object(lua_State *L, token_span tokens, const char *text, int index)
{
    if (index >= tokens.size()) {
        lua_pushnil(L);
        return tokens.size();
    }
    switch (tokens[index].type) {
    case JSON_OBJECT:
        return process_token_object(L, tokens, text, index);
    case JSON_ARRAY:
        return process_token_array(L, tokens, text, index);
    case JSON_STRING:
        return process_token_string(L, tokens, text, index);
    default:
        return process_token_primitive(L, tokens, text, index);
    }
}

// Decodes the zero-terminated `text`. On success pushes the value of its
// first top-level value (nil for a text with no value at all) and returns 1;
// when the tokenizer rejects the text, logs its result and returns 0 with
// nothing pushed.
static int l_json_parser(lua_State *L, const char *text)
{
    json_tokenizer_t parser;
    json_token_t tokens[token_slots];
    jsmn_init(&parser);
    int count = jsmn_parse(&parser, text, strlen(text), tokens, token_slots);
    if (count < 0) {
        TK_LOG("Failed to parse JSON: %d\n", count);
        return 0;
    }
    const int base = lua_gettop(L);
    if (count == 0 || token_to_object(L, token_span{tokens, count}, text, 0) < 0) {
        lua_settop(L, base);
        lua_pushnil(L);
    }
    return 1;
}

// decodeString(text): the value of the text up to its first zero byte, or
// no value when it does not tokenize.
static int l_json_decode_s(lua_State *L) { return l_json_parser(L, luaL_checklstring(L, 1, nullptr)); }

// The whole contents of a file that is not a directory, zero-terminated;
// null when it cannot be opened, sized by seeking, held in memory or read
// in full.
static file_text read_whole_file(const char *path)
{
    tk::file_ptr file(fopen(path, "rb"));
    struct stat st;
    if (!file || fstat(fileno(file.get()), &st) != 0 || S_ISDIR(st.st_mode))
        return nullptr;
    long size = fseek(file.get(), 0, SEEK_END) == 0 ? ftell(file.get()) : -1;
    if (size < 0 || fseek(file.get(), 0, SEEK_SET) != 0)
        return nullptr;
    file_text text(static_cast<char *>(malloc(static_cast<size_t>(size) + 1)));
    if (!text || fread(text.get(), 1, static_cast<size_t>(size), file.get()) != static_cast<size_t>(size))
        return nullptr;
    text.get()[size] = '\0';
    return text;
}

static int decode_file_text(lua_State *L) { return l_json_parser(L, static_cast<const char *>(lua_touserdata(L, 1))); }

// decodeFile(path): the value of the file's contents up to the first zero
// byte, or nil when the file cannot be read or its text does not tokenize.
// The contents are decoded in a protected call, so that an error raised by
// the interpreter meanwhile (out of memory) is raised again only after the
// buffer has been freed.
static int l_json_decode_f(lua_State *L)
{
    const char *path = luaL_checklstring(L, 1, nullptr);
    int status;
    {
        file_text text = read_whole_file(path);
        if (!text) {
            lua_pushnil(L);
            return 1;
        }
        lua_pushcfunction(L, decode_file_text);
        lua_pushlightuserdata(L, text.get());
        status = lua_pcall(L, 1, 1, 0);
    }
    if (status != LUA_OK)
        return lua_error(L);
    return 1;
}

static const luaL_Reg _json[] = {
    {"decodeString", l_json_decode_s},
    {"decodeFile", l_json_decode_f},
    {nullptr, nullptr},
};

int luaopen_json(lua_State *L)
{
    luaL_newlib(L, _json);
    tk::json_codec_register(L);
    return 1;
}
