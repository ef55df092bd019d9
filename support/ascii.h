// ASCII character and text helpers. They never consult the locale, which a
// script may change with os.setlocale: the answers stay the same whatever
// it is.
#pragma once

#include <cstddef>
#include <string_view>

namespace tk {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A letter or digit of ASCII.
constexpr bool is_alnum(char c) { return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'); }

// A blank of HTTP: space or tab.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A set of bytes for constant tables: the ASCII letters and digits and the
// characters of `others`, tested in one look-up.
struct alnum_and {
    bool in[256] = {};
    constexpr explicit alnum_and(std::string_view others)
    {
        for (int c = 0; c < 256; ++c)
            in[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        for (char c : others)
            in[static_cast<unsigned char>(c)] = true;
    }
    constexpr bool operator()(char c) const { return in[static_cast<unsigned char>(c)]; }
};

// Equal texts when ASCII letter case is ignored; other bytes compare as
// they are.
bool iequals(std::string_view a, std::string_view b);

// The value 0..15 of a hexadecimal digit of either case; -1 for any other
// character.
int hex_value(char c);

// The lenient digit value that url_decode and from_hex use: c - '0' for a
// decimal digit, else the ASCII lower-case form of c minus 87 (so 'a'..'f'
// and 'A'..'F' give 10..15), kept to its low 8 bits. Other characters are
// not rejected.
unsigned char loose_hex_value(char c);

// The lower-case hexadecimal digit of the low 4 bits of `v`.
constexpr char hex_digit(unsigned v) { return "0123456789abcdef"[v & 15]; }

// Writes the `n` bytes as 2n lower-case hexadecimal digits, high half
// first, and a NUL into `out` (room for 2n + 1).
void hex_text(const unsigned char *bytes, size_t n, char *out);

// `s` without the blanks (space and tab) at either end.
std::string_view trim_blanks(std::string_view s);

// True when the comma-separated list (an HTTP header value) holds `token`,
// blanks around the items ignored and letter case too.
bool has_token(std::string_view list, std::string_view token);

} // namespace tk
