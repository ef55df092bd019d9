// Fuzz target: the JSON module's decodeString in a real interpreter state,
// on arbitrary bytes. The decoded value is then walked completely, so that
// every table, key and string the conversion built is read back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <lua.hpp>

#include "check.h"
#include "modules.h"

namespace {

// Reads the value on top of the stack and everything below it; arrays and
// objects hold only strings, numbers, booleans and tables.
void walk(lua_State *L, int depth)
{
    require(lua_checkstack(L, 4), "no stack room to walk the result");
    int type = lua_type(L, -1);
    require(type == LUA_TTABLE || type == LUA_TSTRING || type == LUA_TNUMBER || type == LUA_TBOOLEAN,
            "decoded value of an unexpected type");
    if (type == LUA_TSTRING) {
        size_t length = 0;
        require(lua_tolstring(L, -1, &length) != nullptr, "string without text");
        return;
    }
    if (type != LUA_TTABLE)
        return;
    require(depth < 2048, "nesting deeper than the token array allows");
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        int key = lua_type(L, -2);
        require(key == LUA_TSTRING || key == LUA_TNUMBER, "table key of an unexpected type");
        walk(L, depth + 1);
        lua_pop(L, 1);
    }
}

// decodeString(text) under protection; the result (if any) is walked.
int decode(lua_State *L)
{
    size_t size = 0;
    const char *text = lua_tolstring(L, 1, &size);
    luaopen_json(L);
    lua_getfield(L, -1, "decodeString");
    lua_pushlstring(L, text, size);
    int top = lua_gettop(L) - 2;
    lua_call(L, 1, LUA_MULTRET);
    int results = lua_gettop(L) - top;
    require(results == 0 || results == 1, "decodeString left more than one result");
    if (results == 1 && !lua_isnil(L, -1))
        walk(L, 0);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The module logs every text it rejects; keep the fuzzer's output clean.
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    lua_State *L = luaL_newstate();
    require(L != nullptr, "no interpreter state");
    luaL_openlibs(L);
    lua_pushcfunction(L, decode);
    lua_pushlstring(L, reinterpret_cast<const char *>(data), size);
    if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
        // Running out of memory or stack is a clean Lua error; anything
        // else raised from inside the decoder is a fault of the decoder.
        const char *message = lua_tostring(L, -1);
        fprintf(stderr, "json_decode: decodeString raised: %s\n", message ? message : "?");
        abort();
    }
    lua_close(L);
    return 0;
}
