// Accepting thread, bounded queue and worker pool.
#include "server.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "respond.h"
#include "restart.h"

namespace tarn {

namespace {

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A client refused with 503 gets this long to read it and close.
constexpr long long reject_linger_ms = 1000;
constexpr size_t max_rejected = 256;
constexpr long long accept_pause_ms = 100;
// On SIGINT/SIGTERM, running requests get this long to end; then the
// connections are cut and the workers get a little longer.
constexpr auto stop_grace = std::chrono::seconds(10);
constexpr auto cut_grace = std::chrono::seconds(2);

// The port a socket is bound to, and with `address` its address as
// numbers.
int local_port(int fd, std::string *address)
{
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
    if (address) {
        char host[NI_MAXHOST] = "";
        getnameinfo(reinterpret_cast<sockaddr *>(&local), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
        *address = host;
    }
    return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port
                                             : reinterpret_cast<sockaddr_in *>(&local)->sin_port);
}

} // namespace

bool ClientQueue::push(const Client &c)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (closed_ || count_ == ring_.size())
            return false;
        ring_[(head_ + count_++) % ring_.size()] = c;
    }
    ready_.notify_one();
    return true;
}

bool ClientQueue::pop(Client &c)
{
    std::unique_lock<std::mutex> hold(lock_);
    ready_.wait(hold, [this] { return count_ > 0 || closed_; });
    if (count_ == 0)
        return false;
    c = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return true;
}

void ClientQueue::close()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
    }
    ready_.notify_all();
}

Server::~Server()
{
    if (listen_fd_ >= 0)
        ::close(listen_fd_);
    for (const Rejected &r : rejected_)
        ::close(r.fd);
}

bool Server::listen(std::string &error)
{
    if (int fd = inherited_listener(error); fd != -1) {
        if (fd < 0)
            return false;
        listen_fd_ = fd;
        port_ = local_port(fd, &address_);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    std::string port = std::to_string(site_.port);
    if (int rc = getaddrinfo(site_.bind.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = "bad bind address " + site_.bind + ": " + gai_strerror(rc);
        return false;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo *)> hold(found, freeaddrinfo);
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        error = "cannot listen on " + site_.bind + " port " + port + ": " + strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    port_ = local_port(fd, nullptr);
    listen_fd_ = fd;
    address_ = site_.bind;
    return true;
}

std::string Server::url() const
{
    bool v6 = address_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_) + "/";
}

void Server::reject(const Client &c)
{
    int fd = c.fd;
    // Nonblocking, so that a client that does not read cannot hold up the
    // accepting thread; the answer fits the fresh socket's buffer anyway.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    answer_status(fd, 503);
    AccessRecord record(c.accepted, c.peer);
    record.status = 503;
    record_exchange(site_, record, fd);
    shutdown(fd, SHUT_WR);
    if (rejected_.size() >= max_rejected) {
        ::close(fd);
        return;
    }
    rejected_.push_back({fd, now_ms() + reject_linger_ms});
}

void Server::accept_ready()
{
    while (true) {
        Client c;
        socklen_t len = sizeof c.peer;
        c.fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&c.peer), &len, SOCK_CLOEXEC);
        if (c.fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors or memory: the connection stays in the
            // backlog, and polling the listening socket again at once
            // would spin.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                accept_paused_until_ = now_ms() + accept_pause_ms;
            return;
        }
        c.accepted = Stamp::now();
        Stats &stats = *site_.stats;
        stats.waiting.fetch_add(1, std::memory_order_relaxed);
        if (!queue_.push(c)) {
            stats.waiting.fetch_sub(1, std::memory_order_relaxed);
            reject(c);
        }
    }
}

