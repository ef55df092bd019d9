// Load generator for the HTTP figures: a fixed number of connections kept
// busy, each carrying exactly one request on a new connection to
// 127.0.0.1. The plugin's responses carry no Content-Length and end when
// the server closes, so a response counts once it has been read to end of
// stream and starts with a 200 status line (and holds the expected text,
// when one is given). Prints one line of key=value figures.
//
//   tk_loadgen --port N [--connections C] [--seconds S] [--warmup S]
//              [--threads T] [--path P] [--expect TEXT] [--show]
//
// --show fetches one response, prints it and exits. Load goes only to the
// loopback address, and every run is bounded in connections and time.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// Settings of one run. The member values are the defaults, which parse overwrites as it meets
// options and then checks against the limits.
struct options {
    int port = 0;
    int connections = 64;
    double seconds = 3;
    double warmup = 1;
    // 0 lets main choose: one thread per available CPU, at most 8, and never more than there are
    // connections.
    int threads = 0;
    std::string path = "/";
    // Empty means that the status line alone decides whether a response is good.
    std::string expect;
    bool show = false;
};

// The longest response kept for checking; the rest is read and dropped.
constexpr size_t keep_bytes = 64 * 1024;
// Counted from the moment open starts the connection, so connecting and sending use up part of it.
// The sweep in worker::run enforces it, and therefore notices an overdue response a little late.
constexpr auto response_timeout = std::chrono::seconds(10);

// One slot of the load. It is reused for one request after another: open resets it, step moves it
// from sending to reading once sent reaches the request's length, and fd is -1 while it holds no
// socket.
struct connection {
    int fd = -1;
    clock_type::time_point started;
    size_t sent = 0;
    std::string response;
};

// Each worker fills its own totals without locks; main reads them only after joining the threads.
// bad counts responses read to the end but not acceptable, errors counts connections that failed
// or timed out, and only ok responses add a latency.
struct totals {
    uint64_t ok = 0, bad = 0, errors = 0;
    std::vector<uint32_t> latency_us;
};

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Connection: close matters because the end of the stream is the only sign of a complete response.
// The path goes in exactly as given.
std::string request_text(const options &o)
{
    return "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
           "\r\nUser-Agent: tk_loadgen\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

// The 9 characters compared first also guard the next check: a shorter response fails here, so
// compare at position 9 never starts past the end, which would throw. A worker's response holds
// only its first keep_bytes, so expected text further on is not found.
bool acceptable(const std::string &r, const options &o)
{
    if (r.compare(0, 9, "HTTP/1.0 ") != 0 && r.compare(0, 9, "HTTP/1.1 ") != 0)
        return false;
    if (r.compare(9, 3, "200") != 0)
        return false;
    return o.expect.empty() || r.find(o.expect) != std::string::npos;
}

// Keeps count connections busy from a single thread with its own epoll set. Whenever a request
// finishes or fails, restart opens the next one in the same slot, so the number in flight stays
// level until the stop time.
class worker {
public:
    worker(const options &o, int connections, clock_type::time_point measure_from, clock_type::time_point stop)
        : o_(o), request_(request_text(o)), count_(connections), from_(measure_from), stop_(stop)
    {
    }

    void run()
    {
        ep_ = epoll_create1(0);
        // Sized once, before any open, because epoll holds pointers to the elements; resizing
        // later would leave those pointers dangling.
        conns_.resize(static_cast<size_t>(count_));
        for (auto &c : conns_)
            open(c);
        epoll_event events[256];
        auto swept = clock_type::now();
        while (clock_type::now() < stop_) {
            // The 100 ms limit lets the loop notice the stop time and run the sweep even when no
            // socket has anything to report.
            int n = epoll_wait(ep_, events, 256, 100);
            for (int i = 0; i < n; ++i)
                step(*static_cast<connection *>(events[i].data.ptr), events[i].events);
            auto now = clock_type::now();
            if (now - swept > std::chrono::milliseconds(100)) {
                swept = now;
                // A response that takes this long has failed; its slot goes on.
                for (auto &c : conns_)
                    if (c.fd >= 0 && now - c.started > response_timeout)
                        fail(c);
            }
        }
        for (auto &c : conns_)
            if (c.fd >= 0)
                close(c.fd);
        close(ep_);
    }

    totals result;

private:
    void open(connection &c)
    {
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        c.sent = 0;
        c.response.clear();
        // The latency clock starts before connect, so the figures include setting up the
        // connection.
        c.started = clock_type::now();
        if (c.fd < 0) {
            ++result.errors;
            return;
        }
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a = loopback(o_.port);
        // The socket is non-blocking, so EINPROGRESS is the normal answer; the outcome arrives
        // later as an EPOLLOUT, EPOLLERR or EPOLLHUP event.
        if (connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            fail(c);
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.ptr = &c;
        epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    }

    void restart(connection &c)
    {
        // Closing the only descriptor of the socket also takes it out of the epoll set. The -1
        // that follows makes the sweep and the final cleanup pass over the slot if it is not
        // opened again.
        close(c.fd);
        c.fd = -1;
        if (clock_type::now() < stop_)
            open(c);
    }

    void fail(connection &c)
    {
        // Failures of requests begun during the warmup are not counted, but their slots are still
        // refilled.
        if (c.started >= from_)
            ++result.errors;
        restart(c);
    }

    // Handles one event according to the slot's phase. While sending, an error or hangup means
    // failure; while reading, recv decides instead, so that data which arrived before a hangup is
    // still collected.
    void step(connection &c, uint32_t events)
    {
        if (c.sent < request_.size()) {
            if (events & (EPOLLERR | EPOLLHUP)) {
                fail(c);
                return;
            }
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would end the whole process.
            ssize_t n = send(c.fd, request_.data() + c.sent, request_.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN)
                    fail(c);
                return;
            }
            c.sent += static_cast<size_t>(n);
            if (c.sent == request_.size()) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.ptr = &c;
                // Epoll is level-triggered here, so continuing to watch for EPOLLOUT would wake
                // the loop constantly on a writable socket while the response is awaited.
                epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
            }
            return;
        }
        char buf[16384];
        for (;;) {
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                // The inner min keeps the unsigned subtraction from wrapping. With 60000 bytes
                // kept and 16384 received, room is 5536 and the rest is dropped; once 65536 are
                // kept, room is 0 and reading only drains.
                size_t room = keep_bytes - std::min(keep_bytes, c.response.size());
                c.response.append(buf, std::min(room, static_cast<size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EAGAIN)
                return;
            if (n < 0) {
                fail(c);
                return;
            }
            finish(c); // end of stream: the response is complete
            return;
        }
    }

    void finish(connection &c)
    {
        auto now = clock_type::now();
        // Only requests that lie wholly inside the measured window count. With a warmup of 1 s,
        // one started at 0.9 s and finished at 1.1 s is ignored.
        if (c.started >= from_ && now <= stop_) {
            if (acceptable(c.response, o_)) {
                ++result.ok;
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - c.started).count();
                result.latency_us.push_back(static_cast<uint32_t>(us));
            } else {
                ++result.bad;
            }
        }
        restart(c);
    }

    const options &o_;
    std::string request_;
    int count_;
    clock_type::time_point from_, stop_;
    int ep_ = -1;
    std::vector<connection> conns_;
};

