// The block buffering that MD5 and SHA-256 share: bytes wait in the
// context until a 64-byte block is full, whole blocks are digested straight
// from the caller's data, and the end is padded with 0x80, zeros and the
// bit length. Not exported.
#ifndef TK_DIGEST_INTERNAL_H
#define TK_DIGEST_INTERNAL_H

#include <cstdint>
#include <cstring>

namespace tk::digest {

// Adds `len` bytes to a context with `state`, `count` (bytes) and a 64-byte
// `buffer`; `transform(state, block)` mixes one block.
template <class Context, class Transform> void update(Context *c, const void *data, size_t len, Transform transform)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    size_t waiting = static_cast<size_t>(c->count % 64);
    c->count += len;
    if (waiting) {
        size_t take = 64 - waiting < len ? 64 - waiting : len;
        memcpy(c->buffer + waiting, bytes, take);
        bytes += take;
        len -= take;
        if (waiting + take < 64)
            return;
        transform(c->state, c->buffer);
    }
    for (; len >= 64; bytes += 64, len -= 64)
        transform(c->state, bytes);
    if (len)
        memcpy(c->buffer, bytes, len);
}

// Pads the message and digests the last block or two: the bit length goes
// last, least significant byte first for MD5 (`big_endian` false), most
// significant first for SHA-256.
template <class Context, class Transform> void pad(Context *c, bool big_endian, Transform transform)
{
    uint64_t bits = c->count << 3; // modulo 2^64, as both standards say
    size_t waiting = static_cast<size_t>(c->count % 64);
    c->buffer[waiting++] = 0x80;
    if (waiting > 56) {
        memset(c->buffer + waiting, 0, 64 - waiting);
        transform(c->state, c->buffer);
        waiting = 0;
    }
    memset(c->buffer + waiting, 0, 56 - waiting);
    for (int i = 0; i < 8; ++i)
        c->buffer[56 + i] = static_cast<uint8_t>(bits >> (big_endian ? 56 - 8 * i : 8 * i));
    transform(c->state, c->buffer);
}

} // namespace tk::digest

#endif
