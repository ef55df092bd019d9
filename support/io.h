// Whole sends and exact receives on a socket, whole writes to a file, and
// the wait for input. The
// toolkit's writers and the host both send through send_all, so that a
// short send is completed the same way everywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tk {

// Sends the `size` bytes at `data` on `fd` with the send() flags `flags`:
// one send() call in the normal case, more when the socket takes fewer
// bytes than offered; an interrupted call is repeated. An empty block
// still makes one (empty) send, which a record-oriented socket delivers.
// False when a send fails or, with bytes left, takes none; the bytes sent
// before then stay sent.
bool send_all(int fd, const void *data, size_t size, int flags = 0);

// The bytes that the calling thread's send_all calls have sent since it
// started. A caller that needs to know whether one piece of work sent
// anything compares the count before and after it: the plugin's error
// page goes out only when a script sent nothing.
uint64_t bytes_sent_by_thread();

// The status of what this thread has sent through send_all on `fd` since
// the note was last taken, read from the first bytes that went out: the
// three digits of a first line beginning "HTTP/d.d ddd", 0 when nothing
// was sent, -1 when the bytes begin otherwise. The note follows one
// descriptor: a send on another one starts it afresh, and asking for
// another one gives 0 and leaves it. Taking it forgets it, so the next
// answer on a descriptor of the same number is read anew. It costs a send
// a comparison once the first bytes are in.
int take_sent_status(int fd);

// Writes the `size` bytes at `data` to `fd` (a file, a pipe), completing
// short writes and repeating interrupted ones. 0, or the errno of the
// write that failed (EIO for one that wrote nothing); the bytes written
// before then stay written.
int write_all(int fd, const void *data, size_t size);

// Receives exactly `size` bytes into `buffer`, completing short receives
// and repeating interrupted ones. False when a receive fails or the peer
// closes (a receive of 0 bytes) before `size` bytes came; the bytes that
// did come are in `buffer` but lost to the caller.
bool recv_exact(int fd, void *buffer, size_t size);

// Waits until `fd` can be read or `deadline` passes, repeating an
// interrupted wait: 1 when it can be read, has reached its end or is not
// open at all (the read that follows tells which), 0 at the deadline, -1
// when poll itself fails.
int wait_readable(int fd, std::chrono::steady_clock::time_point deadline);

} // namespace tk
