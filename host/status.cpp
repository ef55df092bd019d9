// Running figures, address blocks and the status document.
#include "status.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "respond.h"
#include "site.h"
#include "support/ascii.h"
#include "support/io.h"

namespace tarn {

namespace {

// Renders the host's shared counters as a JSON answer and tells whether a peer lies in a list of
// address blocks. Other threads change the counters meanwhile and each is loaded on its own, so a
// document is no snapshot of one moment. Address text is parsed into family, bytes and a bit
// count, and peers are compared in that binary form. serve_status answers without consulting such
// a list itself.
long figure(const std::atomic<long> &a)
{
    long v = a.load(std::memory_order_relaxed);
    return v < 0 ? 0 : v; // a figure read between two of its updates
}

bool parse_network(std::string_view item, Network &n)
{
    std::string text(item);
    size_t slash = text.find('/');
    std::string address = text.substr(0, slash);
    int max_bits = 32;
    n = Network{};
    if (inet_pton(AF_INET, address.c_str(), n.bytes) == 1) {
        n.family = AF_INET;
    } else if (inet_pton(AF_INET6, address.c_str(), n.bytes) == 1) {
        n.family = AF_INET6;
        max_bits = 128;
    } else {
        return false;
    }
    n.bits = max_bits;
    if (slash != std::string::npos) {
        std::string bits = text.substr(slash + 1);
        // Three digits at most keep the value within 999, so the sum below cannot overflow. An
        // address ending in a bare slash is refused here too.
        if (bits.empty() || bits.size() > 3)
            return false;
        int value = 0;
        for (char c : bits) {
            if (!tk::is_digit(c))
                return false;
            value = value * 10 + (c - '0');
        }
        // 33 is refused for IPv4 but fits IPv6; 0 is accepted and matches every address of the
        // family.
        if (value > max_bits)
            return false;
        n.bits = value;
    }
    return true;
}

bool prefix_matches(const unsigned char *a, const unsigned char *b, int bits)
{
    int whole = bits / 8;
    if (memcmp(a, b, static_cast<size_t>(whole)) != 0)
        return false;
    int rest = bits % 8;
    // Also keeps the index below in range: for 128 bits whole is 16, one past the end of the
    // bytes.
    if (rest == 0)
        return true;
    // For 20 bits, whole is 2 and rest 4, so the mask is 0xf0: a third byte of 0x1f matches 0x10,
    // while 0x20 does not.
    unsigned mask = (0xffu << (8 - rest)) & 0xffu;
    return (a[whole] & mask) == (b[whole] & mask);
}

} // namespace

void Stats::count(int status)
{
    // 204 goes to slot 1 and 404 to slot 3; 0, 9 and 600 go to slot 5.
    size_t group = status >= 100 && status <= 599 ? static_cast<size_t>(status / 100 - 1) : 5;
    answered[group].fetch_add(1, std::memory_order_relaxed);
}

void RunningRequest::become_stream()
{
    // A second call must change nothing, since the destructor subtracts this connection just once,
    // from the counter that stream_ selects.
    if (stream_)
        return;
    stream_ = true;
    stats_.streams.fetch_add(1, std::memory_order_relaxed);
    stats_.requests.fetch_sub(1, std::memory_order_relaxed);
}

bool parse_networks(std::string_view list, std::vector<Network> &out, std::string &error)
{
    // Collected apart from `out`, which stays as it was when an item is bad.
    std::vector<Network> found;
    while (true) {
        size_t comma = list.find(',');
        std::string_view item = tk::trim_blanks(list.substr(0, comma));
        Network n;
        // An empty list still yields one empty item, and so does a trailing comma; both fail here.
        if (!parse_network(item, n)) {
            error = item.empty() ? "empty address in the list" : "bad address " + std::string(item);
            return false;
        }
        found.push_back(n);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    out = std::move(found);
    return true;
}

bool in_networks(const std::vector<Network> &list, const sockaddr_storage &peer)
{
    unsigned char bytes[16];
    sa_family_t family = peer.ss_family;
    if (family == AF_INET) {
        memcpy(bytes, &reinterpret_cast<const sockaddr_in *>(&peer)->sin_addr, 4);
    } else if (family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            family = AF_INET;
            memcpy(bytes, a.s6_addr + 12, 4);
        } else {
            memcpy(bytes, a.s6_addr, 16);
        }
    } else {
        return false;
    }
    // The family is compared first: an IPv6 prefix may be longer than the 4 bytes filled in for an
    // IPv4 peer.
    for (const Network &n : list)
        if (n.family == family && prefix_matches(n.bytes, bytes, n.bits))
            return true;
    return false;
}

std::string status_document(const Stats &s, const Site &site)
{
    using namespace std::chrono;
    long long uptime = duration_cast<seconds>(steady_clock::now() - s.started).count();
    // The total adds up the very values printed by class, so the two agree within one document.
    uint64_t by_class[6], total = 0;
    for (size_t i = 0; i < 6; ++i)
        total += by_class[i] = s.answered[i].load(std::memory_order_relaxed);
    char text[512];
    snprintf(text, sizeof text,
             "{\"uptime_seconds\": %lld, \"requests\": {\"total\": %" PRIu64 ", \"1xx\": %" PRIu64 ", \"2xx\": %" PRIu64
             ", \"3xx\": %" PRIu64 ", \"4xx\": %" PRIu64 ", \"5xx\": %" PRIu64 ", \"other\": %" PRIu64
             "}, \"running\": {\"requests\": %ld, \"streams\": %ld}, \"queue\": {\"waiting\": %ld, \"capacity\": %d}, "
             "\"workers\": {\"busy\": %ld, \"total\": %d}}\n",
             uptime, total, by_class[0], by_class[1], by_class[2], by_class[3], by_class[4], by_class[5],
             figure(s.requests), figure(s.streams), figure(s.waiting), site.queue, figure(s.busy), site.threads);
    return text;
}

int serve_status(int fd, const Request &r, const Site &site)
{
    std::string body = status_document(*site.stats, site);
    char head[256];
    int len = snprintf(head, sizeof head,
                       "HTTP/1.0 200 OK\r\nServer: tarn\r\nContent-Type: application/json\r\n"
                       "Content-Length: %zu\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
                       body.size());
    std::string answer(head, static_cast<size_t>(len));
    // HEAD gets the same head, with the Content-Length of the body it leaves out.
    if (r.method != "HEAD")
        answer += body;
    tk::send_all(fd, answer.data(), answer.size(), send_flags);
    return 0;
}

} // namespace tarn
