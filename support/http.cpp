// Reason phrases, the token and field-value grammar, and HTTP dates.
#include "support/http.h"

#include <cstdio>
#include <cstring>

namespace tk {

namespace {

// One row of the table below; `text` points to a string literal, so reason_phrase can hand it out
// without a copy or an owner.
struct phrase {
    int status;
    const char *text;
};

// Sorted by status. 413 and 422 keep the names that clients have shown
// for years; RFC 9110's newer ones mean the same.
constexpr phrase phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

} // namespace

const char *reason_phrase(int status)
{
    // Binary search over the half-open range [low, high), which is why the rows must stay sorted
    // by status: a new row in the wrong place could hide itself or others. For 404 the probes hit
    // 408, 301, 401, 405, 403 and then 404.
    size_t low = 0, high = sizeof phrases / sizeof phrases[0];
    while (low < high) {
        size_t mid = (low + high) / 2;
        if (phrases[mid].status == status)
            return phrases[mid].text;
        // The probed row is left out on either side, so the range shrinks each time and the loop
        // ends.
        if (phrases[mid].status < status)
            low = mid + 1;
        else
            high = mid;
    }
    // A gap such as 306 ends here with low equal to high. The result is an empty text, not null,
    // so it can be printed as it is.
    return "";
}

bool is_token(std::string_view s)
{
    // The loop below would accept an empty text, but a token needs at least one character.
    if (s.empty())
        return false;
    for (char c : s)
        if (!is_token_char(c))
            return false;
    return true;
}

bool is_field_value(std::string_view s)
{
    // An empty text passes, unlike in is_token, since a header field may have an empty value.
    for (char c : s)
        if (!is_field_value_char(c))
            return false;
    return true;
}

bool http_date(time_t t, char out[30])
{
    // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), so the order matters. Fixed
    // tables are used because strftime would take the names from the locale.
    static constexpr const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Emptied first, so that the failure return leaves a terminated text.
    out[0] = '\0';
    struct tm tm;
    // gmtime_r is tested first because `tm` is unset when it fails. tm_year counts from 1900, so
    // -1900 is year 0 and 8099 is year 9999. The limits keep the year to four digits, and with it
    // the date to 29 characters plus the NUL, just what `out` holds.
    if (!gmtime_r(&t, &tm) || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900)
        return false;
    snprintf(out, 30, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return true;
}

} // namespace tk
