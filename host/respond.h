// The host's own answers on a connection and its graceful end.
#pragma once

#include <sys/socket.h>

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

// Ends a connection so that the client receives the whole answer. When
// the request was read to its end (`read_whole`) and the client has sent
// nothing since, it closes at once. Otherwise (an answer given before the
// request was read to the end, a WebSocket session, bytes beyond the
// request) it shuts down for writing, reads and drops what the client
// still sends for a short while (until it closes), then closes.
void finish_connection(int fd, bool read_whole);

// TCP_CORK on or off: while on, the kernel sends only full segments, so a
// response written line by line leaves in as few packets as one written
// whole; turning it off sends the rest at once. Without effect on sockets
// that are not TCP.
void set_cork(int fd, bool on);

// TCP_NODELAY: every send leaves at once instead of waiting for the
// acknowledgement of the previous one (Nagle's algorithm).
void set_nodelay(int fd);

} // namespace tarn
