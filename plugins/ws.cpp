// WebSocket frame codec, server side. Frames are read and written straight
// on the client descriptor; nothing is buffered between calls.
#include "ws.h"

#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/handles.h"
#include "support/io.h"
#include "utf8.h"

namespace {

constexpr uint8_t opcode_close = 8;
constexpr uint8_t opcode_ping = 9;
constexpr int close_normal = 1000;
constexpr int close_protocol_error = 1002;
constexpr int close_invalid_payload = 1007;
constexpr int close_too_big = 1009;
constexpr int close_internal_error = 1011;
constexpr uint32_t control_payload_max = 125; // RFC 6455 section 5.5
constexpr uint64_t frame_length_limit = 1ull << 31;
constexpr size_t file_chunk = 1024;

// XORs the bytes with the key, byte i with key[i % 4], then turns the key so
// that key[0] applies to the byte after the last one: a payload unmasked in
// pieces of any sizes comes out as if unmasked in one go.
void unmask(uint8_t *data, size_t n, uint8_t key[4])
{
    for (size_t i = 0; i < n; ++i)
        data[i] ^= key[i % 4];
    uint8_t turned[4];
    for (size_t j = 0; j < 4; ++j)
        turned[j] = key[(j + n) % 4];
    memcpy(key, turned, 4);
}

ws_frame_header_t make_header(uint8_t fin, uint8_t opcode, uint32_t plen)
{
    ws_frame_header_t h{};
    h.fin = fin;
    h.opcode = opcode;
    h.plen = plen;
    return h;
}

// Big-endian number from the bytes.
uint64_t big_endian(const uint8_t *bytes, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | bytes[i];
    return v;
}

// Whether a peer may put `code` into a close frame (RFC 6455 section 7.4
// and the IANA registry): the codes defined for the protocol but 1004,
// 1005, 1006 and 1015, which name no reason or are kept for reports that
// never go on the wire, and the ranges for libraries and applications.
bool sendable_status(unsigned code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Consumes a close frame's payload (at most 125 bytes, checked before) and
// answers it: 1000 when it is empty or a status code that may be sent and
// a UTF-8 reason, 1002 for a payload of one byte or a code that may not be
// sent, 1007 for a reason that is not UTF-8. False when the frame was
// refused; true when it was answered with 1000, or left unanswered because
// its payload could not be received.
bool answer_close(int client, const ws_frame_header_t &h)
{
    uint8_t payload[control_payload_max];
    if (!tk::recv_exact(client, payload, h.plen))
        return true;
    uint8_t key[4];
    memcpy(key, h.mask_key, 4);
    unmask(payload, h.plen, key);
    int answer = close_normal;
    if (h.plen == 1 || (h.plen >= 2 && !sendable_status(static_cast<unsigned>(big_endian(payload, 2)))))
        answer = close_protocol_error;
    else if (h.plen > 2 && utf8_check(UTF8_ACCEPT, payload + 2, h.plen - 2) != UTF8_ACCEPT)
        answer = close_invalid_payload;
    ws_close(client, answer);
    return answer == close_normal;
}

} // namespace

ws_frame_header_t *ws_read_header(int client)
{
    tk::malloc_ptr<ws_frame_header_t> h(static_cast<ws_frame_header_t *>(calloc(1, sizeof(ws_frame_header_t))));
    if (!h)
        return nullptr;

    uint8_t first;
    if (!tk::recv_exact(client, &first, 1) || (first & 0x70) != 0)
        return nullptr;
    h->fin = first >> 7;
    h->opcode = first & 0x0F;

    uint8_t second;
    if (!tk::recv_exact(client, &second, 1))
        return nullptr;
    if ((second & 0x80) == 0) {
        ws_close(client, close_protocol_error);
        return nullptr;
    }

    uint8_t code = second & 0x7F;
    uint64_t length = code;
    uint8_t extended[8];
    if (code == 126) {
        if (!tk::recv_exact(client, extended, 2))
            return nullptr;
        length = big_endian(extended, 2);
    } else if (code == 127) {
        if (!tk::recv_exact(client, extended, 8))
            return nullptr;
        length = big_endian(extended, 8);
        // ws_read_data counts in an int: refuse what it could not count
        // rather than cutting the length.
        if (length >= frame_length_limit) {
            ws_close(client, close_too_big);
            return nullptr;
        }
    }
    h->plen = static_cast<uint32_t>(length);

    if (!tk::recv_exact(client, h->mask_key, 4))
        return nullptr;

    // Control frames come whole and short (RFC 6455 section 5.5): one that
    // does not is refused before its payload is touched, so that a
    // fragmented ping gets no pong.
    if (h->opcode >= opcode_close && (!h->fin || h->plen > control_payload_max)) {
        ws_close(client, close_protocol_error);
        return nullptr;
    }
    if (h->opcode == opcode_close) {
        if (!answer_close(client, *h))
            return nullptr;
    } else if (h->opcode == opcode_ping) {
        pong(client, h->plen, h->mask_key);
    }
    return h.release();
}

int ws_read_data(int client, ws_frame_header_t *header, int max, uint8_t *buffer)
{
    if (header->plen == 0)
        return 0;
    uint32_t want = header->plen;
    if (max != -1 && static_cast<uint32_t>(max) <= want)
        want = static_cast<uint32_t>(max);
    // The count is returned as an int.
    if (want > static_cast<uint32_t>(INT_MAX))
        want = INT_MAX;
    if (want == 0)
        return 0;

    ssize_t r;
    do
        r = recv(client, buffer, want, 0);
    while (r < 0 && errno == EINTR);
    // 0 bytes while payload is still owed: the peer has gone mid-frame.
    if (r <= 0)
        return -1;

    size_t n = static_cast<size_t>(r);
    header->plen -= static_cast<uint32_t>(n);
    unmask(buffer, n, header->mask_key);
    return static_cast<int>(n);
}

void pong(int client, uint32_t plen, const uint8_t mask_key[4])
{
    if (plen > control_payload_max) {
        ws_close(client, close_protocol_error);
        return;
    }
    uint8_t payload[control_payload_max];
    if (!tk::recv_exact(client, payload, plen))
        return;
    uint8_t key[4];
    memcpy(key, mask_key, 4);
    unmask(payload, plen, key);
    ws_send_frame(client, payload, make_header(1, 10, plen));
}

int _send_header(int client, ws_frame_header_t header)
{
    // fin * 128 kept to one byte is the fin bit; the opcode keeps to its
    // four bits so that the reserved bits stay 0.
    uint8_t first = static_cast<uint8_t>(((header.fin & 1) << 7) | (header.opcode & 0x0F));
    if (!tk::send_all(client, &first, 1))
        return 0;

    uint32_t plen = header.plen;
    if (plen <= 125) {
        uint8_t second = static_cast<uint8_t>(plen);
        return tk::send_all(client, &second, 1);
    }
    if (plen < 65536) {
        uint8_t second = 126;
        uint8_t extended[2] = {static_cast<uint8_t>(plen >> 8), static_cast<uint8_t>(plen)};
        return tk::send_all(client, &second, 1) && tk::send_all(client, extended, 2);
    }
    uint8_t second = 127;
    uint8_t extended[8] = {0,
                           0,
                           0,
                           0,
                           static_cast<uint8_t>(plen >> 24),
                           static_cast<uint8_t>(plen >> 16),
                           static_cast<uint8_t>(plen >> 8),
                           static_cast<uint8_t>(plen)};
    return tk::send_all(client, &second, 1) && tk::send_all(client, extended, 8);
}

int ws_send_frame(int client, const uint8_t *data, ws_frame_header_t header)
{
    return _send_header(client, header) && tk::send_all(client, data, header.plen);
}

int ws_t(int client, const char *text)
{
    return ws_send_frame(client, reinterpret_cast<const uint8_t *>(text),
                         make_header(1, 1, static_cast<uint32_t>(strlen(text))));
}

int ws_b(int client, const uint8_t *data, int length)
{
    // A negative length would be read as a length near 2^32 and send
    // memory beyond the caller's data.
    if (length < 0)
        return 0;
    return ws_send_frame(client, data, make_header(1, 2, static_cast<uint32_t>(length)));
}

int ws_f(int client, const char *path)
{
    tk::file_ptr file(fopen(path, "rb"));
    if (!file) {
        ws_close(client, close_internal_error);
        return 0;
    }
    uint8_t chunk[file_chunk];
    uint8_t opcode = 2;
    for (;;) {
        size_t n = fread(chunk, 1, sizeof chunk, file.get());
        // A read error (a directory, a failing device) is not the end of
        // the file: the message cannot be finished, so the connection is
        // closed instead of ending the message on a short frame.
        if (ferror(file.get())) {
            ws_close(client, close_internal_error);
            return 0;
        }
        uint8_t fin = n < sizeof chunk ? 1 : 0;
        if (!ws_send_frame(client, chunk, make_header(fin, opcode, static_cast<uint32_t>(n))))
            return 0;
        if (fin)
            return 1;
        opcode = 0;
    }
}

int ws_close(int client, int code)
{
    uint8_t status[2] = {static_cast<uint8_t>((code >> 8) & 0xFF), static_cast<uint8_t>(code & 0xFF)};
    return _send_header(client, make_header(1, 8, 2)) && tk::send_all(client, status, 2);
}
