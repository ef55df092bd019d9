// Fuzz target: the WebSocket header and payload reader on a real socket.
// The input is the byte stream a client sends; a feeder thread writes it
// into one end of a socketpair (and collects what the codec answers) while
// the codec reads frames off the other end the way a script does: a header,
// then its payload in pieces. An independent parser of the same stream
// says what every header, every payload byte and every answer (close
// frames, pongs) must be, and the codec is compared with it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../tests/ws_frames.h"
#include "check.h"
#include "ws.h"

namespace {

// Writes `in` into fd (then shuts writing down) and reads everything that
// comes back until the other end closes.
std::string feed(int fd, const std::string &in)
{
    std::string out;
    size_t sent = 0;
    bool writing = true;
    if (in.empty()) {
        shutdown(fd, SHUT_WR);
        writing = false;
    }
    for (;;) {
        pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == in.size()) {
                shutdown(fd, SHUT_WR);
                writing = false;
            }
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                out.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                break;
        }
    }
    return out;
}

std::string close_frame(int code)
{
    return std::string{'\x88', '\x02', static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// The reference reading of the client's stream.
struct Reference {
    const std::string &s;
    size_t at = 0;
    std::string answers; // what the server must send back

    bool take(size_t n, const char **p)
    {
        if (s.size() - at < n)
            return false;
        *p = s.data() + at;
        at += n;
        return true;
    }

    // The next header, or false where the codec must give null.
    bool header(ws_frame_header_t &h)
    {
        const char *p;
        if (!take(1, &p) || (p[0] & 0x70))
            return false;
        h.fin = static_cast<uint8_t>(p[0]) >> 7;
        h.opcode = p[0] & 0x0F;
        if (!take(1, &p))
            return false;
        if (!(p[0] & 0x80)) {
            answers += close_frame(1002);
            return false;
        }
        uint64_t length = p[0] & 0x7F;
        size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extended) {
            if (!take(extended, &p))
                return false;
            length = 0;
            for (size_t i = 0; i < extended; ++i)
                length = (length << 8) | static_cast<uint8_t>(p[i]);
            if (extended == 8 && length >= (1ull << 31)) {
                answers += close_frame(1009);
                return false;
            }
        }
        h.plen = static_cast<uint32_t>(length);
        if (!take(4, &p))
            return false;
        memcpy(h.mask_key, p, 4);
        if (h.opcode >= 8 && (!h.fin || h.plen > 125)) {
            answers += close_frame(1002);
            return false;
        }
        if (h.opcode == 8) {
            std::string payload = unmasked(h, h.plen);
            if (payload.size() < h.plen) // a close cut short is not answered
                return true;
            int code =
                payload.size() >= 2 ? (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]) : 1000;
            bool may_send =
                (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
            int answer = payload.size() == 1 || !may_send                                              ? 1002
                         : !ws_frames::utf8_valid(payload.substr(std::min<size_t>(2, payload.size()))) ? 1007
                                                                                                       : 1000;
            answers += close_frame(answer);
            return answer == 1000;
        }
        if (h.opcode == 9) {
            std::string payload = unmasked(h, h.plen);
            if (payload.size() == h.plen) // a ping cut short gets no pong
                answers += std::string{'\x8A', static_cast<char>(h.plen)} + payload;
        }
        return true;
    }

    // Up to n payload bytes of the frame `h`, unmasked from its start.
    std::string unmasked(const ws_frame_header_t &h, size_t n)
    {
        size_t have = std::min(n, s.size() - at);
        std::string out = s.substr(at, have);
        for (size_t i = 0; i < have; ++i)
            out[i] = static_cast<char>(out[i] ^ h.mask_key[i % 4]);
        at += have;
        return out;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    std::string stream(reinterpret_cast<const char *>(data), size);
    // How the payload is taken: all at once, or in pieces of 1, 3, 4 or 1024.
    const int pieces[] = {-1, 1, 3, 4, 1024};
    int max = size ? pieces[data[size - 1] % 5] : -1;

    int fds[2];
    require(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair");
    std::string answers;
    std::thread feeder([&] { answers = feed(fds[1], stream); });

    Reference ref{stream, 0, {}};
    for (int frames = 0; frames < 100000; ++frames) {
        ws_frame_header_t expected{};
        bool valid = ref.header(expected);
        ws_frame_header_t *h = ws_read_header(fds[0]);
        require((h != nullptr) == valid, "header accepted or refused against the reference");
        if (!h)
            break;
        require(h->fin == expected.fin && h->opcode == expected.opcode, "fin or opcode differs");
        require(h->plen == expected.plen, "payload length differs");
        require(memcmp(h->mask_key, expected.mask_key, 4) == 0, "masking key differs");
        if (h->opcode == 8 || h->opcode == 9) { // the answer has consumed the payload
            free(h);
            continue;
        }
        ws_frame_header_t key = *h; // the key as it stood at the payload's start
        std::string want = ref.unmasked(key, h->plen);
        std::string got;
        bool ended = false;
        while (h->plen > 0) {
            uint32_t before = h->plen;
            int ask = max;
            if (ask == -1 && before > (1u << 16))
                ask = 1024; // no buffer of the whole length for huge frames
            std::vector<uint8_t> buffer(ask == -1 ? before : static_cast<size_t>(ask));
            int r = ws_read_data(fds[0], h, ask, buffer.data());
            if (r < 0) {
                require(h->plen == before, "failed read changed plen");
                ended = true;
                break;
            }
            require(r > 0 && static_cast<size_t>(r) <= buffer.size(), "read count out of range");
            require(h->plen == before - static_cast<uint32_t>(r), "plen not lowered by the count");
            got.append(reinterpret_cast<char *>(buffer.data()), static_cast<size_t>(r));
        }
        require(got == want, "unmasked payload differs");
        require(ended == (want.size() < expected.plen), "payload ended early or late");
        uint8_t none[1];
        require(ws_read_data(fds[0], h, -1, none) == 0 || ended, "read past the payload");
        free(h);
        if (ended)
            break;
    }
    shutdown(fds[0], SHUT_RDWR);
    feeder.join();
    close(fds[0]);
    close(fds[1]);
    require(answers == ref.answers, "answers differ from the reference");
    return 0;
}
