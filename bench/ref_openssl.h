// The OpenSSL references of the digest and Base64 benchmarks, kept in their
// own file: OpenSSL's headers declare SHA1_Init and friends with other
// types than the toolkit's.
#pragma once

#include <cstddef>

namespace bench::openssl {

void md5_hex(const void *data, size_t n, char out[33]);
void sha1(const void *data, size_t n, unsigned char out[20]);
void sha256(const void *data, size_t n, unsigned char out[32]);
void hmac_sha256(const void *key, size_t key_len, const void *data, size_t n, unsigned char out[32]);
int encode_block(unsigned char *out, const void *data, int n);
int decode_block(unsigned char *out, const char *coded, int n);

} // namespace bench::openssl
