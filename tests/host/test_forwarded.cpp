// The client's address read from X-Forwarded-For behind trusted proxies:
// a table of peers and lists with the address that stands.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "addresses.h"
#include "forwarded.h"
#include "request.h"

namespace {

using tarn::Network;

std::vector<Network> networks(const char *list)
{
    std::vector<Network> out;
    std::string error;
    EXPECT_TRUE(tarn::parse_networks(list, out, error)) << list << ": " << error;
    return out;
}

uint16_t port_of(const sockaddr_storage &s)
{
    return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&s)->sin6_port
                                         : reinterpret_cast<const sockaddr_in *>(&s)->sin_port);
}

TEST(HostForwarded, TheRightmostEntryThatIsNoTrustedProxy)
{
    const std::vector<Network> trusted = networks("127.0.0.1, 10.0.0.0/8, fd00::/8");
    struct Case {
        const char *peer, *list;
        const char *client; // null: the peer's own address stands
    } cases[] = {
        // Only a trusted peer is believed.
        {"192.0.2.9", "203.0.113.7", nullptr},
        {"127.0.0.2", "203.0.113.7", nullptr},
        {"::1", "203.0.113.7", nullptr},
        {"127.0.0.1", "203.0.113.7", "203.0.113.7"},
        {"::ffff:127.0.0.1", "203.0.113.7", "203.0.113.7"},
        {"10.9.8.7", "203.0.113.7", "203.0.113.7"},
        {"fd00::5", "203.0.113.7", "203.0.113.7"},
        // The rightmost entry that is not itself a trusted proxy; what a
        // client wrote before it is never reached.
        {"127.0.0.1", "198.51.100.1, 203.0.113.7", "203.0.113.7"},
        {"127.0.0.1", "203.0.113.7, 10.1.2.3", "203.0.113.7"},
        {"127.0.0.1", "198.51.100.1, 203.0.113.7, 10.1.2.3, 10.0.0.1, 127.0.0.1", "203.0.113.7"},
        {"127.0.0.1", "127.0.0.1, 198.51.100.1", "198.51.100.1"},
        {"127.0.0.1", "10.0.0.2, 10.0.0.1", "10.0.0.2"}, // every entry trusted: the leftmost
        {"127.0.0.1", "::ffff:10.0.0.2, 203.0.113.7, ::ffff:10.0.0.1", "203.0.113.7"},
        // IPv6 entries, written as inet_ntop writes them.
        {"127.0.0.1", "2001:db8::1", "2001:db8::1"},
        {"127.0.0.1", "2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"fd00::5", "2001:db8::1, fd12::1", "2001:db8::1"},
        {"127.0.0.1", "::ffff:203.0.113.7", "::ffff:203.0.113.7"},
        {"127.0.0.1", "::", "::"},
        // Blanks and empty elements.
        {"127.0.0.1", "  203.0.113.7\t", "203.0.113.7"},
        {"127.0.0.1", ",,203.0.113.7 ,, ", "203.0.113.7"},
        {"127.0.0.1", "198.51.100.1,203.0.113.7", "203.0.113.7"},
        {"127.0.0.1", "", nullptr},
        {"127.0.0.1", " , ,\t", nullptr},
        // A malformed rightmost entry: the peer stands.
        {"127.0.0.1", "unknown", nullptr},
        {"127.0.0.1", "203.0.113.7, garbage", nullptr},
        {"127.0.0.1", "203.0.113.7:4711", nullptr},
        {"127.0.0.1", "[2001:db8::1]", nullptr},
        {"127.0.0.1", "[2001:db8::1]:4711", nullptr},
        {"127.0.0.1", "fe80::1%eth0", nullptr},
        {"127.0.0.1", "203.0.113.007", nullptr},
        {"127.0.0.1", "203.0.113", nullptr},
        {"127.0.0.1", "203.0.113.7.1", nullptr},
        {"127.0.0.1", "203.0.113.256", nullptr},
        {"127.0.0.1", "203.0.113.7 198.51.100.1", nullptr},
        {"127.0.0.1", "203.0.113.7/32", nullptr},
        {"127.0.0.1", "\"203.0.113.7\"", nullptr},
        {"127.0.0.1", "for=203.0.113.7", nullptr},
        {"127.0.0.1", "2001:db8::1::2", nullptr},
        {"127.0.0.1", "1111:2222:3333:4444:5555:6666:7777:8888:9999", nullptr},
        {"127.0.0.1", "0000000000000000000000000000000000000000000000000001", nullptr},
        // A malformed entry further left ends the walk: the last trusted
        // proxy reached stands, not what came before it.
        {"127.0.0.1", "198.51.100.1, garbage, 10.0.0.3", "10.0.0.3"},
        {"127.0.0.1", "198.51.100.1, 203.0.113.7:80, fd00::9, 10.0.0.3", "fd00::9"},
    };
    for (const Case &c : cases) {
        sockaddr_storage peer = address_of(c.peer);
        sockaddr_storage client = address_of("192.0.2.255");
        bool changed = tarn::forwarded_client(trusted, peer, c.list, client);
        if (!c.client) {
            EXPECT_FALSE(changed) << c.peer << " [" << c.list << "] gave " << tarn::address_text(client);
            EXPECT_EQ(tarn::address_text(client), "192.0.2.255") << "touched for " << c.list;
            continue;
        }
        ASSERT_TRUE(changed) << c.peer << " [" << c.list << "]";
        EXPECT_EQ(tarn::address_text(client), c.client) << c.peer << " [" << c.list << "]";
        EXPECT_EQ(port_of(client), 0) << c.list;
    }
}

TEST(HostForwarded, NoTrustedProxyBelievesNoPeer)
{
    sockaddr_storage client{};
    for (const char *peer : {"127.0.0.1", "::1", "10.0.0.1"})
        EXPECT_FALSE(tarn::forwarded_client({}, address_of(peer), "203.0.113.7", client)) << peer;
}

TEST(HostForwarded, EveryLineOfTheHeaderInOrder)
{
    tarn::Request r;
    EXPECT_EQ(tarn::forwarded_for(r), "");
    // A client's own line comes first; the proxy adds its line at the end.
    // X_Forwarded_For is another header, and so is X-Forwarded-Forx.
    r.headers = {{"Host", "a"},
                 {"X-Forwarded-For", "198.51.100.1, 127.0.0.1"},
                 {"X_Forwarded_For", "192.0.2.66"},
                 {"X-Forwarded-Forx", "192.0.2.67"},
                 {"x-forwarded-for", "203.0.113.7"},
                 {"X-FORWARDED-FOR", " 10.0.0.1 "}};
    EXPECT_EQ(tarn::forwarded_for(r), "198.51.100.1, 127.0.0.1, 203.0.113.7,  10.0.0.1 ");
    const std::vector<Network> trusted = networks("127.0.0.1,10.0.0.0/8");
    sockaddr_storage client{};
    ASSERT_TRUE(tarn::forwarded_client(trusted, address_of("127.0.0.1"), r, client));
    EXPECT_EQ(tarn::address_text(client), "203.0.113.7");
    EXPECT_FALSE(tarn::forwarded_client(trusted, address_of("127.0.0.2"), r, client));
    // A forged line alone, and the proxy's after it: the proxy's counts.
    r.headers = {{"X-Forwarded-For", "10.0.0.1"}, {"X-Forwarded-For", "198.51.100.1"}};
    ASSERT_TRUE(tarn::forwarded_client(trusted, address_of("10.0.0.5"), r, client));
    EXPECT_EQ(tarn::address_text(client), "198.51.100.1");
}

} // namespace
