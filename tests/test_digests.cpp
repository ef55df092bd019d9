// MD5, SHA-1, SHA-256, HMAC and Base64 through the built plugin: the
// published vectors (RFC 1321, FIPS 180-1 and 180-4, RFC 2202 and RFC 4231,
// RFC 4648), the padding boundaries, incremental feeding, and cross-checks
// on pseudo-random data against small textbook versions written here (a
// padded whole copy, an 80-word and a 64-word schedule, constants derived
// from sines and roots, a bit-by-bit Base64), which are themselves checked
// against the published vectors first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base64.h"
#include "digest.h"
#include "harness.h"
#include "sha1.h"
#include "utils.h"

namespace {

// Pointers to the plugin's digest, HMAC and Base64 functions, with types taken from the headers.
// The tests compare their results with published vectors and with the reference versions below,
// which call none of them.
struct Api {
    decltype(&::md5) md5 = TK_SYM(md5);
    decltype(&::sha1) sha1 = TK_SYM(sha1);
    decltype(&::SHA1_Init) init = TK_SYM(SHA1_Init);
    decltype(&::SHA1_Update) update = TK_SYM(SHA1_Update);
    decltype(&::SHA1_Final) final = TK_SYM(SHA1_Final);
    decltype(&::SHA1_Transform) transform = TK_SYM(SHA1_Transform);
    decltype(&::digest_to_hex) to_hex = TK_SYM(digest_to_hex);
    decltype(&::Base64encode_len) enc_len = TK_SYM(Base64encode_len);
    decltype(&::Base64encode) enc = TK_SYM(Base64encode);
    decltype(&::Base64decode_len) dec_len = TK_SYM(Base64decode_len);
    decltype(&::Base64decode) dec = TK_SYM(Base64decode);
    decltype(&::md5_init) md5_init = TK_SYM(md5_init);
    decltype(&::md5_update) md5_update = TK_SYM(md5_update);
    decltype(&::md5_final) md5_final = TK_SYM(md5_final);
    decltype(&::sha256_init) sha256_init = TK_SYM(sha256_init);
    decltype(&::sha256_update) sha256_update = TK_SYM(sha256_update);
    decltype(&::sha256_final) sha256_final = TK_SYM(sha256_final);
    decltype(&::sha256) sha256 = TK_SYM(sha256);
    decltype(&::hmac) hmac = TK_SYM(hmac);
};

const Api &api()
{
    static Api a;
    return a;
}

// The pointer is valid only as long as the string it was taken from.
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Fills the buffer with 'Z' first, so the check of byte 32 proves that md5 wrote the terminator
// itself. The length is passed along, so NUL bytes inside the message count.
std::string md5_of(const std::string &m)
{
    char out[40];
    memset(out, 'Z', sizeof out);
    api().md5(bytes(m), m.size(), out);
    EXPECT_EQ(out[32], '\0');
    return out;
}

// This call takes no length and reads a C string, so the message must not contain a NUL byte; for
// such data use sha1_pieces.
std::string sha1_text(const std::string &m)
{
    char out[48];
    memset(out, 'Z', sizeof out);
    api().sha1(m.c_str(), out);
    EXPECT_EQ(out[40], '\0');
    return out;
}

// Written separately from digest_to_hex so that the plugin's conversion can be checked against it.
std::string hex(const uint8_t *d, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[d[i] >> 4]);
        s.push_back(digits[d[i] & 15]);
    }
    return s;
}

// A digest through an incremental interface (a context type, its init,
// update and final), the message cut at `cuts`; the context must be all
// zero after final.
template <class Context, size_t Size, class Init, class Update, class Final>
std::string pieces(Init init, Update update, Final final, const std::string &m, const std::vector<size_t> &cuts)
{
    // The cuts are offsets from the start, in ascending order and no larger than the message;
    // otherwise cut - at would wrap to a huge length. Equal neighbours are allowed and give an
    // update of zero bytes.
    Context c;
    init(&c);
    size_t at = 0;
    for (size_t cut : cuts) {
        update(&c, bytes(m) + at, cut - at);
        at = cut;
    }
    // Feeds what follows the last cut. With no cuts this is the whole message, and with a cut at
    // the very end it is an empty update.
    update(&c, bytes(m) + at, m.size() - at);
    uint8_t digest[Size];
    final(&c, digest);
    // Looks at every byte of the context object, so message data left in the buffer or the
    // counters is noticed as well as the state.
    for (uint8_t b : std::string_view(reinterpret_cast<const char *>(&c), sizeof c))
        EXPECT_EQ(b, 0) << "context not cleared";
    return hex(digest, Size);
}

