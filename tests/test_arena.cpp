// The per-thread arena and its image, compiled into this test on their own
// (the plugin does not export them): a state kept as the thread's image
// comes back whole, and under AddressSanitizer every byte of the arena that
// is not part of a live block stays poisoned through keeping, restoring and
// closing.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstring>

#include "arena.h"

#if defined(__SANITIZE_ADDRESS__)
#define TK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TK_TEST_ASAN 1
#endif
#endif
#ifdef TK_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// A state of the arena with a global `kept` holding a userdata of 64 bytes
// filled with `fill`; a second userdata of the same size was made and
// collected, so that its block lies free inside the state.
struct built {
    lua_State *L = nullptr;
    unsigned char *live = nullptr, *dead = nullptr;

    explicit built(unsigned char fill)
    {
        L = arena_newstate();
        lua_gc(L, LUA_GCSTOP, 0);
        luaL_openlibs(L);
        live = static_cast<unsigned char *>(lua_newuserdata(L, 64));
        memset(live, fill, 64);
        lua_setglobal(L, "kept");
        dead = static_cast<unsigned char *>(lua_newuserdata(L, 64));
        lua_pop(L, 1);
        lua_gc(L, LUA_GCCOLLECT, 0);
    }
};

} // namespace

TEST(Arena, AKeptStateComesBackAsItWas)
{
    built b(0x5a);
    ASSERT_EQ(arena_keep_image(b.L), 1);
    ASSERT_EQ(arena_holds_image(b.L), 1);
    for (int round = 0; round < 3; ++round) {
        // What a request does to it is gone once it is restored.
        lua_pushinteger(b.L, round);
        lua_setglobal(b.L, "spoilt");
        memset(b.live, 0, 64);
        arena_close(b.L);
        EXPECT_EQ(arena_holds_image(b.L), 0);
        lua_State *L = arena_restore_image();
        ASSERT_EQ(L, b.L);
        EXPECT_EQ(lua_getglobal(L, "spoilt"), LUA_TNIL);
        EXPECT_EQ(lua_getglobal(L, "kept"), LUA_TUSERDATA);
        EXPECT_EQ(lua_touserdata(L, -1), b.live);
        lua_settop(L, 0);
        unsigned char expected[64];
        memset(expected, 0x5a, sizeof expected);
        EXPECT_EQ(memcmp(b.live, expected, 64), 0);
        // Only one state of the arena at a time.
        EXPECT_EQ(arena_restore_image(), nullptr);
    }
    arena_close(b.L);
    arena_drop_image();
    EXPECT_EQ(arena_restore_image(), nullptr);
}

// A state with memory from malloc cannot be kept; nor can one of the
// default allocator.
TEST(Arena, OnlyAStateWhollyInsideTheArenaIsKept)
{
    lua_State *L = arena_newstate();
    luaL_openlibs(L);
    lua_newuserdata(L, 300 * 1024); // more than the whole arena
    EXPECT_EQ(arena_keep_image(L), 0);
    EXPECT_EQ(arena_restore_image(), nullptr);
    arena_close(L);

    lua_State *plain = luaL_newstate();
    EXPECT_EQ(arena_keep_image(plain), 0);
    EXPECT_EQ(arena_holds_image(plain), 0);
    lua_close(plain);
}

// Dropping a state whole is refused once a userdata was made in it or its
// memory reached malloc: those need lua_close.
TEST(Arena, OnlyAStateWithoutUserdataIsDroppedWhole)
{
    struct {
        const char *name;
        void (*make)(lua_State *);
        int dropped;
    } cases[] = {
        {"a table", [](lua_State *L) { lua_createtable(L, 100, 0); }, 1},
        {"a small userdata", [](lua_State *L) { lua_newuserdata(L, 16); }, 0},
        {"a table beyond the arena", [](lua_State *L) { lua_createtable(L, 40000, 0); }, 0},
    };
    built b(1);
    ASSERT_EQ(arena_keep_image(b.L), 1);
    for (const auto &c : cases) {
        arena_close(b.L);
        lua_State *L = arena_restore_image();
        ASSERT_NE(L, nullptr);
        c.make(L);
        int dropped = arena_discard(L);
        EXPECT_EQ(dropped, c.dropped) << c.name;
        if (dropped) {
            ASSERT_NE(arena_restore_image(), nullptr) << c.name; // the arena is free again
        }
    }
    arena_close(b.L);
    arena_drop_image();
}

#ifdef TK_TEST_ASAN
TEST(Arena, BytesOutsideLiveBlocksStayPoisoned)
{
    built b(2);
    EXPECT_FALSE(__asan_address_is_poisoned(b.live));
    EXPECT_TRUE(__asan_address_is_poisoned(b.dead));
    ASSERT_EQ(arena_keep_image(b.L), 1);
    EXPECT_FALSE(__asan_address_is_poisoned(b.live));
    EXPECT_TRUE(__asan_address_is_poisoned(b.dead));
    arena_close(b.L);
    EXPECT_TRUE(__asan_address_is_poisoned(b.live));
    EXPECT_TRUE(__asan_address_is_poisoned(b.L));
    lua_State *L = arena_restore_image();
    ASSERT_EQ(L, b.L);
    EXPECT_FALSE(__asan_address_is_poisoned(b.live));
    EXPECT_TRUE(__asan_address_is_poisoned(b.dead));
    // The arena beyond the image is poisoned too: the next new block comes
    // from there or from the free block, and is usable.
    auto *fresh = static_cast<unsigned char *>(lua_newuserdata(L, 4000));
    EXPECT_FALSE(__asan_address_is_poisoned(fresh));
    EXPECT_TRUE(__asan_address_is_poisoned(fresh + 4000 + 16 * 64));
    lua_settop(L, 0);
    EXPECT_EQ(arena_discard(L), 0); // a userdata was made
    arena_close(L);
    arena_drop_image();
}

TEST(ArenaDeathTest, AStalePointerIntoAClosedImageIsCaught)
{
    built b(3);
    ASSERT_EQ(arena_keep_image(b.L), 1);
    arena_close(b.L);
    volatile unsigned char *stale = b.live;
    EXPECT_DEATH((void)stale[0], "use-after-poison");
    arena_drop_image();
}
#endif
