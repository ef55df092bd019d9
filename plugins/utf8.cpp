// Strict UTF-8 checking as a small state machine: the state says how many
// continuation bytes a begun character still needs and, for the byte right
// after some leads, the narrower range that keeps out overlong forms,
// surrogates and code points beyond U+10FFFF.
#include "utf8.h"

#include <array>
#include <cstring>

namespace {

// States 1 to 7, inside a character: the range the next byte must fall in
// and the state it leads to.
struct step {
    uint8_t low, high, next;
};
constexpr step inside[UTF8_REJECT] = {
    {0, 0, UTF8_REJECT}, // UTF8_ACCEPT: not used here
    {0x80, 0xBF, 0},     // 1: the last continuation byte
    {0x80, 0xBF, 1},     // 2: two to go
    {0xA0, 0xBF, 1},     // 3: after E0, U+0800 and beyond only
    {0x80, 0x9F, 1},     // 4: after ED, no surrogates
    {0x90, 0xBF, 2},     // 5: after F0, U+10000 and beyond only
    {0x80, 0xBF, 2},     // 6: after F1..F3
    {0x80, 0x8F, 2},     // 7: after F4, up to U+10FFFF
};

// The state after a byte met at a character boundary.
constexpr std::array<uint8_t, 256> lead_table()
{
    std::array<uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        uint8_t s = UTF8_REJECT; // 80..BF out of place, C0, C1 overlong, F5..FF
        if (b < 0x80)
            s = UTF8_ACCEPT;
        else if (b >= 0xC2 && b <= 0xDF)
            s = 1;
        else if (b == 0xE0)
            s = 3;
        else if (b == 0xED)
            s = 4;
        else if (b >= 0xE1 && b <= 0xEF)
            s = 2;
        else if (b == 0xF0)
            s = 5;
        else if (b >= 0xF1 && b <= 0xF3)
            s = 6;
        else if (b == 0xF4)
            s = 7;
        t[b] = s;
    }
    return t;
}
constexpr std::array<uint8_t, 256> lead = lead_table();

constexpr uint64_t high_bits = 0x8080808080808080ull;

} // namespace

unsigned utf8_check(unsigned state, const uint8_t *data, size_t length)
{
    if (state >= UTF8_REJECT)
        return UTF8_REJECT;
    size_t i = 0;
    while (i < length) {
        if (state == UTF8_ACCEPT) {
            // Texts are mostly ASCII: pass eight such bytes at a time.
            while (length - i >= 8) {
                uint64_t word;
                memcpy(&word, data + i, 8);
                if (word & high_bits)
                    break;
                i += 8;
            }
            if (i == length)
                break;
            state = lead[data[i++]];
            if (state == UTF8_REJECT)
                return UTF8_REJECT;
            continue;
        }
        const step &s = inside[state];
        uint8_t b = data[i++];
        if (b < s.low || b > s.high)
            return UTF8_REJECT;
        state = s.next;
    }
    return state;
}
