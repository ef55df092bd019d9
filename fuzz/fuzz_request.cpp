// Fuzz target: the host's request reading and the request dictionary it
// builds. The input is what a client sends, handed to the reader in pieces
// whose sizes come from the input's last byte (so split heads, split
// multipart boundaries and byte-at-a-time bodies all occur). A complete
// request is turned into the plugin's dictionary, which is walked entry by
// entry; its files must exist with the sizes the fields claim, and must be
// gone once the request is cleared.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    const tarn::Limits limits{4096, 65536}; // small, so the fuzzer reaches them

    tarn::Request request;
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
        require(status >= 400 && status <= 599, "failure without an error status");
        require(tarn::reason_phrase(status) != nullptr, "status without a reason phrase");
    }
    if (step != tarn::RequestReader::Step::done)
        return 0;

    for (const tarn::FormField &f : request.fields)
        if (f.file)
            require(file_size(f.path) == f.size, "file size differs from the field");
    {
        tarn::RequestDict dict(request);
        walk(dict.get(), true);
    }
    std::vector<std::string> paths = request.temps.paths();
    request.clear();
    for (const std::string &path : paths)
        require(access(path.c_str(), F_OK) != 0, "temporary file left behind");
    return 0;
}
