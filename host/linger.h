// Connections whose answer is out, held until the client has read it.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "respond.h"
#include "support/handles.h"

namespace tarn {

// The lingering connections of one event loop. A close with unread input
// makes the kernel reset the connection, and a reset destroys what the
// client has not read yet; so a connection whose answer is out has its
// sending side shut, and what the client still sends is read and dropped
// until it closes, the bound of bytes of its `Ending` is read, or its
// deadline passes (its `Ending`'s total time, or its idle time since the
// last byte, whichever comes first). Only then is it closed.
//
// At most `capacity` connections are held: one more closes the held one
// whose deadline comes first, the oldest of those that linger the usual
// time. It has had the longest to read its answer, and a client that
// never closes cannot keep a new one from its linger.
//
// Times are milliseconds of the steady clock (`now_ms`), passed in by the
// caller. `add` may be called from any thread; everything else from the
// loop's thread only. The threads share only a short list of connections
// handed over, under a lock that no system call is made under: the loop
// takes them into its own bookkeeping when it next looks.
class LingerSet {
public:
    // The set's descriptors are registered in `epoll_fd` with `data.u64`
    // below `first_free_tag`: a loop gives its own descriptors values from
    // `first_free_tag` on and passes every other event to `handle`.
    static constexpr uint64_t first_free_tag = uint64_t{2} << 32;

    // Throws std::system_error when the set's eventfd cannot be made.
    LingerSet(int epoll_fd, size_t capacity);
    // Closes every connection still held.
    ~LingerSet();
    LingerSet(const LingerSet &) = delete;
    LingerSet &operator=(const LingerSet &) = delete;

    // Takes `fd`, whose answer is out: shuts its sending side and reads
    // what is there already without waiting. A client that has closed
    // already (the usual case for one that knows the answer's length), or
    // one that sent more than `e.bytes`, is closed at once; any other is
    // held as `e` says and woken for in the loop's epoll set. `fd` belongs
    // to the set from the call on, whatever happens.
    void add(int fd, const Ending &e, long long now);

    // Handles an event of the loop's epoll set that belongs to the set:
    // reads and drops what the connection sent, closes it at its end or
    // bound; or takes the wake-up that `add` gave for an earlier deadline.
    void handle(const epoll_event &event, long long now);

    // Closes the connections whose deadline has passed. Returns the time to
    // wait for the next deadline, at most `longest`, or `longest` when there
    // is none (-1: no limit, as epoll_wait takes it). A later `add` with an
    // earlier deadline wakes the loop through the epoll set.
    int expire(long long now, int longest = -1);

    // Connections held, those handed over and not yet taken included.
    size_t size() const;

    // The steady clock in milliseconds.
    static long long now_ms();

private:
    struct Slot {
        long long deadline = 0, end = 0; // the next check; the last one
        uint64_t left = 0;               // bytes still read before the close
        int idle_ms = 0;
        int heap = -1; // position in heap_, -1 when not held
    };
    struct Handed {
        int fd;
        Slot slot;
    };
    // Reads what is ready: false when the connection is done with.
    static bool drain(int fd, Slot &s, long long now);
    // Takes the connections handed over into slots_ and heap_.
    void take_handed();
    void close_held(int fd);
    void heap_up(size_t i);
    void heap_down(size_t i);
    void heap_remove(size_t i);
    bool earlier(size_t a, size_t b) const { return slots_[heap_[a]].deadline < slots_[heap_[b]].deadline; }

    const int epoll_fd_;
    const size_t capacity_;
    tk::unique_fd wake_; // eventfd: an add whose deadline comes before the loop's wait ends
    mutable std::mutex lock_;
    std::vector<Handed> handed_, taking_;  // under lock_; the loop's spare
    std::atomic<long long> waking_at_{-1}; // when the loop wakes by itself, -1: never
    // The loop's own.
    std::vector<Slot> slots_; // by descriptor
    std::vector<int> heap_;   // held descriptors, earliest deadline first
};

} // namespace tarn
