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

// HTTP_ and the header name upper-cased, '-' turned into '_'.
std::string cgi_name(std::string_view header)
{
    std::string name = "HTTP_";
    for (char c : header)
        name.push_back(c == '-' ? '_' : tk::ascii_upper(c));
    return name;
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
    headers.clear();
    has_body = false;
    body_size = 0;
    body.clear();
    fields.clear();
    temps.clear();
    websocket = false;
    remote_addr.clear();
    remote_port.clear();
    server_port.clear();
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
        add_form(r.body);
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

void RequestDict::put_field(std::string name, std::string value)
{
    name = c_text(name);
    if (name.empty() || ends_with(name, file_suffix))
        return;
    put(name, std::move(value));
}

void RequestDict::add_form(std::string_view text)
{
    tk::each_form_pair(text,
                       [&](std::string name, std::string value) { put_field(std::move(name), std::move(value)); });
}

void RequestDict::add_multipart(const Request &r)
{
    for (const FormField &f : r.fields) {
        if (!f.file) {
            put_field(f.name, f.value);
            continue;
        }
        std::string name = c_text(f.name);
        if (name.empty())
            continue;
        if (!ends_with(name, file_suffix))
            put(name, f.value);
        put(name + ".file", f.path);
        put(name + ".size", std::to_string(f.size));
        put(name + ".type", f.type);
    }
}

void RequestDict::add_body(const Request &r)
{
    if (r.body.empty() || memchr(r.body.data(), 0, r.body.size()))
        return;
    put("__body__", r.body);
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
        std::string_view rest = h.value;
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
            if (name.empty())
                continue;
            texts_.emplace_back(value);
            dput(cookies_, c_text(name).c_str(), texts_.back().data());
        }
    }
    dput(dict_, "cookie", cookies_);
}

void RequestDict::add_cgi(const Request &r)
{
    // Headers of one name are joined into one value, as CGI asks.
    std::unordered_map<std::string, std::string> joined;
    std::vector<const std::string *> order;
    for (const Header &h : r.headers) {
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
