// Request reading: the head over http_parser, the body by its framing.
//
// Debian builds http_parser in its lenient mode, which lets through what
// RFC 9112 makes a server refuse: blanks before a header's colon, CRs
// without their LF, folded lines, a second Host, framing that a later
// reader could take another way. The head is therefore checked here once
// http_parser has split it, and the body is framed here too: by its
// Content-Length, or by the chunk decoder, which never merges trailer
// fields into the head.
#include "http.h"

#include <climits>
#include <cstring>
#include <new>

#include "support/ascii.h"
#include "support/http.h"
#include "support/urlcode.h"

namespace tarn {

namespace {

RequestReader *reader_of(http_parser *p) { return static_cast<RequestReader *>(p->data); }

constexpr uint64_t no_length = ULLONG_MAX; // http_parser's content_length without the header

// A Host value is an authority without user information: a registered
// name or an IPv4 address, or an IP literal in brackets, and an optional
// port (RFC 9110 section 7.2). nginx refuses an empty one too.
constexpr tk::alnum_and host_char("-._~!$&'()*+,;=%:[]");

bool valid_host(std::string_view host)
{
    if (host.empty())
        return false;
    for (char c : host)
        if (!host_char(c))
            return false;
    return true;
}

// The status a request's Transfer-Encoding lines call for (all of them
// read as one list), 0 when its body comes in chunks as tarn reads it.
// Chunked must come last and only once (RFC 9112 section 6.1); any other
// coding is one tarn does not decode.
int transfer_codings(const Request &r)
{
    size_t chunked = 0, others = 0;
    bool chunked_last = false;
    for (const Header &h : r.headers) {
        if (!tk::iequals(h.name, "Transfer-Encoding"))
            continue;
        std::string_view list = h.value;
        while (!list.empty()) {
            size_t comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            std::string_view coding = tk::trim_blanks(item.substr(0, item.find(';')));
            if (coding.empty())
                continue;
            chunked_last = tk::iequals(coding, "chunked");
            if (chunked_last)
                ++chunked;
            else
                ++others;
        }
    }
    if (!chunked_last || chunked != 1)
        return 400;
    return others ? 501 : 0;
}

} // namespace

const http_parser_settings RequestReader::settings = [] {
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_url = on_url;
    s.on_header_field = on_header_field;
    s.on_header_value = on_header_value;
    s.on_headers_complete = on_headers_complete;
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

// http_parser is C: no exception may pass through it. A text that memory
// cannot hold stops the parse with 500 instead.
template <class F> int RequestReader::collect(http_parser *p, F &&f)
{
    RequestReader *r = reader_of(p);
    try {
        f(*r);
        return 0;
    } catch (const std::bad_alloc &) {
        r->fail(500);
        return 1;
    }
}

int RequestReader::on_url(http_parser *p, const char *at, size_t n)
{
    return collect(p, [&](RequestReader &r) { r.request_.target.append(at, n); });
}

int RequestReader::on_header_field(http_parser *p, const char *at, size_t n)
{
    return collect(p, [&](RequestReader &r) {
        if (r.in_value_ || r.request_.headers.empty())
            r.request_.headers.emplace_back();
        r.in_value_ = false;
        r.request_.headers.back().name.append(at, n);
    });
}

int RequestReader::on_header_value(http_parser *p, const char *at, size_t n)
{
    return collect(p, [&](RequestReader &r) {
        r.in_value_ = true;
        r.request_.headers.back().value.append(at, n);
    });
}

int RequestReader::on_headers_complete(http_parser *p)
{
    // Stop here: the body is framed by the reader, not by http_parser.
    reader_of(p)->head_complete_ = true;
    http_parser_pause(p, 1);
    return 0;
}

RequestReader::Step RequestReader::fail(int status)
{
    if (!status_)
        status_ = status;
    return Step::failed;
}

// What http_parser lets pass in its lenient build: a CR that any byte may
// follow, and lines that begin with a blank (an obsolete folded line, or
// whitespace before the first header), which RFC 9112 sections 2.2 and
// 5.2 ask a server to refuse. A lone LF ends a line, as RFC 9112 allows.
void RequestReader::scan_head(const char *data, size_t n)
{
    if (n == 0)
        return;
    auto bad_after = [](char before, char c) {
        return (before == '\r' && c != '\n') || (before == '\n' && tk::is_blank(c));
    };
    bad_line_ = bad_line_ || bad_after(last_, data[0]);
    const char *end = data + n;
    for (char c : {'\r', '\n'})
        for (const char *p = data; (p = static_cast<const char *>(memchr(p, c, static_cast<size_t>(end - p)))); ++p)
            if (p + 1 < end && bad_after(c, p[1]))
                bad_line_ = true;
    last_ = end[-1];
}

RequestReader::Step RequestReader::feed(const char *data, size_t size, size_t &used)
{
    used = 0;
    if (status_)
        return Step::failed;
    if (!head_complete_) // http_parser takes no bytes for the end of the input
        return size ? read_head(data, size, used) : Step::more;
    if (message_complete_)
        return Step::done;
    return read_body(data, size, used);
}

RequestReader::Step RequestReader::read_head(const char *data, size_t size, size_t &used)
{
    size_t n = http_parser_execute(&parser_, &settings, data, size);
    enum http_errno err = HTTP_PARSER_ERRNO(&parser_);
    if (err != HPE_OK && err != HPE_PAUSED)
        return fail(err == HPE_HEADER_OVERFLOW ? 431 : 400);
    if (!head_complete_) {
        scan_head(data, n);
        used = n;
        head_bytes_ += n;
        return head_bytes_ > limits_.max_head ? fail(431) : Step::more;
    }
    // Paused on the head's last byte, which http_parser leaves untaken: it
    // is the head's, since the body never goes through http_parser.
    scan_head(data, n + 1);
    used = n + 1;
    head_bytes_ += n + 1;
    if (head_bytes_ > limits_.max_head)
        return fail(431);
    return finish_head() ? Step::head : Step::failed;
}

// The status the head's form calls for, or 0.
int RequestReader::check_head()
{
    Request &r = request_;
    if (r.http_major != 1)
        return 505;
    if (bad_line_)
        return 400;
    size_t hosts = 0;
    bool bad_host = false, coded = false;
    for (const Header &h : r.headers) {
        if (!tk::is_token(h.name))
            return 400;
        if (tk::iequals(h.name, "Host")) {
            ++hosts;
            bad_host = bad_host || !valid_host(h.value);
        }
        coded = coded || tk::iequals(h.name, "Transfer-Encoding");
    }
    // RFC 9112 section 3.2: a 1.1 request names its host, once.
    if (hosts > 1 || bad_host || (hosts == 0 && r.http_minor >= 1))
        return 400;
    if (coded) {
        // An HTTP/1.0 reader would take such a body by its length or its
        // close: its framing is not to be trusted (RFC 9112 section 6.1).
        if (r.http_minor == 0)
            return 400;
        if (int status = transfer_codings(r))
            return status;
        framing_ = Framing::chunked;
    } else if (parser_.content_length != no_length) {
        framing_ = Framing::length;
        left_ = parser_.content_length;
        if (left_ > limits_.max_body)
            return 413;
    }
    fields_ = head_fields(r);
    return fields_ > limits_.max_fields ? 413 : 0;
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
    if (int status = check_head())
        return fail(status), false;
    r.has_body = framing_ != Framing::none;
    if (framing_ == Framing::chunked)
        chunks_.emplace(limits_.max_head - head_bytes_); // trailers count with the head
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
            multipart_.emplace(boundary, *collector_, limits_.max_fields - fields_);
            if (multipart_->error() != MultipartParser::Error::none)
                return fail(400), false;
            sink_ = Sink::multipart;
        }
    }
    return true;
}

