// WebSocket opening handshake.
#include "websocket.h"

#include <cstdio>
#include <cstring>

#include "base64.h"
#include "respond.h"
#include "sha1.h"
#include "support/ascii.h"
#include "support/io.h"

namespace tarn {

namespace {

bool base64_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A key is 16 bytes in Base64: 22 characters and "==".
bool valid_key(std::string_view key)
{
    // The length is tested first because substr(22) throws on a text shorter than 22.
    if (key.size() != 24 || key.substr(22) != "==")
        return false;
    for (char c : key.substr(0, 22))
        if (!base64_char(c))
            return false;
    return true;
}

} // namespace

// The order of the tests decides the answer: without the websocket token nothing else is looked
// at, and a request with both a malformed key and a wrong version is `bad`, not `version`.
Upgrade websocket_upgrade(const Request &r)
{
    const std::string *upgrade = r.header("Upgrade");
    if (!upgrade || !tk::has_token(*upgrade, "websocket"))
        return Upgrade::none;
    const std::string *connection = r.header("Connection");
    const std::string *key = r.header("Sec-WebSocket-Key");
    // The null tests stand before the dereferences and rely on short-circuit evaluation. HTTP/1.0
    // is refused here, as the minor version must be at least 1.
    if (r.method != "GET" || r.http_major != 1 || r.http_minor < 1 || !connection ||
        !tk::has_token(*connection, "upgrade") || !key || !valid_key(*key))
        return Upgrade::bad;
    const std::string *version = r.header("Sec-WebSocket-Version");
    // A missing version counts as a wrong one. The text must be exactly "13"; "013" fails.
    if (!version || *version != "13")
        return Upgrade::version;
    return Upgrade::accept;
}

std::string websocket_accept(std::string_view key)
{
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    sha1_context_t context;
    SHA1_Init(&context);
    // The key goes in as its Base64 text, not as the 16 bytes it stands for, with the GUID
    // straight after it.
    SHA1_Update(&context, reinterpret_cast<const uint8_t *>(key.data()), key.size());
    SHA1_Update(&context, reinterpret_cast<const uint8_t *>(guid.data()), guid.size());
    uint8_t digest[20];
    SHA1_Final(&context, digest);
    // 20 digest bytes encode to 7 groups of 4 characters, so 28 and the NUL fit.
    char encoded[32];
    Base64encode(encoded, reinterpret_cast<const char *>(digest), sizeof digest);
    return encoded;
}

bool send_switching_protocols(int fd, const Request &r)
{
    // The header is dereferenced untested, so call this only after websocket_upgrade() returned
    // `accept` for the same request.
    std::string accept = websocket_accept(*r.header("Sec-WebSocket-Key"));
    char head[256];
    int len = snprintf(head, sizeof head,
                       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: %s\r\n\r\n",
                       accept.c_str());
    // snprintf returns the full length even when it had to cut the text, so a head that doesn't
    // fit is not sent and the result is false. With a 28-character accept value the head takes 129
    // bytes.
    return len > 0 && static_cast<size_t>(len) < sizeof head &&
           tk::send_all(fd, head, static_cast<size_t>(len), send_flags);
}

} // namespace tarn
