/* Base64 of RFC 4648 (standard alphabet, '=' padding, no line breaks).
 * Decoding stops at the first byte outside the alphabet. */
#ifndef TK_BASE64_H
#define TK_BASE64_H

#include "export.h"

TK_BEGIN_C

/* ((len + 2) / 3) * 4 + 1: room for the encoding of `len` bytes and its
 * NUL. */
TK_EXPORT int Base64encode_len(int len);
/* Writes the encoding of `len` bytes of `data` (taken as unsigned bytes)
 * and a NUL into `encoded`, which holds Base64encode_len(len) bytes.
 * Returns the characters written including the NUL; a length of 0 or less
 * writes only the NUL. */
TK_EXPORT int Base64encode(char *encoded, const char *data, int len);
/* ((n + 3) / 4) * 3 + 1, where n counts the bytes at the start of `coded`
 * that belong to the alphabet: room for what Base64decode writes, its NUL
 * included. */
TK_EXPORT int Base64decode_len(const char *coded);
/* Decodes the leading alphabet bytes of `coded` into `plain` (which holds
 * Base64decode_len(coded) bytes) and writes a NUL after them. Nothing is
 * rejected: a last group of one character yields nothing, of two one byte,
 * of three two bytes; leftover low bits are dropped. Returns the bytes
 * decoded, not counting the NUL. */
TK_EXPORT int Base64decode(char *plain, const char *coded);

TK_END_C

#endif
