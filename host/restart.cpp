// Socket activation, the replacement of the running process and the
// service manager's notices.
#include "restart.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "support/io.h"

// Accepts a listening socket passed through the environment and, on SIGUSR2, starts a successor
// process on the same socket while this one goes on serving. Signals enter at keep_accepting,
// which has begin fork and exec the program; a thread running watch then follows the child through
// a pipe. The child picks up the socket with inherited_listener and reports with ready, whereupon
// the old process sends itself SIGTERM. starting_ and handed_off_ are shared between the two
// threads and keep a second attempt from overlapping the first.
extern char **environ;

namespace tarn {

namespace {

// Where the successor finds what it is handed: systemd's first passed
// descriptor, and the one after it.
constexpr int passed_listener = 3;
// LISTEN_FDS=1 covers descriptor 3 alone, so the pipe's number travels separately, in
// TARN_READY_FD.
constexpr int passed_report = 4;
// Its first byte must differ from the 'E' that opens a failed exec's record, since both arrive on
// the same pipe.
constexpr char ready_word[] = "ready\n";

// Picks out the entries that begin must not copy to the child: it adds its own, and an older one
// earlier in the list would be found first. The '=' in each name keeps longer names with the same
// beginning from matching.
bool is_handed_variable(const char *entry)
{
    for (const char *name : {"LISTEN_FDS=", "LISTEN_PID=", "LISTEN_FDNAMES=", "TARN_READY_FD="})
        if (strncmp(entry, name, strlen(name)) == 0)
            return true;
    return false;
}

// A small nonnegative number in `text`, or -1.
long small_number(const char *text)
{
    // The whole text must be a number: "12" gives 12, while "", "12x", "-3" and a value too large
    // for a long all give -1.
    if (!text || !*text)
        return -1;
    char *end = nullptr;
    errno = 0;
    long n = strtol(text, &end, 10);
    return errno || *end || n < 0 ? -1 : n;
}

std::string describe_exit(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("was ended by signal ") + strsignal(WTERMSIG(status));
    return "ended";
}

} // namespace

// Returns the descriptor, -1 when no socket was passed to this process, or -2 with `error` set
// when what was passed cannot be used. LISTEN_PID must name this very process, so variables meant
// for a parent are ignored.
int inherited_listener(std::string &error)
{
    long count = small_number(getenv("LISTEN_FDS"));
    long owner = small_number(getenv("LISTEN_PID"));
    // Copied before unsetenv, which may invalidate what getenv returned. The text also lets a
    // malformed count such as "abc", read as -1, be reported as it was written instead of passing
    // for an absent one.
    std::string count_text = getenv("LISTEN_FDS") ? getenv("LISTEN_FDS") : "";
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDNAMES");
    if (count_text.empty() || count == 0 || owner != getpid())
        return -1;
    if (count != 1) {
        error = "LISTEN_FDS is " + count_text + ": tarn takes exactly one listening socket";
        return -2;
    }
    int fd = passed_listener;
    int type = 0, listening = 0;
    socklen_t type_len = sizeof type, listening_len = sizeof listening;
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) != 0) {
        error = std::string("descriptor 3 of LISTEN_FDS: ") + strerror(errno);
        return -2;
    }
    if (type != SOCK_STREAM || !listening || (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
        error = "descriptor 3 of LISTEN_FDS is not a listening TCP socket";
        return -2;
    }
    // Both processes of a hand-off accept from it for a moment, without
    // blocking; the flag is the socket's own, so it holds for both.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        error = std::string("descriptor 3 of LISTEN_FDS: ") + strerror(errno);
        return -2;
    }
    return fd;
}

// Best effort: without a usable NOTIFY_SOCKET, or when sending fails, nothing happens and the
// caller is not told.
void notify_manager(const std::string &state)
{
    const char *path = getenv("NOTIFY_SOCKET");
    sockaddr_un address{};
    size_t length = path ? strlen(path) : 0;
    if (length < 2 || length >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@'))
        return;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path, length);
    if (path[0] == '@') // an abstract socket
        address.sun_path[0] = '\0';
    tk::unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return;
    // The address length stops at the end of the name. For an abstract socket every counted byte
    // belongs to the name, so passing the whole structure would address a different socket.
    sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
}

Restart::Restart(int argc, char **argv) : args_(argv, argv + argc)
{
    // readlink adds no NUL and cuts silently, so a result that fills the buffer counts as unknown;
    // program_ then stays empty and begin refuses to restart. Read at start-up, the path stays
    // usable when the file is replaced later, whereas the link would then read with " (deleted)"
    // appended.
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n > 0 && static_cast<size_t>(n) < sizeof path)
        program_.assign(path, static_cast<size_t>(n));
    long fd = small_number(getenv("TARN_READY_FD"));
    unsetenv("TARN_READY_FD");
    // Numbers up to 2 are the standard streams. The fcntl call both checks that the descriptor is
    // open and keeps it from programs started later.
    if (fd > 2 && fd < INT_MAX && fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) == 0)
        report_.reset(static_cast<int>(fd));
}

