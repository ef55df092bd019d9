// The JSON tokenizer in MB/s, and the JSON module's decodeString, decode
// and encode against lua-cjson's cjson.decode and cjson.encode of the same
// texts and tables in the same interpreter.
#include <lua.hpp>

#include <string>
#include <utility>
#include <vector>

#include "bench.h"
#include "modules.h"

#if __has_include("jsmn.h")
#include "jsmn.h"
#define TK_HAVE_JSMN 1
#endif

namespace bench {
namespace {

// A 300-byte object of the kind a request body carries.
const char object_300[] = R"({"id":12345,"name":"Ada Lovelace","email":"ada@example.org","active":true,)"
                          R"("roles":["admin","editor"],"address":{"street":"12 Analytical Way","city":"London",)"
                          R"("zip":"NW1 6XE"},"score":98.5,"tags":["math","engines","poetry"],)"
                          R"("created":"1843-07-01T12:00:00Z","notes":null,"limits":{"daily":100,"monthly":3000}})";

// An array of `n` such objects.
std::string array_of(size_t n)
{
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) {
        if (i)
            s += ",\n";
        s += object_300;
    }
    return s + "]";
}

// A state with the JSON module's functions as globals "ours" (decodeString),
// "decode" and "encode", and lua-cjson's as "ref", "ref_encode" (only when
// lua-cjson is installed).
struct lua_pair {
    lua_State *L = luaL_newstate();
    bool have_ref = false;
    lua_pair()
    {
        luaL_openlibs(L);
        lua_pushcfunction(L, fn<decltype(::luaopen_json)>("luaopen_json"));
        lua_call(L, 0, 1);
        for (auto [field, global] : {std::pair{"decodeString", "ours"}, {"decode", "decode"}, {"encode", "encode"}}) {
            lua_getfield(L, -1, field);
            lua_setglobal(L, global);
        }
        lua_pop(L, 1);
        have_ref = luaL_dostring(L, "local c = require('cjson') ref, ref_encode = c.decode, c.encode") == LUA_OK;
    }
    ~lua_pair() { lua_close(L); }
};

void call_loop(benchmark::State &st, lua_State *L, const char *f, int result, size_t bytes);

// Calls the global `f` on `text` in a loop; the decoded tables are garbage
// for the interpreter's collector, on both sides alike.
void decode_loop(benchmark::State &st, lua_State *L, const char *f, const std::string &text)
{
    lua_pushlstring(L, text.data(), text.size());
    call_loop(st, L, f, LUA_TTABLE, text.size());
}

// Calls the global `f` on the value on top of the stack (which it pops) in
// a loop; each call must give a value of type `result`. `bytes` is the size
// of the text decoded or encoded by one call.
void call_loop(benchmark::State &st, lua_State *L, const char *f, int result, size_t bytes)
{
    int aref = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_getglobal(L, f);
    int fref = luaL_ref(L, LUA_REGISTRYINDEX);
    // Garbage that earlier benchmarks left in the shared state would be
    // collected during this one; both sides start from a clean heap.
    lua_gc(L, LUA_GCCOLLECT, 0);
    for (auto _ : st) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, fref);
        lua_rawgeti(L, LUA_REGISTRYINDEX, aref);
        if (lua_pcall(L, 1, 1, 0) != LUA_OK || lua_type(L, -1) != result) {
            st.SkipWithError(lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "call failed");
            lua_pop(L, 1);
            break;
        }
        lua_pop(L, 1);
    }
    luaL_unref(L, LUA_REGISTRYINDEX, fref);
    luaL_unref(L, LUA_REGISTRYINDEX, aref);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}

lua_pair &shared_pair()
{
    static lua_pair p;
    return p;
}

void register_decode(const std::string &row, const std::string &text)
{
    pair_side(row, true, "JSON decodeString",
              [=](benchmark::State &st) { decode_loop(st, shared_pair().L, "ours", text); });
    pair_side(row, false, "cjson.decode", [=](benchmark::State &st) {
        if (!shared_pair().have_ref) {
            st.SkipWithError("lua-cjson is not installed");
            return;
        }
        decode_loop(st, shared_pair().L, "ref", text);
    });
}

