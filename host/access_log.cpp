// Access-log lines, their accounting and the thread that writes them.
#include "access_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <new>

#include "forwarded.h"
#include "log.h"
#include "respond.h"
#include "site.h"
#include "support/ascii.h"
#include "support/io.h"

namespace tarn {

namespace {

// Also the longest a small batch waits: a line that does not push the buffer to wake_bytes is
// written when poll times out, about a second later.
constexpr int flush_interval_ms = 1000;

// Wakes the writer through its eventfd, which cannot fail to take a 1.
void poke(int fd)
{
    // An eventfd takes eight-byte integers and adds them up, so several pokes before the writer's
    // read merge into one wake.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// [10/Oct/2000:13:55:36 +0200], its month names fixed (strftime's %b
// follows the locale). Requests within one second share the text.
const char *log_time(std::chrono::system_clock::time_point when)
{
    static constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Each thread has its own cache, so no lock is needed. The returned text holds until the same
    // thread asks for another second.
    thread_local time_t cached = -1;
    thread_local char text[128];
    time_t seconds = std::chrono::system_clock::to_time_t(when);
    if (seconds != cached) {
        struct tm t;
        localtime_r(&seconds, &t);
        // Minutes east of UTC, with the sign taken before the value is made positive: -12600
        // seconds give -210, printed as -0330.
        int offset = static_cast<int>(t.tm_gmtoff / 60);
        char sign = offset < 0 ? '-' : '+';
        if (offset < 0)
            offset = -offset;
        snprintf(text, sizeof text, "[%02d/%s/%04d:%02d:%02d:%02d %c%02d%02d]", t.tm_mday, months[t.tm_mon],
                 t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, sign, offset / 60, offset % 60);
        cached = seconds;
    }
    return text;
}

// A client's text between double quotes, "-" when empty.
void append_quoted(std::string &line, const std::string &text)
{
    line += '"';
    if (text.empty())
        line += '-';
    // Escaping quotes and backslashes keeps the field's end unambiguous, and escaping control
    // bytes keeps a client from starting a line of its own: a tab comes out as \x09.
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            line += '\\';
            line += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            line += "\\x";
            line += tk::hex_digit(c >> 4);
            line += tk::hex_digit(c);
        } else {
            line += ch;
        }
    }
    line += '"';
}

// A peer of any other family is logged as "-", so the line keeps its number of columns.
void append_address(std::string &line, const sockaddr_storage &peer)
{
    char text[INET6_ADDRSTRLEN] = "-";
    if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_addr, text, sizeof text);
    else if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&peer)->sin_addr, text, sizeof text);
    line += text;
}

} // namespace

// The wall clock gives the time printed; the steady one measures the duration, which setting the
// system clock must not distort.
Stamp Stamp::now() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }

// Copies what the line needs out of the request. Without a method there is no request line to
// show, and the texts stay as they were.
void AccessRecord::take(const Request &r)
{
    if (r.method.empty())
        return;
    try {
        request =
            r.method + ' ' + r.target + " HTTP/" + std::to_string(r.http_major) + '.' + std::to_string(r.http_minor);
        if (const std::string *v = r.header("Referer"))
            referer = *v;
        if (const std::string *v = r.header("User-Agent"))
            user_agent = *v;
        forwarded_for = tarn::forwarded_for(r);
    } catch (const std::bad_alloc &) {
        // Out of memory the request is still answered; its line shows less.
        request.clear();
        referer.clear();
        user_agent.clear();
        forwarded_for.clear();
    }
}

// Appends to line without clearing it, so the caller empties it first. The duration is split into
// seconds and six digits: 1234567 microseconds end the line as 1.234567.
void format_access_line(const AccessRecord &r, std::string &line)
{
    append_address(line, r.peer);
    line += " - - ";
    line += log_time(r.begun.wall);
    line += ' ';
    append_quoted(line, r.request);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(r.taken).count();
    if (micros < 0)
        micros = 0;
    char figures[80];
    snprintf(figures, sizeof figures, " %03d %" PRIu64 " ", r.status, r.bytes);
    line += figures;
    append_quoted(line, r.referer);
    line += ' ';
    append_quoted(line, r.user_agent);
    snprintf(figures, sizeof figures, " %lld.%06lld\n", static_cast<long long>(micros / 1000000),
             static_cast<long long>(micros % 1000000));
    line += figures;
}

// Counts the status even where no access log is kept. Otherwise it completes r in place, so fd
// must still be open, and peer may afterwards hold the forwarded client's address.
void record_exchange(const Site &site, AccessRecord &r, int fd)
{
    site.stats->count(r.status);
    if (!site.access_log)
        return; // the figures below cost two system calls and a clock read
    r.bytes = bytes_written(fd);
    r.taken = std::chrono::steady_clock::now() - r.begun.steady;
    sockaddr_storage client;
    if (forwarded_client(site.trusted_proxies, r.peer, r.forwarded_for, client))
        r.peer = client;
    site.access_log->write(r);
}

