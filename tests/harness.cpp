/*
 * Runs the built plugin inside the test process much as a host would. Plugin::get loads and
 * initialises it once over a temporary folder tree; each request then gets one end of a socket
 * pair while a second thread collects what arrives at the other. Standard output is captured by
 * swapping the process-wide descriptor, so text printed by other threads during a capture lands in
 * it too. Dict owns the texts and nested dictionaries whose pointers it hands to the plugin, and
 * must outlive the request that uses them. Failed setup steps that are checked throw
 * std::runtime_error.
 */
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "plugin.h"

#ifndef LUA_SO_PATH
#error "LUA_SO_PATH must name the built plugin"
#endif

namespace harness {

namespace {
// A host ignores SIGPIPE so that a vanished client makes send() fail.
const bool sigpipe_ignored = [] {
    // Runs while the globals are initialised, so the setting is process-wide and in place before
    // main.
    signal(SIGPIPE, SIG_IGN);
    return true;
}();
} // namespace

void *library()
{
    // A local static is initialised once even if threads race to it. If the load throws, it stays
    // uninitialised and the next call tries again.
    static void *handle = [] {
        // RTLD_NOW makes an unresolved function fail here rather than in the middle of a test;
        // RTLD_LOCAL keeps the plugin's symbols from being used to resolve those of libraries
        // loaded later.
        void *h = dlopen(LUA_SO_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!h)
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        return h;
    }();
    return handle;
}

namespace {
// Standard output sent to an unnamed temporary file from construction to
// finish(), or to destruction when the captured function throws.
class StdoutCapture {
public:
    StdoutCapture()
    {
        // A writable array, because mkstemp puts the chosen name in place of the X's.
        char name[] = "/tmp/tk-stdout-XXXXXX";
        file_ = mkstemp(name);
        if (file_ < 0)
            throw std::runtime_error("mkstemp");
        // The file lives on until its descriptor is closed, so nothing is left behind even after a
        // crash.
        unlink(name);
        // Text already buffered belongs to the old output; without this flush it would turn up in
        // the capture.
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(file_, STDOUT_FILENO);
    }
    ~StdoutCapture()
    {
        // Does nothing after finish(), but puts standard output back when the captured function
        // threw.
        restore();
        close(file_);
    }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    std::string finish()
    {
        // This comes before the read because it flushes what stdio still buffers into the file.
        restore();
        std::string out;
        // The duplicated descriptors share one file offset, which the writes left at the end.
        lseek(file_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = read(file_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void restore()
    {
        // -1 marks output as already restored, so finish() and the destructor can both call this.
        if (saved_ < 0)
            return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    int file_ = -1;
    int saved_ = -1;
};
} // namespace

std::string capture_stdout(const std::function<void()> &f)
{
    StdoutCapture capture;
    f();
    return capture.finish();
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/tk-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    path = tmpl;
}

TempDir::~TempDir()
{
    // The overload with an error code reports failures there instead of throwing them out of a
    // destructor; they are ignored.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void write_file(const std::string &path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty text, not an exception.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Dict::Dict() : d_(TK_SYM(dict)()) {}

// Delegating to Dict() completes the object first, so the destructor still frees d_ if a put
// throws.
Dict::Dict(std::initializer_list<std::pair<std::string, std::string>> entries) : Dict()
{
    for (const auto &[k, v] : entries)
        put(k, v);
}

// The members are destroyed after this body, so the texts and nested dictionaries still exist
// while d_ is freed.
Dict::~Dict() { TK_SYM(freedict)(d_); }

Dict &Dict::put(const std::string &key, const std::string &value)
{
    // The text gets a buffer of its own that lives as long as this Dict. Growth of values_ moves
    // the owning pointers, not the characters, and putting a key again keeps the earlier buffer,
    // so pointers handed out before stay valid.
    auto copy = std::make_unique<char[]>(value.size() + 1);
    memcpy(copy.get(), value.c_str(), value.size() + 1);
    TK_SYM(dput)(d_, key.c_str(), copy.get());
    values_.push_back(std::move(copy));
    return *this;
}

Dict &Dict::put_null(const std::string &key)
{
    TK_SYM(dput)(d_, key.c_str(), nullptr);
    return *this;
}

Dict &Dict::put_dict(const std::string &key, std::unique_ptr<Dict> nested)
{
    // A null `nested` stores a null value; otherwise this Dict takes ownership and keeps the
    // nested one alive.
    TK_SYM(dput)(d_, key.c_str(), nested ? nested->get() : nullptr);
    if (nested)
        nested_.push_back(std::move(nested));
    return *this;
}

void send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        data.remove_prefix(static_cast<size_t>(n));
    }
}

std::string read_all(int fd)
{
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

std::string read_n(int fd, size_t want)
{
    std::string out;
    char buf[65536];
    while (out.size() < want) {
        // Asking for no more than is still wanted leaves later bytes in the socket for the next
        // read. If the peer closes early or the receive fails, the result is shorter than `want`.
        ssize_t n = recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

Plugin &Plugin::get()
{
    static Plugin plugin;
    return plugin;
}

Plugin::Plugin()
{
    // Its construction finishes before that of the Plugin, so it is destroyed, and the folder
    // removed, after the Plugin.
    static TempDir dir; // lives for the whole process
    root = dir.path;
    htdocs = root + "/htdocs";
    config_base = root + "/config";
    db_prefix = root + "/db/";
    mkdir(htdocs.c_str(), 0755);
    mkdir(config_base.c_str(), 0755);
    mkdir(db_prefix.c_str(), 0755);
    auto init = TK_SYM(__init_plugin__);
    init_log = capture_stdout([&] { init("lua", db_prefix.c_str(), htdocs.c_str(), config_base.c_str(), 0); });
}

void Plugin::write_script(std::string_view script)
{
    // The result is ignored because the folder already exists from the second script on.
    mkdir(apiroot().c_str(), 0755);
    write_file(apiroot() + "/api.lua", script);
}

Result Plugin::run(std::string_view script, const Dict *req, const Options &opt)
{
    write_script(script);
    return request(req, opt);
}

Result capture_sends(const std::function<void(int fd)> &writer, bool seqpacket,
                     const std::function<std::string(int fd)> &peer)
{
    int sv[2];
    if (socketpair(AF_UNIX, seqpacket ? SOCK_SEQPACKET : SOCK_STREAM, 0, sv) != 0)
        throw std::runtime_error("socketpair");
    // On SOCK_SEQPACKET an empty record also reads as 0 bytes, so the end of
    // the output is marked by a record of our own instead of by closing.
    static const std::string end_marker("\xff\x00end-of-output\x00\xff", 17);
    Result result;
    // Reading must go on beside the writer, or an answer larger than the socket buffer would block
    // it for good.
    std::thread reader([&] {
        if (peer) {
            result.wire = peer(sv[1]);
            return;
        }
        // Each receive takes one whole record on SOCK_SEQPACKET; one longer than this 1 MiB would
        // be cut.
        std::vector<char> buf(1 << 20);
        for (;;) {
            ssize_t n = recv(sv[1], buf.data(), buf.size(), 0);
            if (n < 0 || (n == 0 && !seqpacket))
                break;
            std::string record(buf.data(), static_cast<size_t>(n));
            if (seqpacket && record == end_marker)
                break;
            result.wire += record;
            if (seqpacket)
                result.sends.push_back(std::move(record));
        }
    });
    result.log = capture_stdout([&] { writer(sv[0]); });
    // A custom peer would take the marker for output, so it gets just the end of the connection.
    if (seqpacket && !peer)
        send(sv[0], end_marker.data(), end_marker.size(), MSG_NOSIGNAL);
    // Unlike close alone, this ends the connection even if a duplicate of the descriptor is still
    // open somewhere.
    shutdown(sv[0], SHUT_RDWR);
    close(sv[0]);
    // The thread writes into `result` and reads sv[1], so it must be done before either is
    // returned or closed.
    reader.join();
    close(sv[1]);
    return result;
}

Result Plugin::request(const Dict *req, const Options &opt)
{
    auto handler = TK_SYM(handler);
    return capture_sends([&](int fd) { handler(fd, opt.method.c_str(), opt.path.c_str(), req ? req->get() : nullptr); },
                         opt.seqpacket, opt.peer);
}

void Plugin::run_on_threads(std::vector<std::unique_ptr<Dict>> &queries, int iterations, const char *path)
{
    auto handler = TK_SYM(handler);
    // Counts one arrival per query, so no thread passes until all have started.
    std::latch start(static_cast<std::ptrdiff_t>(queries.size()));
    std::vector<std::thread> pool;
    // Each thread takes its own Dict pointer by value, so the puts below need no lock.
    for (auto &query : queries)
        pool.emplace_back([&, q = query.get()] {
            start.arrive_and_wait(); // the first requests meet at once
            for (int i = 0; i < iterations; ++i) {
                q->put("seq", std::to_string(i));
                int sv[2];
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
                    throw std::runtime_error("socketpair");
                // Nobody reads sv[1] meanwhile, so the answer has to fit the socket buffer.
                handler(sv[0], "GET", path, q->get());
                close(sv[0]);
                close(sv[1]);
            }
        });
    // The threads hold references to `start`, `handler` and the parameters, so they must end
    // before this returns.
    for (auto &th : pool)
        th.join();
}

} // namespace harness
