// Fuzz target: the JSON tokenizer on arbitrary bytes, counting only, into a
// token array of a size chosen by the input, and continued over two calls.
// Every stored token must lie inside the text and be well formed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "check.h"
#include "jsmn.h"

namespace {

// Tokens 0..count-1 of a successful parse of `size` bytes.
void check_tokens(const std::vector<json_token_t> &tokens, int count, size_t size)
{
    for (int i = 0; i < count; ++i) {
        const json_token_t &t = tokens[static_cast<size_t>(i)];
        require(t.type >= 1 && t.type <= 4, "token type out of range");
        require(t.start >= 0 && t.end >= t.start, "token bounds inverted or open");
        require(static_cast<size_t>(t.end) <= size, "token ends past the text");
        require(t.child_count >= 0 && t.child_count < count, "child count out of range");
        if (t.type <= 2)
            require(t.end > t.start, "container without its closing character");
    }
}

int parse(json_tokenizer_t *state, const uint8_t *data, size_t size, std::vector<json_token_t> *tokens)
{
    return jsmn_parse(state, reinterpret_cast<const char *>(data), size, tokens ? tokens->data() : nullptr,
                      tokens ? static_cast<uint32_t>(tokens->size()) : 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    json_tokenizer_t state;

    // Counting only: no bracket matching, so only errors inside strings and
    // primitives are possible.
    jsmn_init(&state);
    int counted = parse(&state, data, size, nullptr);
    require(counted >= -3, "unknown result while counting");

    // The array the script module uses, and a small one that runs out.
    size_t capacities[] = {1024, size ? 1 + data[0] % 16u : 1};
    for (size_t capacity : capacities) {
        std::vector<json_token_t> tokens(capacity);
        jsmn_init(&state);
        int r = parse(&state, data, size, &tokens);
        require(r >= -3, "unknown result");
        require(r <= static_cast<int>(capacity), "more tokens than slots");
        if (r >= 0) {
            check_tokens(tokens, r, size);
            if (counted >= 0)
                require(counted == r, "counting and storing disagree");
        }
    }

    // The same text in two calls with one state: the second continues where
    // the first stopped and counts the tokens of both.
    if (size > 1) {
        size_t cut = data[size - 1] % size;
        std::vector<json_token_t> tokens(1024);
        jsmn_init(&state);
        int first = parse(&state, data, cut, &tokens);
        if (first >= 0 || first == -3) {
            int r = parse(&state, data, size, &tokens);
            require(r >= -3 && r <= 1024, "unknown result after continuing");
            if (r >= 0)
                check_tokens(tokens, r, size);
        }
    }
    return 0;
}
