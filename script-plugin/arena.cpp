// Per-thread arena for the interpreter states of requests (see arena.h).
//
// The interpreter tells its allocator the size of every block it frees or
// resizes, so the arena needs no block headers: it is a bump pointer over
// one block per thread, with free lists for small sizes so that a script's
// garbage is reused while the request runs. Whatever does not fit comes
// from malloc; those blocks are recognised by their address and are freed
// by the interpreter itself, at the latest in lua_close. After lua_close
// nothing of the state is left in the arena, which is then reset whole.
//
// The arena never moves, so a state that lives wholly inside it can be kept
// as a copy of the arena's bytes and bookkeeping: copied back, every pointer
// in it is valid again. That is the thread's image.
#include "arena.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <lua.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define TK_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TK_ARENA_ASAN 1
#endif
#endif
#ifdef TK_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Under AddressSanitizer every byte of the arena that is not a live block
// is poisoned, so that a stale pointer into a closed state or a freed block
// is still caught although the memory stays with the arena.
inline void hide(void *p, size_t n)
{
#ifdef TK_ARENA_ASAN
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n;
#endif
}

inline void show(void *p, size_t n)
{
#ifdef TK_ARENA_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p, (void)n;
#endif
}

// Enough for a state with all standard libraries, the request's globals
// and a small script several times over; the rest of a request's memory
// comes from malloc. Only the pages a thread has used become resident.
constexpr size_t arena_bytes = 256 * 1024;
constexpr size_t grain = 16; // alignment of every block, as malloc gives
constexpr size_t small_max = 512;
constexpr size_t bin_count = small_max / grain + 1;

struct free_block {
    free_block *next;
};

constexpr size_t rounded(size_t n) { return (n + grain - 1) & ~(grain - 1); }

// A copy of the arena holding a state at rest: the bytes up to the top and
// the free lists, whose links lie inside those bytes.
struct image {
    std::unique_ptr<char[]> bytes;
    size_t capacity = 0; // of `bytes`, reused by the next image that fits
    size_t used = 0;
    free_block *bins[bin_count] = {};
    lua_State *state = nullptr;
#ifdef TK_ARENA_ASAN
    std::vector<bool> live; // per grain: part of a live block
#endif
};

struct arena {
    char *base = nullptr;
    char *top = nullptr;
    char *end = nullptr;
    bool busy = false;
    bool closing = false;  // lua_close is freeing everything: the reset follows
    bool spilled = false;  // a block of the current state came from malloc
    bool userdata = false; // a userdata was made since the image was kept or restored
    free_block *bins[bin_count] = {};
    image kept;

    ~arena()
    {
        if (base)
            show(base, arena_bytes);
        free(base);
    }

    bool owns(const void *p) const
    {
        auto a = reinterpret_cast<uintptr_t>(p);
        return a >= reinterpret_cast<uintptr_t>(base) && a < reinterpret_cast<uintptr_t>(end);
    }

    // Lazily takes the thread's block; false when it cannot be had.
    bool ready()
    {
        if (!base) {
            base = static_cast<char *>(malloc(arena_bytes));
            if (!base)
                return false;
            top = base;
            end = base + arena_bytes;
            hide(base, arena_bytes);
        }
        return true;
    }

    void reset()
    {
        closing = false;
        spilled = false;
        userdata = false;
        top = base;
        memset(bins, 0, sizeof bins);
        hide(base, arena_bytes);
    }

    void *spill(size_t n)
    {
        spilled = true;
        return malloc(n);
    }

    void *take(size_t n)
    {
        if (n > arena_bytes)
            return spill(n); // also keeps rounded() from wrapping around
        size_t size = rounded(n);
        if (size <= small_max) {
            free_block *&bin = bins[size / grain];
            if (bin) {
                free_block *b = bin;
                show(b, size);
                bin = b->next;
                return b;
            }
        }
        if (size <= static_cast<size_t>(end - top)) {
            void *p = top;
            top += size;
            show(p, size);
            return p;
        }
        return spill(n);
    }

    void give(void *p, size_t n)
    {
        if (!owns(p)) {
            free(p);
            return;
        }
        if (closing)
            return;
        size_t size = rounded(n);
        char *c = static_cast<char *>(p);
        if (c + size == top) {
            top = c;
        } else if (size <= small_max) {
            auto *b = static_cast<free_block *>(p);
            b->next = bins[size / grain];
            bins[size / grain] = b;
        }
        // A larger block in the middle waits for the reset.
        hide(p, size);
    }

    void *resize(void *p, size_t old_n, size_t n)
    {
        if (!owns(p))
            return realloc(p, n);
        char *c = static_cast<char *>(p);
        size_t old_size = rounded(old_n);
        size_t size = n > arena_bytes ? SIZE_MAX : rounded(n);
        if (c + old_size == top && size <= static_cast<size_t>(end - c)) {
            top = c + size; // the last block grows or shrinks in place
            if (size > old_size)
                show(c + old_size, size - old_size);
            else
                hide(c + size, old_size - size);
            return p;
        }
        if (size <= old_size) {
            hide(c + size, old_size - size);
            return p; // shrinking never fails; the tail waits for the reset
        }
        void *q = take(n);
        if (!q)
            return nullptr;
        memcpy(q, p, old_n);
        give(p, old_n);
        return q;
    }

#ifdef TK_ARENA_ASAN
    // Blocks start and end on grain boundaries, so one probe per grain
    // tells the poisoning of the whole grain.
    std::vector<bool> live_grains() const
    {
        std::vector<bool> live(static_cast<size_t>(top - base) / grain);
        for (size_t g = 0; g < live.size(); ++g)
            live[g] = !__asan_address_is_poisoned(base + g * grain);
        return live;
    }

