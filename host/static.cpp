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
#include <cstring>
#include <ctime>

#include "log.h"
#include "paths.h"
#include "respond.h"
#include "support/handles.h"
#include "support/io.h"
#include "utils.h"

namespace tarn {

namespace {

// The status for the failure `err` on `path`. What does not exist is the
// client's mistake; anything else is the site's, and is logged.
int failure(const std::string &path, int err)
{
    int status = static_failure_status(err);
    if (status != 404)
        log_message(status == 500 ? Level::error : Level::warn, "%d for %s: %s", status, path.c_str(), strerror(err));
    return status;
}

// 0 with the realpath of `path` when it lies in `root` (or is root); else
// the status to answer.
int inside(const std::string &root, const std::string &path, std::string &real)
{
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer))
        return failure(path, errno);
    real = buffer;
    bool in = root == "/" || real == root ||
              (real.size() > root.size() && real.compare(0, root.size(), root) == 0 && real[root.size()] == '/');
    return in ? 0 : 404;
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

int static_failure_status(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
        return 404;
    case EACCES:
    case EPERM:
    case ELOOP:
        return 403;
    default:
        return 500;
    }
}

int resolve_static(const std::string &root, const std::string &path, std::string &file, std::string &name)
{
    std::string relative;
    if (!safe_relative_path(path, relative))
        return 404;
    std::string real;
    if (int status = inside(root, relative.empty() ? root : root + "/" + relative, real))
        return status;
    struct stat st;
    if (stat(real.c_str(), &st) != 0)
        return failure(real, errno);
    name = relative.substr(relative.rfind('/') + 1);
    if (S_ISDIR(st.st_mode)) {
        if (int status = inside(root, real + "/index.html", real))
            return status;
        if (stat(real.c_str(), &st) != 0)
            return failure(real, errno);
        name = "index.html";
    }
    if (!S_ISREG(st.st_mode))
        return 404;
    file = std::move(real);
    return 0;
}

int serve_static(int fd, const Request &r, const std::string &root)
{
    std::string file, name;
    if (int status = resolve_static(root, r.path, file, name))
        return status;
    tk::unique_fd in(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in || fstat(in.get(), &st) != 0)
        return failure(file, errno);
    if (!S_ISREG(st.st_mode))
        return 404; // replaced since it was resolved
    char modified[64];
    http_date(st.st_mtime, modified);
    char head[512];
    int len = snprintf(head, sizeof head,
                       "HTTP/1.0 200 OK\r\nServer: tarn\r\nContent-Type: %s\r\nContent-Length: %lld\r\n"
                       "Last-Modified: %s\r\nConnection: close\r\n\r\n",
                       mime(name.c_str()), static_cast<long long>(st.st_size), modified);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof head)
        return 500;
    // Once the head has gone, a failure can only end the connection.
    bool ok = tk::send_all(fd, head, static_cast<size_t>(len), send_flags);
    off_t offset = 0;
    while (ok && r.method != "HEAD" && offset < st.st_size) {
        ssize_t n = sendfile(fd, in.get(), &offset, static_cast<size_t>(st.st_size - offset));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
    }
    return 0;
}

} // namespace tarn
