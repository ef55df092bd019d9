// Path decoding, plugin routing, static path safety and the WebSocket
// handshake checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "http.h"
#include "static.h"
#include "paths.h"
#include "support/urlcode.h"
#include "websocket.h"

namespace {

TEST(HostPaths, PercentDecodingOfPaths)
{
    struct Case {
        const char *in;
        bool ok;
        std::string out;
    } cases[] = {
        {"/a%20b", true, "/a b"},
        {"/a+b", true, "/a+b"},
        {"/%2e%2E/x", true, "/../x"},
        {"/%2F", true, "//"},
        {"/x%00y", true, std::string("/x\0y", 4)},
        {"/%", false, ""},
        {"/%4", false, ""},
        {"/%g0", false, ""},
        {"/%C3%A9", true, "/\xC3\xA9"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(tk::percent_decode_path(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST(HostPaths, PluginRoutes)
{
    struct Case {
        const char *path;
        bool plugin;
        const char *rest;
    } cases[] = {
        {"/lua", true, ""},      {"/lua/", true, ""},   {"/lua/users/3", true, "users/3"},
        {"/lua//x", true, "/x"}, {"/luax", false, ""},  {"/lu", false, ""},
        {"/", false, ""},        {"/x/lua", false, ""}, {"/LUA", false, ""},
    };
    for (const Case &c : cases) {
        std::string rest = "untouched";
        EXPECT_EQ(tarn::plugin_route(c.path, "lua", rest), c.plugin) << c.path;
        if (c.plugin) {
            EXPECT_EQ(rest, c.rest) << c.path;
        }
    }
}

TEST(HostPaths, SafeRelativePaths)
{
    struct Case {
        std::string path;
        bool ok;
        const char *out;
    } cases[] = {
        {"/", true, ""},       {"/a/b.txt", true, "a/b.txt"}, {"//a/./b/", true, "a/b"},
        {"/..", false, ""},    {"/a/../b", false, ""},        {"/a/..", false, ""},
        {"/...", true, "..."}, {"/..a", true, "..a"},         {std::string("/a\0b", 4), false, ""},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(tarn::safe_relative_path(c.path, out), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.path;
        }
    }
}

TEST(HostPaths, StaticFilesStayInsideTheRoot)
{
    char t[] = "/tmp/tarn-static-test-XXXXXX";
    std::string base = mkdtemp(t);
    std::string root = base + "/root";
    ASSERT_EQ(std::system(("mkdir -p " + root + "/sub " + root + "/empty && echo secret > " + base +
                           "/secret.txt && echo hi > " + root + "/a.txt && echo idx > " + root +
                           "/sub/index.html && echo top > " + root + "/index.html")
                              .c_str()),
              0);
    ASSERT_EQ(symlink((base + "/secret.txt").c_str(), (root + "/out.txt").c_str()), 0);
    ASSERT_EQ(symlink(base.c_str(), (root + "/outdir").c_str()), 0);
    ASSERT_EQ(symlink("a.txt", (root + "/in.txt").c_str()), 0);
    ASSERT_EQ(symlink((base + "/secret.txt").c_str(), (root + "/empty/index.html").c_str()), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(root.c_str(), real), nullptr);
    std::string r = real;

    struct Case {
        const char *path;
        bool ok;
        std::string file;
        const char *name;
    } cases[] = {
        {"/a.txt", true, r + "/a.txt", "a.txt"},
        {"/", true, r + "/index.html", "index.html"},
        {"/sub", true, r + "/sub/index.html", "index.html"},
        {"/sub/", true, r + "/sub/index.html", "index.html"},
        {"/in.txt", true, r + "/a.txt", "in.txt"},
        {"/out.txt", false, "", ""},
        {"/outdir/secret.txt", false, "", ""},
        {"/empty/", false, "", ""},
        {"/../secret.txt", false, "", ""},
        {"/sub/../../secret.txt", false, "", ""},
        {"/missing", false, "", ""},
        {"/a.txt/x", false, "", ""},
    };
    for (const Case &c : cases) {
        std::string file, name;
        EXPECT_EQ(tarn::resolve_static(r, c.path, file, name), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(file, c.file) << c.path;
            EXPECT_EQ(name, c.name) << c.path;
        }
    }
    std::system(("rm -rf " + base).c_str());
}

TEST(HostWebSocket, AcceptKeyOfTheProtocolsExample)
{
    EXPECT_EQ(tarn::websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

tarn::Upgrade upgrade_of(const std::string &raw)
{
    tarn::Request r;
    tarn::Limits limits;
    tarn::RequestReader reader(limits, r);
    size_t used = 0;
    EXPECT_EQ(reader.feed(raw.data(), raw.size(), used), tarn::RequestReader::Step::head) << raw;
    return tarn::websocket_upgrade(r);
}

TEST(HostWebSocket, HandshakeChecks)
{
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
    const std::string up = "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n";
    struct Case {
        const char *what;
        std::string raw;
        tarn::Upgrade result;
    } cases[] = {
        {"valid", "GET /lua/ws HTTP/1.1\r\n" + up + key + v13 + "\r\n", tarn::Upgrade::accept},
        {"plain", "GET /lua/ws HTTP/1.1\r\n\r\n", tarn::Upgrade::none},
        {"other upgrade", "GET /lua/ws HTTP/1.1\r\nUpgrade: h2c\r\nConnection: upgrade\r\n\r\n", tarn::Upgrade::none},
        {"wrong version", "GET /lua/ws HTTP/1.1\r\n" + up + key + "Sec-WebSocket-Version: 8\r\n\r\n",
         tarn::Upgrade::version},
        {"no version", "GET /lua/ws HTTP/1.1\r\n" + up + key + "\r\n", tarn::Upgrade::version},
        {"no key", "GET /lua/ws HTTP/1.1\r\n" + up + v13 + "\r\n", tarn::Upgrade::bad},
        {"short key", "GET /lua/ws HTTP/1.1\r\n" + up + "Sec-WebSocket-Key: abc=\r\n" + v13 + "\r\n",
         tarn::Upgrade::bad},
        {"no connection upgrade",
         "GET /lua/ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: close\r\n" + key + v13 + "\r\n",
         tarn::Upgrade::bad},
        {"post", "POST /lua/ws HTTP/1.1\r\n" + up + key + v13 + "Content-Length: 0\r\n\r\n", tarn::Upgrade::bad},
        {"http/1.0", "GET /lua/ws HTTP/1.0\r\n" + up + key + v13 + "\r\n", tarn::Upgrade::bad},
    };
    for (const Case &c : cases)
        EXPECT_EQ(upgrade_of(c.raw), c.result) << c.what;
}

} // namespace
