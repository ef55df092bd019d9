// The std entries for applications: any status and header, cookies, and
// the helpers that pages, forms and sessions need. Registered in the std
// module's table with the others. Internal to the plugin. Unlike the
// older entries, which use a text up to its first zero byte, these take
// the whole Lua string, so that random bytes, keys and decoded data pass
// whole.
#ifndef TK_STD_BINDINGS_H
#define TK_STD_BINDINGS_H

#include <lua.hpp>

// head(client, status, headers): a whole head with `status` (a whole
// number from 100 to 599) and its reason phrase, the Server line, the
// fields of the table `headers` (nil for none) sorted by name, a name
// mapping to a text or number, or to a list of them for a repeated field,
// and the empty line; one send. 1 or 0. A name that is not an HTTP token,
// a value holding a control character other than the tab (CR, LF and NUL
// among them), or a value of another type raises an error before anything
// is sent.
int l_head(lua_State *L);

// cookie(name, value, attributes): the text of one Set-Cookie field. The
// name is a token, the value RFC 6265's cookie-octets (optionally in
// double quotes); the table may hold path (default /{plugin}), domain,
// max_age (whole seconds), expires (a Unix time, or a text as given),
// http_only, secure (booleans) and same_site ("Strict", "Lax" or "None",
// any case). Anything else raises an error.
int l_cookie(lua_State *L);

// escape_html(text): & < > " ' as entity references, all else unchanged.
int l_escape_html(lua_State *L);

// url_encode(text): every byte but the letters, digits and -._~ as %XX
// (upper-case hex, a space too), as RFC 3986 percent-encodes; fits a path
// segment as well as a query value.
int l_url_encode(lua_State *L);

// url_decode(text): '+' as a space and %XX as its byte (a zero byte too);
// a '%' without two hex digits after it stays as it stands.
int l_url_decode(lua_State *L);

// random(n): n bytes (0 to 65536) from the kernel's random source.
int l_random(lua_State *L);

// sha256(text): the SHA-256 of the whole string as 64 hex digits.
int l_sha256(lua_State *L);

// hmac(algorithm, key, text): the HMAC as hex digits, algorithm "md5",
// "sha1" or "sha256".
int l_hmac(lua_State *L);

// sleep(seconds): waits, fractions allowed, up to a day; true when the
// whole time passed, false when the host is stopping.
int l_sleep(lua_State *L);

#endif
