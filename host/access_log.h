// The access log: one line per answered request in the Combined Log
// Format, written by a thread of its own.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "request.h"
#include "support/handles.h"

namespace tarn {

struct Site;

// When an exchange began: the wall clock for the log's time, the steady
// clock for the time it took.
struct Stamp {
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point steady;
    static Stamp now();
};

// What the log and the counters keep of one exchange: a small value that
// the connection carries from its accept to the end of its answer, filled
// in as the exchange goes on and accounted for once, by record_exchange.
struct AccessRecord {
    Stamp begun;
    sockaddr_storage peer{};
    std::string request;             // "GET /x?y HTTP/1.1"; empty until a head was read
    std::string referer, user_agent; // empty when not sent
    std::string forwarded_for;       // the X-Forwarded-For list; empty when not sent
    int status = -1;                 // of the answer that went out; 0 when the plugin cannot tell; -1 while none has
    uint64_t bytes = 0;              // every byte that went out, heads included
    std::chrono::steady_clock::duration taken{};

    AccessRecord(const Stamp &begun_at, const sockaddr_storage &from) : begun(begun_at), peer(from) {}
    // The request line, the two headers and X-Forwarded-For of a head that
    // was read (the method is known); nothing of one that was not, nor when
    // memory runs out (it throws nothing).
    void take(const Request &r);
};

// Appends the record's line to `line`:
//   ADDR - - [10/Oct/2000:13:55:36 +0200] "REQUEST" STATUS BYTES "REFERER" "AGENT" SECONDS
// with the local time of the accept, "-" for what is unknown, the status
// in three digits (000 when the plugin could not tell it) and the time
// taken in seconds to the microsecond. Bytes
// of the client's texts that are not printable ASCII, a double quote and
// a backslash are written \xHH, \" and \\, so a line is always one line
// and its fields can be split again.
void format_access_line(const AccessRecord &r, std::string &line);

// Once the answer has gone out on `fd` (and before the connection is
// closed): counts the status in the site's counters and, when the site
// keeps an access log, takes the bytes sent from the kernel, the time
// taken and the client's address that a trusted proxy forwarded (in
// place of the peer's) and writes the line. The one place where an
// exchange is accounted for.
void record_exchange(const Site &site, AccessRecord &r, int fd);

// The log file and its writer. Requests only append their line to a
// buffer; a thread of the log writes the buffer out at least once a
// second, sooner when 64 KiB are waiting, and at close. SIGUSR1, which
// must be blocked in every thread, makes it reopen the file by its path
// once what is waiting has gone to the old one, as log rotation expects.
// When the writer falls behind by more than max_pending bytes (a stalled
// disk), further lines are dropped, counted and reported on standard
// error instead of holding up requests or memory.
class AccessLog {
public:
    static constexpr size_t wake_bytes = 64 * 1024;
    static constexpr size_t max_pending = 8u << 20;

    AccessLog() = default;
    AccessLog(const AccessLog &) = delete;
    AccessLog &operator=(const AccessLog &) = delete;
    ~AccessLog() { close(); }

    // Opens `path` for appending, creating it (mode 0644), or takes
    // standard error for "-". False with a message in `error`.
    bool open(const std::string &path, std::string &error);

    // Starts the writer, once the log is open. Until then lines wait.
    void start();

    // Appends the record's line. Thread-safe; never waits for the disk,
    // and throws nothing: a line that finds no room or no memory is
    // dropped and counted.
    void write(const AccessRecord &r);

    // Writes out what is waiting and ends the writer; lines written after
    // it stay unwritten. Calling it again does nothing.
    void close();

private:
    void run();
    void put(const std::string &block);
    void reopen();

    std::string path_;
    bool to_stderr_ = false;
    tk::unique_fd file_, wake_, signals_;
    std::mutex lock_;
    std::string pending_;
    uint64_t dropped_ = 0;
    bool woken_ = false, stopping_ = false;
    bool failing_ = false; // the last write failed; told once
    std::thread writer_;
};

} // namespace tarn
