// Base64 with the standard alphabet and '=' padding, no line breaks.
// Both directions work in one pass over the input with table lookups and
// allocate nothing.
#include "base64.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encoding: the two characters of every 12-bit value, so that three input
// bytes take two lookups.
struct pair_table {
    char pair[4096][2];
};

constexpr pair_table make_pairs()
{
    pair_table t{};
    for (int i = 0; i < 4096; ++i) {
        t.pair[i][0] = alphabet[i >> 6];
        t.pair[i][1] = alphabet[i & 63];
    }
    return t;
}

constexpr pair_table pairs = make_pairs();

// Decoding: for each of the four positions in a group, every byte's 6-bit
// value already shifted into place; a byte outside the alphabet (among them
// '=', NUL, line breaks, '-' and '_') has bit 24 set instead.
constexpr uint32_t outside = 1u << 24;

struct decode_table {
    uint32_t at[4][256];
};

constexpr decode_table make_decode()
{
    decode_table t{};
    for (int p = 0; p < 4; ++p)
        for (int b = 0; b < 256; ++b)
            t.at[p][b] = outside;
    for (uint32_t i = 0; i < 64; ++i) {
        auto b = static_cast<unsigned char>(alphabet[i]);
        t.at[0][b] = i << 18;
        t.at[1][b] = i << 12;
        t.at[2][b] = i << 6;
        t.at[3][b] = i;
    }
    return t;
}

constexpr decode_table decode = make_decode();

inline bool in_alphabet(unsigned char b) { return decode.at[3][b] != outside; }

} // namespace

int Base64encode_len(int len) { return ((len + 2) / 3 * 4) + 1; }

int Base64encode(char *encoded, const char *data, int len)
{
    const auto *in = reinterpret_cast<const unsigned char *>(data);
    char *out = encoded;
    int i = 0;
    // Six bytes at a time into eight characters, then three at a time.
    for (; i + 5 < len; i += 6) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        uint32_t w = (uint32_t{in[i + 3]} << 16) | (uint32_t{in[i + 4]} << 8) | in[i + 5];
        char group[8];
        memcpy(group, pairs.pair[v >> 12], 2);
        memcpy(group + 2, pairs.pair[v & 0xfff], 2);
        memcpy(group + 4, pairs.pair[w >> 12], 2);
        memcpy(group + 6, pairs.pair[w & 0xfff], 2);
        memcpy(out, group, 8);
        out += 8;
    }
    for (; i + 2 < len; i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        memcpy(out, pairs.pair[v >> 12], 2);
        memcpy(out + 2, pairs.pair[v & 0xfff], 2);
        out += 4;
    }
    if (len - i == 1) {
        uint32_t v = uint32_t{in[i]} << 4;
        memcpy(out, pairs.pair[v], 2);
        out[2] = '=';
        out[3] = '=';
        out += 4;
    } else if (len - i == 2) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
        memcpy(out, pairs.pair[v >> 12], 2);
        out[2] = alphabet[(v >> 6) & 63];
        out[3] = '=';
        out += 4;
    }
    *out++ = '\0';
    return static_cast<int>(out - encoded);
}

int Base64decode_len(const char *coded)
{
    const auto *p = reinterpret_cast<const unsigned char *>(coded);
    while (in_alphabet(*p))
        ++p;
    int n = static_cast<int>(p - reinterpret_cast<const unsigned char *>(coded));
    return ((n + 3) / 4 * 3) + 1;
}

int Base64decode(char *plain, const char *coded)
{
    const auto *in = reinterpret_cast<const unsigned char *>(coded);
    auto *out = reinterpret_cast<unsigned char *>(plain);
    // Each byte is looked at only after the one before it proved to be in
    // the alphabet, so nothing past the terminating NUL is read.
    for (;; in += 4) {
        uint32_t v = decode.at[0][in[0]];
        if (v & outside)
            break;
        uint32_t b = decode.at[1][in[1]];
        if (b & outside)
            break; // one character alone yields nothing
        v |= b;
        uint32_t c = decode.at[2][in[2]];
        if (c & outside) {
            *out++ = static_cast<unsigned char>(v >> 16);
            break;
        }
        v |= c;
        uint32_t d = decode.at[3][in[3]];
        if (d & outside) {
            out[0] = static_cast<unsigned char>(v >> 16);
            out[1] = static_cast<unsigned char>(v >> 8);
            out += 2;
            break;
        }
        v |= d;
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
        out += 3;
    }
    *out = '\0';
    return static_cast<int>(out - reinterpret_cast<unsigned char *>(plain));
}
