// The request dictionary handed to the plugin.
#include "request.h"

#include <unistd.h>

#include <cstring>
#include <unordered_map>

#include "support/ascii.h"
#include "support/urlcode.h"

namespace tarn {

namespace {

bool ends_with(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A name as the dictionary sees it: a C text, up to its first NUL.
std::string c_text(std::string_view s) { return std::string(s.substr(0, s.find('\0'))); }

std::string_view media_type(std::string_view value) { return tk::trim_blanks(value.substr(0, value.find(';'))); }

// The memory a worker's Request keeps for the next request; beyond it a
// buffer goes back when the request ends.
constexpr size_t kept_bytes = 64 * 1024;

template <class T> void clear_and_shrink(std::vector<T> &v)
{
    if (v.capacity() * sizeof(T) > kept_bytes)
        std::vector<T>().swap(v);
    else
        v.clear();
}

// HTTP_ and the header name upper-cased, '-' turned into '_'.
std::string cgi_name(std::string_view header)
{
    std::string name = "HTTP_";
    for (char c : header)
        name.push_back(c == '-' ? '_' : tk::ascii_upper(c));
    return name;
}

// Calls f(name, value) for each name=value pair of a Cookie header value,
// blanks around both trimmed and a quoted value unquoted; pairs without
// '=' or without a name are skipped.
template <class F> void each_cookie(std::string_view rest, F &&f)
{
    while (!rest.empty()) {
        size_t semi = rest.find(';');
        std::string_view pair = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view name = tk::trim_blanks(pair.substr(0, eq));
        std::string_view value = tk::trim_blanks(pair.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (!name.empty())
            f(name, value);
    }
}

// At least as many as the pairs each_form_pair finds in `text`: a pair
// whose name decodes to nothing ("%00") is counted all the same.
size_t form_pairs(std::string_view text)
{
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
        size_t amp = text.find('&', i);
        if (amp == std::string_view::npos)
            amp = text.size();
        if (amp > i && text[i] != '=')
            ++n;
        i = amp + 1;
    }
    return n;
}

} // namespace

void TempFiles::clear()
{
    for (const std::string &path : paths_)
        unlink(path.c_str());
    paths_.clear();
}

const std::string *Request::header(std::string_view name) const
{
    for (const Header &h : headers)
        if (tk::iequals(h.name, name))
            return &h.value;
    return nullptr;
}

void Request::clear()
{
    method.clear();
    target.clear();
    path.clear();
    query.clear();
    http_major = http_minor = 1;
    clear_and_shrink(headers);
    has_body = false;
    body_size = 0;
    if (body.capacity() > kept_bytes)
        std::string().swap(body);
    else
        body.clear();
    clear_and_shrink(form);
    clear_and_shrink(fields);
    temps.clear();
    websocket = false;
    remote_addr.clear();
    remote_port.clear();
    server_port.clear();
}

bool host_entry(std::string_view name)
{
    static constexpr std::string_view names[] = {
        "AUTH_TYPE",       "CONTENT_LENGTH", "CONTENT_TYPE",    "GATEWAY_INTERFACE", "PATH_INFO",
        "PATH_TRANSLATED", "QUERY_STRING",   "REMOTE_ADDR",     "REMOTE_HOST",       "REMOTE_IDENT",
        "REMOTE_PORT",     "REMOTE_USER",    "REQUEST_METHOD",  "REQUEST_URI",       "SCRIPT_NAME",
        "SERVER_NAME",     "SERVER_PORT",    "SERVER_PROTOCOL", "SERVER_SOFTWARE",   "__body__",
        "__web_socket__",  "cookie",
    };
    if (name.substr(0, 5) == "HTTP_")
        return true;
    for (std::string_view n : names)
        if (name == n)
            return true;
    return false;
}

size_t head_fields(const Request &r)
{
    size_t n = r.headers.size() + form_pairs(r.query);
    for (const Header &h : r.headers)
        if (tk::iequals(h.name, "Cookie"))
            each_cookie(h.value, [&](std::string_view, std::string_view) { ++n; });
    return n;
}

bool decode_form(Request &r, size_t limit)
{
    // Decoding never lengthens a text, so each name and value is decoded
    // over its own bytes and ends in a NUL written over the '=' or '&'
    // after it (or onto the string's own terminator).
    char *body = r.body.data();
    size_t size = r.body.size();
    for (size_t i = 0; i < size;) {
        size_t amp = r.body.find('&', i);
        if (amp == std::string::npos)
            amp = size;
        size_t eq = r.body.find('=', i);
        if (eq == std::string::npos || eq > amp)
            eq = amp;
        size_t name_end = i + tk::percent_decode({body + i, eq - i}, body + i, true, tk::bad_escape::keep);
        body[name_end] = '\0';
        size_t value = name_end; // a bare name has the empty value
        if (eq < amp) {
            value = eq + 1;
            body[value + tk::percent_decode({body + value, amp - value}, body + value, true, tk::bad_escape::keep)] =
                '\0';
        }
        if (body[i] != '\0') {
            if (r.form.size() == limit)
                return false;
            r.form.push_back({i, value});
        }
        i = amp + 1;
    }
    return true;
}

BodyKind body_kind(const Request &r)
{
    const std::string *type = r.header("Content-Type");
    if (!type)
        return BodyKind::other;
    std::string_view media = media_type(*type);
    if (tk::iequals(media, "application/x-www-form-urlencoded"))
        return BodyKind::form;
    if (tk::iequals(media, "multipart/form-data"))
        return BodyKind::multipart;
    return BodyKind::other;
}

bool accepts_event_stream(const Request &r)
{
    static constexpr std::string_view stream = "text/event-stream";
    for (const Header &h : r.headers) {
        if (!tk::iequals(h.name, "Accept"))
            continue;
        std::string_view value = h.value;
        for (size_t i = 0; i + stream.size() <= value.size(); ++i)
            if (tk::iequals(value.substr(i, stream.size()), stream))
                return true;
    }
    return false;
}

RequestDict::RequestDict(const Request &r) : dict_(dict())
{
    if (!dict_)
        return;
    tk::each_form_pair(r.query,
                       [&](std::string name, std::string value) { put_field(std::move(name), std::move(value)); });
    BodyKind kind = body_kind(r);
    if (kind == BodyKind::form)
        add_form(r);
    else if (kind == BodyKind::multipart)
        add_multipart(r);
    else
        add_body(r);
    add_cookies(r);
    if (r.websocket)
        put("__web_socket__", "1");
    else
        dremove(dict_, "__web_socket__"); // a field may not pose as an upgrade
    add_cgi(r);
}

RequestDict::~RequestDict()
{
    freedict(cookies_);
    freedict(dict_);
}

void RequestDict::put(const std::string &key, std::string value)
{
    texts_.push_back(std::move(value));
    dput(dict_, key.c_str(), texts_.back().data());
}

// A text that the request holds: the dictionary points at it.
void RequestDict::put_text(const char *key, const char *value) { dput(dict_, key, const_cast<char *>(value)); }

namespace {

// A field of the client's may give an entry of this name.
bool field_name(std::string_view name) { return !name.empty() && !ends_with(name, file_suffix) && !host_entry(name); }

} // namespace

void RequestDict::put_field(std::string name, std::string value)
{
    name = c_text(name);
    if (field_name(name))
        put(name, std::move(value));
}

void RequestDict::add_form(const Request &r)
{
    const char *body = r.body.c_str();
    for (const FormText &f : r.form)
        if (field_name(body + f.name))
            put_text(body + f.name, body + f.value);
}

void RequestDict::add_multipart(const Request &r)
{
    // A file field's name gives the file name the client wrote; its
    // path, size and type follow every field, so that no field named
    // F.size can replace them.
    for (const FormField &f : r.fields) {
        std::string name = c_text(f.name);
        if (field_name(name))
            put_text(name.c_str(), f.value.c_str());
    }
    for (const FormField &f : r.fields) {
        std::string name = c_text(f.name);
        if (!f.file || name.empty() || host_entry(name))
            continue;
        put(name + ".file", f.path);
        put(name + ".size", std::to_string(f.size));
        put(name + ".type", f.type);
    }
}

void RequestDict::add_body(const Request &r)
{
    if (r.body.empty() || memchr(r.body.data(), 0, r.body.size()))
        return;
    put_text("__body__", r.body.c_str());
}

// Cookie: a=1; b="two" -- the pairs of every Cookie header, values as sent
// (quotes removed). Without a Cookie header the entry is null.
void RequestDict::add_cookies(const Request &r)
{
    for (const Header &h : r.headers) {
        if (!tk::iequals(h.name, "Cookie"))
            continue;
        if (!cookies_ && !(cookies_ = dict()))
            break;
        each_cookie(h.value, [&](std::string_view name, std::string_view value) {
            texts_.emplace_back(value);
            dput(cookies_, c_text(name).c_str(), texts_.back().data());
        });
    }
    dput(dict_, "cookie", cookies_);
}

void RequestDict::add_cgi(const Request &r)
{
    // Headers of one name are joined into one value, as CGI asks.
    std::unordered_map<std::string, std::string> joined;
    std::vector<const std::string *> order;
    for (const Header &h : r.headers) {
        if (h.name.find('_') != std::string::npos)
            continue;
        auto [it, fresh] = joined.try_emplace(cgi_name(h.name), h.value);
        if (fresh)
            order.push_back(&it->first);
        else
            it->second.append(tk::iequals(h.name, "Cookie") ? "; " : ", ").append(h.value);
    }
    for (const std::string *name : order)
        put(*name, std::move(joined[*name]));

    put("REQUEST_METHOD", r.method);
    put("REQUEST_URI", r.target);
    put("QUERY_STRING", r.query);
    put("SERVER_PROTOCOL", "HTTP/" + std::to_string(r.http_major) + "." + std::to_string(r.http_minor));
    if (!r.remote_addr.empty())
        put("REMOTE_ADDR", r.remote_addr);
    if (!r.remote_port.empty())
        put("REMOTE_PORT", r.remote_port);
    if (!r.server_port.empty())
        put("SERVER_PORT", r.server_port);
    if (const std::string *type = r.header("Content-Type"))
        put("CONTENT_TYPE", *type);
    if (r.has_body)
        put("CONTENT_LENGTH", std::to_string(r.body_size));
}

} // namespace tarn
