// Building WebSocket frames as a client sends them, for the codec and
// binding tests.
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

} // namespace ws_frames