    void poison_dead(const std::vector<bool> &live)
    {
        for (size_t g = 0; g < live.size(); ++g)
            if (!live[g])
                hide(base + g * grain, grain);
    }
#endif

    bool keep(lua_State *L)
    {
        if (spilled || !owns(L))
            return false;
        size_t used = static_cast<size_t>(top - base);
        kept.state = nullptr; // until the copy is whole
        if (kept.capacity < used) {
            // A thread rebuilds its image every second: the buffer stays,
            // so that the old copy's pages are not left behind resident.
            size_t capacity = (used + 16383) & ~size_t(16383);
            kept.bytes.reset();
            kept.capacity = 0;
            kept.bytes.reset(new (std::nothrow) char[capacity]);
            if (!kept.bytes)
                return false;
            kept.capacity = capacity;
        }
#ifdef TK_ARENA_ASAN
        kept.live = live_grains();
        show(base, used);
        memcpy(kept.bytes.get(), base, used);
        poison_dead(kept.live);
#else
        memcpy(kept.bytes.get(), base, used);
#endif
        kept.used = used;
        memcpy(kept.bins, bins, sizeof bins);
        kept.state = L;
        userdata = false;
        return true;
    }

    // Called on a reset arena: everything in it is dead and hidden.
    lua_State *restore()
    {
        show(base, kept.used);
        memcpy(base, kept.bytes.get(), kept.used);
#ifdef TK_ARENA_ASAN
        poison_dead(kept.live);
#endif
        top = base + kept.used;
        memcpy(bins, kept.bins, sizeof bins);
        return kept.state;
    }
};

thread_local arena thread_arena;

// The interpreter's allocator contract: free on size 0, else allocate or
// resize; for a null block `old_n` is a type tag, not a size.
void *arena_alloc(void *ud, void *p, size_t old_n, size_t n)
{
    auto *a = static_cast<arena *>(ud);
    if (n == 0) {
        if (p)
            a->give(p, old_n);
        return nullptr;
    }
    if (p)
        return a->resize(p, old_n, n);
    if (old_n == LUA_TUSERDATA)
        a->userdata = true;
    return a->take(n);
}

// The default allocator, for a second state on a thread whose arena is busy.
void *plain_alloc(void *, void *p, size_t, size_t n)
{
    if (n == 0) {
        free(p);
        return nullptr;
    }
    return realloc(p, n);
}

// What luaL_newstate installs: report the error object and let Lua abort.
int panic(lua_State *L)
{
    lua_writestringerror("PANIC: unprotected error in call to Lua API (%s)\n", lua_tostring(L, -1));
    return 0;
}

} // namespace

lua_State *arena_newstate(void)
{
    arena *a = &thread_arena;
    lua_State *L;
    if (!a->busy && a->ready()) {
        L = lua_newstate(arena_alloc, a);
        if (L)
            a->busy = true;
        else
            a->reset();
    } else {
        L = lua_newstate(plain_alloc, nullptr);
    }
    if (L)
        lua_atpanic(L, panic);
    return L;
}

lua_State *arena_plain_newstate(void)
{
    lua_State *L = lua_newstate(plain_alloc, nullptr);
    if (L)
        lua_atpanic(L, panic);
    return L;
}

int arena_keep_image(lua_State *L)
{
    arena *a = &thread_arena;
    void *ud = nullptr;
    if (!L || lua_getallocf(L, &ud) != arena_alloc || ud != a || !a->busy)
        return 0;
    try {
        if (a->keep(L))
            return 1;
    } catch (...) { // the copy of the poisoning could not be had
    }
    a->kept = image();
    return 0;
}

lua_State *arena_restore_image(void)
{
    arena *a = &thread_arena;
    if (a->busy || !a->kept.state)
        return nullptr;
    a->busy = true;
    return a->restore();
}

int arena_discard(lua_State *L)
{
    arena *a = &thread_arena;
    if (!L || L != a->kept.state || !a->busy || a->spilled || a->userdata)
        return 0;
    a->reset();
    a->busy = false;
    return 1;
}

int arena_holds_image(lua_State *L)
{
    arena *a = &thread_arena;
    void *ud = nullptr;
    return L && lua_getallocf(L, &ud) == arena_alloc && ud == a && a->busy && a->kept.state ? 1 : 0;
}

void arena_drop_image(void) { thread_arena.kept = image(); }

void arena_close(lua_State *L)
{
    if (!L)
        return;
    void *ud = nullptr;
    lua_getallocf(L, &ud);
    if (ud)
        static_cast<arena *>(ud)->closing = true;
    lua_close(L);
    if (ud) {
        auto *a = static_cast<arena *>(ud);
        a->reset();
        a->busy = false;
    }
}
