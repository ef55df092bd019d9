// SHA-256 (FIPS 180-4 section 6.2): the incremental interface and the
// hexadecimal digest of a byte block.
#include <cstring>

#include "digest-internal.h"
#include "digest.h"
#include "support/ascii.h"

namespace {

// Hashing runs through a context the caller owns: sha256_init loads the eight state words,
// sha256_update may follow repeatedly, and sha256_final pads, writes the digest and wipes the
// context, so another message needs sha256_init first. Update and final pass transform as a
// callback to the shared tk::digest helpers; transform folds one 64-byte block into the state.
// sha256 runs the whole sequence on a local context and turns the digest into text.
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The count must lie in 1..31, because a count of 0 would shift a 32-bit value by 32, which is
// undefined. The callers here pass constants from 2 to 25; rotr(1, 2) gives 0x40000000.
inline uint32_t rotr(uint32_t x, int s) { return (x >> s) | (x << (32 - s)); }

inline uint32_t load_be(const uint8_t *p)
{
    // Each byte is widened to unsigned 32 bits before the shift, since plain promotion to int
    // would push a byte of 0x80 or more into the sign bit. Bytes 01 02 03 04 give 0x01020304 on
    // any host, whatever the alignment of p.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint32_t big_sigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
inline uint32_t big_sigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
inline uint32_t small_sigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline uint32_t small_sigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
// Takes the bit of y where x has a 1 and the bit of z where it has a 0: with x = 1 the z terms
// cancel and y remains.
inline uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }

// One round with the working variables renamed instead of moved: only d
// and h change, and the next round takes them in rotated places.
#define ROUND(a, b, c, d, e, f, g, h, i, word)                                                                         \
    do {                                                                                                               \
        uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + K[i] + (word);                                                 \
        d += t1;                                                                                                       \
        h = t1 + big_sigma0(a) + maj(a, b, c);                                                                         \
    } while (0)
// The schedule in a circular window of 16 words: word i lives in slot i mod 16.
#define NEXT(i) (w[(i)&15] += small_sigma1(w[((i) + 14) & 15]) + w[((i) + 9) & 15] + small_sigma0(w[((i) + 1) & 15]))

void transform(uint32_t state[8], const uint8_t *block)
{
    uint32_t w[16];
    for (int i = 0; i < 16; ++i)
        w[i] = load_be(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Eight rounds bring the variables back to their places; the schedule
    // word of each round from 16 on is computed as the round takes it.
    for (int i = 0; i < 16; i += 8) {
        ROUND(a, b, c, d, e, f, g, h, i + 0, w[i + 0]);
        // The round before left its new first variable in h and its new fifth in d, so h now leads
        // the list and d stands in the fifth place.
        ROUND(h, a, b, c, d, e, f, g, i + 1, w[i + 1]);
        ROUND(g, h, a, b, c, d, e, f, i + 2, w[i + 2]);
        ROUND(f, g, h, a, b, c, d, e, i + 3, w[i + 3]);
        ROUND(e, f, g, h, a, b, c, d, i + 4, w[i + 4]);
        ROUND(d, e, f, g, h, a, b, c, i + 5, w[i + 5]);
        ROUND(c, d, e, f, g, h, a, b, i + 6, w[i + 6]);
        ROUND(b, c, d, e, f, g, h, a, i + 7, w[i + 7]);
    }
    for (int i = 16; i < 64; i += 8) {
        // NEXT(16) adds to w[0], still word 0, the terms from words 14, 9 and 1, making word 16.
        // It overwrites its slot, so ROUND must use its word argument exactly once and the rounds
        // must run in order.
        ROUND(a, b, c, d, e, f, g, h, i + 0, NEXT(i + 0));
        ROUND(h, a, b, c, d, e, f, g, i + 1, NEXT(i + 1));
        ROUND(g, h, a, b, c, d, e, f, i + 2, NEXT(i + 2));
        ROUND(f, g, h, a, b, c, d, e, i + 3, NEXT(i + 3));
        ROUND(e, f, g, h, a, b, c, d, i + 4, NEXT(i + 4));
        ROUND(d, e, f, g, h, a, b, c, i + 5, NEXT(i + 5));
        ROUND(c, d, e, f, g, h, a, b, i + 6, NEXT(i + 6));
        ROUND(b, c, d, e, f, g, h, a, i + 7, NEXT(i + 7));
    }
    // The block's result is added to the state it started from, wrapping modulo 2^32 as the
    // algorithm requires.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#undef ROUND
#undef NEXT

} // namespace

void sha256_init(sha256_context_t *context)
{
    static constexpr uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(context->state, initial, sizeof initial);
    context->count = 0;
}

void sha256_update(sha256_context_t *context, const void *data, size_t len)
{
    tk::digest::update(context, data, len, transform);
}

void sha256_final(sha256_context_t *context, uint8_t digest[32])
{
    tk::digest::pad(context, true, transform);
    // Writes each word most significant byte first: i = 5 takes state[1] shifted right by 16, its
    // second byte.
    for (int i = 0; i < 32; ++i)
        digest[i] = static_cast<uint8_t>(context->state[i / 4] >> (24 - 8 * (i % 4)));
    // A plain memset could be dropped by the compiler when the context is not read again, as with
    // the local one in sha256.
    explicit_bzero(context, sizeof *context);
}

void sha256(const void *data, size_t len, char *out)
{
    sha256_context_t context;
    sha256_init(&context);
    sha256_update(&context, data, len);
    uint8_t digest[32];
    sha256_final(&context, digest);
    tk::hex_text(digest, sizeof digest, out);
}
