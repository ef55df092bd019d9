// One parsed request and the request dictionary handed to the plugin.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary.h"

namespace tarn {

struct Header {
    std::string name;
    std::string value;
};

// A multipart field: a text, or a file kept in a temporary file.
struct FormField {
    std::string name;
    std::string value; // the text, or the file name the client gave
    bool file = false;
    std::string path; // the temporary file
    std::string type; // the part's content type
    uint64_t size = 0;
};

// A field of an urlencoded body, decoded in place: the offsets in the
// body of its name and its value, each ending in a NUL.
struct FormText {
    size_t name, value;
};

// Temporary files of one request; clear() and the destructor remove them
// (a file the script moved away is simply gone already).
class TempFiles {
public:
    TempFiles() = default;
    TempFiles(const TempFiles &) = delete;
    TempFiles &operator=(const TempFiles &) = delete;
    ~TempFiles() { clear(); }
    void add(std::string path) { paths_.push_back(std::move(path)); }
    void clear();
    const std::vector<std::string> &paths() const { return paths_; }

private:
    std::vector<std::string> paths_;
};

struct Request {
    std::string method; // "GET", "POST", ...
    std::string target; // the request target as sent
    std::string path;   // its path, percent-decoded
    std::string query;  // its query string, as sent, without '?'
    unsigned http_major = 1, http_minor = 1;
    std::vector<Header> headers;

    bool has_body = false; // Content-Length or chunked framing
    uint64_t body_size = 0;
    std::string body;           // kept for form and plain bodies
    std::vector<FormText> form; // an urlencoded body's fields, decoded in `body`
    std::vector<FormField> fields;
    TempFiles temps;

    bool websocket = false;
    std::string remote_addr, remote_port, server_port;

    // The first header of that name (any case), or null.
    const std::string *header(std::string_view name) const;
    // Forgets everything and removes the temporary files. A worker keeps
    // its Request from connection to connection: the memory of a large
    // request goes back, that of a small one stays for the next.
    void clear();
};

// Keys ending in this suffix only ever hold the path of an uploaded file's
// temporary file: a script that moves "F.file" with upload() must not be
// made to move a path the client wrote.
inline constexpr std::string_view file_suffix = ".file";

// True for a name that only the host gives an entry of the request
// dictionary: the CGI meta-variables (RFC 3875's and REQUEST_URI,
// REMOTE_PORT), any HTTP_*, __body__, __web_socket__ and cookie. A field
// of such a name is dropped, so that none can stand in for a header, an
// address or a body that the request did not have.
bool host_entry(std::string_view name);

// The request dictionary of one request, built in this order, later
// entries replacing earlier ones of the same name: query parameters, the
// fields of a urlencoded body, multipart fields and files (the F.file,
// F.size and F.type of a file field F after every field), any other body
// as __body__, cookie (a nested dictionary; null when there is no Cookie
// header, which the plugin shows as an empty table), __web_socket__ on an
// upgraded connection, then the CGI meta-variables; fields named like the
// host's entries are dropped (host_entry). Headers whose names hold '_'
// give no CGI variable: X_Forwarded_For would fold into the same
// HTTP_X_FORWARDED_FOR as X-Forwarded-For. Owns the dictionary, the nested
// one and the texts it makes; the body's texts (__body__, the form's
// fields, multipart text fields) stay in `request`, which must outlive it.
class RequestDict {
public:
    explicit RequestDict(const Request &request);
    ~RequestDict();
    RequestDict(const RequestDict &) = delete;
    RequestDict &operator=(const RequestDict &) = delete;

    // Null when memory ran out.
    dict_t get() const { return dict_; }

private:
    void put(const std::string &key, std::string value);
    void put_text(const char *key, const char *value);
    void put_field(std::string name, std::string value);
    void add_form(const Request &r);
    void add_multipart(const Request &r);
    void add_body(const Request &r);
    void add_cookies(const Request &r);
    void add_cgi(const Request &r);

    dict_t dict_ = nullptr;
    dict_t cookies_ = nullptr;
    std::deque<std::string> texts_;
};

// The fields of the head as the request dictionary would hold them: the
// header lines, the query parameters and the cookies (counted the way the
// dictionary reads them, so at least as many as it holds).
size_t head_fields(const Request &r);

// Decodes an urlencoded body (request.body) in place into request.form,
// with the decoding and the skipped pairs of tk::each_form_pair; each text
// ends at its first NUL, as the dictionary's texts do. False when the body
// holds more than `limit` fields.
bool decode_form(Request &r, size_t limit);

// An Accept header names text/event-stream (any case), as a browser's
// EventSource sends it: the client wants each event as it is written.
bool accepts_event_stream(const Request &r);

// How a body is read, from its Content-Type.
enum class BodyKind { form, multipart, other };
BodyKind body_kind(const Request &r);

} // namespace tarn
