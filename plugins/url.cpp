// URL coding: form-style decoding ('+' and %hh escapes) and encoding.
#include <cstdlib>
#include <cstring>

#include "utils.h"

/* from_hex: the value of a hex digit: ch - 48 for a decimal digit, else the
 * ASCII lower-case form of ch minus 87 ('a'..'f' and 'A'..'F' give 10..15).
 * Other characters are not rejected; the result is the low 8 bits of the
 * difference as a signed 8-bit value. */
signed char from_hex(char ch)
{
    int c = static_cast<unsigned char>(ch);
    int value = (c >= '0' && c <= '9') ? c - 48 : ((c >= 'A' && c <= 'Z') ? c + 32 : c) - 87;
    return static_cast<signed char>(static_cast<unsigned char>(value & 0xff));
}

/* to_hex: the lower-case hex digit of the low 4 bits of `code`. */
char to_hex(int code)
{
    return "0123456789abcdef"[code & 15];
}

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
    char *o = out;
    for (const char *p = text; *p; ++p) {
        if (*p == '+') {
            *o++ = ' ';
        } else if (*p == '%') {
            if (p[1] && p[2]) {
                unsigned high = static_cast<unsigned char>(from_hex(p[1]));
                unsigned low = static_cast<unsigned char>(from_hex(p[2]));
                *o++ = static_cast<char>(((high << 4) | low) & 0xff);
                p += 2;
            }
        } else {
            *o++ = *p;
        }
    }
    *o = '\0';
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
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '~';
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
