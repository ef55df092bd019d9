// Accepting thread, bounded queue and worker pool.
#include "server.h"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "respond.h"
#include "restart.h"

namespace tarn {

namespace {

// A client refused with 503 gets this long to read it and close.
constexpr std::chrono::milliseconds reject_linger(1000);
// Connections whose answer is out, waiting for their client's close: each
// holds a descriptor, and a client that never closes holds it for the
// linger's few seconds. Beyond the bound the nearest to its end is closed.
constexpr size_t max_lingering = 4096;
constexpr long long accept_pause_ms = 100;
// The accepting thread's own descriptors in its epoll set.
constexpr uint64_t signal_tag = LingerSet::first_free_tag;
constexpr uint64_t listen_tag = LingerSet::first_free_tag + 1;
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
        // With 4 slots, head_ 3 and count_ 2 the client goes to slot 1 and count_ becomes 3. A
        // ring of no slots counts as full above, so the modulo by zero is not reached.
        ring_[(head_ + count_++) % ring_.size()] = c;
    }
    ready_.notify_one();
    return true;
}

bool ClientQueue::pop(Client &c, bool wait)
{
    std::unique_lock<std::mutex> hold(lock_);
    if (wait)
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
    Ending e;
    e.idle = e.total = reject_linger;
    lingering_->add(fd, e, LingerSet::now_ms());
}

void Server::pause_accepting(bool paused)
{
    if (paused) {
        epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listen_fd_, nullptr);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = listen_tag;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_fd_, &ev);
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
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                accept_paused_until_ = LingerSet::now_ms() + accept_pause_ms;
                pause_accepting(true);
            }
            return;
        }
        c.accepted = Stamp::now();
        c.local_port = static_cast<uint16_t>(port_);
        Stats &stats = *site_.stats;
        stats.waiting.fetch_add(1, std::memory_order_relaxed);
        if (!queue_.push(c)) {
            stats.waiting.fetch_sub(1, std::memory_order_relaxed);
            reject(c);
        }
    }
}

bool Server::take_waiting(Client &c)
{
    socklen_t len = sizeof c.peer;
    do
        c.fd = accept4(listen_fd_, reinterpret_cast<sockaddr *>(&c.peer), &len, SOCK_CLOEXEC);
    while (c.fd < 0 && errno == EINTR);
    if (c.fd < 0)
        return false; // none waiting, or none can be taken now: the accepting thread sees to them
    c.accepted = Stamp::now();
    c.local_port = static_cast<uint16_t>(port_);
    return true;
}

void Server::stop_accepting()
{
    // Workers accept from the listening socket's number at any time: it
    // is replaced at once by a socket that listens to nothing (where
    // accept fails), which closes the listening socket, and closed itself
    // once the workers have stopped.
    int nothing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nothing >= 0) {
        dup3(nothing, listen_fd_, O_CLOEXEC);
        ::close(nothing);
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
    // Linux gives accepted sockets the listening socket's options: set
    // here once, not on every connection (see Client).
    timeval send_timeout = {site_.idle_timeout, 0};
    setsockopt(listen_fd_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    set_nodelay(listen_fd_);
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) {
        ::close(sig_fd);
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = signal_tag;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, sig_fd, &ev);
    pause_accepting(false);
    try {
        lingering_ = std::make_unique<LingerSet>(epoll_.get(), max_lingering);
    } catch (const std::system_error &) { // no eventfd: as without a signalfd
        ::close(sig_fd);
        return false;
    }
    finish_connections_in(lingering_.get());

    running_ = static_cast<size_t>(site_.threads);
    for (int i = 0; i < site_.threads; ++i) {
        workers_.push_back(std::make_unique<Worker>(site_, streams_));
        Worker *w = workers_.back().get();
        threads_.emplace_back([this, w] {
            Client c;
            Stats &stats = *site_.stats;
            while (true) {
                // Those queued first, as they came; then one from the
                // backlog, without a turn through the accepting thread.
                bool queued = queue_.pop(c, false);
                if (!queued && !take_waiting(c)) {
                    if (!queue_.pop(c, true))
                        break;
                    queued = true;
                }
                if (queued)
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

    epoll_event events[64];
    while (true) {
        long long now = LingerSet::now_ms();
        if (accept_paused_until_ != 0 && now >= accept_paused_until_) {
            accept_paused_until_ = 0;
            pause_accepting(false);
        }
        int longest = accept_paused_until_ != 0 ? static_cast<int>(accept_paused_until_ - now) : -1;
        int ready = epoll_wait(epoll_.get(), events, 64, lingering_->expire(now, longest));
        if (ready < 0 && errno != EINTR)
            break;
        bool signalled = false;
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.u64 == signal_tag)
                signalled = true;
            else if (events[i].data.u64 == listen_tag)
                accept_ready(); // before the lingering ones: a new client waits for it
        }
        now = LingerSet::now_ms();
        for (int i = 0; i < ready; ++i)
            if (events[i].data.u64 < LingerSet::first_free_tag)
                lingering_->handle(events[i], now);
        // SIGUSR2 starts a successor, and accepting goes on until it is
        // ready; SIGINT and SIGTERM (also the one a ready successor
        // brings) end it.
        if (signalled && !site_.restart->keep_accepting(sig_fd, listen_fd_))
            break;
    }
    // Connections that end from here on are drained by their own thread;
    // those held are closed with the server.
    finish_connections_in(nullptr);
    ::close(sig_fd);
    stop_accepting();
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
            w->cut();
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
