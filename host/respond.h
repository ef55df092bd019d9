// The host's own answers on a connection and its graceful end.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarn {

// The flags of every send of the host: a peer that has gone makes the
// send fail instead of raising SIGPIPE.
inline constexpr int send_flags = MSG_NOSIGNAL;

// "HTTP/1.0 STATUS Reason" with a short text body naming the status.
// `extra` is inserted among the header lines (each ending in CR LF).
void answer_status(int fd, int status, const char *extra = "");

// The interim "100 Continue" that a client waiting to send its body needs.
void answer_continue(int fd);

// Bytes the process has written on the TCP socket so far: those the peer
// acknowledged plus those still queued. The kernel keeps the count, so it
// tells whether anything was written without asking whoever wrote.
uint64_t bytes_written(int fd);

// How a connection ends once its answer is out. A close with unread input
// makes the kernel reset the connection, and a reset can destroy the
// answer before the client has read it: so the sending side is shut, and
// what the client still sends is read and dropped until it closes or a
// bound is reached.
struct Ending {
    // The bounds of the draining: this many bytes, this long without a
    // byte, this long in all. The defaults suit a client that may send a
    // little more, or nothing; the one whose announced body an early answer
    // left unread gets that body's length and the connection's idle timeout.
    uint64_t bytes = 1 << 20;
    std::chrono::milliseconds idle{3000};
    std::chrono::milliseconds total{3000};
};

class LingerSet;

// Ends a connection as `e` says, so that the client receives the whole
// answer: hands it to the set `finish_connections_in` named, whose loop
// closes it; with none, drains it on the calling thread and closes it.
void finish_connection(int fd, const Ending &e);

// Where finish_connection hands connections from now on, or nullptr. Set
// while the loop that serves `set` runs; any thread may call it.
void finish_connections_in(LingerSet *set);

// TCP_CORK on or off: while on, the kernel sends only full segments, so a
// response written line by line leaves in as few packets as one written
// whole; turning it off sends the rest at once, and so does shutting the
// sending side, with the FIN in the same segment. Without effect on sockets
// that are not TCP.
void set_cork(int fd, bool on);

// TCP_NODELAY: every send leaves at once instead of waiting for the
// acknowledgement of the previous one (Nagle's algorithm). Set on the
// listening socket, it holds for every connection accepted there.
void set_nodelay(int fd);

} // namespace tarn
