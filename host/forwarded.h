// The client's address behind trusted proxies, from X-Forwarded-For.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "request.h"
#include "status.h"

namespace tarn {

// Every X-Forwarded-For line of the request in the order sent, joined
// with ", " into one list (RFC 9110's rule for repeated list fields);
// empty when there is none.
std::string forwarded_for(const Request &r);

// The client on whose behalf `peer` passed the request on, read from the
// X-Forwarded-For list `list` as nginx's realip module does with
// real_ip_recursive on. Only a peer in `trusted` is believed: its list is
// walked from the right, each entry that is itself in `trusted` passed
// over, and the first one that is not is the client; when every entry is
// trusted, the leftmost stands. Entries are bare IPv4 or IPv6 addresses
// (as inet_pton reads them: no port, no brackets, no zone), blanks around
// them and empty ones skipped; a malformed entry ends the walk, and the
// last address reached before it stands (the peer's own when it is the
// rightmost). True with the address in `client` (its port 0) when the
// address changed; false, `client` untouched, when the peer's stands.
bool forwarded_client(const std::vector<Network> &trusted, const sockaddr_storage &peer, std::string_view list,
                      sockaddr_storage &client);

// The same for a request's own X-Forwarded-For lines; the list is only
// gathered when the peer is trusted.
bool forwarded_client(const std::vector<Network> &trusted, const sockaddr_storage &peer, const Request &r,
                      sockaddr_storage &client);

// The numeric text of an IPv4 or IPv6 socket address ("" for another
// family), as inet_ntop writes it.
std::string address_text(const sockaddr_storage &address);

} // namespace tarn
