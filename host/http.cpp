// Request reading over http_parser.
#include "http.h"

#include <climits>

#include "support/ascii.h"
#include "support/http.h"
#include "support/urlcode.h"

namespace tarn {

namespace {

RequestReader *reader_of(http_parser *p) { return static_cast<RequestReader *>(p->data); }

constexpr uint64_t no_length = ULLONG_MAX; // http_parser's content_length without the header

} // namespace

const http_parser_settings RequestReader::settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_url = on_url;
    s.on_header_field = on_header_field;
    s.on_header_value = on_header_value;
    s.on_headers_complete = on_headers_complete;
    s.on_body = on_body;
    s.on_message_complete = on_message_complete;
    return s;
}();

// The plugin's heads take their phrases from the same table.
const char *reason_phrase(int status)
{
    const char *phrase = tk::reason_phrase(status);
    return *phrase ? phrase : "Error";
}

RequestReader::RequestReader(const Limits &limits, Request &request) : limits_(limits), request_(request)
{
    http_parser_init(&parser_, HTTP_REQUEST);
    parser_.data = this;
}

int RequestReader::on_url(http_parser *p, const char *at, size_t n)
{
    reader_of(p)->request_.target.append(at, n);
    return 0;
}

int RequestReader::on_header_field(http_parser *p, const char *at, size_t n)
{
    RequestReader *r = reader_of(p);
    if (r->in_value_ || r->request_.headers.empty())
        r->request_.headers.emplace_back();
    r->in_value_ = false;
    r->request_.headers.back().name.append(at, n);
    return 0;
}

int RequestReader::on_header_value(http_parser *p, const char *at, size_t n)
{
    RequestReader *r = reader_of(p);
    r->in_value_ = true;
    r->request_.headers.back().value.append(at, n);
    return 0;
}

int RequestReader::on_headers_complete(http_parser *p)
{
    // Stop here, so that the caller can look at the head before the body.
    reader_of(p)->head_complete_ = true;
    http_parser_pause(p, 1);
    return 0;
}

int RequestReader::on_body(http_parser *p, const char *at, size_t n) { return reader_of(p)->body_bytes(at, n) ? 0 : 1; }

int RequestReader::on_message_complete(http_parser *p)
{
    // Whatever follows belongs to no request of this connection.
    reader_of(p)->message_complete_ = true;
    http_parser_pause(p, 1);
    return 0;
}

RequestReader::Step RequestReader::fail(int status)
{
    if (!status_)
        status_ = status;
    return Step::failed;
}

RequestReader::Step RequestReader::feed(const char *data, size_t size, size_t &used)
{
    used = 0;
    if (status_)
        return Step::failed;
    bool had_head = head_complete_;
    size_t n = http_parser_execute(&parser_, &settings, data, size);
    enum http_errno err = HTTP_PARSER_ERRNO(&parser_);
    used = n;
    if (err != HPE_OK && err != HPE_PAUSED) {
        if (err == HPE_HEADER_OVERFLOW)
            return fail(431);
        return fail(400); // a status set by a callback stays
    }
    if (!had_head && !head_complete_) {
        head_bytes_ += n;
        return head_bytes_ > limits_.max_head ? fail(431) : Step::more;
    }
    if (!had_head) {
        // Paused on the head's last byte, which is left for the next feed.
        head_bytes_ += n + 1;
        if (head_bytes_ > limits_.max_head)
            return fail(431);
        return finish_head() ? Step::head : Step::failed;
    }
    if (message_complete_) {
        if (multipart_ && !multipart_->finish())
            return fail(400);
        return Step::done;
    }
    return Step::more;
}

bool RequestReader::finish_head()
{
    Request &r = request_;
    r.method = http_method_str(static_cast<enum http_method>(parser_.method));
    r.http_major = parser_.http_major;
    r.http_minor = parser_.http_minor;

    http_parser_url url;
    http_parser_url_init(&url);
    if (http_parser_parse_url(r.target.data(), r.target.size(), parser_.method == HTTP_CONNECT, &url) != 0)
        return fail(400), false;
    std::string_view target = r.target;
    std::string_view path = "/";
    if (url.field_set & (1 << UF_PATH))
        path = target.substr(url.field_data[UF_PATH].off, url.field_data[UF_PATH].len);
    if (url.field_set & (1 << UF_QUERY))
        r.query.assign(target.substr(url.field_data[UF_QUERY].off, url.field_data[UF_QUERY].len));
    if (!tk::percent_decode_path(path, r.path))
        return fail(400), false;

    r.has_body = parser_.content_length != no_length || r.header("Transfer-Encoding") != nullptr;
    if (parser_.content_length != no_length && parser_.content_length > limits_.max_body)
        return fail(413), false;
    return true;
}

bool RequestReader::start_body(bool keep, const std::string &upload_folder)
{
    if (status_)
        return false;
    sink_ = Sink::drop;
    if (keep && request_.has_body) {
        sink_ = Sink::memory;
        if (body_kind(request_) == BodyKind::multipart) {
            std::string boundary;
            const std::string *type = request_.header("Content-Type");
            if (!multipart_boundary(*type, boundary))
                return fail(400), false;
            collector_.emplace(upload_folder, request_);
            multipart_.emplace(boundary, *collector_);
            if (multipart_->error() != MultipartParser::Error::none)
                return fail(400), false;
            sink_ = Sink::multipart;
        } else if (parser_.content_length != no_length) {
            request_.body.reserve(parser_.content_length);
        }
    }
    http_parser_pause(&parser_, 0);
    return true;
}

bool RequestReader::body_bytes(const char *at, size_t n)
{
    request_.body_size += n;
    if (request_.body_size > limits_.max_body)
        return fail(413), false;
    switch (sink_) {
    case Sink::drop:
        return true;
    case Sink::memory:
        request_.body.append(at, n);
        return true;
    case Sink::multipart:
        if (multipart_->feed(at, n))
            return true;
        if (collector_->io_failed())
            return fail(500), false;
        return fail(multipart_->error() == MultipartParser::Error::too_many_parts ? 413 : 400), false;
    }
    return true;
}

bool RequestReader::expects_continue() const
{
    const std::string *expect = request_.header("Expect");
    return expect && tk::iequals(*expect, "100-continue") && request_.http_major == 1 && request_.http_minor >= 1 &&
           request_.has_body && parser_.content_length != 0;
}

} // namespace tarn
