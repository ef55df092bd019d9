// The listening socket, the accepting thread, the bounded queue and the
// fixed pool of workers.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "linger.h"
#include "site.h"
#include "stream.h"
#include "support/handles.h"

namespace tarn {

// Connections accepted and waiting for a worker. push never blocks: the
// accepting thread answers 503 when the queue is full.
class ClientQueue {
public:
    explicit ClientQueue(size_t capacity) : ring_(capacity) {}
    bool push(const Client &c);
    // Takes the oldest connection (true). With `wait`, blocks until one is
    // there or the queue is closed and empty (false); without, false at once
    // when it is empty.
    bool pop(Client &c, bool wait = true);
    void close();

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<Client> ring_;
    size_t head_ = 0, count_ = 0;
    bool closed_ = false;
};

class Server {
public:
    explicit Server(const Site &site)
        : site_(site), queue_(static_cast<size_t>(site.queue)), streams_(site, static_cast<size_t>(site.max_streams))
    {
    }
    ~Server();

    // Takes the listening socket passed in (LISTEN_FDS), or binds and
    // listens; false with a message in `error`.
    bool listen(std::string &error);
    // The address clients reach, as http://ADDR:PORT/.
    std::string url() const;
    // Starts the workers, reports ready (Site::restart), then accepts until
    // SIGINT or SIGTERM (blocked in every thread; read from a signalfd here,
    // with SIGUSR2, which replaces the process), then lets running requests
    // end within a bounded wait. Returns false when workers could not be
    // stopped, in which case the caller must not unload anything.
    bool run();

private:
    void accept_ready();
    void reject(const Client &c);
    void pause_accepting(bool paused);
    // A worker's accept from the backlog: false when none is waiting.
    bool take_waiting(Client &c);
    void stop_accepting();
    bool stop_workers();

    const Site &site_;
    ClientQueue queue_;
    Streams streams_; // stopped with the workers
    int listen_fd_ = -1;
    int port_ = 0;
    std::string address_; // as the listening line shows it
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
    std::mutex finished_lock_;
    std::condition_variable finished_;
    size_t running_ = 0;
    // The accepting thread's loop: the listening socket, the signalfd and
    // the connections whose answer is out (503s too), until their client
    // has read it.
    tk::unique_fd epoll_;
    std::unique_ptr<LingerSet> lingering_;
    long long accept_paused_until_ = 0;
};

} // namespace tarn
