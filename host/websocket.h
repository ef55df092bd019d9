// The WebSocket opening handshake, answered by the host.
#pragma once

#include <string>
#include <string_view>

#include "request.h"

namespace tarn {

enum class Upgrade {
    none,    // not a WebSocket request
    accept,  // a valid opening handshake
    bad,     // asks for WebSocket but is malformed: 400
    version, // a version other than 13: 426
};

Upgrade websocket_upgrade(const Request &r);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: Base64 of the SHA-1 of the
// key and the protocol's fixed GUID.
std::string websocket_accept(std::string_view key);

// Sends "101 Switching Protocols" for the request's key.
bool send_switching_protocols(int fd, const Request &r);

} // namespace tarn
