// OpenSSL's libcrypto as the reference of the digest and Base64 figures.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "ref_openssl.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

namespace bench::openssl {

void md5_hex(const void *data, size_t n, char out[33])
{
    static const char digits[] = "0123456789abcdef";
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5(static_cast<const unsigned char *>(data), n, digest);
    // The same hex form the toolkit's md5 writes, so both do the same work.
    for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) {
        // The high half comes first: a byte 0x3f becomes '3' and 'f'. The 16 bytes fill out[0] to
        // out[31], leaving out[32] for the terminator.
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 15];
    }
    out[32] = '\0';
}

void sha1(const void *data, size_t n, unsigned char out[20]) { SHA1(static_cast<const unsigned char *>(data), n, out); }

void sha256(const void *data, size_t n, unsigned char out[32])
{
    SHA256(static_cast<const unsigned char *>(data), n, out);
}

void hmac_sha256(const void *key, size_t key_len, const void *data, size_t n, unsigned char out[32])
{
    unsigned int len = 32;
    HMAC(EVP_sha256(), key, static_cast<int>(key_len), static_cast<const unsigned char *>(data), n, out, &len);
}

int encode_block(unsigned char *out, const void *data, int n)
{
    // Three bytes become four characters and a final NUL, which the returned length leaves out, so
    // out needs one byte more than the result.
    return EVP_EncodeBlock(out, static_cast<const unsigned char *>(data), n);
}

int decode_block(unsigned char *out, const char *coded, int n)
{
    // Padding counts as decoded bytes: "QQ==" returns 3 although it holds one byte of data.
    // Malformed input gives -1.
    return EVP_DecodeBlock(out, reinterpret_cast<const unsigned char *>(coded), n);
}

} // namespace bench::openssl