// Destroying a joinable thread ends the process, so the watcher is woken and joined first. If it
// is still waiting for a successor, it stops that one, which can take about five seconds.
Restart::~Restart()
{
    if (!watcher_.joinable())
        return;
    if (wake_w_)
        tk::write_all(wake_w_.get(), "x", 1);
    watcher_.join();
}

// A process that no other one started has no report_ and tells only the manager. The pipe is
// closed after the first report, so a later call does not repeat it.
void Restart::ready()
{
    // The manager first: it hears of the new main process before the old
    // one, told by the pipe, can end.
    notify_manager("READY=1\nMAINPID=" + std::to_string(getpid()));
    // The process that started this one may have ended meanwhile: the
    // write then fails, which changes nothing here.
    if (report_) {
        tk::write_all(report_.get(), ready_word, sizeof ready_word - 1);
        report_.reset();
    }
}

// Reads every pending signal and returns false once one other than SIGUSR2 has come. signal_fd
// must be non-blocking, or the loop would hang when the queue is empty. A SIGUSR2 read after a
// stop signal starts nothing.
bool Restart::keep_accepting(int signal_fd, int listen_fd)
{
    signalfd_siginfo info;
    bool stop = false;
    while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGUSR2)
            stop = true;
        else if (!stop)
            begin(listen_fd);
    }
    // After a hand-off this process is no longer the service's: its end
    // is not the service's.
    if (stop && !handed_off_)
        notify_manager("STOPPING=1");
    return !stop;
}

// Returns without waiting for the successor; watch learns the outcome. Once RELOADING=1 is sent,
// each failure here must send READY=1, or the manager would go on believing that a reload is under
// way.
void Restart::begin(int listen_fd)
{
    if (starting_ || handed_off_) {
        log_message(Level::warn, "SIGUSR2 ignored: a new process is starting already");
        return;
    }
    if (watcher_.joinable()) // the watcher of an attempt that failed, ending
        watcher_.join();
    if (program_.empty()) {
        log_message(Level::error, "cannot restart: the path of the running program is unknown");
        return;
    }
    // Made only now: at start-up, descriptor 3 may be the one passed in.
    if (!wake_r_) {
        int wake[2];
        if (pipe2(wake, O_CLOEXEC) != 0) {
            log_message(Level::error, "cannot restart: %s; serving on", strerror(errno));
            return;
        }
        wake_r_.reset(wake[0]);
        wake_w_.reset(wake[1]);
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The manager wants the monotonic time in microseconds: 5 s and 2500 ns become 5000002.
    notify_manager("RELOADING=1\nMONOTONIC_USEC=" +
                   std::to_string(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000));

    // The descriptors the child puts at 3 and 4 are first moved above
    // both, so that putting one cannot overwrite the other.
    tk::unique_fd socket_copy(fcntl(listen_fd, F_DUPFD_CLOEXEC, 10));
    int pipe_ends[2] = {-1, -1};
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        pipe_ends[0] = pipe_ends[1] = -1;
    tk::unique_fd ready_r(pipe_ends[0]), ready_w_low(pipe_ends[1]);
    tk::unique_fd ready_w(ready_w_low ? fcntl(ready_w_low.get(), F_DUPFD_CLOEXEC, 10) : -1);
    ready_w_low.reset();
    if (!socket_copy || !ready_r || !ready_w) {
        log_message(Level::error, "cannot restart: %s; serving on", strerror(errno));
        notify_manager("READY=1");
        return;
    }

    // Everything the child needs is made before the fork: between fork and
    // exec it may only call what is safe in a signal handler.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (!is_handed_variable(*e))
            env.emplace_back(*e);
    env.emplace_back("LISTEN_FDS=1");
    env.emplace_back("TARN_READY_FD=" + std::to_string(passed_report));
    char pid_entry[32] = "LISTEN_PID=";
    std::vector<char *> envp, argv;
    for (std::string &e : env)
        envp.push_back(e.data());
    // The entry is still without its number: LISTEN_PID must be the child's own pid, known only
    // after the fork. The child completes its copy of the array in place, and envp already points
    // there.
    envp.push_back(pid_entry);
    envp.push_back(nullptr);
    for (std::string &a : args_)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const char *program = program_.c_str();
    int socket_fd = socket_copy.get(), report_fd = ready_w.get();

    pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        // The signal mask and ignored signals survive execve, so the successor would otherwise
        // start with this process's blocked signals and perhaps an ignored SIGPIPE.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &plain, nullptr);
        // dup2 leaves close-on-exec off on the new descriptors, so 3 and 4 survive execve although
        // their sources, numbered 10 or above, would not.
        if (dup2(socket_fd, passed_listener) < 0 || dup2(report_fd, passed_report) < 0)
            _exit(127);
        // Descriptors a script left open stay with this process.
        close_range(passed_report + 1, ~0U, 0);
        char digits[24];
        int n = 0;
        // Formats the pid by hand, as snprintf is not among the calls allowed here. For 1234 the
        // digits are stored as 4, 3, 2, 1 and then copied out backwards.
        for (pid_t p = getpid(); p > 0 || n == 0; p /= 10)
            digits[n++] = static_cast<char>('0' + p % 10);
        char *at = pid_entry + strlen(pid_entry);
        while (n > 0)
            *at++ = digits[--n];
        *at = '\0';
        execve(program, argv.data(), envp.data());
        // Reached only when execve failed: 'E' and the raw errno go up the pipe, so that watch can
        // log the cause.
        char failure[1 + sizeof(int)] = {'E'};
        int error = errno;
        memcpy(failure + 1, &error, sizeof error);
        ssize_t written = write(passed_report, failure, sizeof failure);
        (void)written;
        _exit(127);
    }
    if (pid < 0) {
        log_message(Level::error, "cannot restart: fork: %s; serving on", strerror(errno));
        notify_manager("READY=1");
        return;
    }
    log_message(Level::info, "SIGUSR2: started %s as process %d; serving until it is ready", program, pid);
    // Set before the thread exists; set afterwards, it could overwrite the false of a watcher that
    // had already finished. This process's own write end closes on return, so the pipe reports its
    // end once the child's copies are gone.
    starting_ = true;
    watcher_ = std::thread(&Restart::watch, this, pid, std::move(ready_r));
}

