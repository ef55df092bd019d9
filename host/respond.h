// The host's own answers on a connection and its graceful end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn {

// Sends every byte unless the peer is gone; false when a send failed.
bool send_all(int fd, const char *data, size_t size);

// "HTTP/1.0 STATUS Reason" with a short text body naming the status.
// `extra` is inserted among the header lines (each ending in CR LF).
void answer_status(int fd, int status, const char *extra = "");

// Bytes the process has written on the TCP socket so far: those the peer
// acknowledged plus those still queued. The kernel keeps the count, so it
// tells whether anything was written without asking whoever wrote.
uint64_t bytes_written(int fd);

// Ends a connection so that the client receives the whole answer: shut
// down for writing, read and drop what the client still sends for a short
// while (until it closes), then close.
void finish_connection(int fd);

} // namespace tarn