// Uses a blocking socket and keeps the whole response, without the keep_bytes limit. The exit
// status is 0 only when the response is acceptable, so a script can use it as a check.
int show(const options &o)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(o.port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        perror("tk_loadgen: connect");
        return 1;
    }
    std::string req = request_text(o);
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return 1;
    std::string r;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        r.append(buf, static_cast<size_t>(n));
    close(fd);
    fwrite(r.data(), 1, r.size(), stdout);
    return acceptable(r, o) ? 0 : 1;
}

// Counts the CPUs this process may run on, not those of the machine, so a run pinned to some cores
// gets a matching number of threads.
int cpus_available()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

bool parse(int argc, char **argv, options &o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i past the value it returns. A missing last value reads as empty text: a trailing
        // --port becomes 0 and is rejected below.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            o.port = atoi(value());
        else if (a == "--connections")
            o.connections = atoi(value());
        else if (a == "--seconds")
            o.seconds = atof(value());
        else if (a == "--warmup")
            o.warmup = atof(value());
        else if (a == "--threads")
            o.threads = atoi(value());
        else if (a == "--path")
            o.path = value();
        else if (a == "--expect")
            o.expect = value();
        else if (a == "--show")
            o.show = true;
        else
            return false;
    }
    // Bounded runs: a few thousand connections, half a minute at most.
    return o.port > 0 && o.port < 65536 && o.connections >= 1 && o.connections <= 4096 && o.seconds > 0 &&
           o.seconds <= 30 && o.warmup >= 0 && o.warmup <= 10;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr, "usage: tk_loadgen --port N [--connections C<=4096] [--seconds S<=30] [--warmup S<=10]\n"
                        "                  [--threads T] [--path P] [--expect TEXT] [--show]\n");
        return 2;
    }
    if (o.show)
        return show(o);

    int threads = o.threads > 0 ? o.threads : std::min(cpus_available(), 8);
    // Guarantees every worker at least one connection.
    threads = std::min(threads, o.connections);
    auto start = clock_type::now();
    // All workers share these two instants, so their windows coincide and thread start-up falls
    // into the warmup, if there is one.
    auto from = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.warmup));
    auto stop = from + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.seconds));

    std::vector<std::unique_ptr<worker>> workers;
    for (int t = 0; t < threads; ++t) {
        // Spreads the remainder over the first workers: 64 connections on 10 threads give four
        // workers 7 and six workers 6.
        int share = o.connections / threads + (t < o.connections % threads ? 1 : 0);
        workers.push_back(std::make_unique<worker>(o, share, from, stop));
    }
    std::vector<std::thread> running;
    for (auto &w : workers)
        running.emplace_back([&w] { w->run(); });
    for (auto &t : running)
        t.join();

    totals all;
    for (auto &w : workers) {
        all.ok += w->result.ok;
        all.bad += w->result.bad;
        all.errors += w->result.errors;
        all.latency_us.insert(all.latency_us.end(), w->result.latency_us.begin(), w->result.latency_us.end());
    }
    std::sort(all.latency_us.begin(), all.latency_us.end());
    // Takes the sample at the rounded-down index, without interpolation, and converts to
    // milliseconds. For 1000 samples p99 is index 989, from 0.99 * 999 = 989.01. It relies on the
    // sort above.
    auto pct = [&](double p) -> double {
        if (all.latency_us.empty())
            return 0;
        size_t i = static_cast<size_t>(p * static_cast<double>(all.latency_us.size() - 1));
        return all.latency_us[i] / 1000.0;
    };
    // The rate divides good responses by the measured seconds alone: 6000 in 3 s print as
    // rps=2000, whatever the warmup was.
    printf("rps=%.0f ok=%llu bad=%llu errors=%llu p50_ms=%.3f p99_ms=%.3f max_ms=%.3f connections=%d threads=%d\n",
           static_cast<double>(all.ok) / o.seconds, static_cast<unsigned long long>(all.ok),
           static_cast<unsigned long long>(all.bad), static_cast<unsigned long long>(all.errors), pct(0.50), pct(0.99),
           pct(1.0), o.connections, threads);
    return 0;
}
