/* Strict UTF-8 (RFC 3629) checked piece by piece, for texts that arrive in
 * parts: a WebSocket message read frame by frame and receive by receive,
 * where a character may be split between two pieces. */
#ifndef TK_UTF8_H
#define TK_UTF8_H

#include <stddef.h>
#include <stdint.h>
#include "export.h"

TK_BEGIN_C

/* The state between two pieces: UTF8_ACCEPT at a character boundary (and
 * before the first piece), UTF8_REJECT once a byte has broken the rules;
 * the values between stand for a character begun but not finished. */
#define UTF8_ACCEPT 0u
#define UTF8_REJECT 8u

/* Checks `length` bytes of `data` as the continuation of a text whose
 * earlier pieces left `state`, and returns the state after them. Well
 * formed is what RFC 3629 allows: no overlong form (C0, C1, E0 80..9F,
 * F0 80..8F), no encoded surrogate (ED A0..BF), nothing above U+10FFFF
 * (F4 90.., F5..FF), no continuation byte without its lead and no lead
 * without its continuation bytes; U+0000 and the noncharacters are
 * characters like any other. UTF8_REJECT stays UTF8_REJECT whatever
 * follows, and any state above it reads as UTF8_REJECT. A whole text is
 * well formed exactly when utf8_check(UTF8_ACCEPT, text, length) gives
 * UTF8_ACCEPT; a text fed in pieces, when the last piece leaves
 * UTF8_ACCEPT. `data` may be null when `length` is 0. */
TK_EXPORT unsigned utf8_check(unsigned state, const uint8_t *data, size_t length);

TK_END_C

#endif
