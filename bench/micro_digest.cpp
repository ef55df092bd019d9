// MD5, SHA-1, SHA-256, HMAC-SHA256 and Base64 of the toolkit against
// OpenSSL's libcrypto on 64 bytes, 4 KiB and 1 MiB.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base64.h"
#include "bench.h"
#include "digest.h"
#include "ref_openssl.h"
#include "sha1.h"
#include "utils.h"

namespace bench {
namespace {

// The label ends up in the row name, which both sides of a pair must share for the table to match
// them.
struct size_case {
    const char *label;
    size_t bytes;
};
const size_case sizes[] = {{"64 B", 64}, {"4 KiB", 4096}, {"1 MiB", 1 << 20}};

// The fixed seed gives the same bytes in every run, so figures from different runs are for equal
// input. Each byte is the low 8 bits of one generator output.
std::string random_bytes(size_t n)
{
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(gen());
    return s;
}

// Call it after the timing loop, when the iteration count is final. bytes is the input handled by
// one iteration, and the library derives the rate from the total.
void throughput(benchmark::State &st, size_t bytes)
{
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}

// The header supplies only the function's type through decltype; the address comes from the
// plugin. The lambdas capture by value because they run after this function has returned, so each
// holds its own copy of data.
void register_md5(const size_case &c, const std::string &data)
{
    auto *ours = fn<decltype(::md5)>("md5");
    if (!ours)
        return;
    std::string row = std::string("md5 ") + c.label;
    pair_side(row, true, "md5 (hex digest)", [=](benchmark::State &st) {
        // 32 hex digits and a terminating NUL.
        char out[33];
        for (auto _ : st) {
            ours(reinterpret_cast<const uint8_t *>(data.data()), data.size(), out);
            benchmark::DoNotOptimize(out);
        }
        throughput(st, data.size());
    });
    pair_side(row, false, "OpenSSL MD5 + hex", [=](benchmark::State &st) {
        char out[33];
        for (auto _ : st) {
            openssl::md5_hex(data.data(), data.size(), out);
            benchmark::DoNotOptimize(out);
        }
        throughput(st, data.size());
    });
}

// Looked up through fn because libcrypto exports these names as well, and a direct call could
// reach its version instead. If one of the three is absent, neither side is registered, so no
// reference stands alone in the table.
void register_sha1(const size_case &c, const std::string &data)
{
    auto *init = fn<decltype(::SHA1_Init)>("SHA1_Init");
    auto *update = fn<decltype(::SHA1_Update)>("SHA1_Update");
    auto *final = fn<decltype(::SHA1_Final)>("SHA1_Final");
    if (!init || !update || !final)
        return;
    std::string row = std::string("sha1 ") + c.label;
    pair_side(row, true, "SHA1_Init/Update/Final", [=](benchmark::State &st) {
        sha1_context_t ctx;
        uint8_t digest[20];
        for (auto _ : st) {
            // Each iteration runs the full init, update and final sequence, so the fixed cost of
            // setup and padding is included; it weighs most in the 64-byte row.
            init(&ctx);
            update(&ctx, reinterpret_cast<const uint8_t *>(data.data()), data.size());
            final(&ctx, digest);
            benchmark::DoNotOptimize(digest);
        }
        throughput(st, data.size());
    });
    pair_side(row, false, "OpenSSL SHA1", [=](benchmark::State &st) {
        unsigned char digest[20];
        for (auto _ : st) {
            openssl::sha1(data.data(), data.size(), digest);
            benchmark::DoNotOptimize(digest);
        }
        throughput(st, data.size());
    });
}

// Registers two rows, the plain hash and the HMAC. The single check covers both, so a plugin
// without hmac loses the sha256 row too.
void register_sha256(const size_case &c, const std::string &data)
{
    auto *init = fn<decltype(::sha256_init)>("sha256_init");
    auto *update = fn<decltype(::sha256_update)>("sha256_update");
    auto *final = fn<decltype(::sha256_final)>("sha256_final");
    auto *mac = fn<decltype(::hmac)>("hmac");
    if (!init || !update || !final || !mac)
        return;
    std::string row = std::string("sha256 ") + c.label;
    pair_side(row, true, "sha256_init/update/final", [=](benchmark::State &st) {
        sha256_context_t ctx;
        uint8_t digest[32];
        for (auto _ : st) {
            init(&ctx);
            update(&ctx, data.data(), data.size());
            final(&ctx, digest);
            benchmark::DoNotOptimize(digest);
        }
        throughput(st, data.size());
    });
    pair_side(row, false, "OpenSSL SHA256", [=](benchmark::State &st) {
        unsigned char digest[32];
        for (auto _ : st) {
            openssl::sha256(data.data(), data.size(), digest);
            benchmark::DoNotOptimize(digest);
        }
        throughput(st, data.size());
    });
    // A session token's MAC: a 32-byte key, the message of this size.
    static const char key[] = "0123456789abcdef0123456789abcdef";
    // Reusing row is harmless to the pairs above, since pair_side has already built their names
    // from it.
    row = std::string("hmac sha256 ") + c.label;
    pair_side(row, true, "hmac(\"sha256\")", [=](benchmark::State &st) {
        uint8_t out[32];
        for (auto _ : st) {
            // The length 32 leaves out the NUL that ends the key literal. ClobberMemory makes the
            // compiler assume that memory is read here, so the writes to out have to happen.
            benchmark::DoNotOptimize(mac("sha256", key, 32, data.data(), data.size(), out));
            benchmark::ClobberMemory();
        }
        throughput(st, data.size());
    });
    pair_side(row, false, "OpenSSL HMAC(EVP_sha256())", [=](benchmark::State &st) {
        unsigned char out[32];
        for (auto _ : st) {
            openssl::hmac_sha256(key, 32, data.data(), data.size(), out);
            benchmark::ClobberMemory();
        }
        throughput(st, data.size());
    });
}

// Registers an encode and a decode row. Lengths are passed as int, which the largest size, 1 MiB,
// fits easily.
void register_base64(const size_case &c, const std::string &data)
{
    auto *enc = fn<decltype(::Base64encode)>("Base64encode");
    auto *enc_len = fn<decltype(::Base64encode_len)>("Base64encode_len");
    auto *dec = fn<decltype(::Base64decode)>("Base64decode");
    if (!enc || !enc_len || !dec)
        return;
    int n = static_cast<int>(data.size());
    size_t room = static_cast<size_t>(enc_len(n));
    std::string row = std::string("Base64encode ") + c.label;
    pair_side(row, true, "Base64encode", [=](benchmark::State &st) {
        // Allocated outside the timed loop, so that only the encoding is measured. Both sides get
        // the same room, computed by the plugin's own length function.
        std::vector<char> out(room);
        for (auto _ : st) {
            benchmark::DoNotOptimize(enc(out.data(), data.data(), n));
            benchmark::ClobberMemory();
        }
        throughput(st, data.size());
    });
    pair_side(row, false, "OpenSSL EVP_EncodeBlock", [=](benchmark::State &st) {
        std::vector<unsigned char> out(room);
        for (auto _ : st) {
            benchmark::DoNotOptimize(openssl::encode_block(out.data(), data.data(), n));
            benchmark::ClobberMemory();
        }
        throughput(st, data.size());
    });

    // The coded text comes from the toolkit itself; OpenSSL is only timed.
    std::string coded(room, '\0');
    // Drops the terminator that the returned count includes, so coded.size() is the text alone: 88
    // characters for 64 bytes. The OpenSSL side needs that exact length.
    coded.resize(static_cast<size_t>(enc(coded.data(), data.data(), n)) - 1);
    row = std::string("Base64decode ") + c.label;
    pair_side(row, true, "Base64decode", [=](benchmark::State &st) {
        std::vector<char> out(data.size() + 4);
        for (auto _ : st) {
            // dec is given no length, so the text must be NUL-terminated, as c_str() guarantees.
            benchmark::DoNotOptimize(dec(out.data(), coded.c_str()));
            benchmark::ClobberMemory();
        }
        throughput(st, data.size());
    });
    pair_side(row, false, "OpenSSL EVP_DecodeBlock", [=](benchmark::State &st) {
        // The 4 spare bytes leave room for a decoder that writes whole groups of 3: 88 characters
        // make 66 bytes, although the data is 64.
        std::vector<unsigned char> out(data.size() + 4);
        int len = static_cast<int>(coded.size());
        for (auto _ : st) {
            benchmark::DoNotOptimize(openssl::decode_block(out.data(), coded.data(), len));
            benchmark::ClobberMemory();
        }
        // Both decode sides count the decoded bytes, not the longer coded text: 4096 for the 4 KiB
        // row, whose text has 5464 characters.
        throughput(st, data.size());
    });
}

} // namespace

void register_digest()
{
    // All algorithms of one size work on the same data. The string may go out of scope after each
    // round because the registered benchmarks keep copies.
    for (const auto &c : sizes) {
        std::string data = random_bytes(c.bytes);
        register_md5(c, data);
        register_sha1(c, data);
        register_sha256(c, data);
        register_base64(c, data);
    }
}

} // namespace bench
