// Host answers, the written-bytes probe and the graceful close.
#include "respond.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "http.h"

namespace tarn {

bool send_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void answer_status(int fd, int status, const char *extra)
{
    const char *reason = reason_phrase(status);
    char body[96];
    int body_len = snprintf(body, sizeof body, "%d %s\n", status, reason);
    char head[512];
    int len = snprintf(head, sizeof head,
                       "HTTP/1.0 %d %s\r\nServer: tarn\r\nContent-Type: text/plain\r\n"
                       "Content-Length: %d\r\nConnection: close\r\n%s\r\n%s",
                       status, reason, body_len, extra, body);
    if (len > 0 && static_cast<size_t>(len) < sizeof head)
        send_all(fd, head, static_cast<size_t>(len));
}

uint64_t bytes_written(int fd)
{
    struct tcp_info info {};
    socklen_t len = sizeof info;
    uint64_t acked = 0;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0)
        acked = info.tcpi_bytes_acked;
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0)
        queued = 0;
    return acked + static_cast<uint64_t>(queued);
}

void set_cork(int fd, bool on)
{
    int value = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

void set_nodelay(int fd)
{
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

namespace {

// A close with unread input makes the kernel reset the connection, and a
// reset can destroy the answer before the client has read it: read until
// the client closes, bounded in time and bytes.
void linger_and_close(int fd)
{
    constexpr auto linger = std::chrono::seconds(1);
    constexpr size_t max_drain = 1 << 20;
    shutdown(fd, SHUT_WR);
    auto end = std::chrono::steady_clock::now() + linger;
    char buffer[4096];
    size_t drained = 0;
    while (drained < max_drain) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        drained += static_cast<size_t>(n);
    }
    close(fd);
}

} // namespace

void finish_connection(int fd, bool read_whole)
{
    // A client whose request was read to its end sends nothing more and
    // waits for the close, so waiting for its FIN would only hold the
    // worker for a round trip. What did arrive since (a half-close, or
    // bytes of a client that sends beyond its request) decides.
    if (read_whole) {
        char byte;
        ssize_t n;
        do
            n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        while (n < 0 && errno == EINTR);
        if (n <= 0) { // nothing pending, the client's FIN, or a reset
            close(fd);
            return;
        }
    }
    linger_and_close(fd);
}

} // namespace tarn
