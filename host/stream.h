// Streams: WebSocket sessions and event streams, each served on a thread of
// its own, so that none holds a request worker for as long as it lasts.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "access_log.h"
#include "connection.h"
#include "request.h"
#include "site.h"
#include "status.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARN_STREAM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARN_STREAM_SANITIZED 1
#endif
#endif

namespace tarn {

// The stack of a stream's thread. The deepest a script can take the C
// stack is bounded by Lua's limit of 200 nested C calls (225 while an
// error is handled), each level at most a string.gsub holding a
// luaL_Buffer of 8 KiB (9.3 KiB a level), with the deepest leaf under the
// last of them: an SQLite expression nested to SQLite's depth limit. That
// measures 2.24 MB; tests/host/test_stream_stack.cpp runs those scripts
// on a thread of this size and checks that 512 KiB stay untouched. Only
// the pages a thread touches become resident. Under AddressSanitizer the
// same scripts take 3.3 MB.
#ifdef TARN_STREAM_SANITIZED
inline constexpr size_t stream_stack_size = 8 << 20;
#else
inline constexpr size_t stream_stack_size = 3 << 20;
#endif

class Streams;

// A request that has become a stream, with everything it needs once the
// worker that read it has gone back to other requests.
struct Stream {
    Stream(const Client &c, std::unique_ptr<Request> r, std::string plugin_path, bool ws, bool continued,
           const AccessRecord &rec, RunningRequest &&counted);
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    Client client;
    std::unique_ptr<Request> request;
    RequestDict dict; // points into *request, which never moves
    std::string path; // for the plugin
    bool websocket;
    bool host_wrote; // "100 Continue" went out before the body
    AccessRecord record;
    RunningRequest running;
    Streams *owner = nullptr;
    Stream *prev = nullptr, *next = nullptr; // among the running ones
};

// The running streams, at most `max`: each on a thread of its own with a
// stack of stream_stack_size, answered, accounted for in the access log
// and closed by that thread.
class Streams {
public:
    Streams(const Site &site, size_t max) : site_(site), max_(max) {}
    ~Streams();
    Streams(const Streams &) = delete;
    Streams &operator=(const Streams &) = delete;

    // Takes the place of a new stream: false when `max` are running.
    bool reserve();
    // Gives back a place that reserve() gave and no stream took.
    void release();
    // Starts `s` on a thread of its own in a place that reserve() gave. On
    // success the thread owns `s` and its descriptor; false when no
    // thread could be had, with `s` left to the caller and the place given
    // back.
    bool start(std::unique_ptr<Stream> &s);

    // For a stopping host, from another thread: shuts down the reading
    // side of every WebSocket stream (its script then sees the end of
    // input), or both sides of every stream when `all`.
    void interrupt(bool all);

    // Streams running (or their places taken).
    size_t running();

    // Once no stream runs: waits until each stream's thread has ended
    // whole, so that none is still inside the plugin (its thread-local
    // destructors run after the stream's end).
    void join();

private:
    static void *main(void *arg);
    void serve(Stream &s);
    void finish(Stream *s);
    void unlink(Stream *s); // under lock_

    const Site &site_;
    const size_t max_;
    std::mutex lock_;
    size_t count_ = 0;
    Stream *first_ = nullptr;
    // Each thread that ends joins the one that ended before it, so joining
    // the last one waits for all.
    pthread_t last_ended_{};
    bool any_ended_ = false;
};

} // namespace tarn
