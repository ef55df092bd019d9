// The thread's image of a ready interpreter (see image-internal.h).
//
// Building a state with every standard library is most of what a request
// with a small script costs, and it builds the same thing every time. The
// arena keeps a copy of itself holding the built state; copying it back
// gives that state again, untouched by whatever the last script did to it,
// for the price of one memcpy.
#include "image-internal.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "arena.h"

namespace {

// What a state takes from outside when it is made: the package library's
// search paths come from these variables, and the hashing of its strings
// is seeded with the current second.
const char *const environment[] = {"LUA_PATH_5_3", "LUA_PATH", "LUA_CPATH_5_3", "LUA_CPATH"};
constexpr size_t environment_count = sizeof environment / sizeof environment[0];

using text = std::optional<std::string>;

bool same_text(const text &kept, const char *now)
{
    return now ? kept && *kept == now : !kept;
}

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
        if ((*out = arena_restore_image()))
            return LUA_OK;
    }
    lua_State *L = *out = arena_newstate();
    if (!L)
        return LUA_ERRMEM;
    lua_pushcfunction(L, build);
    lua_pushlightuserdata(L, ud);
    int status = lua_pcall(L, 1, 0, 0);
    if (status != LUA_OK || !keep(L, build, second, settings)) {
        image_origin = origin();
        arena_drop_image();
    }
    return status;
}
