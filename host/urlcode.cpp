// Percent decoding, plugin routing and path safety.
#include "urlcode.h"

namespace tarn {

namespace {

// Accepts both cases, and gives -1 for a non-digit because 0 is itself a digit's value.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The byte spelled by in[i+1], in[i+2] after a '%', or -1.
int escape_at(std::string_view in, size_t i)
{
    // Both digits must lie inside the text: "%4" at i = 0 gives 2 >= 2 and is refused before in[2]
    // is read.
    if (i + 2 >= in.size())
        return -1;
    int high = hex_value(in[i + 1]);
    int low = hex_value(in[i + 2]);
    // A valid escape gives 0 to 255, so -1 can't be mistaken for a byte: "%2F" is 2 * 16 + 15 =
    // 47.
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

char lower(char c)
{
    // Only A to Z change, whatever the locale; other bytes must match exactly.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

} // namespace

bool percent_decode_path(std::string_view in, std::string &out)
{
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        int byte = escape_at(in, i);
        // On failure `out` still holds what was decoded before the bad escape.
        if (byte < 0)
            return false;
        out.push_back(static_cast<char>(byte));
        // The loop's own step passes the '%', these two the digits. Decoded bytes are not looked
        // at again, so "%2541" becomes "%41", not "A".
        i += 2;
    }
    return true;
}

std::string form_decode(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            int byte = escape_at(in, i);
            // Otherwise c stays '%' and i stays put, so the characters after it are read as
            // ordinary ones.
            if (byte >= 0) {
                c = static_cast<char>(byte);
                i += 2;
            }
        }
        if (c == '\0')
            break;
        out.push_back(c);
    }
    return out;
}

bool plugin_route(std::string_view path, std::string_view name, std::string &rest)
{
    // The size test comes first so that path[0] exists even when `name` is empty.
    if (path.size() < name.size() + 1 || path[0] != '/' || path.substr(1, name.size()) != name)
        return false;
    std::string_view tail = path.substr(1 + name.size());
    if (tail.empty()) {
        rest.clear();
        return true;
    }
    // The name must end at a segment border: "/foobar" is no route to "foo". `rest` is left
    // untouched on false.
    if (tail[0] != '/')
        return false;
    rest.assign(tail.substr(1));
    return true;
}

// Rebuilds the path segment by segment, so "/a//./b/" becomes "a/b".
bool safe_relative_path(std::string_view path, std::string &out)
{
    out.clear();
    if (path.find('\0') != std::string_view::npos)
        return false;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view segment = path.substr(0, slash);
        // The last segment needs its own case: npos + 1 wraps to 0, which would keep the whole
        // path and loop forever.
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (segment.empty() || segment == ".")
            continue;
        // Refused even where the path would stay inside the root, as in "a/../b"; `out` may then
        // hold earlier segments.
        if (segment == "..")
            return false;
        if (!out.empty())
            out.push_back('/');
        out.append(segment);
    }
    return true;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

bool has_token(std::string_view value, std::string_view token)
{
    while (true) {
        size_t comma = value.find(',');
        // Whole elements are compared, so "keep-alive, Upgrade" holds "upgrade" but "upgrades"
        // does not. Without a comma, substr takes all that is left.
        if (iequals(trim_blanks(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            return false;
        value.remove_prefix(comma + 1);
    }
}

} // namespace tarn
