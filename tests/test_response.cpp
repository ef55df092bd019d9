// The response writer, driven through the built plugin over a SOCK_SEQPACKET
// socketpair so that every send() arrives as a record of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "plugin.h"

using harness::capture_sends;
using harness::Dict;
using Records = std::vector<std::string>;

namespace {

// Calls the response writer's functions on a socket and checks what leaves it. Writer holds the
// function pointers, w() creates it on first use, and records() and counted() pass a writing
// function to capture_sends. The Result offers the separate sends, the joined bytes in wire and
// the captured log. Tests compare sends where the split into records matters and wire where just
// the bytes count. The closed-peer test works on a socket pair of its own instead.
const std::string status = "HTTP/1.0 200 OK\r\n";
// The blank before CR LF belongs to the expected line.
const std::string server = "Server: tarn \r\n";

// The pointers are looked up when the object is built, and decltype takes their types from the
// declarations, so a changed signature shows up when the tests are compiled.
struct Writer {
    decltype(&::response) response = TK_SYM(response);
    decltype(&::header_base) header_base = TK_SYM(header_base);
    decltype(&::header) header = TK_SYM(header);
    decltype(&::html) html = TK_SYM(html);
    decltype(&::text) text = TK_SYM(text);
    decltype(&::json) json = TK_SYM(json);
    decltype(&::textstream) textstream = TK_SYM(textstream);
    decltype(&::jpeg) jpeg = TK_SYM(jpeg);
    decltype(&::octstream) octstream = TK_SYM(octstream);
    decltype(&::set_cookie) set_cookie = TK_SYM(set_cookie);
    decltype(&::clear_cookie) clear_cookie = TK_SYM(clear_cookie);
    decltype(&::__t) t = TK_SYM(__t);
    decltype(&::__ti) ti = TK_SYM(__ti);
    decltype(&::__b) b = TK_SYM(__b);
    decltype(&::__f) f = TK_SYM(__f);
    decltype(&::__fb) fb = TK_SYM(__fb);
    decltype(&::redirect) redirect = TK_SYM(redirect);
    decltype(&::unknow) unknow = TK_SYM(unknow);
    decltype(&::status_head) status_head = TK_SYM(status_head);
};

const Writer &w()
{
    static Writer writer;
    return writer;
}

// Keeps one entry for each send. The large-file test calls capture_sends itself, with false and a
// reader of its own.
harness::Result records(const std::function<void(int)> &writer) { return capture_sends(writer, true); }

// Runs `call` and returns its int result together with the records it sent.
std::pair<int, harness::Result> counted(const std::function<int(int)> &call)
{
    int result = -1;
    // The capture has to finish in a statement of its own. Elements of a braced list are evaluated
    // from left to right, so calling records() inside the return would copy result while it is
    // still -1.
    harness::Result r = records([&](int fd) { result = call(fd); });
    return {result, r};
}

std::string xs(size_t n, char c = 'x') { return std::string(n, c); }

} // namespace

