// Socket sends, receives and waits; whole writes.
#include "support/io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/ascii.h"

namespace tk {

namespace {

// "HTTP/1.0 200": enough of a first line to read its status.
constexpr size_t status_prefix = 12;

// What this thread's send_all calls have sent: the count of bytes, and
// the first bytes that went out on one descriptor. One record, so that a
// send looks up the thread's storage once.
struct SendTally {
    uint64_t bytes = 0;
    int note_fd = -1;
    size_t note_size = 0;
    char head[status_prefix];
};

thread_local SendTally tally;

void note_sent(SendTally &t, int fd, const char *data, size_t n)
{
    if (t.note_fd != fd) {
        t.note_fd = fd;
        t.note_size = 0;
    }
    size_t take = n < status_prefix - t.note_size ? n : status_prefix - t.note_size;
    memcpy(t.head + t.note_size, data, take);
    t.note_size += take;
}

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
        SendTally &t = tally;
        t.bytes += static_cast<uint64_t>(n);
        if (t.note_fd != fd || t.note_size < status_prefix)
            note_sent(t, fd, p, static_cast<size_t>(n));
        p += n;
        size -= static_cast<size_t>(n);
    } while (size > 0);
    return true;
}

uint64_t bytes_sent_by_thread() { return tally.bytes; }

int take_sent_status(int fd)
{
    SendTally &t = tally;
    if (t.note_fd != fd)
        return 0;
    const char *h = t.head;
    bool status_line = t.note_size == status_prefix && memcmp(h, "HTTP/", 5) == 0 && is_digit(h[5]) && h[6] == '.' &&
                       is_digit(h[7]) && h[8] == ' ' && is_digit(h[9]) && is_digit(h[10]) && is_digit(h[11]);
    int status = status_line ? (h[9] - '0') * 100 + (h[10] - '0') * 10 + (h[11] - '0') : t.note_size ? -1 : 0;
    t.note_fd = -1;
    t.note_size = 0;
    return status;
}

int write_all(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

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
