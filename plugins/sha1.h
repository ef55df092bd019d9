/* Incremental SHA-1 (FIPS 180-1). The caller owns the context. */
#ifndef TK_SHA1_H
#define TK_SHA1_H

#include <stdint.h>
#include "export.h"

TK_BEGIN_C

typedef struct sha1_context_t {
    uint32_t state[5];
    uint32_t count[2]; /* message bits: low word, then high word */
    uint8_t buffer[64];
} sha1_context_t;

/* The initial hash value and a zero bit count. */
TK_EXPORT void SHA1_Init(sha1_context_t *context);
/* Adds `len` bytes of `data` (only read; may be null when len is 0) to the
 * message; the bytes of an incomplete block wait in the context. */
TK_EXPORT void SHA1_Update(sha1_context_t *context, const uint8_t *data, uint64_t len);
/* Pads the message (0x80, zeros up to 56 bytes modulo 64, the 64-bit bit
 * count most significant byte first), writes the 20-byte digest, each state
 * word most significant byte first, and clears the whole context: call
 * SHA1_Init again before reusing it. */
TK_EXPORT void SHA1_Final(sha1_context_t *context, uint8_t digest[20]);
/* Mixes one 64-byte block, read as sixteen big-endian words, into the five
 * state words. */
TK_EXPORT void SHA1_Transform(uint32_t state[5], const uint8_t block[64]);
/* 40 lower-case hex digits and a NUL into out[41]. */
TK_EXPORT void digest_to_hex(const uint8_t digest[20], char *out);

TK_END_C

#endif