std::string sha1_pieces(const std::string &m, const std::vector<size_t> &cuts)
{
    return pieces<sha1_context_t, 20>(api().init, api().update, api().final, m, cuts);
}

std::string sha256_pieces(const std::string &m, const std::vector<size_t> &cuts)
{
    return pieces<sha256_context_t, 32>(api().sha256_init, api().sha256_update, api().sha256_final, m, cuts);
}

std::string md5_pieces(const std::string &m, const std::vector<size_t> &cuts)
{
    return pieces<md5_context_t, 16>(api().md5_init, api().md5_update, api().md5_final, m, cuts);
}

std::string sha256_hex(const std::string &m)
{
    char out[72];
    memset(out, 'Z', sizeof out);
    api().sha256(m.data(), m.size(), out);
    EXPECT_EQ(out[64], '\0');
    return out;
}

// The shift must be from 1 to 31: for 0 the second half would shift a 32-bit value by 32, which is
// undefined. The amounts used below stay within that range.
uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
uint32_t rotr(uint32_t x, int s) { return (x >> s) | (x << (32 - s)); }

// The first 32 bits of the fraction of a root of a prime, as FIPS 180-4
// derives SHA-256's constants.
uint32_t fraction_bits(double root) { return static_cast<uint32_t>((root - std::floor(root)) * 4294967296.0); }

// Textbook SHA-256: constants derived from the primes, a padded whole
// copy, the 64-word schedule in full.
std::string reference_sha256(const std::string &m)
{
    std::vector<int> primes;
    // Trial division by the primes found so far; the search stops at the 64th, 311. The cube roots
    // of all 64 give the round constants, and the square roots of the first eight give the initial
    // state.
    for (int n = 2; primes.size() < 64; ++n) {
        bool prime = true;
        for (int p : primes)
            prime = prime && n % p != 0;
        if (prime)
            primes.push_back(n);
    }
    uint32_t k[64], h[8];
    for (int i = 0; i < 64; ++i)
        k[i] = fraction_bits(std::cbrt(static_cast<double>(primes[static_cast<size_t>(i)])));
    for (int i = 0; i < 8; ++i)
        h[i] = fraction_bits(std::sqrt(static_cast<double>(primes[static_cast<size_t>(i)])));
    std::string p = m;
    p.push_back('\x80');
    // Leaves 8 bytes in the last block for the length. A 3-byte message gets 0x80 and 52 zeros and
    // fills one block; a 56-byte one already has 57 bytes after the 0x80 and runs on to 120, so it
    // takes two.
    while (p.size() % 64 != 56)
        p.push_back('\0');
    // Counts the bits of the message itself, not of the padded copy, and is appended with the
    // highest byte first.
    uint64_t bits = static_cast<uint64_t>(m.size()) * 8;
    for (int i = 7; i >= 0; --i)
        p.push_back(static_cast<char>(bits >> (8 * i)));
    for (size_t off = 0; off < p.size(); off += 64) {
        uint32_t w[64];
        // Builds each word with the first byte highest, so "abc" and its 0x80 give 0x61626380.
        for (int i = 0; i < 16; ++i) {
            w[i] = 0;
            for (int b = 0; b < 4; ++b)
                w[i] = (w[i] << 8) | static_cast<uint8_t>(p[off + 4 * static_cast<size_t>(i) + static_cast<size_t>(b)]);
        }
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        // v[0] to v[7] stand for the working variables a to h of the standard.
        uint32_t v[8];
        memcpy(v, h, sizeof v);
        for (int i = 0; i < 64; ++i) {
            // Both sums must be computed before the shift below, since they read the old values of
            // all eight variables.
            uint32_t t1 = v[7] + (rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25)) + ((v[4] & v[5]) ^ (~v[4] & v[6])) +
                          k[i] + w[i];
            uint32_t t2 =
                (rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22)) + ((v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]));
            // Moves each variable one place on, so v[4] now holds the old d and only needs t1
            // added, while v[0] is replaced. memmove is required because source and target
            // overlap.
            memmove(v + 1, v, 7 * sizeof v[0]);
            v[4] += t1;
            v[0] = t1 + t2;
        }
        // The block's result is added to the state it started from, which chains the blocks
        // together.
        for (int i = 0; i < 8; ++i)
            h[i] += v[i];
    }
    uint8_t digest[32];
    for (int i = 0; i < 32; ++i)
        digest[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return hex(digest, 32);
}

