// Fuzz target: Base64decode on arbitrary text, into a buffer of exactly the
// size Base64decode_len asks for, and the encoder's round trip: any bytes,
// encoded and decoded again, come back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "check.h"
#include "base64.h"

namespace {

// A buffer of exactly `size` bytes, so a write past it shows under ASan.
std::unique_ptr<char[]> buffer(size_t size) { return std::unique_ptr<char[]>(new char[size]); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    const int length = static_cast<int>(size);

    // Decoding: the input as a text, up to its first zero byte.
    auto coded = buffer(size + 1);
    memcpy(coded.get(), data, size);
    coded[size] = '\0';
    int room = Base64decode_len(coded.get());
    require(room >= 1, "decode length below 1");
    auto plain = buffer(static_cast<size_t>(room));
    int decoded = Base64decode(plain.get(), coded.get());
    require(decoded >= 0 && decoded < room, "decoded count outside the buffer");
    require(plain[static_cast<size_t>(decoded)] == '\0', "no terminator after the decoded bytes");

    // Round trip of the raw bytes, zero bytes included.
    int need = Base64encode_len(length);
    require(need == (length + 2) / 3 * 4 + 1, "encode length formula");
    auto encoded = buffer(static_cast<size_t>(need));
    int written = Base64encode(encoded.get(), reinterpret_cast<const char *>(data), length);
    require(written == need, "encoder wrote other than its length");
    require(strlen(encoded.get()) == static_cast<size_t>(need - 1), "encoding not one text");
    int back_room = Base64decode_len(encoded.get());
    auto back = buffer(static_cast<size_t>(back_room));
    int back_count = Base64decode(back.get(), encoded.get());
    require(back_count == length, "round trip changed the length");
    require(memcmp(back.get(), data, size) == 0, "round trip changed the bytes");
    return 0;
}
