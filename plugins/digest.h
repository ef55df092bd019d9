/* MD5 and SHA-256 (FIPS 180-4) taken piece by piece, the SHA-256 digest of
 * a byte block as hex, and HMAC (RFC 2104) over MD5, SHA-1 and SHA-256.
 * Unlike md5() and sha1() of utils.h, these take bytes with their count,
 * so keys and messages may hold NUL bytes. Contexts belong to the caller
 * (a local variable will do); nothing is allocated. */
#ifndef TK_DIGEST_H
#define TK_DIGEST_H

#include <stddef.h>
#include <stdint.h>
#include "export.h"

TK_BEGIN_C

typedef struct md5_context_t {
    uint32_t state[4];
    uint64_t count; /* message bytes so far */
    uint8_t buffer[64];
} md5_context_t;

typedef struct sha256_context_t {
    uint32_t state[8];
    uint64_t count; /* message bytes so far */
    uint8_t buffer[64];
} sha256_context_t;

/* Each init sets up a context; each update adds `len` bytes of `data`
 * (only read; may be null when len is 0), digesting whole blocks straight
 * from it; each final pads the message, writes the raw digest (16 bytes
 * for MD5, 32 for SHA-256) and clears the context, which must be set up
 * again before it is reused. */
TK_EXPORT void md5_init(md5_context_t *context);
TK_EXPORT void md5_update(md5_context_t *context, const void *data, size_t len);
TK_EXPORT void md5_final(md5_context_t *context, uint8_t digest[16]);

TK_EXPORT void sha256_init(sha256_context_t *context);
TK_EXPORT void sha256_update(sha256_context_t *context, const void *data, size_t len);
TK_EXPORT void sha256_final(sha256_context_t *context, uint8_t digest[32]);

/* The SHA-256 of exactly `len` bytes as 64 lower-case hex digits and a NUL
 * into out[65]. */
TK_EXPORT void sha256(const void *data, size_t len, char *out);

/* The HMAC of `len` bytes of `data` under the `key_len` bytes of `key`,
 * with the hash named by `algorithm`: "md5", "sha1" or "sha256" (lower
 * case). A key longer than the hash's 64-byte block is hashed first, as
 * RFC 2104 says. Writes the raw MAC into `out` (room for 32 bytes will do
 * for all three) and returns its length, 16, 20 or 32; 0 for any other
 * algorithm, with nothing written. The copies of the key that the
 * computation makes are cleared before it returns. */
TK_EXPORT int hmac(const char *algorithm, const void *key, size_t key_len, const void *data, size_t len, uint8_t *out);

TK_END_C

#endif
