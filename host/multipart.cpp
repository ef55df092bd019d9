// Streaming multipart/form-data parser.
//
// The body is a preamble, then parts each introduced by the delimiter
// CR LF "--" boundary, optional blanks and CR LF, a head of header lines
// and an empty line, and the part's bytes; the delimiter followed by "--"
// closes the body. The parser looks for the delimiter byte by byte while it
// matches and with memchr in between, keeping only the count of delimiter
// bytes matched: those bytes are known, so when the match breaks they are
// handed to the sink from the delimiter text itself.
#include "multipart.h"

#include <cstring>

#include "support/ascii.h"

namespace tarn {

namespace {

using tk::is_blank;
using tk::trim_blanks;

// Walks the `; name=value` parameters after a header's main value, calling
// f(name, value) with quotes and backslash escapes undone. False when a
// quoted text is not closed.
template <class F> bool each_param(std::string_view rest, F &&f)
{
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && (is_blank(rest[i]) || rest[i] == ';'))
            ++i;
        size_t start = i;
        while (i < rest.size() && rest[i] != '=' && rest[i] != ';')
            ++i;
        std::string_view name = trim_blanks(rest.substr(start, i - start));
        std::string value;
        if (i < rest.size() && rest[i] == '=') {
            ++i;
            while (i < rest.size() && is_blank(rest[i]))
                ++i;
            if (i < rest.size() && rest[i] == '"') {
                for (++i;; ++i) {
                    if (i >= rest.size())
                        return false;
                    if (rest[i] == '"')
                        break;
                    if (rest[i] == '\\' && i + 1 < rest.size())
                        ++i;
                    value.push_back(rest[i]);
                }
                ++i;
                while (i < rest.size() && rest[i] != ';')
                    ++i;
            } else {
                start = i;
                while (i < rest.size() && rest[i] != ';')
                    ++i;
                value.assign(trim_blanks(rest.substr(start, i - start)));
            }
        }
        if (!name.empty())
            f(name, std::move(value));
    }
    return true;
}

// Splits "type; params" into the trimmed type and what follows it.
std::string_view main_value(std::string_view value, std::string_view &rest)
{
    size_t semi = value.find(';');
    rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
    return trim_blanks(value.substr(0, semi));
}

} // namespace

bool multipart_boundary(std::string_view content_type, std::string &boundary)
{
    std::string_view rest;
    if (!tk::iequals(main_value(content_type, rest), "multipart/form-data"))
        return false;
    bool found = false;
    bool closed = each_param(rest, [&](std::string_view name, std::string value) {
        if (!found && tk::iequals(name, "boundary")) {
            boundary = std::move(value);
            found = true;
        }
    });
    return closed && found;
}

bool parse_disposition(std::string_view value, PartHead &head)
{
    std::string_view rest;
    if (!tk::iequals(main_value(value, rest), "form-data"))
        return false;
    bool named = false;
    bool closed = each_param(rest, [&](std::string_view name, std::string text) {
        if (tk::iequals(name, "name") && !named) {
            head.name = std::move(text);
            named = true;
        } else if (tk::iequals(name, "filename") && !head.has_filename) {
            head.filename = std::move(text);
            head.has_filename = true;
        }
    });
    return closed && named;
}

MultipartParser::MultipartParser(std::string_view boundary, PartSink &sink, size_t part_limit)
    : sink_(sink), part_limit_(part_limit)
{
    if (boundary.empty() || boundary.size() > 70 || boundary.find_first_of("\r\n") != std::string_view::npos) {
        fail(Error::bad_boundary);
        return;
    }
    delimiter_.reserve(boundary.size() + 4);
    delimiter_.append("\r\n--").append(boundary);
}

bool MultipartParser::fail(Error e)
{
    state_ = State::failed;
    error_ = e;
    return false;
}

bool MultipartParser::emit(const char *data, size_t size)
{
    if (state_ != State::data || size == 0)
        return true;
    return sink_.part_data(data, size) || fail(Error::sink_failed);
}

