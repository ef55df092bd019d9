// HMAC (RFC 2104) over the toolkit's MD5, SHA-1 and SHA-256.
#include <cstring>

#include "digest.h"
#include "sha1.h"

namespace {

constexpr size_t block = 64; // the block size of all three hashes

// One context is enough because the inner hash is finished before the outer one starts.
union any_context {
    md5_context_t md5;
    sha1_context_t sha1;
    sha256_context_t sha256;
};

struct hash_kind {
    const char *name;
    int size;
    void (*init)(any_context *);
    void (*update)(any_context *, const void *, size_t);
    void (*final)(any_context *, uint8_t *);
};

// Lambdas without captures convert to plain function pointers; each picks its own union member, so
// init, update and final must come from the same row.
const hash_kind kinds[] = {
    {"md5", 16, [](any_context *c) { md5_init(&c->md5); },
     [](any_context *c, const void *d, size_t n) { md5_update(&c->md5, d, n); },
     [](any_context *c, uint8_t *out) { md5_final(&c->md5, out); }},
    {"sha1", 20, [](any_context *c) { SHA1_Init(&c->sha1); },
     [](any_context *c, const void *d, size_t n) { SHA1_Update(&c->sha1, static_cast<const uint8_t *>(d), n); },
     [](any_context *c, uint8_t *out) { SHA1_Final(&c->sha1, out); }},
    {"sha256", 32, [](any_context *c) { sha256_init(&c->sha256); },
     [](any_context *c, const void *d, size_t n) { sha256_update(&c->sha256, d, n); },
     [](any_context *c, uint8_t *out) { sha256_final(&c->sha256, out); }},
};

const hash_kind *find_kind(const char *name)
{
    for (const hash_kind &k : kinds)
        if (strcmp(k.name, name) == 0)
            return &k;
    return nullptr;
}

} // namespace

int hmac(const char *algorithm, const void *key, size_t key_len, const void *data, size_t len, uint8_t *out)
{
    const hash_kind *h = find_kind(algorithm);
    if (!h)
        return 0;
    any_context c;
    // The zeros pad a short key to the full block: a 20-byte key, or a longer one hashed to 20
    // bytes by SHA-1, leaves 44 zeros.
    uint8_t padded[block] = {};
    if (key_len > block) {
        h->init(&c);
        h->update(&c, key, key_len);
        h->final(&c, padded);
    } else if (key_len) {
        // A key of exactly 64 bytes is copied whole; an empty one skips memcpy and stays all
        // zeros.
        memcpy(padded, key, key_len);
    }

    uint8_t pad[block];
    for (size_t i = 0; i < block; ++i)
        pad[i] = padded[i] ^ 0x36;
    // Sized for the longest digest; for MD5 only the first 16 bytes are filled and later fed to
    // the outer hash.
    uint8_t inner[32];
    h->init(&c);
    h->update(&c, pad, block);
    h->update(&c, data, len);
    h->final(&c, inner);

    // Built from padded again, since pad now holds the inner value.
    for (size_t i = 0; i < block; ++i)
        pad[i] = padded[i] ^ 0x5c;
    h->init(&c);
    h->update(&c, pad, block);
    h->update(&c, inner, static_cast<size_t>(h->size));
    // First write to out, after key and data have been read.
    h->final(&c, out);

    // Unlike a plain memset just before return, explicit_bzero is not optimised away.
    explicit_bzero(padded, sizeof padded);
    explicit_bzero(pad, sizeof pad);
    explicit_bzero(inner, sizeof inner);
    return h->size;
}
