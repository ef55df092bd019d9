// Static files: path safety, heads and sendfile.
#include "static.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "respond.h"
#include "support/io.h"
#include "paths.h"
#include "utils.h"

namespace tarn {

namespace {

// realpath of `path` when it lies in `root` (or is root); else false.
bool inside(const std::string &root, const std::string &path, std::string &real)
{
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer))
        return false;
    real = buffer;
    return root == "/" || real == root ||
           (real.size() > root.size() && real.compare(0, root.size(), root) == 0 && real[root.size()] == '/');
}

// An HTTP date, written by hand: strftime would follow a locale that a
// script may have changed with os.setlocale.
void http_date(time_t t, char out[64])
{
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm {};
    gmtime_r(&t, &tm);
    snprintf(out, 64, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday, months[tm.tm_mon % 12],
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

} // namespace

bool resolve_static(const std::string &root, const std::string &path, std::string &file, std::string &name)
{
    std::string relative;
    if (!safe_relative_path(path, relative))
        return false;
    std::string real;
    if (!inside(root, relative.empty() ? root : root + "/" + relative, real))
        return false;
    struct stat st;
    if (stat(real.c_str(), &st) != 0)
        return false;
    name = relative.substr(relative.rfind('/') + 1);
    if (S_ISDIR(st.st_mode)) {
        if (!inside(root, real + "/index.html", real) || stat(real.c_str(), &st) != 0)
            return false;
        name = "index.html";
    }
    if (!S_ISREG(st.st_mode))
        return false;
    file = std::move(real);
    return true;
}

void serve_static(int fd, const Request &r, const std::string &root)
{
    bool head_only = r.method == "HEAD";
    if (!head_only && r.method != "GET") {
        answer_status(fd, 405, "Allow: GET, HEAD\r\n");
        return;
    }
    std::string file, name;
    int in = -1;
    struct stat st;
    if (!resolve_static(root, r.path, file, name) || (in = open(file.c_str(), O_RDONLY | O_CLOEXEC)) < 0 ||
        fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0)
            close(in);
        answer_status(fd, 404);
        return;
    }
    char modified[64];
    http_date(st.st_mtime, modified);
    char head[512];
    int len = snprintf(head, sizeof head,
                       "HTTP/1.0 200 OK\r\nServer: tarn\r\nContent-Type: %s\r\nContent-Length: %lld\r\n"
                       "Last-Modified: %s\r\nConnection: close\r\n\r\n",
                       mime(name.c_str()), static_cast<long long>(st.st_size), modified);
    bool ok = len > 0 && static_cast<size_t>(len) < sizeof head &&
              tk::send_all(fd, head, static_cast<size_t>(len), send_flags);
    off_t offset = 0;
    while (ok && !head_only && offset < st.st_size) {
        ssize_t n = sendfile(fd, in, &offset, static_cast<size_t>(st.st_size - offset));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
    }
    close(in);
}

} // namespace tarn