// Textbook MD5: constants from the sine definition, a padded whole copy, the
// step function chosen per step.
std::string reference_md5(const std::string &m)
{
    uint32_t k[64];
    // The argument is in radians and starts at 1: |sin(1)| is 0.84147..., and times 2^32 that
    // gives 0xd76aa478 for the first step.
    for (int i = 0; i < 64; ++i)
        k[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    // One row per round of 16 steps; the four amounts in a row repeat throughout that round.
    static const int s[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    std::string p = m;
    p.push_back('\x80');
    while (p.size() % 64 != 56)
        p.push_back('\0');
    // Unlike the SHA functions, MD5 stores the length with the lowest byte first, so the loop
    // counts upwards.
    uint64_t bits = static_cast<uint64_t>(m.size()) * 8;
    for (int i = 0; i < 8; ++i)
        p.push_back(static_cast<char>(bits >> (8 * i)));
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (size_t off = 0; off < p.size(); off += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) {
            x[i] = 0;
            // Starts at the fourth byte so that the first ends up lowest: the bytes 61 62 63 80
            // give 0x80636261.
            for (int b = 3; b >= 0; --b)
                x[i] = (x[i] << 8) | static_cast<uint8_t>(p[off + 4 * i + b]);
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
        // Each round has its own mixing function and its own order of reading the block: g starts
        // 1, 6, 11 in the second round, 5, 8, 11 in the third and 0, 7, 14 in the fourth.
        for (int i = 0; i < 64; ++i) {
            uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (b & d) | (c & ~d);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            // Rotates the four variables. The new b is computed from the old b and a, so a may
            // only be overwritten afterwards; t keeps the old d for it.
            uint32_t t = d;
            d = c;
            c = b;
            b = b + rotl(a + f + k[i] + x[g], s[i / 16][i % 4]);
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
    }
    uint8_t out[16];
    // The digest takes each state word with its lowest byte first, the reverse of the SHA
    // functions.
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<uint8_t>(h[i / 4] >> (8 * (i % 4)));
    return hex(out, 16);
}

// Textbook SHA-1 with an 80-word schedule over a padded whole copy.
std::string reference_sha1(const std::string &m)
{
    std::string p = m;
    p.push_back('\x80');
    while (p.size() % 64 != 56)
        p.push_back('\0');
    uint64_t bits = static_cast<uint64_t>(m.size()) * 8;
    for (int i = 7; i >= 0; --i)
        p.push_back(static_cast<char>(bits >> (8 * i)));
    uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    for (size_t off = 0; off < p.size(); off += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            w[i] = 0;
            for (int b = 0; b < 4; ++b)
                w[i] = (w[i] << 8) | static_cast<uint8_t>(p[off + 4 * i + b]);
        }
        // Each word depends on earlier ones only, so the schedule can be filled in a single
        // ascending pass. The rotation by one is what distinguishes SHA-1 from its predecessor.
        for (int i = 16; i < 80; ++i)
            w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            // The function and constant change every 20 steps; the second and fourth groups share
            // the same function and differ only in the constant.
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5a827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            // Uses the old values of all five variables, so it has to come before they are moved
            // along.
            uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    uint8_t out[20];
    // Highest byte first: the word 0xa9993e36 becomes a9 99 3e 36.
    for (int i = 0; i < 20; ++i)
        out[i] = static_cast<uint8_t>(h[i / 4] >> (8 * (3 - i % 4)));
    return hex(out, 20);
}

// Base64 bit by bit: six bits at a time off a bit stream.
std::string reference_base64(const std::string &m)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t total = m.size() * 8;
    // Bits past the end of the message read as zero. For "f", 01100110, the groups are 011001 and
    // 100000, which are 25 and 32, so "Z" and "g".
    for (size_t bit = 0; bit < total; bit += 6) {
        int v = 0;
        for (size_t j = bit; j < bit + 6; ++j) {
            int b = j < total ? (static_cast<uint8_t>(m[j / 8]) >> (7 - j % 8)) & 1 : 0;
            v = (v << 1) | b;
        }
        out.push_back(alphabet[v]);
    }
    // Fills the last group of four characters: one leftover byte gives two characters and two
    // signs, and two leftover bytes give three and one.
    while (out.size() % 4)
        out.push_back('=');
    return out;
}

// The generator is passed by reference so that successive calls give different data. The tests
// seed it with fixed numbers, and std::mt19937 is fully specified, so a failure repeats on the
// next run.
std::string random_bytes(std::mt19937 &rng, size_t n)
{
    std::string s(n, '\0');
    for (auto &ch : s)
        ch = static_cast<char>(rng() & 0xff);
    return s;
}

// Must stand before the vector tables that copy it, because globals in one file are initialised in
// the order in which they are defined.
const std::string million_a(1000000, 'a');

// The messages are C strings and contain no NUL bytes. The "reference" check runs over the same
// table.
const struct {
    const char *message, *digest;
} md5_vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Messages are std::string here so that the million-byte one can be included. The order matters:
// the piecewise test takes entry 1 as its 56-byte message.
const struct {
    std::string message;
    const char *digest;
} sha1_vectors[] = {
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

// Entry 0 must stay the empty message, because the test of a null pointer with length 0 compares
// with its digest.
const struct {
    std::string message;
    const char *digest;
} sha256_vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

std::string repeat(uint8_t byte, size_t n) { return std::string(n, static_cast<char>(byte)); }

// The bytes 0x01 to 0x19, used as the 25-byte key of the fourth case for each algorithm.
std::string one_to_25()
{
    std::string s;
    for (int i = 1; i <= 25; ++i)
        s.push_back(static_cast<char>(i));
    return s;
}

// RFC 2202 (HMAC-MD5 and HMAC-SHA1) and RFC 4231 (HMAC-SHA256), test cases
// 1 to 7 each; the truncation case compares the whole MAC, whose first bytes
// the RFCs print.
const struct {
    const char *algorithm;
    std::string key, data;
    const char *mac;
} hmac_vectors[] = {
    {"md5", repeat(0x0b, 16), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {"md5", "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
    {"md5", repeat(0xaa, 16), repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
    {"md5", one_to_25(), repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
    {"md5", repeat(0x0c, 16), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
    {"md5", repeat(0xaa, 80), "Test Using Larger Than Block-Size Key - Hash Key First",
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"md5", repeat(0xaa, 80), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "6f630fad67cda0ee1fb1f562db3aa53e"},
    {"sha1", repeat(0x0b, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"sha1", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"sha1", repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {"sha1", one_to_25(), repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {"sha1", repeat(0x0c, 20), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {"sha1", repeat(0xaa, 80), "Test Using Larger Than Block-Size Key - Hash Key First",
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {"sha1", repeat(0xaa, 80), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    {"sha256", repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"sha256", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"sha256", repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"sha256", one_to_25(), repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"sha256", repeat(0x0c, 20), "Test With Truncation",
     "a3b6167473100ee06e0c796c2955552bfa6f7c0a6a8aef8b93f860aab0cd20c5"},
    {"sha256", repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"sha256", repeat(0xaa, 131),
     "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
     "hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

// Returns the MAC in hex, with its byte count in size if asked for. The 40-byte buffer is larger
// than the longest MAC, 32 bytes, and is filled with 0xEE so that a write past the reported length
// shows up. With a count of 0 the whole buffer must be untouched.
std::string hmac_hex(const char *algorithm, const std::string &key, const std::string &data, int *size = nullptr)
{
    uint8_t out[40];
    memset(out, 0xEE, sizeof out);
    int n = api().hmac(algorithm, key.data(), key.size(), data.data(), data.size(), out);
    if (size)
        *size = n;
    for (size_t i = static_cast<size_t>(n); i < sizeof out; ++i)
        EXPECT_EQ(out[i], 0xEE) << "written beyond the MAC";
    return hex(out, static_cast<size_t>(n));
}

} // namespace

// Checks the plugin and the reference against the same digests, so the comparisons on random data
// below rest on a reference known to match them.
TEST(Md5, PublishedVectors)
{
    for (const auto &v : md5_vectors) {
        EXPECT_EQ(md5_of(v.message), v.digest) << v.message;
        EXPECT_EQ(reference_md5(v.message), v.digest) << "reference: " << v.message;
    }
}

TEST(Md5, PaddingBoundariesAndNulBytes)
{
    std::mt19937 rng(1321);
    // 55 bytes plus the 0x80 and the 8-byte length fill exactly one block, while 56 bytes need a
    // second. The same step comes one block later at 119 and 120, and the other lengths surround
    // the block edges themselves.
    for (size_t n : {55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129}) {
        std::string zeros(n, '\0');
        std::string random = random_bytes(rng, n);
        EXPECT_EQ(md5_of(zeros), reference_md5(zeros)) << n;
        EXPECT_EQ(md5_of(random), reference_md5(random)) << n;
    }
    // Every byte counts, NUL bytes and what follows them included.
    EXPECT_NE(md5_of(std::string("a\0b", 3)), md5_of(std::string("a\0c", 3)));
    // A single NUL byte is a message of length one and must not be taken for the empty one.
    EXPECT_NE(md5_of(std::string(1, '\0')), md5_of(""));
    EXPECT_EQ(md5_of(million_a), reference_md5(million_a));
    EXPECT_EQ(md5_of(million_a), "7707d6ae4e027c70eea2a935c2296f21");
    char out[33];
    // A null pointer is accepted when the length is 0 and gives the digest of the empty message.
    api().md5(nullptr, 0, out);
    EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, RandomDataOfEveryLengthUpTo300)
{
    std::mt19937 rng(5);
    // 301 lengths cover messages from none to more than four blocks, so every fill level of the
    // buffer occurs several times.
    for (size_t n = 0; n <= 300; ++n) {
        std::string m = random_bytes(rng, n);
        ASSERT_EQ(md5_of(m), reference_md5(m)) << n;
    }
}

TEST(Sha1, PublishedVectors)
{
    for (const auto &v : sha1_vectors) {
        EXPECT_EQ(sha1_text(v.message), v.digest) << v.message.size();
        // The same vectors also go through init, update and final, since sha1 takes only text and
        // the pieces take a length.
        EXPECT_EQ(sha1_pieces(v.message, {}), v.digest) << v.message.size();
        EXPECT_EQ(reference_sha1(v.message), v.digest) << "reference: " << v.message.size();
    }
    EXPECT_EQ(sha1_text(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Sha1, PiecesGiveTheSameDigestAsOneCall)
{
    std::mt19937 rng(1801);
    std::string m = random_bytes(rng, 200);
    std::string whole = sha1_pieces(m, {});
    EXPECT_EQ(whole, reference_sha1(m));
    // The cuts lie just before, on and after block edges, so an update has to complete a partly
    // filled buffer, leave it empty or leave one byte over. The row with repeated offsets adds
    // empty updates at the start, in the middle and at the end.
    const std::vector<std::vector<size_t>> cuts = {
        {63}, {64}, {65}, {1, 64}, {63, 127}, {64, 128}, {65, 130}, {0, 0, 63, 63, 200}, {10, 20, 199},
    };
    for (const auto &c : cuts)
        EXPECT_EQ(sha1_pieces(m, c), whole) << c.size() << " cuts from " << c[0];
    std::vector<size_t> every;
    // Cutting at each offset from 1 to 199 makes 200 updates of one byte, so each block is
    // gathered entirely in the buffer.
    for (size_t i = 1; i < m.size(); ++i)
        every.push_back(i);
    EXPECT_EQ(sha1_pieces(m, every), whole);

    // The 56-byte vector one byte at a time.
    const auto &two_blocks = sha1_vectors[1];
    std::vector<size_t> bytewise;
    for (size_t i = 1; i < two_blocks.message.size(); ++i)
        bytewise.push_back(i);
    EXPECT_EQ(sha1_pieces(two_blocks.message, bytewise), two_blocks.digest);
}

TEST(Sha1, RandomDataOfEveryLengthUpTo300)
{
    std::mt19937 rng(180);
    for (size_t n = 0; n <= 300; ++n) {
        std::string m = random_bytes(rng, n);
        ASSERT_EQ(sha1_pieces(m, {n / 2}), reference_sha1(m)) << n;
        // The text interface stops at a NUL byte, so these are replaced; otherwise it would hash
        // only the start of the data while the reference hashed all of it.
        std::string text = m;
        for (auto &ch : text)
            if (ch == '\0')
                ch = 'x';
        ASSERT_EQ(sha1_text(text), reference_sha1(text)) << n;
    }
}

TEST(Sha1, FinalClearsTheContextAndCountsWrap)
{
    sha1_context_t c;
    api().init(&c);
    std::string m(1000, 'q');
    api().update(&c, bytes(m), m.size());
    // The counter is in bits and in two words with the low one first: 1000 bytes are 8000 bits.
    EXPECT_EQ(c.count[0], 8000u);
    EXPECT_EQ(c.count[1], 0u);
    uint8_t digest[20];
    api().final(&c, digest);
    EXPECT_EQ(hex(digest, 20), reference_sha1(m));
    sha1_context_t zero;
    // memset clears any padding bytes in the struct too, which the memcmp below also compares.
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&c, &zero, sizeof c), 0);

    // The low count word wraps into the high one.
    api().init(&c);
    c.count[0] = 0xfffffe00u; // a whole number of blocks: nothing buffered
    // 64 bytes are 512 bits, and 0xfffffe00 + 512 is exactly 2^32, so the low word becomes 0 and
    // one is carried into the high word.
    api().update(&c, bytes(m), 64);
    EXPECT_EQ(c.count[0], 0u);
    EXPECT_EQ(c.count[1], 1u);
    // Three more bytes add 24 bits without another wrap, so the carry must not be added a second
    // time.
    api().update(&c, bytes(m), 3);
    EXPECT_EQ(c.count[0], 24u);
    EXPECT_EQ(c.count[1], 1u);
}

TEST(Sha1, InputsAreNotModified)
{
    std::string text(300, '\0');
    // Cycles through the characters from '!' to 'z', which leaves no NUL to end the text early.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('!' + i % 90);
    // A separate copy, so that a change made inside the text's own buffer would be seen.
    const std::string before = text;
    sha1_text(text);
    EXPECT_EQ(text, before);
    sha1_pieces(text, {1, 70});
    EXPECT_EQ(text, before);

    // One transform of the padded "abc" block from the initial state gives
    // the digest of "abc"; the block stays as it was.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    block[63] = 24;
    uint8_t copy[64];
    memcpy(copy, block, 64);
    uint32_t state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    api().transform(state, block);
    EXPECT_EQ(memcmp(block, copy, 64), 0);
    // The digest of "abc" read as five words. They are compared as numbers, so this check does not
    // depend on the byte order of the output.
    const uint32_t expected[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(state[i], expected[i]) << i;
}

TEST(Sha1, DigestToHex)
{
    uint8_t digest[20];
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<uint8_t>(i * 13 + 0x0f);
    char out[48];
    memset(out, 'Z', sizeof out);
    api().to_hex(digest, out);
    EXPECT_EQ(out[40], '\0');
    EXPECT_EQ(std::string(out), hex(digest, 20));
    EXPECT_EQ(std::string(out).substr(0, 6), "0f1c29");
}

TEST(Base64, Rfc4648VectorsBothWays)
{
    const struct {
        const char *plain, *coded;
    } vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &v : vectors) {
        int n = static_cast<int>(strlen(v.plain));
        // The eight spare bytes keep a small overrun inside the buffer, and the 'Z' filling shows
        // whether the terminator was written.
        std::vector<char> out(static_cast<size_t>(api().enc_len(n)) + 8, 'Z');
        int written = api().enc(out.data(), v.plain, n);
        EXPECT_STREQ(out.data(), v.coded);
        // The encoder's result counts the terminating NUL, while the decoder's below does not; the
        // two must not be mixed up when sizing buffers.
        EXPECT_EQ(written, static_cast<int>(strlen(v.coded)) + 1);
        EXPECT_EQ(written, api().enc_len(n));

        std::vector<char> plain(static_cast<size_t>(api().dec_len(v.coded)) + 8, 'Z');
        int decoded = api().dec(plain.data(), v.coded);
        EXPECT_EQ(decoded, n) << v.coded;
        EXPECT_EQ(std::string(plain.data(), static_cast<size_t>(decoded)), v.plain);
        EXPECT_EQ(plain[static_cast<size_t>(decoded)], '\0');
    }
    EXPECT_EQ(reference_base64("foobar"), "Zm9vYmFy");
}

TEST(Base64, LengthFunctions)
{
    const struct {
        // The size is four characters for each started group of three bytes plus the terminator: 7
        // bytes make three groups, so 3 * 4 + 1 = 13.
        int len, size;
    } enc[] = {{0, 1}, {1, 5}, {2, 5}, {3, 5}, {4, 9}, {5, 9}, {6, 9}, {7, 13}, {300, 401}};
    for (const auto &e : enc)
        EXPECT_EQ(api().enc_len(e.len), e.size) << e.len;

    // Only the characters before the first one outside the alphabet count. The size is three bytes
    // for each started group of four plus one: "Zm9vY" has five, giving 2 * 3 + 1 = 7, though only
    // 3 bytes are decoded. The URL variants "-" and "_" end the data too. The last string is split
    // because a hex escape would otherwise swallow the letters after it.
    const struct {
        const char *coded;
        int size, decoded;
    } dec[] = {
        {"", 1, 0},
        {"Zg==", 4, 1},
        {"Zg", 4, 1},
        {"Z", 4, 0},
        {"Zm9v", 4, 3},
        {"Zm9vY", 7, 3},
        {"Zm9vYg", 7, 4},
        {"Zm9vYmE", 7, 5},
        {"Zm9v\nYmFy", 4, 3},
        {"Zm-9v", 4, 1},
        {"Zm_9v", 4, 1},
        {"=Zm9v", 1, 0},
        {"Zm9vYmFy", 7, 6},
        {"\xff"
         "AAA",
         1, 0},
    };
    for (const auto &d : dec) {
        EXPECT_EQ(api().dec_len(d.coded), d.size) << d.coded;
        std::vector<char> plain(static_cast<size_t>(d.size) + 8, 'Z');
        EXPECT_EQ(api().dec(plain.data(), d.coded), d.decoded) << d.coded;
        EXPECT_EQ(plain[static_cast<size_t>(d.decoded)], '\0') << d.coded;
        // The size must leave room for the terminator, so it has to be larger than the decoded
        // count.
        EXPECT_LT(d.decoded, d.size);
    }
}

TEST(Base64, EdgeEncodings)
{
    char out[16];
    EXPECT_EQ(api().enc(out, "", 0), 1);
    EXPECT_STREQ(out, "");
    // Eight one bits split into 111111 and 110000, which are 63 and 48, so "/" and "w". Bytes
    // above 0x7f would give wrong indices if they were treated as negative.
    EXPECT_EQ(api().enc(out, "\xff", 1), 5);
    EXPECT_STREQ(out, "/w==");
    EXPECT_EQ(api().enc(out, "\xff\xfe", 2), 5);
    EXPECT_STREQ(out, "//4=");
    EXPECT_EQ(api().enc(out, "\xfb\xff\xbf", 3), 5);
    EXPECT_STREQ(out, "+/+/");
    // The length is given explicitly, so NUL bytes are encoded like any others. The temporary
    // string lives until the end of the statement, long enough for the call.
    EXPECT_EQ(api().enc(out, std::string("\0\0\0\0", 4).data(), 4), 9);
    EXPECT_STREQ(out, "AAAAAA==");

    // Five alphabet characters: the fifth alone yields nothing.
    char plain[16];
    EXPECT_EQ(api().dec(plain, "QUJDR"), 3);
    EXPECT_STREQ(plain, "ABC");
    // Leftover low bits are dropped: "Zh" decodes like "Zg".
    EXPECT_EQ(api().dec(plain, "Zh"), 1);
    EXPECT_EQ(plain[0], 'f');
}

TEST(Base64, EveryByteOutsideTheAlphabetEndsDecoding)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Starts at 1 because a NUL byte would simply end the string. An alphabet character in the
    // middle makes nine, which decode to 6 bytes with a size of 3 * 3 + 1 = 10; any other byte
    // leaves the first four, giving 3 and 4.
    for (int b = 1; b < 256; ++b) {
        std::string coded = "Zm9v";
        coded.push_back(static_cast<char>(b));
        coded += "YmFy";
        bool inside = alphabet.find(static_cast<char>(b)) != std::string::npos;
        char plain[16];
        int decoded = api().dec(plain, coded.c_str());
        EXPECT_EQ(decoded, inside ? 6 : 3) << b;
        EXPECT_EQ(api().dec_len(coded.c_str()), inside ? 10 : 4) << b;
    }
    // The whole alphabet in order decodes to the bit stream 0, 1, ..., 63.
    char plain[64];
    // 64 characters of six bits are 384 bits, or 48 bytes, which fits the buffer together with the
    // terminator.
    ASSERT_EQ(api().dec(plain, alphabet.c_str()), 48);
    for (int i = 0; i < 64; ++i) {
        // Reassembles the i-th group of six bits from the decoded bytes; it must equal the
        // position of its character in the alphabet.
        int v = 0;
        for (int j = 6 * i; j < 6 * i + 6; ++j)
            v = (v << 1) | ((static_cast<uint8_t>(plain[j / 8]) >> (7 - j % 8)) & 1);
        EXPECT_EQ(v, i);
    }
}

TEST(Base64, RandomRoundTripsOfLength0To300)
{
    std::mt19937 rng(4648);
    for (int n = 0; n <= 300; ++n) {
        std::string data = random_bytes(rng, static_cast<size_t>(n));
        // Both buffers have exactly the size that the length functions report, with nothing to
        // spare, so this also relies on those sizes being sufficient.
        std::vector<char> coded(static_cast<size_t>(api().enc_len(n)), 'Z');
        ASSERT_EQ(api().enc(coded.data(), data.data(), n), api().enc_len(n)) << n;
        ASSERT_EQ(std::string(coded.data()), reference_base64(data)) << n;
        std::vector<char> plain(static_cast<size_t>(api().dec_len(coded.data())), 'Z');
        int decoded = api().dec(plain.data(), coded.data());
        ASSERT_EQ(decoded, n);
        ASSERT_EQ(std::string(plain.data(), static_cast<size_t>(n)), data) << n;
        ASSERT_EQ(plain[static_cast<size_t>(n)], '\0');
    }
}

TEST(Md5, PiecesGiveTheSameDigestAsOneCall)
{
    std::mt19937 rng(64);
    std::string m = random_bytes(rng, 300);
    std::string whole = md5_of(m);
    EXPECT_EQ(whole, reference_md5(m));
    // The cuts 55, 56 and 57 lie around the point where the padding needs another block, which
    // must not affect data that is still arriving. The last row begins and ends with an empty
    // update.
    for (const std::vector<size_t> &cuts :
         std::vector<std::vector<size_t>>{{1}, {63}, {64}, {65}, {55, 56, 57}, {10, 10, 64, 128, 129, 299}, {0, 300}})
        EXPECT_EQ(md5_pieces(m, cuts), whole);
}

TEST(Sha256, PublishedVectors)
{
    for (const auto &v : sha256_vectors) {
        EXPECT_EQ(sha256_hex(v.message), v.digest) << v.message.size();
        EXPECT_EQ(sha256_pieces(v.message, {}), v.digest) << v.message.size();
        EXPECT_EQ(reference_sha256(v.message), v.digest) << "reference: " << v.message.size();
    }
    char out[65];
    // As with md5, null is accepted together with a length of 0.
    api().sha256(nullptr, 0, out);
    EXPECT_STREQ(out, sha256_vectors[0].digest);
}

TEST(Sha256, PaddingBoundariesPiecesAndRandomData)
{
    std::mt19937 rng(1804);
    for (size_t n = 0; n <= 300; ++n) {
        std::string m = random_bytes(rng, n);
        ASSERT_EQ(sha256_hex(m), reference_sha256(m)) << n;
        // Both cuts are in ascending order for every n, and for very short messages they coincide
        // and give empty updates.
        ASSERT_EQ(sha256_pieces(m, {n / 3, n / 2}), reference_sha256(m)) << n;
    }
    std::string m = random_bytes(rng, 200);
    std::string whole = sha256_hex(m);
    std::vector<size_t> bytewise;
    // One byte per update, so every block passes through the buffer and none is taken directly
    // from the input.
    for (size_t i = 1; i < m.size(); ++i)
        bytewise.push_back(i);
    EXPECT_EQ(sha256_pieces(m, bytewise), whole);
    EXPECT_EQ(sha256_pieces(m, {63, 64, 65, 128}), whole);
    // The difference comes after a NUL byte, so the digests would be equal if the message were
    // treated as a C string.
    EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex(std::string("a\0c", 3)));
}

TEST(Hmac, PublishedVectors)
{
    for (const auto &v : hmac_vectors) {
        int size = 0;
        EXPECT_EQ(hmac_hex(v.algorithm, v.key, v.data, &size), v.mac) << v.algorithm << " " << v.data;
        // Two hex digits stand for one byte, so the 32 digits of an MD5 MAC mean a size of 16.
        EXPECT_EQ(size, static_cast<int>(strlen(v.mac) / 2));
    }
}

TEST(Hmac, KeysOfEveryLengthAroundTheBlockAndUnknownAlgorithms)
{
    // A key of exactly one block is used as it is; one byte more is hashed
    // first: HMAC(k) with k of 65 bytes equals HMAC(H(k)).
    std::mt19937 rng(2104);
    std::string data = random_bytes(rng, 100);
    for (size_t n : {0, 1, 63, 64, 65, 200}) {
        std::string key = random_bytes(rng, n);
        std::string direct = hmac_hex("sha256", key, data);
        if (n > 64) {
            std::string hashed;
            std::string h = sha256_hex(key);
            // Turns the 64 hex digits back into the 32 raw bytes, because the key must be the
            // digest itself and not its text.
            for (size_t i = 0; i < h.size(); i += 2)
                hashed.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
            EXPECT_EQ(direct, hmac_hex("sha256", hashed, data)) << n;
        } else {
            // Appending a character must change the MAC, which shows that all of the key is used.
            // It is "x" and not a NUL because HMAC pads short keys with zeros, so a key with a NUL
            // added would give the same result.
            EXPECT_NE(direct, hmac_hex("sha256", key + "x", data)) << n;
        }
    }
    EXPECT_EQ(hmac_hex("sha256", "", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    // Names are matched exactly and in lower case. An unknown one returns 0 and writes nothing;
    // hmac_hex checks the latter over its whole buffer.
    for (const char *unknown : {"SHA256", "sha512", "", "md4"}) {
        // Starts at -1 so that the 0 checked below must have come from the call.
        int size = -1;
        EXPECT_EQ(hmac_hex(unknown, "k", "d", &size), "") << unknown;
        EXPECT_EQ(size, 0) << unknown;
    }
}
