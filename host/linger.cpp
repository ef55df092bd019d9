// The lingering connections: handed over under a lock, kept by the loop
// in an indexed heap by deadline.
#include "linger.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace tarn {

namespace {

constexpr uint64_t wake_tag = uint64_t{1} << 32;
// One call reads at most this much from one connection, so that a client
// that sends fast cannot hold the loop; the epoll set reports the rest.
constexpr uint64_t read_per_call = 64 * 1024;

} // namespace

LingerSet::LingerSet(int epoll_fd, size_t capacity)
    : epoll_fd_(epoll_fd), capacity_(capacity), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = wake_tag;
    if (!wake_ || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_.get(), &ev) != 0)
        throw std::system_error(errno, std::generic_category(), "lingering connections");
}

LingerSet::~LingerSet()
{
    for (int fd : heap_)
        ::close(fd);
    for (const Handed &h : handed_)
        ::close(h.fd);
}

long long LingerSet::now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

size_t LingerSet::size() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return heap_.size() + handed_.size();
}

bool LingerSet::drain(int fd, Slot &s, long long now)
{
    char sink[16 * 1024];
    uint64_t read = 0;
    while (read < read_per_call) {
        ssize_t n = recv(fd, sink, static_cast<size_t>(std::min<uint64_t>(sizeof sink, s.left)), MSG_DONTWAIT);
        if (n > 0) {
            read += static_cast<uint64_t>(n);
            s.left -= static_cast<uint64_t>(n);
            if (s.left == 0)
                return false;
            s.deadline = std::min(s.end, now + s.idle_ms);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The client's end, a reset, or nothing more for now.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void LingerSet::add(int fd, const Ending &e, long long now)
{
    shutdown(fd, SHUT_WR);
    Slot fresh;
    fresh.left = std::max<uint64_t>(e.bytes, 1);
    fresh.idle_ms = static_cast<int>(e.idle.count());
    fresh.end = now + e.total.count();
    fresh.deadline = std::min(fresh.end, now + fresh.idle_ms);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = static_cast<uint64_t>(fd);
    // Registered while this thread still owns the descriptor: once handed
    // over, the loop may close it, and its number be reused at once. An
    // event that comes before the loop took it finds it in handed_.
    if (capacity_ == 0 || !drain(fd, fresh, now) || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        handed_.push_back({fd, fresh});
    }
    long long waking = waking_at_.load(std::memory_order_acquire);
    if (waking < 0 || fresh.deadline < waking) {
        waking_at_.store(fresh.deadline, std::memory_order_release);
        uint64_t one = 1;
        if (write(wake_.get(), &one, sizeof one) < 0) {
            // Only a counter that is full fails, and it wakes the loop.
        }
    }
}

void LingerSet::take_handed()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        taking_.swap(handed_);
    }
    for (const Handed &h : taking_) {
        if (heap_.size() >= capacity_)
            close_held(heap_[0]);
        if (slots_.size() <= static_cast<size_t>(h.fd))
            slots_.resize(static_cast<size_t>(h.fd) + 1);
        Slot &s = slots_[static_cast<size_t>(h.fd)];
        s = h.slot;
        s.heap = static_cast<int>(heap_.size());
        heap_.push_back(h.fd);
        heap_up(heap_.size() - 1);
    }
    taking_.clear();
}

void LingerSet::handle(const epoll_event &event, long long now)
{
    if (event.data.u64 == wake_tag) {
        uint64_t count;
        if (read(wake_.get(), &count, sizeof count) < 0) {
            // Nothing to take: another handle took it.
        }
        return;
    }
    if (event.data.u64 >= wake_tag)
        return;
    size_t fd = static_cast<size_t>(event.data.u64);
    if (fd >= slots_.size() || slots_[fd].heap < 0)
        take_handed();
    // Still none: an event of a connection closed since (a registration
    // that a forked child's copy of the descriptor kept alive).
    if (fd >= slots_.size() || slots_[fd].heap < 0)
        return;
    Slot &s = slots_[fd];
    if (drain(static_cast<int>(fd), s, now))
        heap_down(static_cast<size_t>(s.heap)); // a byte moves the idle deadline on
    else
        close_held(static_cast<int>(fd));
}

int LingerSet::expire(long long now, int longest)
{
    take_handed();
    while (!heap_.empty() && slots_[static_cast<size_t>(heap_[0])].deadline <= now)
        close_held(heap_[0]);
    long long wait = heap_.empty() ? -1 : slots_[static_cast<size_t>(heap_[0])].deadline - now;
    if (longest >= 0 && (wait < 0 || wait > longest))
        wait = longest;
    waking_at_.store(wait < 0 ? -1 : now + wait, std::memory_order_release);
    return static_cast<int>(wait);
}

void LingerSet::close_held(int fd)
{
    Slot &s = slots_[static_cast<size_t>(fd)];
    heap_remove(static_cast<size_t>(s.heap));
    s.heap = -1;
    // Closing the last copy leaves the epoll set too.
    ::close(fd);
}

void LingerSet::heap_up(size_t i)
{
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!earlier(i, parent))
            break;
        std::swap(heap_[i], heap_[parent]);
        slots_[static_cast<size_t>(heap_[i])].heap = static_cast<int>(i);
        slots_[static_cast<size_t>(heap_[parent])].heap = static_cast<int>(parent);
        i = parent;
    }
}

void LingerSet::heap_down(size_t i)
{
    while (true) {
        size_t first = i, left = 2 * i + 1, right = left + 1;
        if (left < heap_.size() && earlier(left, first))
            first = left;
        if (right < heap_.size() && earlier(right, first))
            first = right;
        if (first == i)
            return;
        std::swap(heap_[i], heap_[first]);
        slots_[static_cast<size_t>(heap_[i])].heap = static_cast<int>(i);
        slots_[static_cast<size_t>(heap_[first])].heap = static_cast<int>(first);
        i = first;
    }
}

void LingerSet::heap_remove(size_t i)
{
    size_t last = heap_.size() - 1;
    if (i != last) {
        heap_[i] = heap_[last];
        slots_[static_cast<size_t>(heap_[i])].heap = static_cast<int>(i);
    }
    heap_.pop_back();
    if (i < heap_.size()) {
        heap_down(i);
        heap_up(i);
    }
}

} // namespace tarn
