// Building WebSocket frames as a client sends them, and reading UTF-8 as a
// client checks it, for the codec and binding tests and the codec's fuzz
// target.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ws_frames {

using key_t4 = std::array<uint8_t, 4>;

inline std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

// n letters in a pattern that does not repeat every four bytes, so a mask
// applied at the wrong phase shows.
inline std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

inline std::string masked(std::string_view payload, const key_t4 &k)
{
    std::string out(payload);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(out[i] ^ k[i % 4]);
    return out;
}

// A client frame: first byte, the mask flag with the shortest length form,
// the key and the masked payload.
inline std::string client_frame(int first, std::string_view payload, const key_t4 &k)
{
    std::string f(1, static_cast<char>(first));
    size_t n = payload.size();
    if (n <= 125) {
        f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        f += bytes({0xFE, int(n >> 8), int(n & 0xFF)});
    } else {
        f += bytes({0xFF, 0, 0, 0, 0, int(n >> 24), int((n >> 16) & 0xFF), int((n >> 8) & 0xFF), int(n & 0xFF)});
    }
    f.append(reinterpret_cast<const char *>(k.data()), 4);
    return f + masked(payload, k);
}

// Whether the bytes are UTF-8 as RFC 3629 has it, by decoding each code
// point and looking at its value: a second reading beside the toolkit's
// state machine.
inline bool utf8_valid(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned c = static_cast<uint8_t>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        uint32_t cp = n == 1 ? c : c & (0x7Fu >> n);
        for (size_t j = 1; j < n; ++j) {
            unsigned b = static_cast<uint8_t>(s[i + j]);
            if ((b & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += n;
    }
    return true;
}

// The code point in UTF-8, surrogates and all (for the tests that refuse
// them).
inline std::string utf8_encode(uint32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

} // namespace ws_frames