// Runs on the watcher thread until the successor is ready, fails, runs out of time or this process
// stops. Except after a hand-off, the child has been reaped by the time starting_ is cleared.
void Restart::watch(pid_t pid, tk::unique_fd ready)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ready_seconds);
    char got[16];
    size_t have = 0;
    while (true) {
        // Worked out anew on each pass, so interruptions and partial reads do not extend the
        // deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd polled[2] = {{ready.get(), POLLIN, 0}, {wake_r_.get(), POLLIN, 0}};
        int n = left.count() > 0 ? poll(polled, 2, static_cast<int>(left.count())) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0 && polled[1].revents) { // this process stops meanwhile
            end_successor(pid, true);
            log_message(Level::info, "stopped process %d, which was not ready yet", pid);
            break;
        }
        if (n <= 0) {
            end_successor(pid, false);
            log_message(Level::error, "process %d was not ready within %d s: ended it; serving on", pid, ready_seconds);
            notify_manager("READY=1");
            break;
        }
        ssize_t r = read(ready.get(), got + have, sizeof got - have);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A report may come in pieces: "rea" leaves have at 3 and the loop reads on, then "dy\n"
        // brings it to 6 and the word matches.
        have += r > 0 ? static_cast<size_t>(r) : 0;
        if (have >= sizeof ready_word - 1 && memcmp(got, ready_word, sizeof ready_word - 1) == 0) {
            // Set before starting_ is cleared, so begin does not find both false in between, and
            // before the SIGTERM, so keep_accepting sends no STOPPING=1 for a service that lives
            // on in the successor.
            handed_off_ = true;
            starting_ = false;
            log_message(Level::info, "process %d is ready: this one stops accepting and ends its requests", pid);
            kill(getpid(), SIGTERM);
            return;
        }
        if (have >= 1 + sizeof(int) && got[0] == 'E') {
            int error;
            memcpy(&error, got + 1, sizeof error);
            int status = 0;
            waitpid(pid, &status, 0);
            log_message(Level::error, "cannot run %s: %s; serving on", program_.c_str(), strerror(error));
            notify_manager("READY=1");
            break;
        }
        if (r > 0 && have < sizeof got)
            continue;
        // Its end of the pipe closed without the report: it ended, or
        // will not report any more.
        int status = 0;
        bool reaped = false;
        // The pipe can close a moment before the process can be reaped, so up to 100 tries of 10
        // ms, about a second, are given to learn its exit status.
        for (int i = 0; i < 100 && !reaped; ++i) {
            reaped = waitpid(pid, &status, WNOHANG) == pid;
            if (!reaped)
                usleep(10000);
        }
        if (reaped) {
            log_message(Level::error, "process %d %s before it was ready; serving on", pid,
                        describe_exit(status).c_str());
        } else {
            end_successor(pid, false);
            log_message(Level::error, "process %d closed its ready pipe without reporting ready: ended it; serving on",
                        pid);
        }
        notify_manager("READY=1");
        break;
    }
    starting_ = false;
}

// Ends the child and reaps it. Gently means SIGTERM and up to 500 waits of 10 ms, about five
// seconds, before SIGKILL; the last waitpid may block, since SIGKILL cannot be caught or ignored.
void Restart::end_successor(pid_t pid, bool gently)
{
    int status = 0;
    if (gently) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                return;
            usleep(10000);
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

} // namespace tarn
