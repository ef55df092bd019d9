// Fuzz target: the host's request reading and the request dictionary it
// builds. The input is what a client sends, handed to the reader in pieces
// whose sizes come from the input's last byte (so split heads, split
// multipart boundaries, split chunk lines and byte-at-a-time bodies all
// occur). A failure carries one of the reader's statuses. A complete
// request stays within the limits (the head with its trailers, the body,
// the fields), keeps the head it had when the head ended (trailers never
// join it), and is turned into the plugin's dictionary, which is walked
// entry by entry: every host entry there is the host's (CGI variables from
// headers without '_', the body's length, a file's size), and the files
// exist with the sizes the fields claim and are gone once the request is
// cleared.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "check.h"
#include "dictionary.h"
#include "http.h"
#include "request.h"

namespace {

std::string upload_folder;

// Every key and value of the dictionary is a readable text; "cookie" is
// the one nested dictionary, of texts too.
void walk(dict_t d, bool top)
{
    require(d != nullptr, "no dictionary");
    for (int i = 0; i < DICT_BUCKETS; ++i)
        for (dict_entry_t *e = d[i]; e; e = e->next) {
            require(e->key != nullptr, "entry without key");
            if (top && strcmp(e->key, "cookie") == 0) {
                if (e->value)
                    walk(static_cast<dict_t>(e->value), false);
                continue;
            }
            require(e->value != nullptr, "entry without value");
            volatile size_t n = strlen(static_cast<const char *>(e->value));
            (void)n;
        }
}

const char *text(dict_t d, const char *key) { return static_cast<const char *>(dvalue(d, key)); }

// The entries the host gives itself must be the request's own.
void check_host_entries(dict_t d, const tarn::Request &r)
{
    std::set<std::string> cgi;
    for (const tarn::Header &h : r.headers)
        if (h.name.find('_') == std::string::npos) {
            std::string name = "HTTP_";
            for (char c : h.name)
                name.push_back(c == '-' ? '_' : c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
            cgi.insert(name);
        }
    static const std::set<std::string> derived = {"REQUEST_METHOD", "REQUEST_URI", "QUERY_STRING", "SERVER_PROTOCOL",
                                                  "REMOTE_ADDR",    "REMOTE_PORT", "SERVER_PORT",  "CONTENT_TYPE",
                                                  "CONTENT_LENGTH", "__body__",    "cookie"};
    for (int i = 0; i < DICT_BUCKETS; ++i)
        for (dict_entry_t *e = d[i]; e; e = e->next)
            if (tarn::host_entry(e->key))
                require(derived.count(e->key) || cgi.count(e->key), "a field posing as the host's entry");
    const char *length = text(d, "CONTENT_LENGTH");
    require(r.has_body ? length && std::to_string(r.body_size) == length : !length, "CONTENT_LENGTH not the body's");
    require((text(d, "CONTENT_TYPE") != nullptr) == (r.header("Content-Type") != nullptr),
            "CONTENT_TYPE not the head's");
    require(!text(d, "__web_socket__"), "__web_socket__ on a plain request");
    if (const char *body = text(d, "__body__"))
        require(tarn::body_kind(r) == tarn::BodyKind::other && r.body == body, "__body__ not the body");
    std::set<std::string> seen; // of two files of one name, the later one's entries stand
    for (auto it = r.fields.rbegin(); it != r.fields.rend(); ++it) {
        const tarn::FormField &f = *it;
        std::string name = f.name.substr(0, f.name.find('\0'));
        if (!f.file || name.empty() || tarn::host_entry(name) || !seen.insert(name).second)
            continue;
        const char *size = text(d, (name + ".size").c_str());
        const char *path = text(d, (name + ".file").c_str());
        require(size && std::to_string(f.size) == size && path && f.path == path, "a file's entries replaced");
    }
}

uint64_t file_size(const std::string &path)
{
    struct stat st;
    require(stat(path.c_str(), &st) == 0, "temporary file missing");
    return static_cast<uint64_t>(st.st_size);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char folder[] = "/tmp/tarn-fuzz-XXXXXX";
    require(mkdtemp(folder) != nullptr, "no temporary folder");
    upload_folder = folder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    const size_t pieces[] = {1, 2, 3, 7, 64, 1000, size ? size : 1};
    const size_t piece = pieces[size ? data[size - 1] % 7 : 0];
    const tarn::Limits limits{4096, 65536, 64}; // small, so the fuzzer reaches them

    tarn::Request request;
    size_t head_lines = 0, head_size = 0;
    request.remote_addr = "127.0.0.1";
    request.remote_port = "40000";
    request.server_port = "8080";
    tarn::RequestReader reader(limits, request);
    const char *p = reinterpret_cast<const char *>(data);
    size_t left = size;
    tarn::RequestReader::Step step = tarn::RequestReader::Step::more;
    while (left > 0) {
        size_t used = 0;
        size_t n = left < piece ? left : piece;
        step = reader.feed(p, n, used);
        require(used <= n, "reader used more than it was given");
        p += used;
        left -= used;
        if (step == tarn::RequestReader::Step::head) {
            head_lines = request.headers.size();
            head_size = size - left;
            // Bodies of the first method letters are dropped, the rest kept.
            bool keep = request.method.empty() || request.method[0] != 'D';
            if (!reader.start_body(keep, upload_folder)) {
                step = tarn::RequestReader::Step::failed;
                break;
            }
            continue;
        }
        if (step != tarn::RequestReader::Step::more)
            break;
        require(used == n, "reader asked for more while using less");
    }
    if (step == tarn::RequestReader::Step::failed) {
        int status = reader.status();
        static const std::set<int> statuses = {400, 413, 431, 500, 501, 505};
        require(statuses.count(status), "failure without one of the reader's statuses");
        require(strcmp(tarn::reason_phrase(status), "Error") != 0, "status without a reason phrase");
    }
    if (step != tarn::RequestReader::Step::done)
        return 0;
    require(head_size <= limits.max_head, "head over its limit");
    require(request.headers.size() == head_lines, "a trailer joined the head");
    require(request.http_major == 1, "a version other than 1.x read");
    require(request.body_size <= limits.max_body, "body over its limit");
    require(tarn::head_fields(request) + request.form.size() + request.fields.size() <= limits.max_fields,
            "more fields than the limit");

    for (const tarn::FormField &f : request.fields)
        if (f.file)
            require(file_size(f.path) == f.size, "file size differs from the field");
    {
        tarn::RequestDict dict(request);
        walk(dict.get(), true);
        check_host_entries(dict.get(), request);
    }
    std::vector<std::string> paths = request.temps.paths();
    request.clear();
    for (const std::string &path : paths)
        require(access(path.c_str(), F_OK) != 0, "temporary file left behind");
    return 0;
}