// Reads and drops what refused clients send; closes them at their end of
// input or deadline.
void Server::linger_step(bool final)
{
    long long now = now_ms();
    char sink[1024];
    for (size_t i = 0; i < rejected_.size();) {
        Rejected &r = rejected_[i];
        bool done = final || now >= r.deadline_ms;
        while (!done) {
            ssize_t n = recv(r.fd, sink, sizeof sink, 0);
            if (n > 0)
                continue;
            done = n == 0 || (errno != EAGAIN && errno != EINTR);
            break;
        }
        if (done) {
            ::close(r.fd);
            rejected_[i] = rejected_.back();
            rejected_.pop_back();
        } else {
            ++i;
        }
    }
}

bool Server::run()
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR2);
    int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sig_fd < 0)
        return false;

    running_ = static_cast<size_t>(site_.threads);
    for (int i = 0; i < site_.threads; ++i) {
        workers_.push_back(std::make_unique<Worker>(site_, streams_));
        Worker *w = workers_.back().get();
        threads_.emplace_back([this, w] {
            Client c;
            Stats &stats = *site_.stats;
            while (queue_.pop(c)) {
                stats.waiting.fetch_sub(1, std::memory_order_relaxed);
                stats.busy.fetch_add(1, std::memory_order_relaxed);
                serve_connection(*w, c);
                stats.busy.fetch_sub(1, std::memory_order_relaxed);
            }
            std::lock_guard<std::mutex> hold(finished_lock_);
            --running_;
            finished_.notify_all();
        });
    }
    site_.restart->ready();

    std::vector<pollfd> polled;
    while (true) {
        bool paused = now_ms() < accept_paused_until_;
        polled.assign({{sig_fd, POLLIN, 0}, {paused ? -1 : listen_fd_, POLLIN, 0}});
        long long next = paused ? accept_paused_until_ : -1;
        for (const Rejected &r : rejected_) {
            polled.push_back({r.fd, POLLIN, 0});
            next = next < 0 || r.deadline_ms < next ? r.deadline_ms : next;
        }
        int wait = next < 0 ? -1 : static_cast<int>(std::max(0LL, next - now_ms()));
        int ready = poll(polled.data(), polled.size(), wait);
        if (ready < 0 && errno != EINTR)
            break;
        // SIGUSR2 starts a successor, and accepting goes on until it is
        // ready; SIGINT and SIGTERM (also the one a ready successor
        // brings) end it.
        if (polled[0].revents && !site_.restart->keep_accepting(sig_fd, listen_fd_))
            break;
        if (polled[1].revents)
            accept_ready();
        linger_step(false);
    }
    ::close(sig_fd);
    ::close(listen_fd_);
    listen_fd_ = -1;
    linger_step(true);
    return stop_workers();
}

bool Server::stop_workers()
{
    queue_.close();
    if (site_.plugin.option) // scripts waiting in a sleep end it
        site_.plugin.option("stopping", "1");
    // Streams end on threads of their own and do not wake the wait: it
    // looks again every tenth of a second.
    auto idle = [this] { return running_ == 0 && streams_.running() == 0; };
    std::unique_lock<std::mutex> hold(finished_lock_);
    auto wait_until = [&](std::chrono::steady_clock::time_point deadline, bool interrupt) {
        while (!idle() && std::chrono::steady_clock::now() < deadline) {
            if (interrupt) {
                hold.unlock();
                for (auto &w : workers_)
                    w->interrupt(false);
                streams_.interrupt(false);
                hold.lock();
            }
            finished_.wait_for(hold, std::chrono::milliseconds(100), idle);
        }
    };
    // WebSocket sessions have no natural end: their scripts see the end of
    // input. The call repeats, for sessions that start from the queue.
    wait_until(std::chrono::steady_clock::now() + stop_grace, true);
    if (!idle()) {
        hold.unlock();
        for (auto &w : workers_)
            w->interrupt(true);
        streams_.interrupt(true);
        hold.lock();
        wait_until(std::chrono::steady_clock::now() + cut_grace, false);
    }
    bool stopped = idle();
    hold.unlock();
    for (std::thread &t : threads_) {
        if (stopped)
            t.join();
        else
            t.detach();
    }
    threads_.clear();
    if (stopped)
        streams_.join(); // their threads' ends, in the plugin too
    return stopped;
}

} // namespace tarn
