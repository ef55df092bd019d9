/* WebSocket frames (RFC 6455 section 5) on a client descriptor that the host
 * has already upgraded. This is the server end: every frame read must be
 * masked by the client, no frame written is masked. The codec never closes
 * the descriptor and keeps no state between calls; the byte stream is the
 * state. Read one header with ws_read_header, consume that frame's payload
 * with ws_read_data, and only then read the next header.
 *
 * Close frames and pings are answered inside ws_read_header. The sending
 * functions give 1 when every send went out and 0 when one failed; they
 * stop at the failed send, since the peer is gone then. */
#ifndef TK_WS_H
#define TK_WS_H

#include <stdint.h>
#include "export.h"

TK_BEGIN_C

/* One frame header. While a frame is being read, `plen` is the number of
 * payload bytes not yet consumed and `mask_key` is the key as it applies to
 * the next unread byte (ws_read_data rotates it as it unmasks). */
typedef struct ws_frame_header_t {
    uint8_t fin;         /* 1 on the last fragment of a message */
    uint8_t opcode;      /* 0..15 */
    uint32_t plen;       /* payload length in bytes */
    uint8_t mask_key[4]; /* wire order; not used when sending */
} ws_frame_header_t;

/* Reads one frame header. Returns a new header that the caller releases
 * with free(), or null when no valid header could be read: a failed or
 * short-ended receive or a reserved bit (nothing sent), an unmasked frame
 * (close 1002 sent), an announced length of 2^31 or more (close 1009 sent),
 * a control frame (opcode 8 and above) that is fragmented or longer than
 * 125 bytes (close 1002 sent, no pong, its payload left unread), a close
 * frame whose payload is one byte or whose status code may not be sent
 * (close 1002 sent) or whose reason is not UTF-8 (close 1007 sent).
 * Status codes that may be sent: 1000 to 1003, 1007 to 1014, 3000 to
 * 4999. A well-formed close frame is answered with close 1000 and
 * returned; a ping is answered by pong() and returned. In both the payload
 * has been consumed although `plen` shows its length; when it cannot be
 * received in full nothing is answered, and the header is still returned. */
TK_EXPORT ws_frame_header_t *ws_read_header(int client);

/* Receives once, at most `max` bytes (-1 or any negative value: no limit)
 * and at most what remains of the frame, into `buffer`, unmasks them and
 * lowers `plen`. Returns the count (0 when nothing remains), or -1 when the
 * receive fails or the peer has gone before the frame ended; the header is
 * then unchanged. */
TK_EXPORT int ws_read_data(int client, ws_frame_header_t *header, int max, uint8_t *buffer);

/* Consumes a just-read ping's payload of `plen` bytes, unmasks it with
 * `mask_key` and answers with a pong carrying it. When the payload cannot
 * be received in full nothing is sent. A `plen` above 125 is refused with
 * close 1002 and nothing is read. */
TK_EXPORT void pong(int client, uint32_t plen, const uint8_t mask_key[4]);

/* Writes a header in the unmasked sent layout: the first byte, the length
 * byte and any extended length, each in its own send. */
TK_EXPORT int _send_header(int client, ws_frame_header_t header);

/* Writes the header, then `header.plen` bytes of `data` in one more send. */
TK_EXPORT int ws_send_frame(int client, const uint8_t *data, ws_frame_header_t header);

/* One text frame holding the zero-terminated `text` without its terminator. */
TK_EXPORT int ws_t(int client, const char *text);

/* One binary frame of `length` bytes; a negative length sends nothing and
 * gives 0. */
TK_EXPORT int ws_b(int client, const uint8_t *data, int length);

/* The file at `path` as one binary message in frames of up to 1024 bytes;
 * after a file whose size is a multiple of 1024 an empty final frame
 * follows. A file that cannot be opened or read ends in close 1011 and
 * gives 0. */
TK_EXPORT int ws_f(int client, const char *path);

/* A close frame whose payload is `code` as a two-byte status code. The
 * descriptor stays open. */
TK_EXPORT int ws_close(int client, int code);

TK_END_C

#endif
