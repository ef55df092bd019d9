// Socket sends, receives and waits.
#include "support/io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace tk {

namespace {
thread_local uint64_t sent_by_thread = 0;
} // namespace

bool send_all(int fd, const void *data, size_t size, int flags)
{
    const char *p = static_cast<const char *>(data);
    do {
        ssize_t n = send(fd, p, size, flags);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n == 0 && size > 0))
            return false; // a socket that takes nothing more is never retried
        sent_by_thread += static_cast<uint64_t>(n);
        p += n;
        size -= static_cast<size_t>(n);
    } while (size > 0);
    return true;
}

uint64_t bytes_sent_by_thread() { return sent_by_thread; }

bool recv_exact(int fd, void *buffer, size_t size)
{
    char *p = static_cast<char *>(buffer);
    for (size_t got = 0; got < size;) {
        ssize_t n = recv(fd, p + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

int wait_readable(int fd, std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    while (true) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0)
            return 0;
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready < 0 ? -1 : ready > 0 ? 1 : 0;
    }
}

} // namespace tk