// Must succeed before start, as the writer polls both descriptors made here. SIGUSR1 reaches a
// signalfd only while it is blocked in the process's threads, which this function does not
// arrange.
bool AccessLog::open(const std::string &path, std::string &error)
{
    path_ = path;
    to_stderr_ = path == "-";
    if (!to_stderr_) {
        file_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (!file_) {
            error = "cannot open access log " + path + ": " + strerror(errno);
            return false;
        }
    }
    sigset_t reopen_signal;
    sigemptyset(&reopen_signal);
    sigaddset(&reopen_signal, SIGUSR1);
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    signals_.reset(signalfd(-1, &reopen_signal, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!wake_ || !signals_) {
        error = std::string("cannot start the access log's writer: ") + strerror(errno);
        return false;
    }
    return true;
}

// The thread keeps a pointer to this object, which must stay in place until close has joined it.
void AccessLog::start()
{
    writer_ = std::thread([this] { run(); });
}

void AccessLog::write(const AccessRecord &r)
{
    // Formatted before the lock is taken, so threads contend only for the append; the buffer keeps
    // its room between requests.
    thread_local std::string line;
    bool formatted = true;
    try {
        line.clear();
        format_access_line(r, line);
    } catch (const std::bad_alloc &) {
        formatted = false; // out of memory: a line lost, the request goes on
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // When the writer falls behind, the line is dropped and counted instead of making the
        // request wait.
        bool kept = formatted && pending_.size() + line.size() <= max_pending;
        if (kept) {
            try {
                pending_ += line; // grows up to max_pending, then keeps its room
            } catch (const std::bad_alloc &) {
                kept = false;
            }
        }
        if (!kept) {
            ++dropped_;
            return;
        }
        // One poke per batch: woken_ stays set until the writer takes the lines.
        if (!woken_ && pending_.size() >= wake_bytes)
            woken_ = wake = true;
    }
    if (wake)
        poke(wake_.get());
}

// Does nothing if the writer never started or was already joined. The flag is set before the poke,
// so the woken writer sees it and writes what is pending before it ends.
void AccessLog::close()
{
    if (!writer_.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    poke(wake_.get());
    writer_.join();
}

void AccessLog::run()
{
    std::string block;
    while (true) {
        pollfd ready[2] = {{wake_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
        // The result is not needed: after a timeout or an interruption revents stay zero, and the
        // round below runs all the same.
        poll(ready, 2, flush_interval_ms);
        if (ready[0].revents & POLLIN) {
            uint64_t count;
            // Resets the counter; left unread, it would make every later poll return at once.
            [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
        }
        bool rotate = false;
        signalfd_siginfo info;
        // Drains the descriptor until the non-blocking read fails.
        while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            rotate = true;
        uint64_t dropped;
        bool stop;
        {
            // Lines, drop count and stop flag are taken under one lock, so the last round holds
            // every line accepted before the stop.
            std::lock_guard<std::mutex> hold(lock_);
            block.swap(pending_); // the two buffers trade places and keep their room
            dropped = std::exchange(dropped_, 0);
            woken_ = false;
            stop = stopping_;
        }
        // Written without the lock, so a slow disk does not hold up requests.
        put(block);
        // Must be empty before the next swap, or these lines would return to pending_ and be
        // written twice.
        block.clear();
        if (dropped)
            log_message(Level::warn, "access log: %" PRIu64 " lines dropped: %s took them more slowly than they came",
                        dropped, path_.c_str());
        // Comes after put, so lines already taken go to the old file.
        if (rotate)
            reopen();
        if (stop)
            return;
    }
}

void AccessLog::put(const std::string &block)
{
    if (block.empty())
        return;
    int err;
    if (to_stderr_) {
        // Shared with tarn's own messages, which must not land inside a line.
        std::lock_guard<std::mutex> hold(stderr_lock());
        err = tk::write_all(STDERR_FILENO, block.data(), block.size());
    } else {
        err = tk::write_all(file_.get(), block.data(), block.size());
    }
    // Only the first failure in a row is reported; a successful write arms the message again.
    if (err && !failing_)
        log_message(Level::error, "access log: cannot write %s: %s; lines are lost until it can", path_.c_str(),
                    strerror(err));
    failing_ = err != 0;
}

void AccessLog::reopen()
{
    if (to_stderr_)
        return;
    // Opened before the old file is let go, so a failure leaves the log working. If the path was
    // renamed away, O_CREAT makes a new file there.
    tk::unique_fd fresh(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fresh) {
        log_message(Level::error, "access log: cannot reopen %s: %s; still writing the file open before", path_.c_str(),
                    strerror(errno));
        return;
    }
    file_ = std::move(fresh);
    failing_ = false;
}

} // namespace tarn
