// One connection: read the request within the limits, route it, answer it.
#include "connection.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>

#include "forwarded.h"
#include "respond.h"
#include "static.h"
#include "status.h"
#include "support/io.h"
#include "paths.h"
#include "stream.h"
#include "websocket.h"

namespace tarn {

namespace {

using steady = std::chrono::steady_clock;

// The client's address as the script sees it: the peer's, or the one a
// trusted proxy forwarded, which comes without a port.
void fill_addresses(Request &r, const Client &c, const Site &site)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (c.peer.ss_family == AF_INET6) {
        auto *peer = reinterpret_cast<const sockaddr_in6 *>(&c.peer);
        inet_ntop(AF_INET6, &peer->sin6_addr, text, sizeof text);
        r.remote_port = std::to_string(ntohs(peer->sin6_port));
    } else {
        auto *peer = reinterpret_cast<const sockaddr_in *>(&c.peer);
        inet_ntop(AF_INET, &peer->sin_addr, text, sizeof text);
        r.remote_port = std::to_string(ntohs(peer->sin_port));
    }
    r.server_port = std::to_string(c.local_port);
    r.remote_addr = text;
    sockaddr_storage client;
    if (forwarded_client(site.trusted_proxies, c.peer, r, client)) {
        r.remote_addr = address_text(client);
        r.remote_port.clear();
    }
}

// Where a request goes, decided from its head.
struct Route {
    bool plugin = false;
    bool status_page = false; // the host's status document
    std::string path;         // for the plugin: the decoded rest after /NAME/
    Upgrade upgrade = Upgrade::none;
    bool host_wrote = false; // "100 Continue" went out before the body
};

// The status to answer when the head alone settles the request, else 0.
int route_head(const Site &site, const Request &r, const Client &c, Route &route)
{
    if (!site.status_path.empty() && r.path == site.status_path) {
        // To any other peer the document does not exist.
        if (!in_networks(site.status_allow, c.peer))
            return 404;
        route.status_page = true;
        return r.method == "GET" || r.method == "HEAD" ? 0 : 405;
    }
    route.plugin = plugin_route(r.path, site.name, route.path);
    if (!route.plugin)
        return r.method == "GET" || r.method == "HEAD" ? 0 : 405;
    if (route.path.find('\0') != std::string::npos)
        return 400; // the plugin takes the path as a C text
    route.upgrade = websocket_upgrade(r);
    if (route.upgrade == Upgrade::bad)
        return 400;
    return route.upgrade == Upgrade::version ? 426 : 0;
}

// Bytes received into the worker's buffer and not yet fed to the reader.
struct Input {
    char *buffer;
    size_t filled = 0, offset = 0;
    uint64_t received = 0; // on this connection so far
};

// Feeds the reader from the socket until it stops at the end of the head
// or of the request: 0 then, the status to answer, or -1 when the client
// went away. Each wait for the client's bytes lasts at most `idle`, and
// none goes past `until`: the time between two reads is bounded, not the
// time of the whole, unless `until` says so.
int feed_reader(int fd, RequestReader &reader, Input &in, steady::time_point until, steady::duration idle)
{
    while (true) {
        size_t used = 0;
        RequestReader::Step step = reader.feed(in.buffer + in.offset, in.filled - in.offset, used);
        in.offset += used;
        if (step == RequestReader::Step::failed)
            return reader.status();
        if (step != RequestReader::Step::more)
            return 0;
        while (true) {
            // Mostly the bytes are there already: wait only when they are not.
            ssize_t n = recv(fd, in.buffer, Worker::buffer_size, MSG_DONTWAIT);
            if (n > 0) {
                in.filled = static_cast<size_t>(n);
                in.offset = 0;
                in.received += in.filled;
                break;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                return -1;
            int ready = tk::wait_readable(fd, std::min(until, steady::now() + idle));
            if (ready <= 0)
                return ready == 0 ? 408 : -1;
        }
    }
}

// Reads the whole request: the head, the decision it allows, then the
// body. 0 when it is complete, the status to answer, or -1 when the client
// went away.
int read_request(Worker &w, const Client &c, RequestReader &reader, Route &route, Input &in)
{
    const Site &site = w.site;
    steady::duration idle = std::chrono::seconds(site.idle_timeout);
    if (int status = feed_reader(c.fd, reader, in, c.accepted.steady + std::chrono::seconds(site.timeout), idle))
        return status;
    if (int status = route_head(site, *w.request, c, route))
        return status;
    bool keep = route.plugin && route.upgrade == Upgrade::none;
    if (!reader.start_body(keep, site.upload_folder))
        return reader.status();
    if (reader.expects_continue()) {
        answer_continue(c.fd);
        route.host_wrote = true;
    }
    if (int status = feed_reader(c.fd, reader, in, steady::time_point::max(), idle))
        return status;
    return 0;
}

// What run_plugin returns for a request that went on as a stream.
constexpr int streamed = -2;

// Hands a WebSocket session or an event stream on to a thread of its own,
// which answers, records and closes it: `streamed` once it has gone, 503 when
// --max-streams are running or no thread can be had, 500 when memory ran
// out. Nothing has been sent then.
int start_stream(Worker &w, const Client &c, const Route &route, AccessRecord &record, RunningRequest &running)
{
    if (!w.streams.reserve())
        return 503;
    std::unique_ptr<Request> fresh;
    std::unique_ptr<Stream> s;
    try {
        fresh = std::make_unique<Request>();
        w.request->websocket = route.upgrade == Upgrade::accept;
        s = std::make_unique<Stream>(c, std::move(w.request), route.path, route.upgrade == Upgrade::accept,
                                     route.host_wrote, record, std::move(running));
    } catch (const std::bad_alloc &) {
        w.streams.release();
        if (!w.request) // taken, and gone with the stream that failed
            w.request = std::move(fresh);
        return 500;
    }
    w.request = std::move(fresh);
    s->running.become_stream();
    w.set_active(-1); // the stream's thread closes it
    if (w.streams.start(s))
        return streamed;
    w.set_active(c.fd);
    return 503;
}

// Hands the request to the plugin: 0, or 500 when the plugin wrote
// nothing for the host to answer in its stead; a stream goes on on its
// own thread (`streamed`, see start_stream). The status that went out goes to the
// record: that of the plugin's first line (009 when that is no status
// line, 000 from a plugin that cannot tell).
int run_plugin(Worker &w, const Client &c, const Route &route, AccessRecord &record, RunningRequest &running)
{
    const Site &site = w.site;
    Request &r = *w.request;
    fill_addresses(r, c, site);
    if (route.upgrade == Upgrade::accept || accepts_event_stream(r))
        return start_stream(w, c, route, record, running);
    uint64_t before = route.host_wrote ? bytes_written(c.fd) : 0;
    // The plugin sends every line on its own; corked, the kernel packs
    // them into full segments.
    set_cork(c.fd, true);
    {
        RequestDict dict(r);
        site.plugin.handler(c.fd, r.method.c_str(), route.path.c_str(), dict.get());
    }
    int sent = site.plugin.response_status ? site.plugin.response_status(c.fd) : 0;
    // The cork stays on: the shutdown that ends the connection sends what
    // is left of the answer with the FIN, in one segment instead of two.
    fflush(stdout);
    // A script that failed before its first send leaves the client with
    // nothing; the details are in the log.
    if ((sent == 0 || route.host_wrote) && bytes_written(c.fd) == before)
        return 500;
    // 009 as nginx logs an HTTP/0.9 answer, one without a status line.
    record.status = sent > 0 ? sent : sent == -1 ? 9 : 0;
    return 0;
}

const char *extra_headers(int status)
{
    if (status == 405)
        return "Allow: GET, HEAD\r\n";
    return status == 426 ? "Sec-WebSocket-Version: 13\r\n" : "";
}

} // namespace

void Worker::set_active(int fd)
{
    std::lock_guard<std::mutex> hold(active_lock_);
    active_fd_ = fd;
}

void Worker::cut()
{
    std::lock_guard<std::mutex> hold(active_lock_);
    if (active_fd_ >= 0)
        shutdown(active_fd_, SHUT_RDWR);
}

namespace {

// A body that an early answer left unread is drained up to this length, so
// that a client that sends it whole before it reads (as Python's
// http.client does) gets its answer rather than a reset; a longer one is
// cut.
constexpr uint64_t max_drain = 64 << 20;
constexpr std::chrono::seconds drain_time(30);

// How the connection ends once its answer is out: every one lingers on
// the accepting thread's loop, which reads what the client still sends.
Ending ending(const Site &site, int read, const Input &in, uint64_t unread)
{
    Ending e;
    if (in.received > 0 && read > 0 && read != 408 && unread > 0 && unread <= max_drain) {
        // The client may be sending its body right now, at its own pace.
        e.bytes = unread + e.bytes;
        e.idle = std::chrono::seconds(site.idle_timeout);
        e.total = drain_time;
    }
    return e;
}

} // namespace

void serve_connection(Worker &w, const Client &c)
{
    RunningRequest running(*w.site.stats);
    AccessRecord record(c.accepted, c.peer);
    w.set_active(c.fd);
    w.request->clear();
    Route route;
    Input in{w.buffer.get()};
    int read;
    uint64_t unread = 0;
    // Memory can run out for a request as for anything else: the request
    // gets a 500 and the host goes on.
    try {
        RequestReader reader(w.site.limits, *w.request);
        read = read_request(w, c, reader, route, in);
        unread = reader.body_left();
    } catch (const std::bad_alloc &) {
        read = 500;
    }
    record.take(*w.request);
    // Whoever serves the request returns a status instead of answering
    // it, so that every error answer leaves from here.
    int status = read;
    if (status == 0) {
        try {
            if (route.plugin) {
                status = run_plugin(w, c, route, record, running);
            } else {
                status = route.status_page ? serve_status(c.fd, *w.request, w.site)
                                           : serve_static(c.fd, *w.request, w.site.htdocs);
                if (status == 0)
                    record.status = 200;
            }
        } catch (const std::bad_alloc &) {
            status = 500; // only ever before the plugin ran: nothing has been sent
        }
    }
    if (status == streamed)
        return; // on its own thread from here on
    if (status > 0) {
        answer_status(c.fd, status, extra_headers(status));
        record.status = status;
    }
    // A client that left before its request was complete was answered
    // nothing and leaves no record.
    if (record.status >= 0)
        record_exchange(w.site, record, c.fd);
    bool large = w.request->body_size > Worker::trim_after || in.received > Worker::trim_after;
    w.request->clear(); // the request has ended: its temporary files go
    w.set_active(-1);   // before the descriptor can be reused
    if (read < 0)
        close(c.fd);
    else
        finish_connection(c.fd, ending(w.site, read, in, unread));
    // What a large request left in the allocator's pools goes back to the
    // system; small ones leave nothing worth the walk over every pool.
    if (large)
        malloc_trim(0);
}

} // namespace tarn
