// Chunked body decoding.
//
// A chunk is its size in hexadecimal, optional extensions after ';', a line
// end, the data and a line end; a chunk of size 0 ends the data and is
// followed by trailer field lines and an empty line. Line ends are CR LF or
// a lone LF (which RFC 9112 lets a recipient accept, as nginx does); blanks
// after the size are taken, as nginx takes them. Anything else after a
// chunk's data, a CR without its LF, an obsolete folded trailer line or a
// trailer line that is no field is malformed.
#include "chunked.h"

#include "support/ascii.h"
#include "support/http.h"

namespace tarn {

ChunkedDecoder::Step ChunkedDecoder::fail(Step why)
{
    state_ = State::failed;
    return why;
}

// Counts a byte of a chunk line against its limit.
bool ChunkedDecoder::line_byte() { return ++line_ <= max_chunk_line; }

ChunkedDecoder::Step ChunkedDecoder::size_byte(char c)
{
    if (!line_byte())
        return fail(Step::bad);
    switch (state_) {
    case State::size_start:
    case State::size: {
        int digit = tk::hex_value(c);
        if (digit >= 0) {
            if (left_ > (UINT64_MAX >> 4))
                return fail(Step::bad);
            left_ = left_ * 16 + static_cast<uint64_t>(digit);
            state_ = State::size;
            return Step::more;
        }
        if (state_ == State::size_start)
            return fail(Step::bad);
        break;
    }
    case State::size_blank:
        break;
    case State::extension:
        if (c == '\r')
            state_ = State::size_lf;
        else if (c == '\n')
            state_ = left_ ? State::data : State::trailer_start;
        else if (!tk::is_field_value_char(c))
            return fail(Step::bad);
        return Step::more;
    default:
        return fail(Step::bad);
    }
    // After the size (or blanks after it).
    if (tk::is_blank(c))
        state_ = State::size_blank;
    else if (c == ';')
        state_ = State::extension;
    else if (c == '\r')
        state_ = State::size_lf;
    else if (c == '\n')
        state_ = left_ ? State::data : State::trailer_start;
    else
        return fail(Step::bad);
    return Step::more;
}

ChunkedDecoder::Step ChunkedDecoder::trailer_byte(char c)
{
    if (trailer_left_-- == 0)
        return fail(Step::too_long);
    switch (state_) {
    case State::trailer_start:
        if (c == '\r')
            state_ = State::last_lf;
        else if (c == '\n')
            state_ = State::done;
        else if (tk::is_token_char(c))
            state_ = State::trailer_name;
        else
            return fail(Step::bad); // a folded line, or no field name
        break;
    case State::trailer_name:
        if (c == ':')
            state_ = State::trailer_value;
        else if (!tk::is_token_char(c))
            return fail(Step::bad);
        break;
    case State::trailer_value:
        if (c == '\r')
            state_ = State::trailer_lf;
        else if (c == '\n')
            state_ = State::trailer_start;
        else if (!tk::is_field_value_char(c))
            return fail(Step::bad);
        break;
    case State::trailer_lf:
    case State::last_lf:
        if (c != '\n')
            return fail(Step::bad);
        state_ = state_ == State::last_lf ? State::done : State::trailer_start;
        break;
    default:
        return fail(Step::bad);
    }
    return state_ == State::done ? Step::done : Step::more;
}

ChunkedDecoder::Step ChunkedDecoder::next(const char *&p, const char *end, std::string_view &piece)
{
    while (p < end) {
        switch (state_) {
        case State::done:
            return Step::done;
        case State::failed:
            return Step::bad;
        case State::data: {
            size_t n = static_cast<size_t>(end - p);
            if (n > left_)
                n = static_cast<size_t>(left_);
            piece = std::string_view(p, n);
            p += n;
            left_ -= n;
            if (left_ == 0)
                state_ = State::data_cr;
            return Step::data;
        }
        case State::data_cr:
        case State::data_lf: {
            char c = *p++;
            if (c == '\r' && state_ == State::data_cr) {
                state_ = State::data_lf;
            } else if (c == '\n') {
                state_ = State::size_start;
                line_ = 0;
            } else {
                return fail(Step::bad);
            }
            break;
        }
        case State::size_lf:
            if (*p++ != '\n')
                return fail(Step::bad);
            state_ = left_ ? State::data : State::trailer_start;
            break;
        case State::size_start:
        case State::size:
        case State::size_blank:
        case State::extension:
            if (Step s = size_byte(*p++); s != Step::more)
                return s;
            break;
        default:
            if (Step s = trailer_byte(*p++); s != Step::more)
                return s;
            break;
        }
    }
    if (state_ == State::failed)
        return Step::bad;
    return state_ == State::done ? Step::done : Step::more;
}

} // namespace tarn
