// X-Forwarded-For read behind trusted proxies.
#include "forwarded.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "support/ascii.h"

namespace tarn {

namespace {

// One list entry as a socket address; false for anything but a bare
// numeric address.
bool parse_entry(std::string_view entry, sockaddr_storage &out)
{
    char text[INET6_ADDRSTRLEN];
    if (entry.empty() || entry.size() >= sizeof text)
        return false;
    memcpy(text, entry.data(), entry.size());
    text[entry.size()] = '\0';
    sockaddr_storage s{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in *>(&s)->sin_addr) == 1) {
        s.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6 *>(&s)->sin6_addr) == 1) {
        s.ss_family = AF_INET6;
    } else {
        return false;
    }
    out = s;
    return true;
}

} // namespace

std::string forwarded_for(const Request &r)
{
    std::string list;
    for (const Header &h : r.headers) {
        if (!tk::iequals(h.name, "X-Forwarded-For"))
            continue;
        if (!list.empty())
            list += ", ";
        list += h.value;
    }
    return list;
}

bool forwarded_client(const std::vector<Network> &trusted, const sockaddr_storage &peer, std::string_view list,
                      sockaddr_storage &client)
{
    if (trusted.empty() || !in_networks(trusted, peer))
        return false;
    bool found = false;
    sockaddr_storage reached{};
    while (!list.empty()) {
        size_t comma = list.rfind(',');
        std::string_view entry = tk::trim_blanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
        if (entry.empty())
            continue;
        if (!parse_entry(entry, reached))
            break;
        found = true;
        client = reached;
        if (!in_networks(trusted, reached))
            break;
    }
    return found;
}

bool forwarded_client(const std::vector<Network> &trusted, const sockaddr_storage &peer, const Request &r,
                      sockaddr_storage &client)
{
    if (trusted.empty() || !in_networks(trusted, peer))
        return false;
    return forwarded_client(trusted, peer, forwarded_for(r), client);
}

std::string address_text(const sockaddr_storage &address)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_addr, text, sizeof text);
    else if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&address)->sin_addr, text, sizeof text);
    return text;
}

} // namespace tarn
