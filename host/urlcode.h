// Percent decoding of request paths and form fields, and the checks that
// keep static paths inside the document root.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

// Decodes %hh escapes of a request path ('+' stays a plus). False when an
// escape is malformed (a '%' not followed by two hex digits). A decoded NUL
// is kept in `out`; the callers refuse it.
bool percent_decode_path(std::string_view in, std::string &out);

// Decodes a form name or value: '+' is a space, %hh the byte it spells.
// A malformed escape is kept as it stands, as browsers never send one and
// forms are read leniently. The result ends at a decoded NUL, since the
// request dictionary holds C texts.
std::string form_decode(std::string_view in);

// Calls f(name, value) for every `name=value` (or bare `name`) pair of an
// application/x-www-form-urlencoded text, decoded; empty names are skipped.
template <class F> void each_form_pair(std::string_view text, F &&f)
{
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        size_t eq = pair.find('=');
        std::string name = form_decode(pair.substr(0, eq));
        if (name.empty())
            continue;
        f(std::move(name), eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    }
}

// When the decoded `path` is /NAME or /NAME/..., stores what follows
// "/NAME/" (empty for /NAME and /NAME/) in `rest` and returns true.
bool plugin_route(std::string_view path, std::string_view name, std::string &rest);

// Turns a decoded request path into a path relative to the document root:
// false for a NUL byte or a ".." segment; empty and "." segments drop out.
// The result has no leading slash ("" for the root itself).
bool safe_relative_path(std::string_view path, std::string &out);

// Case-insensitive ASCII comparison.
bool iequals(std::string_view a, std::string_view b);

// True when the comma-separated header value holds `token` (any case).
bool has_token(std::string_view value, std::string_view token);

} // namespace tarn