TEST(Heads, EachHeadFunctionSendsItsLines)
{
    harness::Plugin::get(); // the plugin's name "lua" goes into cookie paths
    // Some of the lambdas below hold this by reference, so it must live as long as the table.
    Dict none;
    struct Case {
        const char *name;
        // A std::function rather than a plain function pointer, because the cookie rows capture a
        // variable.
        std::function<void(int)> write;
        // One string for each send, so the blank line that ends a head is a record by itself.
        Records expected;
    } cases[] = {
        {"header_base", [](int fd) { w().header_base(fd); }, {status, server}},
        {"header", [](int fd) { w().header(fd, "text/css"); }, {status, server, "Content-Type: text/css\r\n", "\r\n"}},
        {"html", [](int fd) { w().html(fd); }, {status, server, "Content-Type: text/html; charset=utf-8\r\n", "\r\n"}},
        {"text", [](int fd) { w().text(fd); }, {status, server, "Content-Type: text/plain; charset=utf-8\r\n", "\r\n"}},
        {"json", [](int fd) { w().json(fd); }, {status, server, "Content-Type: application/json\r\n", "\r\n"}},
        {"textstream",
         [](int fd) { w().textstream(fd); },
         {status, server, "Content-Type: text/event-stream\r\n", "\r\n"}},
        {"jpeg", [](int fd) { w().jpeg(fd); }, {status, server, "Content-Type: image/jpeg\r\n", "\r\n"}},
        {"octstream",
         [](int fd) { w().octstream(fd, "my \"report\".pdf"); },
         {status, server, "Content-Type: application/octet-stream\r\n",
          "Content-Disposition: attachment; filename=\"my \"report\".pdf\"\r\n", "\r\n"}},
        {"set_cookie empty",
         [&](int fd) { w().set_cookie(fd, "text/plain", none.get()); },
         {status, server, "Content-Type: text/plain\r\n", "\r\n"}},
        {"set_cookie null",
         [&](int fd) { w().set_cookie(fd, "text/plain", nullptr); },
         {status, server, "Content-Type: text/plain\r\n", "\r\n"}},
        {"clear_cookie empty",
         [&](int fd) { w().clear_cookie(fd, none.get()); },
         {status, server, "Content-Type: text/html; charset=utf-8\r\n", "\r\n"}},
        {"unknow",
         [](int fd) { w().unknow(fd); },
         {status, server, "Content-Type: text/html; charset=utf-8\r\n", "\r\n", "404 API not found\r\n"}},
        {"redirect",
         [](int fd) { w().redirect(fd, "/lua/next?a=1&b=2"); },
         {"<html><head><meta http-equiv=\"refresh\" content=\"0; url=/lua/next?a=1&b=2\"></head>"
          "<body></body></html>\r\n"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(records(c.write).sends, c.expected) << c.name;
}

TEST(Heads, StatusHeadWritesAnyStatusAndFieldsInOneSend)
{
    // The repeated name must stay as two lines in the given order, not be merged or replaced.
    http_field_t fields[] = {{"Location", "/lua/notes/7"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    auto [sent, r] = counted([&](int fd) { return w().status_head(fd, 201, fields, 3); });
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(r.sends, (Records{"HTTP/1.0 201 Created\r\n" + server +
                                "Location: /lua/notes/7\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n\r\n"}));
    // A code without a reason phrase still keeps the blank after the number. Null fields are
    // accepted when the count is 0.
    std::tie(sent, r) = counted([&](int fd) { return w().status_head(fd, 299, nullptr, 0); });
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(r.sends, (Records{"HTTP/1.0 299 \r\n" + server + "\r\n"}));
    // The arguments are valid here, so the result is 0. That keeps three outcomes apart: 1 for
    // sent, 0 for a failed send and -1 for refused arguments.
    EXPECT_EQ(w().status_head(-1, 200, nullptr, 0), 0); // the send failed

    // Refused before anything is sent.
    struct Refused {
        // Each row breaks one rule and keeps the rest valid, so a wrong result points at that
        // rule. 99 and 600 lie just outside the HTTP status codes, which run from 100 to 599.
        const char *why;
        int status;
        http_field_t field;
        int count;
    } refused[] = {
        {"status 99", 99, {"A", "1"}, 1},
        {"status 600", 600, {"A", "1"}, 1},
        {"negative count", 200, {"A", "1"}, -1},
        {"empty name", 200, {"", "1"}, 1},
        {"name with a blank", 200, {"X Y", "1"}, 1},
        {"name with a colon", 200, {"X:", "1"}, 1},
        {"CR LF in a value", 200, {"Location", "/\r\nSet-Cookie: x=1"}, 1},
        {"LF in a value", 200, {"Location", "/\n"}, 1},
        {"another control character", 200, {"Location", "\x01"}, 1},
    };
    for (const Refused &c : refused) {
        // The single field is passed as an array of one, so a row's count must not exceed 1.
        std::tie(sent, r) = counted([&](int fd) { return w().status_head(fd, c.status, &c.field, c.count); });
        EXPECT_EQ(sent, -1) << c.why;
        EXPECT_EQ(r.sends, Records{}) << c.why;
    }
}

TEST(Heads, LongContentTypeLeavesWholeInPieces)
{
    std::string type = "text/" + xs(1500);
    std::string line = "Content-Type: " + type;
    // The line has 14 + 1505 = 1519 characters and leaves as 1024 and 495. Of the two CR LF
    // records, the first ends this long line and the second ends the head.
    Records expected = {status, server, line.substr(0, 1024), line.substr(1024), "\r\n", "\r\n"};
    EXPECT_EQ(records([&](int fd) { w().header(fd, type.c_str()); }).sends, expected);
}

TEST(Cookies, SetCookieLinesInDictionaryWalkOrder)
{
    harness::Plugin::get();
    // '2', '3', 'a' lie in buckets 0, 1, 47; "mask_key" and "\xC3\xA9" share
    // bucket 18, the newer first.
    Dict cookies;
    // The puts follow neither key nor bucket order, while the expected lines follow the buckets 0,
    // 1, 18 and 47.
    cookies.put("a", "3").put("3", "b").put("mask_key", "m").put("\xC3\xA9", "e").put("2", "x=y; z");
    // A key with a null value gets no line at all: "gone" is missing from the expected records.
    cookies.put_null("gone");
    Records expected = {status,
                        server,
                        "Content-Type: text/html\r\n",
                        "Set-Cookie: 2=x=y; z; Path=/lua\r\n",
                        "Set-Cookie: 3=b; Path=/lua\r\n",
                        "Set-Cookie: \xC3\xA9=e; Path=/lua\r\n",
                        "Set-Cookie: mask_key=m; Path=/lua\r\n",
                        "Set-Cookie: a=3; Path=/lua\r\n",
                        "\r\n"};
    EXPECT_EQ(records([&](int fd) { w().set_cookie(fd, "text/html", cookies.get()); }).sends, expected);
}

TEST(Cookies, ClearCookieExpiresEachCookieNow)
{
    Dict cookies;
    cookies.put("a", "1").put("2", "two");
    Records sends = records([&](int fd) { w().clear_cookie(fd, cookies.get()); }).sends;
    // Three head lines, two cookies and the closing blank line make six. The ASSERT stops the test
    // before the indexing below could run past a shorter list.
    ASSERT_EQ(sends.size(), 6u);
    EXPECT_EQ(sends[0], status);
    EXPECT_EQ(sends[1], server);
    EXPECT_EQ(sends[2], "Content-Type: text/html; charset=utf-8\r\n");
    // The shape of asctime text, such as "Fri Jul 17 14:08:55 1998", where a day below ten may be
    // padded with a blank. Just the shape is checked, not the time itself.
    const std::string when = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\r\n";
    // Key 2 comes before key a because its bucket is walked first, although it was put second.
    EXPECT_TRUE(std::regex_match(sends[3], std::regex("Set-Cookie: 2=two;expires=" + when))) << sends[3];
    EXPECT_TRUE(std::regex_match(sends[4], std::regex("Set-Cookie: a=1;expires=" + when))) << sends[4];
    EXPECT_EQ(sends[5], "\r\n");
}

TEST(Lines, ResponseTakesAtMost1024Characters)
{
    struct Case {
        std::string line;
        // 1 when the line was sent, 0 when it was refused. The limit leaves out the CR LF, so the
        // longest accepted line makes a record of 1026 bytes.
        int result;
        Records sends;
    } cases[] = {
        {"", 1, {"\r\n"}}, {"hello", 1, {"hello\r\n"}}, {xs(1024), 1, {xs(1024) + "\r\n"}},
        {xs(1025), 0, {}}, // refused whole: nothing is sent
        {xs(5000), 0, {}},
    };
    for (const Case &c : cases) {
        auto [result, r] = counted([&](int fd) { return w().response(fd, c.line.c_str()); });
        EXPECT_EQ(result, c.result) << c.line.size();
        EXPECT_EQ(r.sends, c.sends) << c.line.size();
    }
}

TEST(Lines, LongTextsLeaveInPiecesOf1024)
{
    struct Case {
        // Text and CR LF share one record while they fit into 1024 bytes together, so 1022
        // characters is the longest such text. From 1023 on the text is cut every 1024 bytes and
        // the CR LF follows alone. A length of 2048 gives two pieces and no empty third one.
        size_t length;
        std::vector<size_t> pieces; // lengths of the records before CR LF
        bool separate_crlf;
    } cases[] = {
        {0, {}, false},
        {1022, {}, false},
        {1023, {1023}, true},
        {1024, {1024}, true},
        {2500, {1024, 1024, 452}, true},
        {2048, {1024, 1024}, true},
    };
    for (const Case &c : cases) {
        std::string text;
        // The alphabet repeats every 26 characters and 1024 is no multiple of 26, so swapped full
        // pieces would not compare equal.
        for (size_t i = 0; i < c.length; ++i)
            text += static_cast<char>('a' + i % 26);
        auto [result, r] = counted([&](int fd) { return w().t(fd, "%s", text.c_str()); });
        EXPECT_EQ(result, 1) << c.length;
        EXPECT_EQ(r.wire, text + "\r\n") << c.length;
        Records expected;
        size_t at = 0;
        for (size_t n : c.pieces) {
            expected.push_back(text.substr(at, n));
            at += n;
        }
        // With no pieces listed, the single record is the whole text with its CR LF, which for
        // length 0 is the CR LF alone.
        expected.push_back(c.separate_crlf ? "\r\n" : text + "\r\n");
        EXPECT_EQ(r.sends, expected) << c.length;
    }
}

TEST(Lines, FormatsLikePrintf)
{
    auto [result, r] = counted([](int fd) { return w().t(fd, "%d%% of %s", 50, "it"); });
    EXPECT_EQ(result, 1);
    // The line is built first and then sent, so the formatted text and its CR LF arrive as one
    // record.
    EXPECT_EQ(r.sends, Records{"50% of it\r\n"});
}

TEST(Lines, NumbersInDecimal)
{
    // INT_MIN is the edge case: its positive counterpart does not fit an int, so digits cannot be
    // made by simply negating the number.
    struct Case {
        int number;
        const char *line;
    } cases[] = {{0, "0\r\n"}, {-7, "-7\r\n"}, {INT_MAX, "2147483647\r\n"}, {INT_MIN, "-2147483648\r\n"}};
    for (const Case &c : cases) {
        auto [result, r] = counted([&](int fd) { return w().ti(fd, c.number); });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(r.sends, Records{c.line}) << c.number;
    }
}

TEST(Bytes, BlocksLeaveInPiecesOf1024)
{
    // No CR LF is added to a block. Length 0 still causes one send, seen as an empty record, and
    // 3000 splits into 1024 + 1024 + 952.
    struct Case {
        int length;
        std::vector<size_t> pieces;
    } cases[] = {{0, {0}}, {1, {1}}, {1024, {1024}}, {1025, {1024, 1}}, {3000, {1024, 1024, 952}}};
    for (const Case &c : cases) {
        std::string data;
        // Multiples of 7 run through all 256 byte values before repeating, so the block holds zero
        // bytes and its length must come from the argument, not from a terminator.
        for (int i = 0; i < c.length; ++i)
            data += static_cast<char>(i * 7); // zero bytes included
        auto [result, r] = counted([&](int fd) { return w().b(fd, data.data(), c.length); });
        EXPECT_EQ(result, 1) << c.length;
        Records expected;
        size_t at = 0;
        for (size_t n : c.pieces) {
            expected.push_back(data.substr(at, n));
            at += n;
        }
        EXPECT_EQ(r.sends, expected) << c.length;
    }
}

TEST(Bytes, NegativeLengthIsRefused)
{
    auto [result, r] = counted([](int fd) { return w().b(fd, "abc", -1); });
    // A refusal differs from length 0, which returns 1 and sends an empty record.
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(r.sends.empty());
}

TEST(Files, BytesAndLinesOfRealFiles)
{
    harness::TempDir dir;
    std::string kib;
    // The remainder runs from 0 to 250, so the file holds zero bytes and line feeds, which __fb
    // must pass on unchanged.
    for (int i = 0; i < 1024; ++i)
        kib += static_cast<char>(i % 251);
    std::string long_line = xs(1500, 'y') + "\n";
    harness::write_file(dir.file("empty"), "");
    harness::write_file(dir.file("kib"), kib);
    harness::write_file(dir.file("lines"), "ab\n" + long_line + "tail");
    // The explicit length 6 is needed, since building the string from the literal alone would stop
    // at the zero byte.
    harness::write_file(dir.file("zero"), std::string("a\0b\nc\n", 6));
    const std::string missing = dir.file("missing");

    struct Case {
        const char *name;
        bool bytes; // __fb, else __f
        std::string path;
        int result;
        // __fb cuts by size alone: "ab" and its line feed take 3 bytes, so 1021 bytes of the long
        // line fill the first 1024. __f goes line by line with at most 1023 characters at a time,
        // so the same line leaves as 1023 and then 477 with the line feed.
        Records sends;
    } cases[] = {
        {"fb missing", true, missing, 0, {}},
        {"fb empty", true, dir.file("empty"), 1, {}},
        {"fb 1024", true, dir.file("kib"), 1, {kib}},
        {"fb lines", true, dir.file("lines"), 1, {"ab\n" + long_line.substr(0, 1021), long_line.substr(1021) + "tail"}},
        {"fb directory", true, dir.path, 0, {}},
        {"f missing", false, missing, 0, {}},
        {"f empty", false, dir.file("empty"), 1, {}},
        {"f lines", false, dir.file("lines"), 1, {"ab\n", xs(1023, 'y'), xs(477, 'y') + "\n", "tail"}},
        {"f zero byte", false, dir.file("zero"), 1, {"a", "c\n"}},
        {"f directory", false, dir.path, 0, {}},
    };
    for (const Case &c : cases) {
        auto [result, r] = counted([&](int fd) { return (c.bytes ? w().fb : w().f)(fd, c.path.c_str()); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(r.sends, c.sends) << c.name;
        // __fb announces the path before it tries to open it, so this line is expected for
        // failures too. __f announces nothing.
        std::string log = c.bytes ? "Open file " + c.path + "\n" : "";
        // Only the missing file adds an error line. A directory also returns 0 but logs no such
        // message, so it belongs in the other branch. The pattern accepts any line number, so
        // edits to response.cpp do not break it.
        if (c.path == missing) {
            EXPECT_TRUE(
                std::regex_match(r.log, std::regex(log + "response\\.cpp:[0-9]+: Cannot read : " + missing + "\n")))
                << c.name << ": " << r.log;
        } else {
            EXPECT_EQ(r.log, log) << c.name;
        }
    }
}

TEST(Files, TextFileOf1024BytesReachesTheSocketWhole)
{
    harness::TempDir dir;
    // 600 + 1 + 423 makes exactly 1024 bytes, and the last line has no line feed. The joined bytes
    // are compared, so the split into records does not matter here.
    std::string content = xs(600, 'a') + "\n" + xs(423, 'b');
    harness::write_file(dir.file("t.txt"), content);
    auto [result, r] = counted([&](int fd) { return w().f(fd, dir.file("t.txt").c_str()); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(r.wire, content);
}

// A file far larger than any buffer of the writer goes out whole, while the
// process's peak memory grows by a quarter of the file's size at most (room
// for the sanitizers' own bookkeeping; holding the file would take all of it). The peer
// checks the bytes as they come instead of keeping them.
TEST(Files, LargeFilesStreamWithBoundedMemory)
{
    harness::TempDir dir;
    const size_t size = 16u << 20;
    auto byte_at = [](size_t i) { return static_cast<char>('a' + (i * 31 + i / 97) % 26); };
    auto line_byte_at = [&](size_t i) { return i % 100 == 99 ? '\n' : byte_at(i); };
    {
        std::string chunk;
        FILE *bin = fopen(dir.file("big.bin").c_str(), "wb");
        FILE *txt = fopen(dir.file("big.txt").c_str(), "wb");
        ASSERT_TRUE(bin && txt);
        for (size_t i = 0; i < size; ++i) {
            fputc(byte_at(i), bin);
            fputc(line_byte_at(i), txt);
        }
        fclose(bin);
        fclose(txt);
    }
    auto peak_kib = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return u.ru_maxrss;
    };
    w(); // the plugin loaded before the measure: its pages are not the writer's
    for (bool bytes : {true, false}) {
        std::string path = dir.file(bytes ? "big.bin" : "big.txt");
        long before = peak_kib();
        int result = -1;
        harness::Result r = capture_sends([&](int fd) { result = (bytes ? w().fb : w().f)(fd, path.c_str()); }, false,
                                          [&](int fd) {
                                              char buf[4096];
                                              size_t at = 0, wrong = 0;
                                              ssize_t n;
                                              while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
                                                  for (ssize_t k = 0; k < n; ++k, ++at)
                                                      wrong += buf[k] != (bytes ? byte_at(at) : line_byte_at(at));
                                              return std::to_string(at) + " " + std::to_string(wrong);
                                          });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(r.wire, std::to_string(size) + " 0") << path;
        EXPECT_LT(peak_kib() - before, static_cast<long>(size / 4 / 1024)) << path;
    }
}

TEST(Failures, ClosedPeerMakesSendsFail)
{
    harness::TempDir dir;
    harness::write_file(dir.file("f"), "line\n");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // With the other end closed, each send on fd fails. On Linux such a send also raises SIGPIPE
    // unless that is suppressed or ignored, and the signal would end the whole test run.
    close(sv[1]);
    int fd = sv[0];
    // Long enough to need three pieces, so the failure is also met on the path that sends piece by
    // piece.
    std::string long_text = xs(3000);
    struct Case {
        const char *name;
        std::function<int()> call;
    } cases[] = {
        {"response", [&] { return w().response(fd, "x"); }},
        {"__t short", [&] { return w().t(fd, "%s", "x"); }},
        {"__t long", [&] { return w().t(fd, "%s", long_text.c_str()); }},
        {"__ti", [&] { return w().ti(fd, 5); }},
        {"__b", [&] { return w().b(fd, long_text.data(), 3000); }},
        {"__f", [&] { return w().f(fd, dir.file("f").c_str()); }},
        {"__fb", [&] { return w().fb(fd, dir.file("f").c_str()); }},
    };
    // One capture spans all the calls, so the check on log below covers the head functions as
    // well.
    std::string log = harness::capture_stdout([&] {
        for (const Case &c : cases)
            EXPECT_EQ(c.call(), 0) << c.name;
        // Heads drop their results and carry on without crashing.
        Dict cookies{{"a", "1"}};
        w().html(fd);
        w().octstream(fd, "x");
        w().set_cookie(fd, "text/plain", cookies.get());
        w().clear_cookie(fd, cookies.get());
        w().redirect(fd, "/");
        w().unknow(fd);
    });
    // The one expected line comes from the __fb row. Failed sends print nothing.
    EXPECT_EQ(log, "Open file " + dir.file("f") + "\n");
    close(fd);
}
