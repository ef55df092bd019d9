// Reading one request with Debian's http_parser: the head, then the body
// into memory, into multipart fields and files, or nowhere; with limits.
// It works on bytes handed to it, so it serves sockets and tests alike.
#pragma once

#include <http_parser.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "form.h"
#include "multipart.h"
#include "request.h"

namespace tarn {

struct Limits {
    size_t max_head = 64 * 1024;
    uint64_t max_body = 16u << 20;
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
    // no request).
    Step feed(const char *data, size_t size, size_t &used);

    // After Step::head. With `keep` false the body is read and dropped;
    // otherwise a form or other body is kept in request.body and a
    // multipart body parsed into request.fields, its files created in
    // `upload_folder`. False (see status()) for a body over the limit or a
    // multipart type without a usable boundary.
    bool start_body(bool keep, const std::string &upload_folder);

    // The end of the input before Step::done: the status to answer.
    int status() const { return status_; }

    // The client waits for "100 Continue" before it sends its body.
    bool expects_continue() const;

private:
    static int on_url(http_parser *p, const char *at, size_t n);
    static int on_header_field(http_parser *p, const char *at, size_t n);
    static int on_header_value(http_parser *p, const char *at, size_t n);
    static int on_headers_complete(http_parser *p);
    static int on_body(http_parser *p, const char *at, size_t n);
    static int on_message_complete(http_parser *p);
    static const http_parser_settings settings;

    Step fail(int status);
    bool finish_head();
    bool body_bytes(const char *at, size_t n);

    enum class Sink { drop, memory, multipart };

    const Limits &limits_;
    Request &request_;
    http_parser parser_;
    size_t head_bytes_ = 0;
    bool in_value_ = false;
    bool head_complete_ = false;
    bool message_complete_ = false;
    int status_ = 0;
    Sink sink_ = Sink::drop;
    std::optional<FormCollector> collector_;
    std::optional<MultipartParser> multipart_;
};

// The reason phrase the host uses for its own answers.
const char *reason_phrase(int status);

} // namespace tarn
