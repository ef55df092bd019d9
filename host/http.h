// Reading one request: the head with Debian's http_parser and the checks
// that its lenient build skips, then the body, framed by its length or by
// chunks, into memory, into multipart fields and files, or nowhere; with
// limits. It works on bytes handed to it, so it serves sockets and tests
// alike.
#pragma once

#include <http_parser.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "chunked.h"
#include "form.h"
#include "multipart.h"
#include "request.h"

namespace tarn {

struct Limits {
    size_t max_head = 64 * 1024;   // the request line, the header lines and any trailer lines together
    uint64_t max_body = 16u << 20; // the body's bytes, once decoded from its chunks
    size_t max_fields = 1000;      // header lines, query, cookie, form and multipart fields together
};

class RequestReader {
public:
    enum class Step {
        more,   // all bytes taken; the request is not complete
        head,   // the head is complete: call start_body, then feed the rest
        done,   // the request is complete
        failed, // see status()
    };

    // `request` must be empty (Request::clear) and outlive the reader.
    RequestReader(const Limits &limits, Request &request);
    RequestReader(const RequestReader &) = delete;
    RequestReader &operator=(const RequestReader &) = delete;

    // Takes bytes; `used` tells how many (fewer than size after head and
    // done: feed the rest again after start_body; after done it belongs to
    // no request). A request whose body is complete (or absent) gives done
    // even for no bytes at all.
    Step feed(const char *data, size_t size, size_t &used);

    // After Step::head. With `keep` false the body is read and dropped;
    // otherwise a form or other body is kept in request.body and a
    // multipart body parsed into request.fields, its files created in
    // `upload_folder`. False (see status()) for a multipart type without a
    // usable boundary.
    bool start_body(bool keep, const std::string &upload_folder);

    // The status to answer once feed or start_body failed: 400 for a
    // malformed request, 413 for a body over the limit, too many fields or
    // a body that memory could not hold, 431 for a head over the limit,
    // 500 when an upload could not be stored or memory ran out for the
    // head, 501 for a transfer coding other than chunked, 505 for an HTTP
    // version other than 1.x. Memory running out elsewhere (the form's
    // fields) throws std::bad_alloc out of feed.
    int status() const { return status_; }

    // The client waits for "100 Continue" before it sends its body.
    bool expects_continue() const;

    // The body bytes that the head announced and that have not been fed
    // yet; 0 when none are announced or the length is not told (chunks).
    uint64_t body_left() const { return framing_ == Framing::length ? left_ : 0; }

private:
    static int on_url(http_parser *p, const char *at, size_t n);
    static int on_header_field(http_parser *p, const char *at, size_t n);
    static int on_header_value(http_parser *p, const char *at, size_t n);
    static int on_headers_complete(http_parser *p);
    template <class F> static int collect(http_parser *p, F &&f);
    static const http_parser_settings settings;

    Step fail(int status);
    Step read_head(const char *data, size_t size, size_t &used);
    Step read_body(const char *data, size_t size, size_t &used);
    void scan_head(const char *data, size_t n);
    int check_head();
    bool finish_head();
    bool finish_body();
    bool body_bytes(const char *at, size_t n);
    bool keep_bytes(const char *at, size_t n);

    enum class Sink { drop, memory, multipart };
    enum class Framing { none, length, chunked };

    const Limits &limits_;
    Request &request_;
    http_parser parser_;
    size_t head_bytes_ = 0;
    char last_ = '\n';      // the head byte before the next one to scan
    bool bad_line_ = false; // a CR without LF, or a line that begins blank
    bool in_value_ = false;
    bool head_complete_ = false;
    bool message_complete_ = false;
    int status_ = 0;
    Framing framing_ = Framing::none;
    uint64_t left_ = 0; // body bytes still announced by Content-Length
    size_t fields_ = 0; // fields counted against limits_.max_fields
    Sink sink_ = Sink::drop;
    std::optional<ChunkedDecoder> chunks_;
    std::optional<FormCollector> collector_;
    std::optional<MultipartParser> multipart_;
};

// The reason phrase the host uses for its own answers.
const char *reason_phrase(int status);

} // namespace tarn
