// A streaming parser of multipart/form-data bodies. It holds no part data:
// bytes are handed to a sink as they arrive, so memory stays bounded by the
// part head limit whatever the size of the parts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn {

// What a part's head says about it.
struct PartHead {
    std::string name;     // the form field's name
    std::string filename; // the file name the client gave
    bool has_filename = false;
    std::string type; // the part's Content-Type, empty when absent
};

// Receives the parts. Each call returns false to stop the parse.
class PartSink {
public:
    virtual ~PartSink() = default;
    virtual bool part_begin(const PartHead &head) = 0;
    virtual bool part_data(const char *data, size_t size) = 0;
    virtual bool part_end() = 0;
};

class MultipartParser {
public:
    enum class Error { none, bad_boundary, bad_delimiter, bad_headers, too_many_parts, sink_failed, incomplete };

    // A part head (all its lines) may not exceed this many bytes.
    static constexpr size_t max_head = 8192;
    // Each part costs a dictionary entry or a temporary file: a body of tiny
    // parts must not turn into hundreds of thousands of them. The request
    // reader passes what is left of the request's field limit instead.
    static constexpr size_t max_parts = 1000;

    // `boundary` is the Content-Type parameter: 1 to 70 characters, no CR
    // or LF (error() tells bad_boundary otherwise). More than `part_limit`
    // parts are too_many_parts. The sink must outlive the parser.
    MultipartParser(std::string_view boundary, PartSink &sink, size_t part_limit = max_parts);

    // Feeds the next bytes of the body; false once it is found malformed or
    // the sink failed (see error()). Bytes after the closing delimiter are
    // ignored.
    bool feed(const char *data, size_t size);

    // The end of the body: true when the closing delimiter was seen,
    // otherwise false with error() incomplete (unless an error came first).
    bool finish();

    Error error() const { return error_; }
    size_t parts() const { return parts_; }

private:
    enum class State { preamble, after_delimiter, second_dash, padding, line_feed, head, data, epilogue, failed };

    bool fail(Error e);
    size_t scan(const char *data, size_t i, size_t n, bool &found);
    bool emit(const char *data, size_t size);
    bool head_byte(char c);
    bool head_done();

    PartSink &sink_;
    std::string delimiter_; // CR LF "--" boundary
    size_t matched_ = 2;    // delimiter bytes matched so far; the body starts as if after a CR LF
    State state_ = State::preamble;
    Error error_ = Error::none;
    std::string line_;      // the head line being read
    std::string head_text_; // complete head lines, each ending in LF
    size_t head_size_ = 0;
    size_t parts_ = 0;
    size_t part_limit_;
};

// The boundary parameter of a multipart/form-data Content-Type value
// (quoted or not); false when the type is another or has no boundary.
bool multipart_boundary(std::string_view content_type, std::string &boundary);

// Parses a Content-Disposition value of type form-data into head.name,
// head.filename and head.has_filename; false when it is not form-data, a
// quoted text is not closed, or there is no name parameter.
bool parse_disposition(std::string_view value, PartHead &head);

} // namespace tarn
