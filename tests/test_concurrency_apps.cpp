// What the application entries share between requests, on many threads as
// a threaded host runs them: the cache of C module libraries that every
// require goes through, and the stop notice that every std.sleep waits on.
// Run also under ThreadSanitizer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "plugin.h"

using harness::Dict;
using harness::Plugin;

namespace {

// Runs one request and returns what the script sent.
std::string request(dict_t query)
{
    static auto handler = TK_SYM(handler);
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    handler(sv[0], "GET", "", query);
    shutdown(sv[0], SHUT_WR);
    std::string sent = harness::read_all(sv[1]);
    close(sv[0]);
    close(sv[1]);
    return sent;
}

} // namespace

TEST(ConcurrencyApps, ModulesRequiredOnManyThreadsAtOnce)
{
    Plugin::get().write_script(R"lua(
local std = modules.std()
local cjson = require "cjson"
local lfs = require "lfs"
local n = tonumber(REQUEST.query.n)
local doc = cjson.decode(cjson.encode({n = n, list = {n, n + 1}}))
std._t(REQUEST.id, string.format("%d %d ", doc.n, doc.list[2]) .. lfs.attributes("/", "mode") .. " " ..
  std.hmac("sha256", "k", tostring(n)):sub(1, 8))
)lua");
    constexpr int threads = 8, rounds = 40;
    std::vector<std::thread> pool;
    std::atomic<int> wrong{0};
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                int n = t * 1000 + r;
                Dict query{{"n", std::to_string(n)}};
                std::string sent = request(query.get());
                std::string start = std::to_string(n) + " " + std::to_string(n + 1) + " directory ";
                if (sent.rfind(start, 0) != 0 || sent.size() != start.size() + 10)
                    ++wrong;
            }
        });
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(wrong, 0);
}

TEST(ConcurrencyApps, TheStopNoticeWakesEverySleeper)
{
    auto option = TK_SYM(__plugin_option__);
    // Each script tells its client it sleeps, then sleeps far longer than
    // the test waits; the notice must end every one of them.
    Plugin::get().write_script(R"lua(
local std = modules.std()
std._t(REQUEST.id, "asleep")
std._t(REQUEST.id, tostring(std.sleep(120)))
)lua");
    constexpr int sleepers = 6;
    std::vector<std::thread> pool;
    std::vector<std::string> sent(sleepers);
    std::vector<int> peers(sleepers, -1);
    static auto handler = TK_SYM(handler);
    for (int i = 0; i < sleepers; ++i) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peers[static_cast<size_t>(i)] = sv[1];
        pool.emplace_back([sv] {
            handler(sv[0], "GET", "", nullptr);
            shutdown(sv[0], SHUT_WR);
            close(sv[0]);
        });
    }
    for (int fd : peers)
        EXPECT_EQ(harness::read_n(fd, 8), "asleep\r\n");
    EXPECT_EQ(option("stopping", "1"), 1);
    for (size_t i = 0; i < peers.size(); ++i) {
        sent[i] = harness::read_all(peers[i]);
        close(peers[i]);
    }
    for (auto &th : pool)
        th.join();
    EXPECT_EQ(option("stopping", "0"), 1);
    for (const std::string &s : sent)
        EXPECT_EQ(s, "false\r\n");
}
