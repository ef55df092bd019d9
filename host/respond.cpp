// Host answers, the written-bytes probe and the hand-over of the close.
#include "respond.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "http.h"
#include "linger.h"
#include "support/io.h"

namespace tarn {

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
        tk::send_all(fd, head, static_cast<size_t>(len), send_flags);
}

void answer_continue(int fd)
{
    static constexpr char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
    tk::send_all(fd, go_on, sizeof go_on - 1, send_flags);
}

namespace {

uint64_t bytes_acked(int fd)
{
    struct tcp_info info {};
    socklen_t len = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_bytes_acked : 0;
}

} // namespace

uint64_t bytes_written(int fd)
{
    // The two counts are read one after the other: bytes acknowledged in
    // between would be in neither. The sum holds when the acknowledged
    // count is the same after the queue's was read; a few tries find such
    // a moment even while the answer streams out.
    uint64_t acked = bytes_acked(fd);
    int queued = 0;
    for (int tries = 0; tries < 8; ++tries) {
        if (ioctl(fd, SIOCOUTQ, &queued) != 0)
            queued = 0;
        uint64_t again = bytes_acked(fd);
        if (again == acked)
            break;
        acked = again;
    }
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

std::atomic<LingerSet *> lingering{nullptr};

void drain_and_close(int fd, const Ending &e)
{
    using steady = std::chrono::steady_clock;
    shutdown(fd, SHUT_WR);
    steady::time_point now = steady::now(), end = now + e.total;
    char buffer[16 * 1024];
    uint64_t drained = 0;
    while (drained < e.bytes && tk::wait_readable(fd, std::min(end, now + e.idle)) > 0) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        drained += static_cast<size_t>(n);
        now = steady::now();
    }
    close(fd);
}

} // namespace

void finish_connections_in(LingerSet *set) { lingering.store(set, std::memory_order_release); }

void finish_connection(int fd, const Ending &e)
{
    // No worker waits for a client: the loop's set does, for all of them.
    if (LingerSet *set = lingering.load(std::memory_order_acquire))
        set->add(fd, e, LingerSet::now_ms());
    else
        drain_and_close(fd, e);
}

} // namespace tarn
