// The host's running figures and the status document that shows them to
// health checks.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "request.h"

namespace tarn {

struct Site;

// Counters of the whole host, each an atomic that the request path only
// increments or decrements (relaxed: each figure stands alone).
struct Stats {
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Answered requests by the status's first digit, 1xx to 5xx, then any
    // other status (009 for a script answer without a status line, 000
    // for one of a plugin that cannot tell its status).
    std::atomic<uint64_t> answered[6]{};
    std::atomic<long> requests{0}; // connections being read or answered, but streams
    std::atomic<long> streams{0};  // WebSocket sessions and event streams running
    std::atomic<long> busy{0};     // workers serving a connection
    std::atomic<long> waiting{0};  // connections queued for a worker

    void count(int status);
};

// Counts one connection among the requests running while it lives, or
// among the streams once it has become one.
class RunningRequest {
public:
    explicit RunningRequest(Stats &s) : stats_(s) { stats_.requests.fetch_add(1, std::memory_order_relaxed); }
    ~RunningRequest()
    {
        if (counted_)
            (stream_ ? stats_.streams : stats_.requests).fetch_sub(1, std::memory_order_relaxed);
    }
    // The connection counted as it was, by whoever serves it now.
    RunningRequest(RunningRequest &&other) noexcept : stats_(other.stats_), stream_(other.stream_)
    {
        other.counted_ = false;
    }
    RunningRequest(const RunningRequest &) = delete;
    RunningRequest &operator=(const RunningRequest &) = delete;

    void become_stream();

private:
    Stats &stats_;
    bool stream_ = false;
    bool counted_ = true;
};

// An address block: IPv4 or IPv6 bytes and the count of leading bits that
// must match.
struct Network {
    sa_family_t family = AF_INET;
    unsigned char bytes[16] = {};
    int bits = 32;
};

// Reads a comma-separated list of addresses, each with an optional /BITS
// (192.0.2.0/24, ::1, fd00::/8), blanks around the items ignored. False
// with a message in `error` for an empty list or a bad item.
bool parse_networks(std::string_view list, std::vector<Network> &out, std::string &error);

// The peer lies in one of the blocks. An IPv4 peer reached over an IPv6
// socket (::ffff:a.b.c.d) is matched as the IPv4 address it is.
bool in_networks(const std::vector<Network> &list, const sockaddr_storage &peer);

// The figures as one JSON object: uptime in whole seconds, answered
// requests by status class with their total, requests and streams
// running, the queue's length and capacity, workers busy and in all.
std::string status_document(const Stats &stats, const Site &site);

// Answers the request (GET or HEAD, checked before) with the status
// document: 200, application/json, never cached. 0 once it has answered.
int serve_status(int fd, const Request &r, const Site &site);

} // namespace tarn
