// Fuzz target: url_decode and url_encode on arbitrary text. Decoding never
// lengthens a text, encoding at most triples it, and decoding an encoding
// gives the original back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"
#include "utils.h"

namespace {

bool unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    const char *c_text = text.c_str(); // used up to its first zero byte
    size_t length = strlen(c_text);

    char *decoded = url_decode(c_text);
    require(decoded != nullptr, "url_decode gave null");
    require(strlen(decoded) <= length, "decoding lengthened the text");
    free(decoded);

    char *encoded = url_encode(c_text);
    require(encoded != nullptr, "url_encode gave null");
    size_t encoded_length = strlen(encoded);
    require(encoded_length <= 3 * length, "encoding more than tripled the text");
    for (size_t i = 0; i < encoded_length; ++i) {
        unsigned char c = static_cast<unsigned char>(encoded[i]);
        require(unreserved(c) || c == '+' || c == '%', "encoding holds a reserved byte");
    }
    char *back = url_decode(encoded);
    require(back != nullptr, "url_decode gave null");
    require(strcmp(back, c_text) == 0, "decoding the encoding changed the text");
    free(back);
    free(encoded);
    return 0;
}
