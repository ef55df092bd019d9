// The chunked transfer coding of a request body (RFC 9112 section 7.1),
// decoded as its bytes arrive. The host reads chunked framing itself
// rather than through http_parser, whose lenient build takes any two bytes
// after a chunk's data for its CR LF and hands trailer fields over as if
// they were header fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarn {

class ChunkedDecoder {
public:
    enum class Step {
        data,     // `piece` holds the next bytes of chunk data
        more,     // every byte was taken; the body goes on
        done,     // the body ended with the last byte taken
        bad,      // the framing is malformed
        too_long, // the trailer section outgrew its limit
    };

    // A chunk line (its size and extensions) may not exceed this many bytes.
    static constexpr size_t max_chunk_line = 4096;

    // The trailer section (every line after the last chunk, the empty one
    // included) may hold `trailer_limit` bytes. Trailer fields are checked
    // for their syntax and dropped: a field that arrives after the body
    // must not speak for the head.
    explicit ChunkedDecoder(size_t trailer_limit) : trailer_left_(trailer_limit) {}

    // Reads on from `p` (before `end`), advancing `p` over what it took,
    // until chunk data, the end of the input or the end of the body. After
    // done `p` stands just after the body; after bad or too_long the
    // decoder stays failed.
    Step next(const char *&p, const char *end, std::string_view &piece);

    // The bytes that the chunk being read still announces.
    uint64_t announced() const { return left_; }

private:
    enum class State {
        size_start,
        size,
        size_blank,
        extension,
        size_lf,
        data,
        data_cr,
        data_lf,
        trailer_start,
        trailer_name,
        trailer_value,
        trailer_lf,
        last_lf,
        done,
        failed,
    };

    Step fail(Step why);
    bool line_byte();
    Step size_byte(char c);
    Step trailer_byte(char c);

    State state_ = State::size_start;
    uint64_t left_ = 0;
    size_t line_ = 0;
    size_t trailer_left_;
};

} // namespace tarn
