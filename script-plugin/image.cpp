// The thread's image of a ready interpreter (see image-internal.h).
//
// Building a state with every standard library is most of what a request
// with a small script costs, and it builds the same thing every time. The
// arena keeps a copy of itself holding the built state; copying it back
// gives that state again, untouched by whatever the last script did to it,
// for the price of one memcpy.
//
// Closing a state sweeps every object in it one by one, the image's several
// hundred included, and runs its finalizers. When the script left nothing
// that has a finalizer, dropping the arena whole is the same close. What can
// give an object a finalizer: a userdata (made by C only, and the arena sees
// each one allocated); setmetatable with a metatable holding __gc;
// debug.setmetatable, which can also hand the image's files a new
// metatable; C modules (loaded into the registry's _CLIBS table, or able to
// do anything); and changing the finalizers of what the image holds, the
// files' metatable (reachable through getmetatable(io.stdout)), any other
// metatable that C code keeps in the registry and sets, and anything in the
// registry (through debug.getregistry). The three functions are watched,
// the rest is looked at when the script is done.
#include "image-internal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "arena.h"
#include "chunks-internal.h"

namespace {

// What a state takes from outside when it is made: the package library's
// search paths come from these variables, and the hashing of its strings
// is seeded with the current second.
const char *const environment[] = {"LUA_PATH_5_3", "LUA_PATH", "LUA_CPATH_5_3", "LUA_CPATH"};
constexpr size_t environment_count = sizeof environment / sizeof environment[0];

// Set once a state was handed a C function of a module: only such code
// can change the process's environment while requests run (the host
// makes its own changes before it serves). Until then the variables are
// the ones read when the image was built, and reading them again for
// every request (four walks of the environment) is not needed.
std::atomic<bool> foreign_code{false};

using text = std::optional<std::string>;

bool same_text(const text &kept, const char *now) { return now ? kept && *kept == now : !kept; }

// How the thread's image was made.
struct origin {
    lua_CFunction build = nullptr;
    time_t second = -1;
    std::vector<text> settings;
    text variables[environment_count];

    bool matches(lua_CFunction b, time_t s, std::initializer_list<const char *> given) const
    {
        if (b != build || s != second || given.size() != settings.size())
            return false;
        size_t i = 0;
        for (const char *g : given)
            if (!same_text(settings[i++], g))
                return false;
        if (foreign_code.load(std::memory_order_relaxed))
            for (size_t v = 0; v < environment_count; ++v)
                if (!same_text(variables[v], getenv(environment[v])))
                    return false;
        return true;
    }

