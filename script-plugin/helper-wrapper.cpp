// std helpers for pages, forms and sessions: HTML escaping, URL coding,
// random bytes, SHA-256, HMAC and sleep. Each takes the whole Lua string.
// Lua errors and resources: see HACKING.md, Bindings.
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "../plugins/digest.h"
#include "plugin-options-internal.h"
#include "std-bindings.h"
#include "support/ascii.h"
#include "support/html.h"
#include "support/urlcode.h"

namespace {

// The message in l_random spells this limit out, so the two must change together; the same goes
// for max_sleep and l_sleep.
constexpr lua_Integer max_random = 65536;
constexpr lua_Number max_sleep = 86400;

// Tests explicit ASCII ranges, so the answer does not depend on the locale and bytes from 128 up
// are refused.
bool unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Fills `out` with `n` bytes of getrandom(2), which waits only until the
// kernel's pool has been seeded once. False, with errno, when it fails.
bool kernel_random(char *out, size_t n)
{
    // One call may deliver fewer bytes than asked, so the loop moves on by what came. With n 0 it
    // makes no call and succeeds.
    while (n > 0) {
        ssize_t got = getrandom(out, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since going on without progress could loop forever.
        if (got <= 0)
            return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// Pushes `n` bytes as 2 * n hex digits. `n` may be at most 32, as 64 digits are all the buffer
// holds beside a terminator.
void push_hex(lua_State *L, const uint8_t *bytes, size_t n)
{
    char hex[65];
    tk::hex_text(bytes, n, hex);
    lua_pushlstring(L, hex, 2 * n);
}

} // namespace

int l_escape_html(lua_State *L)
{
    size_t length;
    const char *text = luaL_checklstring(L, 1, &length);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    // Pieces are appended as they arrive, so the escaped length need not be known beforehand.
    tk::escape_html({text, length}, [&](const char *piece, size_t n) { luaL_addlstring(&b, piece, n); });
    luaL_pushresult(&b);
    return 1;
}

// Works byte by byte, so a multibyte UTF-8 character becomes several escapes. A space (0x20)
// becomes %20, not a plus sign.
int l_url_encode(lua_State *L)
{
    size_t length;
    const auto *text = reinterpret_cast<const unsigned char *>(luaL_checklstring(L, 1, &length));
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = text[i];
        if (unreserved(c)) {
            luaL_addchar(&b, static_cast<char>(c));
        } else {
            const char escape[3] = {'%', tk::ascii_upper(tk::hex_digit(c >> 4)), tk::ascii_upper(tk::hex_digit(c))};
            luaL_addlstring(&b, escape, 3);
        }
    }
    luaL_pushresult(&b);
    return 1;
}

int l_url_decode(lua_State *L)
{
    size_t length;
    const char *text = luaL_checklstring(L, 1, &length);
    luaL_Buffer b;
    // Decoding never lengthens the text, as an escape of three characters yields one byte, so
    // `length` bytes are enough.
    char *out = luaL_buffinitsize(L, &b, length);
    luaL_pushresultsize(&b, tk::percent_decode({text, length}, out, true, tk::bad_escape::keep));
    return 1;
}

int l_random(lua_State *L)
{
    lua_Integer n = luaL_checkinteger(L, 1);
    // Must precede the casts to size_t, which would turn a negative count into a huge one.
    luaL_argcheck(L, n >= 0 && n <= max_random, 1, "byte count must be from 0 to 65536");
    luaL_Buffer b;
    char *out = luaL_buffinitsize(L, &b, static_cast<size_t>(n));
    if (!kernel_random(out, static_cast<size_t>(n)))
        return luaL_error(L, "cannot read the kernel's random source: %s", strerror(errno));
    luaL_pushresultsize(&b, static_cast<size_t>(n));
    return 1;
}

int l_sha256(lua_State *L)
{
    size_t length;
    const char *text = luaL_checklstring(L, 1, &length);
    char hex[65];
    sha256(text, length, hex);
    lua_pushlstring(L, hex, 64);
    return 1;
}

int l_hmac(lua_State *L)
{
    static const char *const algorithms[] = {"md5", "sha1", "sha256", nullptr};
    // With no default given, a missing or unknown name raises a Lua error here, so the index is
    // always valid.
    const char *algorithm = algorithms[luaL_checkoption(L, 1, nullptr, algorithms)];
    size_t key_length, length;
    const char *key = luaL_checklstring(L, 2, &key_length);
    const char *text = luaL_checklstring(L, 3, &length);
    // Sized for the longest digest, SHA-256; MD5 fills 16 bytes and SHA-1 20, giving 32 and 40 hex
    // digits.
    uint8_t mac[32];
    int size = hmac(algorithm, key, key_length, text, length, mac);
    push_hex(L, mac, static_cast<size_t>(size));
    return 1;
}

int l_sleep(lua_State *L)
{
    lua_Number seconds = luaL_checknumber(L, 1);
    // A NaN fails both comparisons and is refused as well.
    luaL_argcheck(L, seconds >= 0 && seconds <= max_sleep, 1, "seconds must be from 0 to 86400");
    lua_pushboolean(L, tk::options::sleep_unless_stopping(seconds));
    return 1;
}
