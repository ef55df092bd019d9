// The UTF-8 check that every WebSocket text goes through, against Lua 5.3's
// utf8.len on the same bytes: from C on 1 MiB texts, and per piece from a
// script, as the echo calls it.
#include <lua.hpp>

#include <string>

#include "bench.h"
#include "modules.h"
#include "utf8.h"

namespace bench {
namespace {

// 1 MiB of a text of the given kind, cut at a character's end.
std::string text_of(const char *unit)
{
    std::string s;
    while (s.size() < (1u << 20))
        s += unit;
    return s;
}

struct text_case {
    const char *label;
    std::string text;
};

// A state with std.utf8_check as the global "ours", utf8.len as "ref" and
// the text under "text".
struct lua_pair {
    lua_State *L = luaL_newstate();
    explicit lua_pair(const std::string &text)
    {
        luaL_openlibs(L);
        lua_pushcfunction(L, fn<decltype(::luaopen_standard)>("luaopen_standard"));
        lua_call(L, 0, 1);
        lua_getfield(L, -1, "utf8_check");
        lua_setglobal(L, "ours");
        lua_pop(L, 1);
        luaL_dostring(L, "ref = utf8.len");
        lua_pushlstring(L, text.data(), text.size());
        lua_setglobal(L, "text");
    }
    ~lua_pair() { lua_close(L); }
};

void lua_loop(benchmark::State &st, const std::string &text, const char *f)
{
    lua_pair p(text);
    lua_getglobal(p.L, f);
    lua_getglobal(p.L, "text");
    for (auto _ : st) {
        lua_pushvalue(p.L, -2);
        lua_pushvalue(p.L, -2);
        lua_call(p.L, 1, 1);
        benchmark::DoNotOptimize(lua_toboolean(p.L, -1));
        lua_pop(p.L, 1);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}

} // namespace

void register_ws()
{
    auto *check = fn<decltype(::utf8_check)>("utf8_check");
    if (!check || !fn<void>("luaopen_standard"))
        return;
    static const text_case cases[] = {
        {"ASCII", text_of("The quick brown fox jumps over the lazy dog. ")},
        {"Greek and CJK",
         text_of("\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ")},
    };
    for (const text_case &c : cases) {
        const std::string row = std::string("utf8_check 1 MiB ") + c.label;
        const std::string &text = c.text;
        pair_side(row, true, "utf8_check", [=](benchmark::State &st) {
            for (auto _ : st)
                benchmark::DoNotOptimize(
                    check(UTF8_ACCEPT, reinterpret_cast<const uint8_t *>(text.data()), text.size()));
            st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
        });
        pair_side(row, false, "Lua utf8.len", [=](benchmark::State &st) { lua_loop(st, text, "ref"); });
    }
    // A piece as ws_recv gives it from a browser's short message.
    static const std::string piece = cases[1].text.substr(0, 990); // 45 whole lines
    pair_side("std.utf8_check 1 KB piece", true, "std.utf8_check from Lua",
              [](benchmark::State &st) { lua_loop(st, piece, "ours"); });
    pair_side("std.utf8_check 1 KB piece", false, "utf8.len from Lua",
              [](benchmark::State &st) { lua_loop(st, piece, "ref"); });
}

} // namespace bench