    void remember(lua_CFunction b, time_t s, std::initializer_list<const char *> given)
    {
        build = b;
        second = s;
        settings.clear();
        for (const char *g : given)
            settings.push_back(g ? text(g) : std::nullopt);
        for (size_t v = 0; v < environment_count; ++v) {
            const char *value = getenv(environment[v]);
            variables[v] = value ? text(value) : std::nullopt;
        }
    }
};

thread_local origin image_origin;

// A thread's first state is built on malloc and leaves no image: a
// stream's thread serves one request only, and would pay for an arena and
// a copy of it that it never uses again. Workers keep their image from
// their second request on.
thread_local bool built_before = false;

// Whether a watched function was called in the thread's current state.
thread_local bool may_finalize = false;

// The standard library's own functions, the same in every state, and the
// registry key of the package library's table of loaded C libraries (a
// light userdata: the address of a static of the library).
std::atomic<lua_CFunction> base_setmetatable{nullptr}, debug_setmetatable{nullptr}, debug_getregistry{nullptr},
    file_gc{nullptr};
std::atomic<void *> clibs_key{nullptr};

lua_CFunction original(const std::atomic<lua_CFunction> &f) { return f.load(std::memory_order_relaxed); }

int watch_setmetatable(lua_State *L)
{
    if (lua_type(L, 2) == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        if (lua_rawget(L, 2) != LUA_TNIL)
            may_finalize = true;
        lua_pop(L, 1);
    }
    return original(base_setmetatable)(L);
}

int watch_debug_setmetatable(lua_State *L)
{
    int t = lua_type(L, 1);
    if (t == LUA_TTABLE || t == LUA_TUSERDATA)
        may_finalize = true;
    return original(debug_setmetatable)(L);
}

int watch_getregistry(lua_State *L)
{
    may_finalize = true;
    return original(debug_getregistry)(L);
}

// Replaces `name` of the table on top by `watcher`, noting the original.
void watch(lua_State *L, const char *name, std::atomic<lua_CFunction> &original_of, lua_CFunction watcher)
{
    lua_getfield(L, -1, name);
    original_of.store(lua_tocfunction(L, -1), std::memory_order_relaxed);
    lua_pop(L, 1);
    lua_pushcfunction(L, watcher);
    lua_setfield(L, -2, name);
}

int install_watches(lua_State *L)
{
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    lua_getfield(L, -1, "_G");
    watch(L, "setmetatable", base_setmetatable, watch_setmetatable);
    lua_getfield(L, -2, LUA_DBLIBNAME);
    watch(L, "setmetatable", debug_setmetatable, watch_debug_setmetatable);
    watch(L, "getregistry", debug_getregistry, watch_getregistry);
    lua_getfield(L, LUA_REGISTRYINDEX, LUA_FILEHANDLE);
    lua_getfield(L, -1, "__gc");
    file_gc.store(lua_tocfunction(L, -1), std::memory_order_relaxed);
    lua_settop(L, 0);
    // The one table of a new state's registry under a light userdata key,
    // with a finalizer: the package library's _CLIBS.
    lua_pushnil(L);
    while (lua_next(L, LUA_REGISTRYINDEX)) {
        if (lua_type(L, -2) == LUA_TLIGHTUSERDATA && lua_type(L, -1) == LUA_TTABLE && lua_getmetatable(L, -1)) {
            if (lua_getfield(L, -1, "__gc") == LUA_TFUNCTION)
                clibs_key.store(lua_touserdata(L, -4), std::memory_order_relaxed);
            lua_pop(L, 2);
        }
        lua_pop(L, 1);
    }
    return 0;
}

// Pushes whether the state may hold a finalizer that its image did not
// give it, or one of the image's finalizers was changed. C code gives
// objects the metatables it keeps in the registry by name (the files', the
// JSON arrays' marker), and a script that reaches one may have added a
// __gc to it: only the files' own may have one, and only their own
// function. Runs with the collector stopped, so that no finalizer runs
// meanwhile.
int finalizers_due(lua_State *L)
{
    if (may_finalize) {
        lua_pushboolean(L, 1);
        return 1;
    }
    bool due = false;
    lua_pushnil(L);
    while (!due && lua_next(L, LUA_REGISTRYINDEX)) {
        if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TTABLE) {
            lua_pushliteral(L, "__gc");
            int gc = lua_rawget(L, -2);
            if (gc != LUA_TNIL)
                due = strcmp(lua_tostring(L, -3), LUA_FILEHANDLE) != 0 || gc != LUA_TFUNCTION ||
                      lua_tocfunction(L, -1) != original(file_gc);
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    void *clibs = clibs_key.load(std::memory_order_relaxed);
    if (!due) {
        due = !clibs || lua_rawgetp(L, LUA_REGISTRYINDEX, clibs) != LUA_TTABLE;
        if (!due) {
            lua_pushnil(L);
            due = lua_next(L, -2) != 0;
        }
    }
    lua_pushboolean(L, due);
    return 1;
}

bool keep(lua_State *L, lua_CFunction build, time_t second, std::initializer_list<const char *> settings)
{
    if (!arena_keep_image(L))
        return false;
    try {
        image_origin.remember(build, second, settings);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

int image_state(lua_State **out, lua_CFunction build, void *ud, std::initializer_list<const char *> settings)
{
    time_t second = time(nullptr);
    if (image_origin.matches(build, second, settings)) {
        if ((*out = arena_restore_image())) {
            may_finalize = false;
            return LUA_OK;
        }
    }
    bool first = !built_before;
    built_before = true;
    lua_State *L = *out = first ? arena_plain_newstate() : arena_newstate();
    if (!L)
        return LUA_ERRMEM;
    lua_pushcfunction(L, build);
    lua_pushlightuserdata(L, ud);
    int status = lua_pcall(L, 1, LUA_MULTRET, 0);
    if (status == LUA_OK) {
        lua_pushcfunction(L, install_watches);
        status = lua_pcall(L, 0, 0, 0);
    }
    if (status == LUA_OK && !first) {
        lua_pushcfunction(L, chunks_warm);
        if (lua_pcall(L, 0, 1, 0) != LUA_OK)
            lua_pop(L, 1); // an image without ready files
    }
    may_finalize = false;
    if (status != LUA_OK || first || !keep(L, build, second, settings)) {
        image_origin = origin();
        arena_drop_image();
    }
    return status;
}

void image_close_fully(void)
{
    may_finalize = true;
    foreign_code.store(true, std::memory_order_relaxed);
}

void image_close(lua_State *L)
{
    if (!L)
        return;
    lua_gc(L, LUA_GCSTOP, 0);
    lua_settop(L, 0);
    lua_pushcfunction(L, finalizers_due);
    bool due = lua_pcall(L, 0, 1, 0) != LUA_OK || lua_toboolean(L, -1);
    if (due || !arena_discard(L))
        arena_close(L);
}
