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

TK_EXPORT void SHA1_Init(sha1_context_t *context);
TK_EXPORT void SHA1_Update(sha1_context_t *context, const uint8_t *data, uint64_t len);
/* Writes the 20-byte digest and clears the whole context. */
TK_EXPORT void SHA1_Final(sha1_context_t *context, uint8_t digest[20]);
TK_EXPORT void SHA1_Transform(uint32_t state[5], const uint8_t block[64]);
/* 40 lower-case hex digits and a NUL into out[41]. */
TK_EXPORT void digest_to_hex(const uint8_t digest[20], char *out);

TK_END_C

#endif
