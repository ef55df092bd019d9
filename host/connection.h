// Serving one accepted connection from its first byte to its close.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "access_log.h"
#include "request.h"
#include "site.h"

namespace tarn {

// A connection taken from the listening socket. Its socket has the options
// it inherited from there: the send timeout of --idle-timeout, so that a
// client that stops reading cannot hold a worker for ever, and TCP_NODELAY
// (a WebSocket frame leaves in several sends, and with Nagle's algorithm
// each one after the first would wait for the client's delayed ACK).
struct Client {
    int fd = -1;
    sockaddr_storage peer{};
    uint16_t local_port = 0; // the listening socket's, as getsockname would tell
    // The head must be complete within --timeout of its steady time, however
    // long the connection waited in the queue; the access log's time and
    // time taken begin there too.
    Stamp accepted;
};

class Streams;

// What one worker thread keeps from connection to connection.
class Worker {
public:
    Worker(const Site &s, Streams &st) : site(s), streams(st), buffer(new char[buffer_size]), request(new Request) {}
    static constexpr size_t buffer_size = 16 * 1024;
    // After a request whose body was larger, the allocator's free memory
    // goes back to the system (malloc_trim).
    static constexpr uint64_t trim_after = 1 << 20;

    const Site &site;
    Streams &streams; // where WebSocket sessions and event streams go on
    std::unique_ptr<char[]> buffer;
    // Handed on whole to a stream, whose request dictionary points into
    // it; the worker goes on with a new one.
    std::unique_ptr<Request> request;

    // For a stopping host, from another thread: shuts down both sides of
    // the connection being served. (WebSocket sessions, which a stop first
    // asks to end by their end of input, run as streams, not here.)
    void cut();

    // The connection being served, or -1.
    void set_active(int fd);

private:
    std::mutex active_lock_;
    int active_fd_ = -1;
};

// Reads the request, answers it (plugin, WebSocket, static file or an
// error status), removes its temporary files and closes the connection.
void serve_connection(Worker &w, const Client &c);

} // namespace tarn
