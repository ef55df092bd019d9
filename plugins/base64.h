/* Base64 of RFC 4648 (standard alphabet, '=' padding, no line breaks).
 * Decoding stops at the first byte outside the alphabet. */
#ifndef TK_BASE64_H
#define TK_BASE64_H

#include "export.h"

TK_BEGIN_C

/* ((len + 2) / 3) * 4 + 1: room for the encoding and its NUL. */
TK_EXPORT int Base64encode_len(int len);
/* Returns the characters written including the NUL. */
TK_EXPORT int Base64encode(char *encoded, const char *data, int len);
/* ((n + 3) / 4) * 3 + 1, n = leading alphabet bytes of `coded`. */
TK_EXPORT int Base64decode_len(const char *coded);
/* Returns the bytes decoded, not counting the NUL written after them. */
TK_EXPORT int Base64decode(char *plain, const char *coded);

TK_END_C

#endif
