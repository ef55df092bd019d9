// Address blocks of --status-allow, the counters and the status document.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "addresses.h"
#include "site.h"
#include "status.h"

namespace {

// Parses address lists into networks and tests addresses against them, then checks request
// counting through the JSON text built from it. The list test works on a fresh vector per row, so
// no row leans on another. The document test shares one Stats between finished statuses, two live
// RunningRequest objects and hand-set worker figures, and compares the text whole, spacing and
// final newline included.
TEST(HostStatus, AllowListsReadAndMatch)
{
    struct Case {
        const char *list;
        std::vector<const char *> in, out;
    } cases[] = {
        {"127.0.0.1,::1", {"127.0.0.1", "::1", "::ffff:127.0.0.1"}, {"127.0.0.2", "10.0.0.1", "::2"}},
        {"10.0.0.0/8", {"10.0.0.1", "10.255.255.255", "::ffff:10.1.2.3"}, {"11.0.0.0", "9.255.255.255", "::1"}},
        {" 192.0.2.128/25 , fd00::/8 ", {"192.0.2.128", "192.0.2.255", "fd12::1"}, {"192.0.2.127", "fe80::1"}},
        {"192.0.2.0/23", {"192.0.2.1", "192.0.3.255"}, {"192.0.4.0", "192.0.1.255"}},
        {"0.0.0.0/0,::/0", {"1.2.3.4", "2001:db8::1"}, {}},
        {"2001:db8::/127", {"2001:db8::", "2001:db8::1"}, {"2001:db8::2"}},
    };
    for (const Case &c : cases) {
        std::vector<tarn::Network> list;
        std::string error;
        ASSERT_TRUE(tarn::parse_networks(c.list, list, error)) << c.list << ": " << error;
        for (const char *p : c.in)
            EXPECT_TRUE(tarn::in_networks(list, address_of(p))) << c.list << " " << p;
        for (const char *p : c.out)
            EXPECT_FALSE(tarn::in_networks(list, address_of(p))) << c.list << " " << p;
    }
    // The message quotes the entry with its prefix. Lengths stop at 32 for IPv4 and 128 for IPv6.
    struct Bad {
        const char *list, *error;
    } bad[] = {
        {"", "empty address in the list"},          {"127.0.0.1,", "empty address in the list"},
        {"localhost", "bad address localhost"},     {"10.0.0.0/33", "bad address 10.0.0.0/33"},
        {"::1/129", "bad address ::1/129"},         {"10.0.0.0/", "bad address 10.0.0.0/"},
        {"10.0.0.0/-1", "bad address 10.0.0.0/-1"}, {"10.0.0/8", "bad address 10.0.0/8"},
    };
    for (const Bad &b : bad) {
        std::vector<tarn::Network> list;
        std::string error;
        EXPECT_FALSE(tarn::parse_networks(b.list, list, error)) << b.list;
        EXPECT_EQ(error, b.error);
    }
}

TEST(HostStatus, CountersAndTheDocument)
{
    tarn::Stats stats;
    // 9 and 999 fall in no class and land in "other": 1 + 3 + 1 + 2 + 2 + 2 = 11.
    for (int status : {101, 200, 200, 206, 302, 404, 408, 500, 503, 9, 999})
        stats.count(status);
    {
        // Both must still be alive when the document is made, since it reports them as running.
        tarn::RunningRequest plain(stats), upgraded(stats);
        upgraded.become_stream();
        upgraded.become_stream(); // once is what counts
        stats.busy = 2;
        stats.waiting = 3;
        tarn::Site site;
        site.threads = 8;
        site.queue = 16;
        EXPECT_EQ(tarn::status_document(stats, site),
                  "{\"uptime_seconds\": 0, \"requests\": {\"total\": 11, \"1xx\": 1, \"2xx\": 3, \"3xx\": 1, "
                  "\"4xx\": 2, \"5xx\": 2, \"other\": 2}, \"running\": {\"requests\": 1, \"streams\": 1}, "
                  "\"queue\": {\"waiting\": 3, \"capacity\": 16}, \"workers\": {\"busy\": 2, \"total\": 8}}\n");
    }
    // The block's end destroyed both requests; a stream counted or taken off twice would not leave
    // zero here.
    EXPECT_EQ(stats.requests.load(), 0);
    EXPECT_EQ(stats.streams.load(), 0);
}

} // namespace
