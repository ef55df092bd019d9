// Streams on threads of their own: the registry, and serving one.
#include "stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "log.h"
#include "respond.h"
#include "websocket.h"

namespace tarn {

namespace {

void set_timeout(int fd, int option, int seconds)
{
    struct timeval tv = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

} // namespace

Stream::Stream(const Client &c, std::unique_ptr<Request> r, std::string plugin_path, bool ws, bool continued,
               const AccessRecord &rec, RunningRequest &&counted)
    : client(c), request(std::move(r)), dict(*request), path(std::move(plugin_path)), websocket(ws),
      host_wrote(continued), record(rec), running(std::move(counted))
{
}

Streams::~Streams()
{
    // Only reached when every stream has ended (else the host leaves with
    // _exit): the last thread may still be on its way out.
    join();
}

bool Streams::reserve()
{
    std::lock_guard<std::mutex> hold(lock_);
    if (count_ >= max_)
        return false;
    ++count_;
    return true;
}

void Streams::release()
{
    std::lock_guard<std::mutex> hold(lock_);
    --count_;
}

void Streams::unlink(Stream *s)
{
    if (s->prev)
        s->prev->next = s->next;
    else
        first_ = s->next;
    if (s->next)
        s->next->prev = s->prev;
    s->prev = s->next = nullptr;
}

bool Streams::start(std::unique_ptr<Stream> &s)
{
    Stream *stream = s.get();
    stream->owner = this;
    {
        // Listed before its thread runs, so that a stop reaches it however
        // soon it comes.
        std::lock_guard<std::mutex> hold(lock_);
        stream->next = first_;
        if (first_)
            first_->prev = stream;
        first_ = stream;
    }
    pthread_attr_t attr;
    pthread_t thread;
    int failed = pthread_attr_init(&attr);
    if (!failed) {
        failed = pthread_attr_setstacksize(&attr, stream_stack_size);
        if (!failed)
            failed = pthread_create(&thread, &attr, main, stream);
        pthread_attr_destroy(&attr);
    }
    if (!failed) {
        s.release(); // the thread's now
        return true;
    }
    log_message(Level::warn, "cannot start a thread for a stream: %s", strerror(failed));
    {
        std::lock_guard<std::mutex> hold(lock_);
        unlink(stream);
    }
    release();
    return false;
}

void *Streams::main(void *arg)
{
    // Stop signals and SIGUSR1 stay blocked: the thread inherits the
    // worker's mask.
    auto *s = static_cast<Stream *>(arg);
    Streams *self = s->owner;
    self->serve(*s);
    self->finish(s);
    return nullptr;
}

void Streams::serve(Stream &s)
{
    const Site &site = site_;
    int fd = s.client.fd;
    Request &r = *s.request;
    if (s.websocket) {
        s.record.status = 101;
        if (send_switching_protocols(fd, r)) {
            set_timeout(fd, SO_RCVTIMEO, site.ws_timeout);
            set_timeout(fd, SO_SNDTIMEO, site.ws_timeout);
            site.plugin.handler(fd, r.method.c_str(), s.path.c_str(), s.dict.get());
            if (site.plugin.response_status)
                site.plugin.response_status(fd); // frames, not a status line; forgotten for the next answer
            fflush(stdout);
        }
    } else {
        // Not corked: the events must leave as they are written.
        uint64_t before = s.host_wrote ? bytes_written(fd) : 0;
        site.plugin.handler(fd, r.method.c_str(), s.path.c_str(), s.dict.get());
        int sent = site.plugin.response_status ? site.plugin.response_status(fd) : 0;
        fflush(stdout);
        if (bytes_written(fd) == before) {
            // The script failed before its first send; the details are in the log.
            answer_status(fd, 500);
            s.record.status = 500;
        } else {
            s.record.status = sent > 0 ? sent : sent == -1 ? 9 : 0;
        }
    }
    record_exchange(site, s.record, fd);
}

void Streams::finish(Stream *s)
{
    {
        // Out of a stop's reach before its descriptor can be reused.
        std::lock_guard<std::mutex> hold(lock_);
        unlink(s);
    }
    int fd = s->client.fd;
    delete s; // its request's temporary files go before the close
    finish_connection(fd, Ending{});
    pthread_t ended_before{};
    bool join_before;
    {
        std::lock_guard<std::mutex> hold(lock_);
        join_before = any_ended_;
        ended_before = last_ended_;
        last_ended_ = pthread_self();
        any_ended_ = true;
        --count_;
    }
    if (join_before)
        pthread_join(ended_before, nullptr);
}

void Streams::interrupt(bool all)
{
    std::lock_guard<std::mutex> hold(lock_);
    for (Stream *s = first_; s; s = s->next)
        if (all || s->websocket)
            shutdown(s->client.fd, all ? SHUT_RDWR : SHUT_RD);
}

size_t Streams::running()
{
    std::lock_guard<std::mutex> hold(lock_);
    return count_;
}

void Streams::join()
{
    pthread_t last{};
    bool any;
    {
        std::lock_guard<std::mutex> hold(lock_);
        any = any_ended_;
        last = last_ended_;
        any_ended_ = false;
    }
    if (any)
        pthread_join(last, nullptr);
}

} // namespace tarn
