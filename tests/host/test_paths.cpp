// Path decoding, plugin routing, static path safety and the WebSocket
// handshake checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "http.h"
#include "static.h"
#include "paths.h"
#include "support/urlcode.h"
#include "websocket.h"

namespace {

// A plus sign stays a plus here, and dot segments are decoded but kept: "/%2e%2E/x" gives "/../x".
// Refusing ".." is left to safe_relative_path, which therefore has to see the decoded path.
TEST(HostPaths, PercentDecodingOfPaths)
{
    struct Case {
        const char *in;
        bool ok;
        // A std::string because the %00 row expects four bytes with a NUL among them; a C string
        // would end after "/x".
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
        // What a refused path leaves in out is not part of the contract, so it is not compared.
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

// The plugin's name has to be the whole first segment, in the same case. One slash after it is
// dropped and the rest is kept as it came, so "/lua//x" leaves "/x".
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
        // A starting value that no row expects shows that rest is written even when the result is
        // empty, as for "/lua".
        std::string rest = "untouched";
        EXPECT_EQ(tarn::plugin_route(c.path, "lua", rest), c.plugin) << c.path;
        if (c.plugin) {
            EXPECT_EQ(rest, c.rest) << c.path;
        }
    }
}

// Empty and "." segments vanish, while a ".." segment fails the whole path even where it would
// stay inside, as in "/a/../b". Names that merely start with dots, such as "..." and "..a", are
// ordinary.
TEST(HostPaths, SafeRelativePaths)
{
    struct Case {
        // Holds the row with a NUL at its full four bytes; as a C string it would turn into the
        // acceptable "/a".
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

// Works on a real directory tree, because whether a path stays inside the root depends on where
// symbolic links lead and not on its text alone.
TEST(HostPaths, StaticFilesStayInsideTheRoot)
{
    // An array and not a pointer to a literal: mkdtemp writes the final name over the X
    // characters.
    char t[] = "/tmp/tarn-static-test-XXXXXX";
    std::string base = mkdtemp(t);
    std::string root = base + "/root";
    ASSERT_EQ(std::system(("mkdir -p " + root + "/sub " + root + "/empty && echo secret > " + base +
                           "/secret.txt && echo hi > " + root + "/a.txt && echo idx > " + root +
                           "/sub/index.html && echo top > " + root + "/index.html")
                              .c_str()),
              0);
    // The links cover a file outside, a directory outside, a relative link that stays inside, an
    // index file that leads outside, and two links that point at each other and so can't be
    // resolved.
    ASSERT_EQ(symlink((base + "/secret.txt").c_str(), (root + "/out.txt").c_str()), 0);
    ASSERT_EQ(symlink(base.c_str(), (root + "/outdir").c_str()), 0);
    ASSERT_EQ(symlink("a.txt", (root + "/in.txt").c_str()), 0);
    ASSERT_EQ(symlink((base + "/secret.txt").c_str(), (root + "/empty/index.html").c_str()), 0);
    ASSERT_EQ(symlink("loop-b", (root + "/loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", (root + "/loop-b").c_str()), 0);
    char real[PATH_MAX];
    // The temporary directory may itself be reached through a link. The expected files are
    // resolved paths, so the root must be resolved before they are built from it.
    ASSERT_NE(realpath(root.c_str(), real), nullptr);
    std::string r = real;

    // 0: found; 404: missing, outside the root or no regular file; 403: a
    // path the file system refuses to resolve.
    struct Case {
        const char *path;
        int status;
        std::string file;
        // The name comes from the request and not from the link's target: "/in.txt" finds a.txt
        // but keeps the name in.txt. A directory gives index.html.
        const char *name;
    } cases[] = {
        {"/a.txt", 0, r + "/a.txt", "a.txt"},
        {"/", 0, r + "/index.html", "index.html"},
        {"/sub", 0, r + "/sub/index.html", "index.html"},
        {"/sub/", 0, r + "/sub/index.html", "index.html"},
        {"/in.txt", 0, r + "/a.txt", "in.txt"},
        {"/out.txt", 404, "", ""},
        {"/outdir/secret.txt", 404, "", ""},
        {"/empty/", 404, "", ""},
        {"/../secret.txt", 404, "", ""},
        {"/sub/../../secret.txt", 404, "", ""},
        {"/missing", 404, "", ""},
        {"/a.txt/x", 404, "", ""},
        {"/loop-a", 403, "", ""},
    };
    for (const Case &c : cases) {
        std::string file, name;
        EXPECT_EQ(tarn::resolve_static(r, c.path, file, name), c.status) << c.path;
        if (c.status == 0) {
            EXPECT_EQ(file, c.file) << c.path;
            EXPECT_EQ(name, c.name) << c.path;
        }
    }
    // rm removes the links themselves and does not follow them, so outdir, which points back at
    // base, does no harm here.
    std::system(("rm -rf " + base).c_str());
}

// Names that lead to no file give 404, refusals by the file system 403, and trouble on the host's
// side, such as running out of descriptors or memory, 500.
TEST(HostStatic, FailuresMapToStatuses)
{
    struct Case {
        int err;
        int status;
    } cases[] = {
        {ENOENT, 404}, {ENOTDIR, 404}, {ENAMETOOLONG, 404}, {EACCES, 403}, {EPERM, 403},
        {ELOOP, 403},  {EMFILE, 500},  {EIO, 500},          {ENOMEM, 500},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tarn::static_failure_status(c.err), c.status) << strerror(c.err);
}

// A file that exists but cannot be opened is the site's fault: 500, left
// for the caller to answer (nothing is sent), and logged.
TEST(HostStatic, FileThatCannotBeOpenedIs500AndLogged)
{
    char t[] = "/tmp/tarn-static-test-XXXXXX";
    std::string root = mkdtemp(t);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before descriptors are used up.
    std::ofstream(root + "/a.txt") << "hi";
    char real[PATH_MAX];
    ASSERT_NE(realpath(root.c_str(), real), nullptr);
    int pair[2];
    // pair[0] plays the connection being served; pair[1] is the client's end, where a byte sent by
    // mistake would show up.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    tarn::Request r;
    r.method = "GET";
    r.path = "/a.txt";

    // Every descriptor below a lowered limit taken, so that open() fails.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Capturing needs a temporary file of its own, so it has to start while descriptors are still
    // free.
    testing::internal::CaptureStderr();
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
        taken.push_back(fd);
    int status = tarn::serve_static(pair[0], r, real);
    // Descriptors must be free again before the captured log is fetched, because the capture file
    // is opened anew for reading.
    for (int fd : taken)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, 500);
    EXPECT_NE(log.find("500 for " + std::string(real) + "/a.txt"), std::string::npos) << log;
    char byte;
    // With pair[0] still open, an empty socket gives -1 at once; 0 would mean that serve_static
    // had closed the connection. The ends are therefore closed after this check.
    EXPECT_EQ(recv(pair[1], &byte, 1, MSG_DONTWAIT), -1);
    close(pair[0]);
    close(pair[1]);
    std::system(("rm -rf " + root).c_str());
}

// The key and answer are the sample pair of RFC 6455: the base64 form of a 20-byte SHA-1 digest,
// hence 28 characters.
TEST(HostWebSocket, AcceptKeyOfTheProtocolsExample)
{
    EXPECT_EQ(tarn::websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Lets the real reader parse the head, so the handshake check sees headers as it would in the
// host. Reading stops at Step::head, since the decision needs no body.
tarn::Upgrade upgrade_of(const std::string &raw)
{
    tarn::Request r;
    tarn::Limits limits;
    tarn::RequestReader reader(limits, r);
    size_t used = 0;
    EXPECT_EQ(reader.feed(raw.data(), raw.size(), used), tarn::RequestReader::Step::head) << raw;
    return tarn::websocket_upgrade(r);
}

// A request that asks for no WebSocket gives none, so it can be served as plain HTTP. One that
// asks gives version when the version is missing or not 13, and bad for the other defects.
TEST(HostWebSocket, HandshakeChecks)
{
    // These 24 characters decode to the 16 bytes a key must have; "abc=" in the short key row
    // decodes to two.
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
    const std::string up = "Host: h\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n";
    struct Case {
        const char *what;
        std::string raw;
        tarn::Upgrade result;
    } cases[] = {
        {"valid", "GET /lua/ws HTTP/1.1\r\n" + up + key + v13 + "\r\n", tarn::Upgrade::accept},
        {"plain", "GET /lua/ws HTTP/1.1\r\nHost: h\r\n\r\n", tarn::Upgrade::none},
        {"other upgrade", "GET /lua/ws HTTP/1.1\r\nHost: h\r\nUpgrade: h2c\r\nConnection: upgrade\r\n\r\n",
         tarn::Upgrade::none},
        {"wrong version", "GET /lua/ws HTTP/1.1\r\n" + up + key + "Sec-WebSocket-Version: 8\r\n\r\n",
         tarn::Upgrade::version},
        {"no version", "GET /lua/ws HTTP/1.1\r\n" + up + key + "\r\n", tarn::Upgrade::version},
        {"no key", "GET /lua/ws HTTP/1.1\r\n" + up + v13 + "\r\n", tarn::Upgrade::bad},
        {"short key", "GET /lua/ws HTTP/1.1\r\n" + up + "Sec-WebSocket-Key: abc=\r\n" + v13 + "\r\n",
         tarn::Upgrade::bad},
        {"no connection upgrade",
         "GET /lua/ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: close\r\n" + key + v13 + "\r\n",
         tarn::Upgrade::bad},
        {"post", "POST /lua/ws HTTP/1.1\r\n" + up + key + v13 + "Content-Length: 0\r\n\r\n", tarn::Upgrade::bad},
        {"http/1.0", "GET /lua/ws HTTP/1.0\r\n" + up + key + v13 + "\r\n", tarn::Upgrade::bad},
    };
    for (const Case &c : cases)
        EXPECT_EQ(upgrade_of(c.raw), c.result) << c.what;
}

} // namespace