std::string mib_document()
{
    size_t n = (1u << 20) / (sizeof object_300) + 1;
    return array_of(n);
}

// The rows against lua-cjson have targets, and a busy machine moves single
// figures: more repetitions, interleaved by bench/run, steady the medians.
constexpr int target_reps = 7;

// decode against cjson.decode.
void register_strict_decode(const std::string &row, const std::string &text)
{
    pair_side(row, true, "JSON.decode", [=](benchmark::State &st) {
        decode_loop(st, shared_pair().L, "decode", text);
    })->Repetitions(target_reps);
    pair_side(row, false, "cjson.decode", [=](benchmark::State &st) {
        if (!shared_pair().have_ref) {
            st.SkipWithError("lua-cjson is not installed");
            return;
        }
        decode_loop(st, shared_pair().L, "ref", text);
    })->Repetitions(target_reps);
}

// encode against cjson.encode of the same table, the one that decode makes
// of `text` (integers stay integers, null is the light userdata both
// modules use). The figure is in bytes of output.
void register_encode(const std::string &row, const std::string &text)
{
    auto side = [text](benchmark::State &st, const char *f) {
        lua_State *L = shared_pair().L;
        lua_getglobal(L, "decode");
        lua_pushlstring(L, text.data(), text.size());
        lua_call(L, 1, 1);
        lua_getglobal(L, f);
        lua_pushvalue(L, -2);
        lua_call(L, 1, 1);
        size_t bytes = lua_rawlen(L, -1);
        lua_pop(L, 1);
        call_loop(st, L, f, LUA_TSTRING, bytes);
    };
    pair_side(row, true, "JSON.encode", [=](benchmark::State &st) { side(st, "encode"); })->Repetitions(target_reps);
    pair_side(row, false, "cjson.encode", [=](benchmark::State &st) {
        if (!shared_pair().have_ref) {
            st.SkipWithError("lua-cjson is not installed");
            return;
        }
        side(st, "ref_encode");
    })->Repetitions(target_reps);
}

#ifdef TK_HAVE_JSMN
void register_tokenizer(const std::string &row, const std::string &text)
{
    auto *init = fn<decltype(::jsmn_init)>("jsmn_init");
    auto *parse = fn<decltype(::jsmn_parse)>("jsmn_parse");
    if (!init || !parse)
        return;
    json_tokenizer_t counter;
    init(&counter);
    int needed = parse(&counter, text.data(), text.size(), nullptr, 0);
    if (needed <= 0)
        return;
    pair_side(row, true, "jsmn_parse", [=](benchmark::State &st) {
        std::vector<json_token_t> tokens(static_cast<size_t>(needed));
        for (auto _ : st) {
            json_tokenizer_t state;
            init(&state);
            int n = parse(&state, text.data(), text.size(), tokens.data(), static_cast<unsigned>(tokens.size()));
            if (n != needed) {
                st.SkipWithError("tokenizing failed");
                break;
            }
            benchmark::DoNotOptimize(tokens.data());
        }
        st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
    });
    pair_side(row, false, "cjson.decode (full decode)", [=](benchmark::State &st) {
        if (!shared_pair().have_ref) {
            st.SkipWithError("lua-cjson is not installed");
            return;
        }
        decode_loop(st, shared_pair().L, "ref", text);
    });
}
#endif

} // namespace

void register_json()
{
#ifdef TK_HAVE_JSMN
    register_tokenizer("jsmn_parse 1 MiB", mib_document());
    register_tokenizer("jsmn_parse 300 B", object_300);
#endif
    if (!fn<decltype(::luaopen_json)>("luaopen_json"))
        return;
    register_decode("decodeString 300 B", object_300);
    // The largest array that stays within the module's 1024 tokens.
    register_decode("decodeString 7 KiB", array_of(25));
    register_strict_decode("JSON.decode 300 B", object_300);
    register_strict_decode("JSON.decode 1 MiB", mib_document());
    register_encode("JSON.encode 300 B", object_300);
    register_encode("JSON.encode 1 MiB", mib_document());
}

} // namespace bench
