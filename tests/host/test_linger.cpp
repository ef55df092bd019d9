// The lingering connections over loopback TCP, where a close with unread
// input resets the connection as it does for real clients: held until the
// client's close, its bound of bytes or its deadline, and not a moment
// less; an early answer's announced body drained whole. Times are passed
// in, so no test waits for a deadline.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "linger.h"
#include "support/handles.h"
#include "support/io.h"

using tarn::Ending;
using tarn::LingerSet;
using tk::unique_fd;

namespace {

constexpr long long t0 = 1000000; // a steady time in ms, for the tests that pass their own

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A connected loopback TCP pair: the host's end and the client's.
struct Pair {
    unique_fd host, client;
};

Pair connected()
{
    unique_fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener.get(), 4), 0);
    EXPECT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
    Pair p;
    p.client.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(connect(p.client.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    p.host.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(p.host);
    // A client that stops being read cannot hang a test.
    timeval guard = {10, 0};
    setsockopt(p.client.get(), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    setsockopt(p.client.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    return p;
}

// Everything the client receives up to the host's end; "RESET" when the
// connection was reset instead.
std::string read_to_end(int fd)
{
    std::string got;
    char buffer[65536];
    while (true) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            got.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n == 0 ? got : "RESET";
    }
}

// The accepting thread's loop as a test runs it.
class Loop {
public:
    Loop(size_t capacity = 16) : epoll_(epoll_create1(EPOLL_CLOEXEC)), set(epoll_.get(), capacity) {}

    // Waits up to `wait_ms` for events and hands each to the set; the count.
    int step(int wait_ms = 10000, long long now = LingerSet::now_ms())
    {
        epoll_event events[16];
        int n = epoll_wait(epoll_.get(), events, 16, wait_ms);
        for (int i = 0; i < n; ++i)
            set.handle(events[i], now);
        return n;
    }

    // Steps until `fd` is no longer held (false after a thousand steps).
    bool until_closed(int fd)
    {
        for (int i = 0; i < 1000 && is_open(fd); ++i)
            step();
        return !is_open(fd);
    }

private:
    unique_fd epoll_;

public:
    LingerSet set;
};

TEST(HostLinger, ClosesAtTheClientsEnd)
{
    Loop loop;
    Pair p = connected();
    ASSERT_TRUE(tk::send_all(p.host.get(), "answer", 6, MSG_NOSIGNAL));
    int fd = p.host.release();
    loop.set.add(fd, Ending{}, LingerSet::now_ms());
    EXPECT_EQ(loop.set.size(), 1u);
    EXPECT_TRUE(is_open(fd));
    // The sending side is shut: the client reads the answer and its end,
    // and sends a late byte (what a pipelining client does) before it
    // closes. Neither resets anything.
    EXPECT_EQ(read_to_end(p.client.get()), "answer");
    ASSERT_TRUE(tk::send_all(p.client.get(), "late", 4, MSG_NOSIGNAL));
    p.client.reset();
    EXPECT_TRUE(loop.until_closed(fd));
    EXPECT_EQ(loop.set.size(), 0u);
}

TEST(HostLinger, AClientThatClosedAlreadyIsClosedAtOnce)
{
    Loop loop;
    Pair p = connected();
    ASSERT_TRUE(tk::send_all(p.client.get(), "bye", 3, MSG_NOSIGNAL));
    p.client.reset();
    // Its bytes and its FIN are there before the host ends the connection.
    char byte;
    while (recv(p.host.get(), &byte, 1, MSG_PEEK) != 1) {
    }
    int fd = p.host.release();
    loop.set.add(fd, Ending{}, LingerSet::now_ms());
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(loop.set.size(), 0u);
    EXPECT_EQ(loop.step(0), 0); // nothing was registered
}

TEST(HostLinger, ClosesAfterItsBoundOfBytes)
{
    constexpr size_t bound = 1 << 20;
    struct Case {
        size_t sent;
        bool closed;
    } cases[] = {{bound - 1, false}, {bound, true}, {3 * bound, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        Loop loop;
        Pair p = connected();
        int fd = p.host.release();
        loop.set.add(fd, Ending{}, LingerSet::now_ms());
        // Sent from a thread: what the host does not read stays in the
        // client's buffers, and its close ends the send.
        std::thread sender([&] {
            std::string junk(c.sent, 'j');
            tk::send_all(p.client.get(), junk.data(), junk.size(), MSG_NOSIGNAL);
        });
        if (c.closed) {
            EXPECT_TRUE(loop.until_closed(fd));
        } else {
            while (loop.step(500) > 0) { // until all is read
            }
        }
        sender.join();
        EXPECT_EQ(!is_open(fd), c.closed);
        EXPECT_EQ(loop.set.size(), c.closed ? 0u : 1u);
    }
}

TEST(HostLinger, ClosesAtItsDeadline)
{
    Loop loop;
    Pair p = connected();
    int fd = p.host.release();
    loop.set.add(fd, Ending{}, t0);
    EXPECT_EQ(loop.set.expire(t0), 3000);
    EXPECT_EQ(loop.set.expire(t0 + 2999), 1);
    EXPECT_EQ(loop.set.expire(t0 + 1000, 50), 50); // the caller's own limit
    EXPECT_TRUE(is_open(fd));
    // Bytes move no deadline of the usual linger: it is 3 s in all.
    ASSERT_TRUE(tk::send_all(p.client.get(), "x", 1, MSG_NOSIGNAL));
    EXPECT_GE(loop.step(10000, t0 + 2500), 1);
    EXPECT_EQ(loop.set.expire(t0 + 2500), 500);
    EXPECT_EQ(loop.set.expire(t0 + 3000), -1);
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(loop.set.size(), 0u);
    // The client was not reading and has nothing unread: a plain end.
    EXPECT_EQ(read_to_end(p.client.get()), "");
}

TEST(HostLinger, AnIdleDeadlineMovesWithEachByteUpToItsTotal)
{
    Loop loop;
    Pair p = connected();
    int fd = p.host.release();
    Ending e;
    e.idle = std::chrono::milliseconds(500);
    e.total = std::chrono::milliseconds(2000);
    loop.set.add(fd, e, t0);
    EXPECT_EQ(loop.set.expire(t0), 500);
    for (long long at = t0 + 400; at <= t0 + 1600; at += 400) {
        ASSERT_TRUE(tk::send_all(p.client.get(), "x", 1, MSG_NOSIGNAL));
        EXPECT_GE(loop.step(10000, at), 1);
        // The idle deadline, but never past the total.
        EXPECT_EQ(loop.set.expire(at), std::min(500LL, t0 + 2000 - at));
    }
    EXPECT_EQ(loop.set.expire(t0 + 1999), 1);
    EXPECT_TRUE(is_open(fd));
    EXPECT_EQ(loop.set.expire(t0 + 2000), -1);
    EXPECT_FALSE(is_open(fd));
}

TEST(HostLinger, DrainsAnAnnouncedBodyAfterAnEarlyAnswer)
{
    // A client that sends its whole body before it reads, as Python's
    // http.client does, after an answer that refused the body: the host
    // drains the body's length, and the client gets its answer whole.
    constexpr size_t body = 3 << 20;
    Loop loop;
    Pair p = connected();
    const std::string answer = "HTTP/1.0 413 Payload Too Large\r\n\r\n";
    ASSERT_TRUE(tk::send_all(p.host.get(), answer.data(), answer.size(), MSG_NOSIGNAL));
    int fd = p.host.release();
    Ending e;
    e.bytes = body + e.bytes;
    e.idle = std::chrono::seconds(10);
    e.total = std::chrono::seconds(30);
    loop.set.add(fd, e, LingerSet::now_ms());
    std::string got;
    std::thread client([&] {
        std::string junk(body, 'b');
        tk::send_all(p.client.get(), junk.data(), junk.size(), MSG_NOSIGNAL);
        got = read_to_end(p.client.get());
        p.client.reset();
    });
    for (int i = 0; i < 10000 && is_open(fd); ++i)
        loop.step();
    client.join();
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(got, answer);
}

TEST(HostLinger, OneMoreThanItsCapacityClosesTheNearestDeadline)
{
    Loop loop(2);
    Pair a = connected(), b = connected(), c = connected();
    int fa = a.host.release(), fb = b.host.release(), fc = c.host.release();
    Ending longer;
    longer.total = longer.idle = std::chrono::seconds(10);
    loop.set.add(fa, longer, t0);
    loop.set.add(fb, Ending{}, t0 + 10); // ends first
    loop.set.add(fc, Ending{}, t0 + 20);
    // The loop takes what was handed over when it next looks.
    EXPECT_EQ(loop.set.expire(t0 + 20), 3000); // c's, then a's
    EXPECT_EQ(loop.set.size(), 2u);
    EXPECT_TRUE(is_open(fa));
    EXPECT_FALSE(is_open(fb));
    EXPECT_TRUE(is_open(fc));
    EXPECT_EQ(loop.set.expire(t0 + 3020), 10000 - 3020);
    EXPECT_FALSE(is_open(fc));
}

TEST(HostLinger, AnAddFromAnotherThreadWakesTheLoopOnlyForAnEarlierDeadline)
{
    Loop loop;
    EXPECT_EQ(loop.set.expire(t0), -1); // the loop would wait for ever
    Pair a = connected(), b = connected();
    int fa = a.host.release(), fb = b.host.release();
    std::thread([&] { loop.set.add(fa, Ending{}, t0); }).join();
    EXPECT_EQ(loop.step(10000, t0), 1); // the set's wake-up
    EXPECT_EQ(loop.set.expire(t0), 3000);
    Ending later;
    later.total = later.idle = std::chrono::seconds(10);
    std::thread([&] { loop.set.add(fb, later, t0); }).join();
    EXPECT_EQ(loop.step(0, t0), 0);
    EXPECT_EQ(loop.set.size(), 2u);
}

} // namespace
