// URL coding: form-style decoding ('+' and %hh escapes) and encoding.
#include <cstdlib>
#include <cstring>

#include "support/ascii.h"
#include "support/urlcode.h"
#include "utils.h"

/* from_hex: the value of a hex digit: ch - 48 for a decimal digit, else the
 * ASCII lower-case form of ch minus 87 ('a'..'f' and 'A'..'F' give 10..15).
 * Other characters are not rejected; the result is the low 8 bits of the
 * difference as a signed 8-bit value. */
signed char from_hex(char ch) { return static_cast<signed char>(tk::loose_hex_value(ch)); }

/* to_hex: the lower-case hex digit of the low 4 bits of `code`. */
char to_hex(int code) { return tk::hex_digit(static_cast<unsigned>(code)); }

/* url_decode: a newly allocated text of `text` with '+' turned into a space
 * and each '%' followed by two characters turned into the byte they spell
 * (the characters are not checked). A '%' with fewer than two characters
 * after it is dropped. An escape giving NUL ends the result as text. The
 * caller frees the result; null when its memory cannot be had. */
char *url_decode(const char *text)
{
    size_t length = strlen(text);
    char *out = static_cast<char *>(malloc(length + 1));
    if (!out)
        return nullptr;
    out[tk::percent_decode({text, length}, out, true, tk::bad_escape::loose)] = '\0';
    return out;
}

/* url_encode: a newly allocated text of `text` with ASCII letters, digits and
 * "-_.~" kept, a space turned into '+', and every other byte written as '%'
 * and two lower-case hex digits. The caller frees the result; null when its
 * memory cannot be had. */
char *url_encode(const char *text)
{
    size_t length = strlen(text);
    char *out = static_cast<char *>(malloc(3 * length + 1));
    if (!out)
        return nullptr;
    char *o = out;
    for (const char *p = text; *p; ++p) {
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
