// Percent decoding (RFC 3986 section 2.1) of request paths, form fields and
// the toolkit's url_decode: one decoder, with the rule for a malformed
// escape chosen by the caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tk {

// What becomes of a '%' that is not followed by two hexadecimal digits.
enum class bad_escape {
    refuse, // the whole text is refused
    keep,   // the '%' stays as it stands; the characters after it are read on
    loose,  // any two characters after it are read as digits the lenient
            // way (loose_hex_value); a '%' with fewer than two characters
            // after it is dropped
};

// Returned by percent_decode for a text refused under bad_escape::refuse.
inline constexpr size_t refused = static_cast<size_t>(-1);

// Decodes the %hh escapes of `in` into `out`, which has room for
// in.size() bytes (decoding never lengthens a text), and '+' into a space
// when `plus_is_space`. Every other byte, a NUL included, is copied. Returns
// the number of bytes written, or `refused` when `rule` is refuse and an
// escape is malformed (what `out` then holds is unspecified). Allocates
// nothing.
size_t percent_decode(std::string_view in, char *out, bool plus_is_space, bad_escape rule);

// Decodes a request path: '+' stays a plus and a malformed escape refuses
// the path (false; `out` is then unspecified). A decoded NUL is kept, for
// the caller to refuse.
bool percent_decode_path(std::string_view in, std::string &out);

// Decodes a form name or value: '+' is a space and a malformed escape is
// kept as it stands, as browsers never send one and forms are read
// leniently. The result ends before the first NUL, decoded or not, since
// the request dictionary holds C texts.
std::string form_decode(std::string_view in);

// Calls f(name, value) for every `name=value` (or bare `name`) pair of an
// application/x-www-form-urlencoded text, both decoded by form_decode;
// pairs whose decoded name is empty are skipped.
template <class F> void each_form_pair(std::string_view text, F &&f)
{
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        size_t eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        if (name.empty())
            continue;
        f(std::move(name), eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    }
}

} // namespace tk
