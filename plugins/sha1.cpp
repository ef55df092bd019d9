// Incremental SHA-1 (FIPS 180-1) and the SHA-1 text digest.
#include "sha1.h"

#include <cstring>

#include "support/ascii.h"
#include "utils.h"

namespace {

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

inline uint32_t load_be(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint32_t ch(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t parity(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t maj(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }

constexpr uint32_t K1 = 0x5a827999, K2 = 0x6ed9eba1, K3 = 0x8f1bbcdc, K4 = 0xca62c1d6;

} // namespace

// Word i of the schedule lives in slot i mod 16 of a circular window; the
// first sixteen are the block's words, every later one is computed from the
// slots (i + 13), (i + 8), (i + 2) and i mod 16.
#define LOAD(i) (w[i] = load_be(block + 4 * (i)))
#define NEXT(i) (w[(i)&15] = rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1))
// One step with the working words renamed instead of moved: the fifth word
// takes the new value and the second is rotated by 30. The word computed by
// the previous step (always `a`) is added last, keeping the rest of the sum
// off the chain from one step to the next.
#define STEP(f, k, a, b, c, d, e, word)                                                                                \
    do {                                                                                                               \
        e += (word) + (k);                                                                                             \
        e += f(b, c, d);                                                                                               \
        e += rotl(a, 5);                                                                                               \
        b = rotl(b, 30);                                                                                               \
    } while (0)

// The 80 steps are written out, with no per-step dispatch.
void SHA1_Transform(uint32_t state[5], const uint8_t block[64])
{
    uint32_t w[16];
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // steps 0 to 19: ch
    STEP(ch, K1, a, b, c, d, e, LOAD(0));
    STEP(ch, K1, e, a, b, c, d, LOAD(1));
    STEP(ch, K1, d, e, a, b, c, LOAD(2));
    STEP(ch, K1, c, d, e, a, b, LOAD(3));
    STEP(ch, K1, b, c, d, e, a, LOAD(4));
    STEP(ch, K1, a, b, c, d, e, LOAD(5));
    STEP(ch, K1, e, a, b, c, d, LOAD(6));
    STEP(ch, K1, d, e, a, b, c, LOAD(7));
    STEP(ch, K1, c, d, e, a, b, LOAD(8));
    STEP(ch, K1, b, c, d, e, a, LOAD(9));
    STEP(ch, K1, a, b, c, d, e, LOAD(10));
    STEP(ch, K1, e, a, b, c, d, LOAD(11));
    STEP(ch, K1, d, e, a, b, c, LOAD(12));
    STEP(ch, K1, c, d, e, a, b, LOAD(13));
    STEP(ch, K1, b, c, d, e, a, LOAD(14));
    STEP(ch, K1, a, b, c, d, e, LOAD(15));
    STEP(ch, K1, e, a, b, c, d, NEXT(16));
    STEP(ch, K1, d, e, a, b, c, NEXT(17));
    STEP(ch, K1, c, d, e, a, b, NEXT(18));
    STEP(ch, K1, b, c, d, e, a, NEXT(19));
    // steps 20 to 39: parity
    STEP(parity, K2, a, b, c, d, e, NEXT(20));
    STEP(parity, K2, e, a, b, c, d, NEXT(21));
    STEP(parity, K2, d, e, a, b, c, NEXT(22));
    STEP(parity, K2, c, d, e, a, b, NEXT(23));
    STEP(parity, K2, b, c, d, e, a, NEXT(24));
    STEP(parity, K2, a, b, c, d, e, NEXT(25));
    STEP(parity, K2, e, a, b, c, d, NEXT(26));
    STEP(parity, K2, d, e, a, b, c, NEXT(27));
    STEP(parity, K2, c, d, e, a, b, NEXT(28));
    STEP(parity, K2, b, c, d, e, a, NEXT(29));
    STEP(parity, K2, a, b, c, d, e, NEXT(30));
    STEP(parity, K2, e, a, b, c, d, NEXT(31));
    STEP(parity, K2, d, e, a, b, c, NEXT(32));
    STEP(parity, K2, c, d, e, a, b, NEXT(33));
    STEP(parity, K2, b, c, d, e, a, NEXT(34));
    STEP(parity, K2, a, b, c, d, e, NEXT(35));
    STEP(parity, K2, e, a, b, c, d, NEXT(36));
    STEP(parity, K2, d, e, a, b, c, NEXT(37));
    STEP(parity, K2, c, d, e, a, b, NEXT(38));
    STEP(parity, K2, b, c, d, e, a, NEXT(39));
    // steps 40 to 59: maj
    STEP(maj, K3, a, b, c, d, e, NEXT(40));
    STEP(maj, K3, e, a, b, c, d, NEXT(41));
    STEP(maj, K3, d, e, a, b, c, NEXT(42));
    STEP(maj, K3, c, d, e, a, b, NEXT(43));
    STEP(maj, K3, b, c, d, e, a, NEXT(44));
    STEP(maj, K3, a, b, c, d, e, NEXT(45));
    STEP(maj, K3, e, a, b, c, d, NEXT(46));
    STEP(maj, K3, d, e, a, b, c, NEXT(47));
    STEP(maj, K3, c, d, e, a, b, NEXT(48));
    STEP(maj, K3, b, c, d, e, a, NEXT(49));
    STEP(maj, K3, a, b, c, d, e, NEXT(50));
    STEP(maj, K3, e, a, b, c, d, NEXT(51));
    STEP(maj, K3, d, e, a, b, c, NEXT(52));
    STEP(maj, K3, c, d, e, a, b, NEXT(53));
    STEP(maj, K3, b, c, d, e, a, NEXT(54));
    STEP(maj, K3, a, b, c, d, e, NEXT(55));
    STEP(maj, K3, e, a, b, c, d, NEXT(56));
    STEP(maj, K3, d, e, a, b, c, NEXT(57));
    STEP(maj, K3, c, d, e, a, b, NEXT(58));
    STEP(maj, K3, b, c, d, e, a, NEXT(59));
    // steps 60 to 79: parity
    STEP(parity, K4, a, b, c, d, e, NEXT(60));
    STEP(parity, K4, e, a, b, c, d, NEXT(61));
    STEP(parity, K4, d, e, a, b, c, NEXT(62));
    STEP(parity, K4, c, d, e, a, b, NEXT(63));
    STEP(parity, K4, b, c, d, e, a, NEXT(64));
    STEP(parity, K4, a, b, c, d, e, NEXT(65));
    STEP(parity, K4, e, a, b, c, d, NEXT(66));
    STEP(parity, K4, d, e, a, b, c, NEXT(67));
    STEP(parity, K4, c, d, e, a, b, NEXT(68));
    STEP(parity, K4, b, c, d, e, a, NEXT(69));
    STEP(parity, K4, a, b, c, d, e, NEXT(70));
    STEP(parity, K4, e, a, b, c, d, NEXT(71));
    STEP(parity, K4, d, e, a, b, c, NEXT(72));
    STEP(parity, K4, c, d, e, a, b, NEXT(73));
    STEP(parity, K4, b, c, d, e, a, NEXT(74));
    STEP(parity, K4, a, b, c, d, e, NEXT(75));
    STEP(parity, K4, e, a, b, c, d, NEXT(76));
    STEP(parity, K4, d, e, a, b, c, NEXT(77));
    STEP(parity, K4, c, d, e, a, b, NEXT(78));
    STEP(parity, K4, b, c, d, e, a, NEXT(79));
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    // The window holds message words: leave no copy of them on the stack.
    a = b = c = d = e = 0;
    explicit_bzero(w, sizeof w);
}

#undef LOAD
#undef NEXT
#undef STEP

void SHA1_Init(sha1_context_t *context)
{
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->state[4] = 0xc3d2e1f0;
    context->count[0] = 0;
    context->count[1] = 0;
}

// Whole blocks are digested straight from `data`, without a copy.
void SHA1_Update(sha1_context_t *context, const uint8_t *data, uint64_t len)
{
    uint32_t j = (context->count[0] >> 3) & 63;
    uint32_t low = context->count[0] + static_cast<uint32_t>(len << 3);
    if (low < context->count[0])
        ++context->count[1];
    context->count[0] = low;
    context->count[1] += static_cast<uint32_t>(len >> 29);

    uint64_t i = 0;
    if (j + len >= 64) {
        i = 64 - j;
        memcpy(context->buffer + j, data, i);
        SHA1_Transform(context->state, context->buffer);
        for (; i + 63 < len; i += 64)
            SHA1_Transform(context->state, data + i);
        j = 0;
    }
    if (len > i)
        memcpy(context->buffer + j, data + i, len - i);
}

void SHA1_Final(sha1_context_t *context, uint8_t digest[20])
{
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) {
        uint32_t word = context->count[i < 4 ? 1 : 0];
        length[i] = static_cast<uint8_t>(word >> ((3 - (i & 3)) * 8));
    }
    static const uint8_t padding[64] = {0x80};
    SHA1_Update(context, padding, 1);
    // Zero bytes until 56 bytes wait in the buffer, fed in one call.
    uint32_t waiting = (context->count[0] >> 3) & 63;
    SHA1_Update(context, padding + 1, (56 + 64 - waiting) & 63);
    SHA1_Update(context, length, 8);
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<uint8_t>(context->state[i >> 2] >> ((3 - (i & 3)) * 8));
    explicit_bzero(context, sizeof *context);
    explicit_bzero(length, sizeof length);
}

void digest_to_hex(const uint8_t digest[20], char *out) { tk::hex_text(digest, 20, out); }

void sha1(const char *text, char *out)
{
    sha1_context_t context;
    uint8_t digest[20];
    SHA1_Init(&context);
    SHA1_Update(&context, reinterpret_cast<const uint8_t *>(text), strlen(text));
    SHA1_Final(&context, digest);
    digest_to_hex(digest, out);
}