// Looks for the delimiter in data[i, n), handing part bytes to the sink.
// Returns the index just after the delimiter (found) or n. The bytes of a
// partial match at the end stay counted in matched_ for the next feed.
size_t MultipartParser::scan(const char *data, size_t i, size_t n, bool &found)
{
    found = false;
    size_t run = i; // part bytes from here to i are not yet handed over
    while (i < n) {
        if (matched_ == 0) {
            const void *cr = memchr(data + i, '\r', n - i);
            if (!cr) {
                i = n;
                break;
            }
            i = static_cast<size_t>(static_cast<const char *>(cr) - data);
            if (!emit(data + run, i - run))
                return n;
            matched_ = 1;
            run = ++i;
        } else if (data[i] == delimiter_[matched_]) {
            run = ++i;
            if (++matched_ == delimiter_.size()) {
                matched_ = 0;
                found = true;
                return i;
            }
        } else {
            // A boundary holds no CR, so no later start of a match can lie
            // inside the bytes matched so far: they are all part bytes.
            if (!emit(delimiter_.data(), matched_))
                return n;
            matched_ = 0;
        }
    }
    emit(data + run, i - run);
    return n;
}

bool MultipartParser::head_done()
{
    PartHead head;
    bool disposition = false;
    std::string_view text = head_text_;
    while (!text.empty()) {
        size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return fail(Error::bad_headers);
        std::string_view name = line.substr(0, colon);
        std::string_view value = trim_blanks(line.substr(colon + 1));
        if (tk::iequals(name, "Content-Disposition")) {
            if (disposition || !parse_disposition(value, head))
                return fail(Error::bad_headers);
            disposition = true;
        } else if (tk::iequals(name, "Content-Type")) {
            head.type.assign(value);
        }
    }
    if (!disposition)
        return fail(Error::bad_headers);
    if (++parts_ > part_limit_)
        return fail(Error::too_many_parts);
    head_text_.clear();
    head_size_ = 0;
    state_ = State::data;
    return sink_.part_begin(head) || fail(Error::sink_failed);
}

bool MultipartParser::head_byte(char c)
{
    if (++head_size_ > max_head)
        return fail(Error::bad_headers);
    if (c != '\n') {
        line_.push_back(c);
        return true;
    }
    if (!line_.empty() && line_.back() == '\r')
        line_.pop_back();
    if (line_.empty())
        return head_done();
    if (is_blank(line_[0]))
        return fail(Error::bad_headers); // folded lines are obsolete in form data
    head_text_.append(line_).push_back('\n');
    line_.clear();
    return true;
}

bool MultipartParser::feed(const char *data, size_t size)
{
    size_t i = 0;
    while (i < size) {
        switch (state_) {
        case State::failed:
            return false;
        case State::epilogue:
            return true;
        case State::preamble:
        case State::data: {
            bool found = false;
            i = scan(data, i, size, found);
            if (state_ == State::failed)
                return false;
            if (found) {
                if (state_ == State::data && !sink_.part_end())
                    return fail(Error::sink_failed);
                state_ = State::after_delimiter;
            }
            break;
        }
        case State::after_delimiter: {
            char c = data[i++];
            if (c == '-')
                state_ = State::second_dash;
            else if (is_blank(c))
                state_ = State::padding;
            else if (c == '\r')
                state_ = State::line_feed;
            else
                return fail(Error::bad_delimiter);
            break;
        }
        case State::second_dash:
            if (data[i++] != '-')
                return fail(Error::bad_delimiter);
            state_ = State::epilogue;
            break;
        case State::padding: {
            char c = data[i++];
            if (c == '\r')
                state_ = State::line_feed;
            else if (!is_blank(c))
                return fail(Error::bad_delimiter);
            break;
        }
        case State::line_feed:
            if (data[i++] != '\n')
                return fail(Error::bad_delimiter);
            state_ = State::head;
            line_.clear();
            break;
        case State::head:
            if (!head_byte(data[i++]))
                return false;
            break;
        }
    }
    return state_ != State::failed;
}

bool MultipartParser::finish()
{
    if (state_ == State::epilogue)
        return true;
    if (state_ != State::failed)
        fail(Error::incomplete);
    return false;
}

} // namespace tarn
