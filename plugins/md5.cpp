// MD5 (RFC 1321): the incremental interface and the hexadecimal digest.
#include <cstring>

#include "digest-internal.h"
#include "digest.h"
#include "support/ascii.h"
#include "utils.h"

namespace {

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline uint32_t load_le(const uint8_t *p)
{
    uint32_t w;
    memcpy(&w, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap32(w);
#endif
    return w;
}

// The steps are ordered for the processor rather than the eye: the message
// word and the constant are added first, and each auxiliary function is
// grouped so that the word computed by the previous step (always `b`) enters
// it last. G uses + instead of |, which is the same since the two terms have
// no bit in common, and lets the term without `b` be added early. The
// results are those of the textbook forms bit for bit.
#define STEP_F(a, b, c, d, x, s, t)                                                                                    \
    do {                                                                                                               \
        a += (x) + (t);                                                                                                \
        a += (d) ^ ((b) & ((c) ^ (d)));                                                                                \
        a = rotl(a, s) + (b);                                                                                          \
    } while (0)
#define STEP_G(a, b, c, d, x, s, t)                                                                                    \
    do {                                                                                                               \
        a += (x) + (t);                                                                                                \
        a += (c) & ~(d);                                                                                               \
        a += (b) & (d);                                                                                                \
        a = rotl(a, s) + (b);                                                                                          \
    } while (0)
#define STEP_H(a, b, c, d, x, s, t)                                                                                    \
    do {                                                                                                               \
        a += (x) + (t);                                                                                                \
        a += (b) ^ ((c) ^ (d));                                                                                        \
        a = rotl(a, s) + (b);                                                                                          \
    } while (0)
#define STEP_I(a, b, c, d, x, s, t)                                                                                    \
    do {                                                                                                               \
        a += (x) + (t);                                                                                                \
        a += (c) ^ ((b) | ~(d));                                                                                       \
        a = rotl(a, s) + (b);                                                                                          \
    } while (0)

// Mixes one 64-byte block into the state; the 64 steps are written out so
// that no step is chosen at run time.
void transform(uint32_t state[4], const uint8_t *block)
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load_le(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // group 1: F(x, y, z) = (x & y) | (~x & z)
    STEP_F(a, b, c, d, x[0], 7, 0xd76aa478);
    STEP_F(d, a, b, c, x[1], 12, 0xe8c7b756);
    STEP_F(c, d, a, b, x[2], 17, 0x242070db);
    STEP_F(b, c, d, a, x[3], 22, 0xc1bdceee);
    STEP_F(a, b, c, d, x[4], 7, 0xf57c0faf);
    STEP_F(d, a, b, c, x[5], 12, 0x4787c62a);
    STEP_F(c, d, a, b, x[6], 17, 0xa8304613);
    STEP_F(b, c, d, a, x[7], 22, 0xfd469501);
    STEP_F(a, b, c, d, x[8], 7, 0x698098d8);
    STEP_F(d, a, b, c, x[9], 12, 0x8b44f7af);
    STEP_F(c, d, a, b, x[10], 17, 0xffff5bb1);
    STEP_F(b, c, d, a, x[11], 22, 0x895cd7be);
    STEP_F(a, b, c, d, x[12], 7, 0x6b901122);
    STEP_F(d, a, b, c, x[13], 12, 0xfd987193);
    STEP_F(c, d, a, b, x[14], 17, 0xa679438e);
    STEP_F(b, c, d, a, x[15], 22, 0x49b40821);
    // group 2: G(x, y, z) = (x & z) | (y & ~z)
    STEP_G(a, b, c, d, x[1], 5, 0xf61e2562);
    STEP_G(d, a, b, c, x[6], 9, 0xc040b340);
    STEP_G(c, d, a, b, x[11], 14, 0x265e5a51);
    STEP_G(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    STEP_G(a, b, c, d, x[5], 5, 0xd62f105d);
    STEP_G(d, a, b, c, x[10], 9, 0x02441453);
    STEP_G(c, d, a, b, x[15], 14, 0xd8a1e681);
    STEP_G(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    STEP_G(a, b, c, d, x[9], 5, 0x21e1cde6);
    STEP_G(d, a, b, c, x[14], 9, 0xc33707d6);
    STEP_G(c, d, a, b, x[3], 14, 0xf4d50d87);
    STEP_G(b, c, d, a, x[8], 20, 0x455a14ed);
    STEP_G(a, b, c, d, x[13], 5, 0xa9e3e905);
    STEP_G(d, a, b, c, x[2], 9, 0xfcefa3f8);
    STEP_G(c, d, a, b, x[7], 14, 0x676f02d9);
    STEP_G(b, c, d, a, x[12], 20, 0x8d2a4c8a);
    // group 3: H(x, y, z) = x ^ y ^ z
    STEP_H(a, b, c, d, x[5], 4, 0xfffa3942);
    STEP_H(d, a, b, c, x[8], 11, 0x8771f681);
    STEP_H(c, d, a, b, x[11], 16, 0x6d9d6122);
    STEP_H(b, c, d, a, x[14], 23, 0xfde5380c);
    STEP_H(a, b, c, d, x[1], 4, 0xa4beea44);
    STEP_H(d, a, b, c, x[4], 11, 0x4bdecfa9);
    STEP_H(c, d, a, b, x[7], 16, 0xf6bb4b60);
    STEP_H(b, c, d, a, x[10], 23, 0xbebfbc70);
    STEP_H(a, b, c, d, x[13], 4, 0x289b7ec6);
    STEP_H(d, a, b, c, x[0], 11, 0xeaa127fa);
    STEP_H(c, d, a, b, x[3], 16, 0xd4ef3085);
    STEP_H(b, c, d, a, x[6], 23, 0x04881d05);
    STEP_H(a, b, c, d, x[9], 4, 0xd9d4d039);
    STEP_H(d, a, b, c, x[12], 11, 0xe6db99e5);
    STEP_H(c, d, a, b, x[15], 16, 0x1fa27cf8);
    STEP_H(b, c, d, a, x[2], 23, 0xc4ac5665);
    // group 4: I(x, y, z) = y ^ (x | ~z)
    STEP_I(a, b, c, d, x[0], 6, 0xf4292244);
    STEP_I(d, a, b, c, x[7], 10, 0x432aff97);
    STEP_I(c, d, a, b, x[14], 15, 0xab9423a7);
    STEP_I(b, c, d, a, x[5], 21, 0xfc93a039);
    STEP_I(a, b, c, d, x[12], 6, 0x655b59c3);
    STEP_I(d, a, b, c, x[3], 10, 0x8f0ccc92);
    STEP_I(c, d, a, b, x[10], 15, 0xffeff47d);
    STEP_I(b, c, d, a, x[1], 21, 0x85845dd1);
    STEP_I(a, b, c, d, x[8], 6, 0x6fa87e4f);
    STEP_I(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    STEP_I(c, d, a, b, x[6], 15, 0xa3014314);
    STEP_I(b, c, d, a, x[13], 21, 0x4e0811a1);
    STEP_I(a, b, c, d, x[4], 6, 0xf7537e82);
    STEP_I(d, a, b, c, x[11], 10, 0xbd3af235);
    STEP_I(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    STEP_I(b, c, d, a, x[9], 21, 0xeb86d391);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef STEP_F
#undef STEP_G
#undef STEP_H
#undef STEP_I

} // namespace

void md5_init(md5_context_t *context)
{
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->count = 0;
}

void md5_update(md5_context_t *context, const void *data, size_t len)
{
    tk::digest::update(context, data, len, transform);
}

void md5_final(md5_context_t *context, uint8_t digest[16])
{
    tk::digest::pad(context, false, transform);
    for (size_t i = 0; i < 16; ++i)
        digest[i] = static_cast<uint8_t>(context->state[i / 4] >> (8 * (i % 4)));
    explicit_bzero(context, sizeof *context);
}

// Whole blocks are digested straight from the caller's bytes, which are
// only read; only the tail is gathered in the context on the stack, so
// there is no allocation and so no out-of-memory case.
void md5(const uint8_t *data, uint64_t len, char *out)
{
    md5_context_t context;
    md5_init(&context);
    md5_update(&context, data, static_cast<size_t>(len));
    uint8_t digest[16];
    md5_final(&context, digest);
    tk::hex_text(digest, sizeof digest, out);
}
