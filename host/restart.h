// How tarn comes to its listening socket and hands it on: systemd's socket
// activation, the replacement of the running process on SIGUSR2, and the
// state notices a service manager reads.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "support/handles.h"

namespace tarn {

// The listening socket passed in by LISTEN_FDS and LISTEN_PID (systemd's
// socket activation, or the process tarn replaces): descriptor 3, made
// close-on-exec and nonblocking. The three LISTEN_ variables are removed
// from the environment either way, so that no child of the host sees
// them; they count only when LISTEN_PID is this process. Returns the
// descriptor, -1 when none was passed, or -2 with a message in `error`
// when what was passed is not one listening TCP socket.
int inherited_listener(std::string &error);

// Sends `state` (lines such as "READY=1") to the service manager's
// socket NOTIFY_SOCKET; does nothing without one. Never fails the caller.
void notify_manager(const std::string &state);

// The replacement of the running process, and its report to the process
// it replaces. Made once at start, before the environment is read; then
// used by the accepting thread.
class Restart {
public:
    // A successor has this long to report ready before it is ended.
    static constexpr int ready_seconds = 30;

    // Keeps the program's path (resolved now, so that a binary replaced
    // on disk is the one started next) and its arguments, and takes the
    // ready pipe TARN_READY_FD out of the environment.
    Restart(int argc, char **argv);
    // A successor that has not reported ready yet is stopped and reaped.
    ~Restart();
    Restart(const Restart &) = delete;
    Restart &operator=(const Restart &) = delete;

    // Called once the plugin is loaded and the workers run: tells the
    // process that started this one (through its pipe) and the service
    // manager (READY=1 with this process as the main one).
    void ready();

    // Reads the signals waiting on `signal_fd`. SIGUSR2 starts a successor
    // with the same arguments, handing it `listen_fd`, unless one is
    // starting already; it is watched on a thread of its own, which
    // sends this process SIGTERM once the successor is ready, so that the
    // hand-off takes the stop path of the signals. Returns false on
    // SIGINT or SIGTERM: the caller stops accepting and stops as usual.
    bool keep_accepting(int signal_fd, int listen_fd);

private:
    void begin(int listen_fd);
    void watch(pid_t pid, tk::unique_fd ready);
    void end_successor(pid_t pid, bool gently);

    std::string program_;
    std::vector<std::string> args_;
    tk::unique_fd report_; // to the process that started this one
    tk::unique_fd wake_r_, wake_w_;
    std::thread watcher_;
    std::atomic<bool> starting_{false};   // a successor runs and is not ready yet
    std::atomic<bool> handed_off_{false}; // a successor took over
};

} // namespace tarn
