// HTTP's own vocabulary, shared by the host's answers and the plugin's
// heads: reason phrases, the token and field-value grammar (RFC 9110), and
// the date format of Expires and Last-Modified.
#pragma once

#include <ctime>
#include <string_view>

#include "support/ascii.h"

namespace tk {

// The standard reason phrase of `status` (the IANA registry of RFC 9110),
// or the empty text for a number that has none. Static.
const char *reason_phrase(int status);

// True for a token of RFC 9110 section 5.6.2: one or more of the letters,
// digits and "!#$%&'*+-.^_`|~". Header field names and cookie names are
// tokens. is_token_char tests one character, for readers that go byte by
// byte.
bool is_token(std::string_view s);
inline constexpr alnum_and is_token_char("!#$%&'*+-.^_`|~");

// True when `s` may stand as a header field value: no control character
// but the horizontal tab, so no CR, LF or NUL, and no DEL. Bytes from 0x80
// up pass, as RFC 9110 keeps them (obs-text). is_field_value_char tests
// one byte.
bool is_field_value(std::string_view s);
constexpr bool is_field_value_char(char c)
{
    auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u != 0x7f) || u == '\t';
}

// Writes `t` as an IMF-fixdate of RFC 9110 section 5.6.7 ("Sun, 06 Nov
// 1994 08:49:37 GMT") and a NUL into out[30], with English names whatever
// the locale. False, with `out` empty, for a time whose year lies outside
// 0 to 9999.
bool http_date(time_t t, char out[30]);

} // namespace tk
