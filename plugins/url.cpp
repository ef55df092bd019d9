// URL coding: form-style decoding ('+' and %hh escapes) and encoding.
#include <cstdlib>
#include <cstring>

#include "support/ascii.h"
#include "support/urlcode.h"
#include "utils.h"

// Both converters allocate for the longest possible result, fill it in one pass and return a
// malloc'd text that the caller frees.
signed char from_hex(char ch) { return static_cast<signed char>(tk::loose_hex_value(ch)); }

char to_hex(int code) { return tk::hex_digit(static_cast<unsigned>(code)); }

char *url_decode(const char *text)
{
    size_t length = strlen(text);
    char *out = static_cast<char *>(malloc(length + 1));
    if (!out)
        return nullptr;
    // The decoder's return value is the index of the terminator; decoding never lengthens the
    // text, so length + 1 bytes suffice.
    out[tk::percent_decode({text, length}, out, true, tk::bad_escape::loose)] = '\0';
    return out;
}

char *url_encode(const char *text)
{
    size_t length = strlen(text);
    // Each byte may grow to three characters: two bytes C3 A9 become "%c3%a9", six plus the NUL.
    char *out = static_cast<char *>(malloc(3 * length + 1));
    if (!out)
        return nullptr;
    char *o = out;
    for (const char *p = text; *p; ++p) {
        // Unsigned, so that c >> 4 stays within 0..15 for bytes from 0x80 up.
        unsigned char c = static_cast<unsigned char>(*p);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '~';
        if (keep) {
            *o++ = static_cast<char>(c);
        } else if (c == ' ') {
            *o++ = '+';
        } else {
            *o++ = '%';
            *o++ = to_hex(c >> 4);
            *o++ = to_hex(c & 15);
        }
    }
    *o = '\0';
    return out;
}