RequestReader::Step RequestReader::read_body(const char *data, size_t size, size_t &used)
{
    const char *p = data, *end = data + size;
    switch (framing_) {
    case Framing::none:
        break;
    case Framing::length: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, size));
        left_ -= n;
        p += n;
        if (n && !body_bytes(data, n))
            return Step::failed;
        if (left_)
            return used = size, Step::more;
        break;
    }
    case Framing::chunked:
        while (true) {
            std::string_view piece;
            ChunkedDecoder::Step step = chunks_->next(p, end, piece);
            if (step == ChunkedDecoder::Step::data) {
                if (!body_bytes(piece.data(), piece.size()))
                    return Step::failed;
                continue;
            }
            if (step == ChunkedDecoder::Step::more)
                return used = size, Step::more;
            if (step != ChunkedDecoder::Step::done)
                return fail(step == ChunkedDecoder::Step::too_long ? 431 : 400);
            break;
        }
        break;
    }
    used = static_cast<size_t>(p - data);
    message_complete_ = true;
    return finish_body() ? Step::done : Step::failed;
}

bool RequestReader::finish_body()
{
    if (multipart_ && !multipart_->finish())
        return fail(400), false;
    if (sink_ == Sink::memory && body_kind(request_) == BodyKind::form &&
        !decode_form(request_, limits_.max_fields - fields_))
        return fail(413), false;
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
        return keep_bytes(at, n);
    case Sink::multipart:
        try {
            if (multipart_->feed(at, n))
                return true;
        } catch (const std::bad_alloc &) {
            return fail(413), false;
        }
        if (collector_->io_failed())
            return fail(500), false;
        return fail(multipart_->error() == MultipartParser::Error::too_many_parts ? 413 : 400), false;
    }
    return true;
}

// The body grows with what arrives, never beyond what its length
// announces: a Content-Length is only a client's word, and memory is
// taken for bytes that came.
bool RequestReader::keep_bytes(const char *at, size_t n)
{
    std::string &body = request_.body;
    try {
        if (body.capacity() - body.size() < n) {
            uint64_t want = std::max<uint64_t>(body.size() + n, 2 * uint64_t(body.capacity()));
            if (framing_ == Framing::length)
                want = std::min<uint64_t>(want, body.size() + n + left_);
            // A new string, since reserve would round the length up to
            // twice the old capacity.
            std::string grown;
            grown.reserve(static_cast<size_t>(want));
            grown.append(body);
            body.swap(grown);
        }
        body.append(at, n);
    } catch (const std::bad_alloc &) {
        return fail(413), false;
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
