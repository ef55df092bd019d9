// Request reading with http_parser and the request dictionary built from
// it, on raw request bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "http.h"
#include "request.h"
#include "support/urlcode.h"

namespace {

using tarn::Request;
using tarn::RequestReader;
using Step = RequestReader::Step;

// Owns a temporary directory and deletes it with its contents at the end of the scope. Tests
// declare it before the Request, so that the request, destroyed first, can still remove its own
// upload files.
struct Folder {
    std::string path;
    Folder()
    {
        char t[] = "/tmp/tarn-host-test-XXXXXX";
        path = mkdtemp(t);
    }
    ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Feeds `raw` in pieces of `piece` bytes: 0 when the request is complete,
// the failure status, or -1 when the bytes ran out first.
int read(const std::string &raw, Request &r, const std::string &folder, size_t piece = 1 << 20,
         tarn::Limits limits = {}, bool keep = true)
{
    // The reader fills r as bytes come in, so after a failure r may hold part of a request.
    RequestReader reader(limits, r);
    size_t at = 0;
    while (true) {
        // n may be 0: when the head ends the input, the loop still feeds once more, and a request
        // without a body reports done on that empty piece.
        size_t n = std::min(piece, raw.size() - at), used = 0;
        Step step = reader.feed(raw.data() + at, n, used);
        EXPECT_LE(used, n);
        // feed may take less than it was offered, as it stops where the head ends. Moving on by
        // used offers the remaining bytes again in the next round.
        at += used;
        if (step == Step::failed)
            return reader.status();
        if (step == Step::done)
            return 0;
        // The body can't be read before start_body has been called, and this is also a point where
        // a request may be refused. The reader then holds the status, just as after a failed feed.
        if (step == Step::head && !reader.start_body(keep, folder))
            return reader.status();
        // Checked for Step::more alone. A head that uses up the input must go round again instead
        // of being reported as cut short.
        if (step == Step::more && at == raw.size())
            return -1;
    }
}

// For entries that hold text. The "cookie" entry holds a dictionary, so tests fetch it with
// dlookup and cast it themselves.
const char *value(dict_t d, const char *key) { return static_cast<const char *>(dvalue(d, key)); }

// Reads in binary so that every byte compares as stored. A file that can't be opened gives "" as
// well, so an empty result alone doesn't show that the file exists.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each part brings its own headers, empty line and content. The line end after it belongs to the
// next delimiter and not to the content: boundary "b" and part "p" give "--b", "p" and "--b--",
// each ended by CR LF.
std::string multipart_body(const std::string &boundary, const std::vector<std::string> &parts)
{
    std::string body;
    for (const std::string &p : parts)
        body += "--" + boundary + "\r\n" + p + "\r\n";
    return body + "--" + boundary + "--\r\n";
}

// Sends three headers, Host, Content-Type and Content-Length, which FieldLimitCountsEveryKind
// counts on. Lines in extra must end in CR LF, because the empty line follows them directly.
std::string post(const std::string &target, const std::string &type, const std::string &body,
                 const std::string &extra = "")
{
    return "POST " + target + " HTTP/1.1\r\nHost: h\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

TEST(HostRequestReader, HeadFieldsAndDecodedPath)
{
    Folder f;
    Request r;
    // Pieces of three bytes cut through the request line, names and values, so this also shows
    // that split tokens are put together again.
    ASSERT_EQ(read("GET /lua/a%20b/c+d?x=1&y=%2F HTTP/1.0\r\nX-One: 1\r\nx-one: 2\r\n\r\n", r, f.path, 3), 0);
    EXPECT_EQ(r.method, "GET");
    // The target and the query keep their escapes and only the path is decoded. A "%2F" in the
    // query stays as sent until the dictionary is built.
    EXPECT_EQ(r.target, "/lua/a%20b/c+d?x=1&y=%2F");
    EXPECT_EQ(r.path, "/lua/a b/c+d");
    EXPECT_EQ(r.query, "x=1&y=%2F");
    EXPECT_EQ(r.http_minor, 0u);
    ASSERT_EQ(r.headers.size(), 2u);
    // Both headers are kept as separate entries; the lookup ignores case and gives the first.
    EXPECT_EQ(*r.header("X-ONE"), "1");
    EXPECT_FALSE(r.has_body);
}

// A target in absolute form, as sent to proxies, loses its scheme and host, so routing sees the
// same path as for "/lua/x?q=1".
TEST(HostRequestReader, AbsoluteFormTargetGivesItsPath)
{
    Folder f;
    Request r;
    ASSERT_EQ(read("GET http://example.org/lua/x?q=1 HTTP/1.1\r\nHost: example.org\r\n\r\n", r, f.path), 0);
    EXPECT_EQ(r.path, "/lua/x");
    EXPECT_EQ(r.query, "q=1");
}

TEST(HostRequestReader, StatusesOfBrokenRequests)
{
    // A head of 1024 bytes and a body of 100. The chunked row sends two chunks of hexadecimal 40,
    // 64 bytes each: the first fits, and the second brings the total to 128 and gives 413.
    tarn::Limits small{1024, 100};
    struct Case {
        const char *what;
        std::string raw;
        // The unended request line gives 431 and not -1, so the limit has to act while bytes
        // arrive and can't wait for the end of the head.
        int status;
    } cases[] = {
        {"not http", "HELLO\r\n\r\n", 400},
        {"bad version", "GET / HTTP/9\r\n\r\n", 400},
        {"header without colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
        {"control byte in target", "GET /a\x01b HTTP/1.1\r\n\r\n", 400},
        {"bad escape in path", "GET /lua/%zz HTTP/1.1\r\n\r\n", 400},
        {"short escape in path", "GET /lua/%4 HTTP/1.1\r\n\r\n", 400},
        {"head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(1100, 'a') + "\r\n\r\n", 431},
        {"head line never ends", "GET /" + std::string(2000, 'a'), 431},
        {"declared body over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n", 413},
        {"chunked body over the limit",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') +
             "\r\n40\r\n" + std::string(64, 'b') + "\r\n0\r\n\r\n",
         413},
        {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"multipart without boundary", post("/lua/x", "multipart/form-data", "abc"), 400},
        {"multipart not closed", post("/lua/x", "multipart/form-data; boundary=b", "--b\r\n"), 400},
        {"multipart part without name",
         post("/lua/x", "multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--"),
         400},
    };
    for (const Case &c : cases)
        for (size_t piece : {size_t(1 << 20), size_t(1)}) {
            // A new folder and Request for each run, so that nothing a failed request left behind
            // can affect the next.
            Folder f;
            Request r;
            EXPECT_EQ(read(c.raw, r, f.path, piece, small), c.status) << c.what << " piece " << piece;
        }
}

// Framing that RFC 9112 makes a server refuse, read whole and byte by byte
// (the checks around the parser keep their state across pieces).
TEST(HostRequestReader, FramingStatuses)
{
    // The default body is one valid chunk of five bytes, so rows that pass headers alone are
    // judged by those headers. The headers passed in must end in CR LF.
    auto chunked = [](const std::string &headers, const std::string &body = "5\r\nabcde\r\n0\r\n\r\n",
                      const std::string &version = "1.1") {
        return "POST /lua/x HTTP/" + version + "\r\nHost: h\r\n" + headers + "\r\n" + body;
    };
    struct Case {
        const char *what;
        // A std::string because one row has a NUL in its trailer; that row gives its length, 11,
        // so the bytes after the NUL are not lost.
        std::string raw;
        // A coding besides chunked gives 501 when chunked comes last, as in "gzip, chunked", but
        // 400 when it does not. Major versions other than 1 give 505, while 1.9 is read like 1.1.
        // A lone LF may end a line, but a CR must be followed by LF. A chunk size is limited by
        // its value and not its digits: 17 digits worth 5 pass, while a 1 with 16 zeros is 2 to
        // the power 64 and fails.
        int status;
    } cases[] = {
        {"blank before a colon", chunked("Transfer-Encoding : chunked\r\n"), 400},
        {"chunk data without CR LF", chunked("Transfer-Encoding: chunked\r\n", "5\r\nabcdeXX0\r\n\r\n"), 400},
        {"chunk data and a CR alone", chunked("Transfer-Encoding: chunked\r\n", "5\r\nabcde\rX0\r\n\r\n"), 400},
        {"chunk data ended by LF", chunked("Transfer-Encoding: chunked\r\n", "5\r\nabcde\n0\r\n\r\n"), 0},
        {"chunk size with blanks and extensions",
         chunked("Transfer-Encoding: chunked\r\n", "5 \t;a=\"b c\";d\r\nabcde\r\n0;e\r\n\r\n"), 0},
        {"chunk size with no digit", chunked("Transfer-Encoding: chunked\r\n", ";a\r\nabcde\r\n0\r\n\r\n"), 400},
        {"chunk size of 17 digits",
         chunked("Transfer-Encoding: chunked\r\n", "00000000000000005\r\nabcde\r\n0\r\n\r\n"), 0},
        {"chunk size over 64 bits", chunked("Transfer-Encoding: chunked\r\n", "10000000000000000\r\n"), 400},
        {"chunk line over its limit",
         chunked("Transfer-Encoding: chunked\r\n", "5;" + std::string(tarn::ChunkedDecoder::max_chunk_line, 'e')), 400},
        {"control byte in an extension", chunked("Transfer-Encoding: chunked\r\n", "5;\x01\r\nabcde\r\n0\r\n\r\n"),
         400},
        {"trailer without a colon", chunked("Transfer-Encoding: chunked\r\n", "0\r\nX\r\n\r\n"), 400},
        {"folded trailer", chunked("Transfer-Encoding: chunked\r\n", "0\r\nX: 1\r\n 2\r\n\r\n"), 400},
        {"trailer with a NUL", chunked("Transfer-Encoding: chunked\r\n", std::string("0\r\nX: \0\r\n\r\n", 11)), 400},
        {"trailers", chunked("Transfer-Encoding: chunked\r\n", "0\r\nX: 1\r\nY:2\nZ: \t3\r\n\r\n"), 0},
        {"gzip, chunked", chunked("Transfer-Encoding: gzip, chunked\r\n"), 501},
        {"gzip;q=1 , chunked", chunked("Transfer-Encoding: gzip;q=1 , chunked\r\n"), 501},
        {"chunked twice", chunked("Transfer-Encoding: chunked, chunked\r\n"), 400},
        {"chunked on two lines", chunked("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
        {"chunked, gzip", chunked("Transfer-Encoding: chunked, gzip\r\n"), 400},
        {"empty coding list", chunked("Transfer-Encoding: ,\r\n"), 400},
        {"chunked with empty items", chunked("Transfer-Encoding: , chunked ,\r\n"), 0},
        {"on HTTP/1.0", chunked("Transfer-Encoding: chunked\r\n", "5\r\nabcde\r\n0\r\n\r\n", "1.0"), 400},
        {"with a Content-Length", chunked("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), 400},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"no Host on 1.0", "GET / HTTP/1.0\r\n\r\n", 0},
        {"two Hosts", "GET / HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", 400},
        {"empty Host", "GET / HTTP/1.1\r\nHost: \r\n\r\n", 400},
        {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"Host with user information", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
        {"Host as an IP literal and port", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 0},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
        {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505},
        {"HTTP/1.9", "GET / HTTP/1.9\r\nHost: h\r\n\r\n", 0},
        {"folded line", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n\tb\r\n\r\n", 400},
        {"blank line start", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", 400},
        {"CR without LF in the request line", "GET / HTTP/1.1\rXHost: h\r\n\r\n", 400},
        {"CR without LF ending the head", "GET / HTTP/1.1\r\nHost: h\r\n\rX", 400},
        {"lone LF line ends", "GET / HTTP/1.1\nHost: h\n\n", 0},
        {"empty line before the request line", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 0},
    };
    // Read whole, the parser and the checks around it see a line at once; read by single bytes, a
    // CR and its LF come in different calls. Both ways must give the same status.
    for (const Case &c : cases)
        for (size_t piece : {size_t(1 << 20), size_t(1)}) {
            Folder f;
            Request r;
            EXPECT_EQ(read(c.raw, r, f.path, piece), c.status) << c.what << " piece " << piece;
        }
}

// A trailer comes after the decisions made on the head. If it could replace Cookie or Host, a
// client could change the session or host once those had been looked at.
TEST(HostRequestReader, TrailersNeverJoinTheHead)
{
    Folder f;
    std::string raw = "POST /lua/x HTTP/1.1\r\nHost: h\r\nCookie: sid=good\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "5\r\nabcde\r\n0\r\nCookie: sid=evil\r\nHost: evil\r\n\r\n";
    for (size_t piece : {size_t(1 << 20), size_t(1), size_t(7)}) {
        Request r;
        ASSERT_EQ(read(raw, r, f.path, piece), 0);
        // The three are Host, Cookie and Transfer-Encoding; the two trailers add none.
        ASSERT_EQ(r.headers.size(), 3u);
        EXPECT_EQ(*r.header("Cookie"), "sid=good");
        EXPECT_EQ(*r.header("Host"), "h");
        EXPECT_EQ(r.body, "abcde");
    }
    // The trailers count with the head: a head of exactly the limit leaves
    // room for the trailer section's empty line only.
    std::string head = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Two bytes for the empty line that ends the trailers and six for "X: 1" with its CR LF. "X:
    // 12" takes seven, one too many. The line of the last chunk, "0", is not counted.
    tarn::Limits limits{head.size() + 2 + 6, 100};
    Request fits, over;
    EXPECT_EQ(read(head + "0\r\nX: 1\r\n\r\n", fits, f.path, 1 << 20, limits), 0);
    EXPECT_EQ(read(head + "0\r\nX: 12\r\n\r\n", over, f.path, 1 << 20, limits), 431);
}

TEST(HostRequestReader, BodyMemoryFollowsWhatArrives)
{
    // A Content-Length is the client's word: a TiB announced and three
    // bytes sent take three bytes' worth of memory.
    Folder f;
    Request r;
    // The limit is one TiB and the announced length one byte less, so the request isn't refused
    // with 413 and the memory taken can be looked at.
    tarn::Limits limits{64 * 1024, uint64_t(1) << 40};
    std::string head = "POST /lua/x HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: " +
                       std::to_string((uint64_t(1) << 40) - 1) + "\r\n\r\nabc";
    // The result is -1 because the bytes run out long before the announced length; the body holds
    // what came.
    EXPECT_EQ(read(head, r, f.path, 1 << 20, limits), -1);
    EXPECT_EQ(r.body, "abc");
    EXPECT_LT(r.body.capacity(), 1024u);
    // Grown in steps, a body ends no larger than its length announced.
    std::string body(300000, 'b');
    Request whole;
    ASSERT_EQ(read(post("/lua/x", "text/plain", body), whole, f.path, 1000), 0);
    EXPECT_EQ(whole.body, body);
    // Equality is the point: growth by doubling alone, say from 64 KiB, would pass 262144 and end
    // at 524288 for these 300000 bytes. The last step has to stop at the announced length.
    EXPECT_EQ(whole.body.capacity(), body.size());
    // What a worker keeps of it for its next request is small.
    whole.clear();
    // clear() may keep a buffer for reuse, but not one the size of the largest body seen, or
    // memory would stay tied up after a single big request.
    EXPECT_LE(whole.body.capacity(), 64u * 1024);
    Request small;
    ASSERT_EQ(read(post("/lua/x", "text/plain", "tiny"), small, f.path), 0);
    small.clear();
    EXPECT_EQ(small.body, "");
}

TEST(HostRequestReader, FieldLimitCountsEveryKind)
{
    // Gives n fields joined by sep: pairs(3, "&") is "f0=1&f1=1&f2=1".
    auto pairs = [](size_t n, const char *sep) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += (i ? sep : "") + ("f" + std::to_string(i)) + "=1";
        return s;
    };
    auto parts = [](size_t n) {
        std::vector<std::string> p;
        for (size_t i = 0; i < n; ++i)
            p.push_back("Content-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\n1");
        return multipart_body("zz", p);
    };
    auto headers = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += "X-" + std::to_string(i) + ": 1\r\n";
        return s;
    };
    // With 10 fields allowed; post() sends Host, Content-Type and
    // Content-Length, a GET Host alone.
    auto cases = [&](size_t n) {
        return std::vector<std::pair<std::string, std::string>>{
            {"query", "GET /?" + pairs(n - 1, "&") + "&&=x HTTP/1.1\r\nHost: h\r\n\r\n"},
            {"cookies", "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + pairs(n - 2, "; ") + "; junk\r\n\r\n"},
            {"headers", "GET / HTTP/1.1\r\nHost: h\r\n" + headers(n - 1) + "\r\n"},
            {"form", post("/", "application/x-www-form-urlencoded", pairs(n - 3, "&") + "&&=x")},
            {"multipart", post("/", "multipart/form-data; boundary=zz", parts(n - 3))},
            {"query and form", post("/?" + pairs(2, "&"), "application/x-www-form-urlencoded", pairs(n - 5, "&"))},
        };
    };
    // The third limit is the number of fields, shared by headers, cookies, query and body. The two
    // byte limits are wide enough not to matter here.
    tarn::Limits limits{64 * 1024, 1 << 20, 10};
    for (auto &[what, raw] : cases(10)) {
        Folder f;
        Request r;
        EXPECT_EQ(read(raw, r, f.path, 1 << 20, limits), 0) << what;
    }
    // One field more than allowed gives 413 for all six kinds, even where the excess is in the
    // headers or the query.
    for (auto &[what, raw] : cases(11)) {
        Folder f;
        Request r;
        EXPECT_EQ(read(raw, r, f.path, 1 << 20, limits), 413) << what;
    }
}

TEST(HostRequestReader, HeadOfExactlyTheLimitIsRead)
{
    Folder f;
    std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
    // The 4 is the CR LF that ends the X line and the one of the empty line. start has 28 bytes,
    // so 992 letters bring the head to 1024; the empty line counts towards the limit.
    std::string head = start + std::string(1024 - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 1024u);
    for (size_t piece : {size_t(1 << 20), size_t(1), size_t(100)}) {
        Request r;
        EXPECT_EQ(read(head, r, f.path, piece, {1024, 100}), 0) << piece;
        Request r2;
        // One more letter makes 1025 bytes, and the same request is refused however it is cut.
        EXPECT_EQ(read(start + "a" + head.substr(start.size()), r2, f.path, piece, {1024, 100}), 431);
    }
}

// Drives the reader directly, because read() does not give back how many bytes were taken.
TEST(HostRequestReader, BodyEndsTheRequestAndLeavesWhatFollows)
{
    Folder f;
    Request r;
    tarn::Limits limits;
    RequestReader reader(limits, r);
    std::string raw = post("/lua/x", "text/plain", "hello") + "GET /next HTTP/1.1\r\n\r\n";
    size_t used = 0;
    // The buffer already holds the body and the next request, yet feed stops at the end of the
    // head, so the caller can decide about the body before a byte of it is read.
    ASSERT_EQ(reader.feed(raw.data(), raw.size(), used), Step::head);
    ASSERT_TRUE(reader.start_body(true, f.path));
    size_t more = 0;
    ASSERT_EQ(reader.feed(raw.data() + used, raw.size() - used, more), Step::done);
    EXPECT_EQ(r.body, "hello");
    // used and more add up to exactly the first request; what follows stays with the caller.
    EXPECT_EQ(raw.substr(used + more), "GET /next HTTP/1.1\r\n\r\n");
}

TEST(HostRequestReader, ARequestReadToItsEndLeavesNothing)
{
    // The host closes at once only when nothing of the client's bytes is
    // left; what follows a request is left over, and only that.
    Folder f;
    struct Case {
        std::string request, after;
    } cases[] = {
        {"GET /lua/x HTTP/1.1\r\nHost: h\r\n\r\n", ""},
        {"GET /lua/x HTTP/1.0\r\n\r\n", "extra"},
        {post("/lua/x", "text/plain", "hello"), ""},
        {post("/lua/x", "text/plain", "hello"), "X"},
        {"POST /lua/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", ""},
    };
    for (const Case &c : cases) {
        Request r;
        tarn::Limits limits;
        RequestReader reader(limits, r);
        std::string raw = c.request + c.after;
        size_t used = 0, more = 0;
        ASSERT_EQ(reader.feed(raw.data(), raw.size(), used), Step::head) << raw;
        ASSERT_TRUE(reader.start_body(true, f.path));
        // For the requests without a body and with nothing after them this feed gets zero bytes
        // and must still report done. With "extra" it must not take those bytes for a body, as no
        // length was declared.
        ASSERT_EQ(reader.feed(raw.data() + used, raw.size() - used, more), Step::done) << raw;
        EXPECT_EQ(raw.substr(used + more), c.after) << raw;
    }
}

// The media type is looked for in the lists of all Accept headers, without regard to case or to
// parameters such as q. A wildcard is not enough: a client has to name the type.
TEST(HostRequest, EventStreamIsToldFromAnyAcceptHeader)
{
    Folder f;
    struct Case {
        std::string headers;
        bool stream;
    } cases[] = {
        {"Accept: text/event-stream\r\n", true},
        {"accept: text/html, Text/Event-Stream;q=0.9\r\n", true},
        {"Accept: text/html\r\nAccept: text/event-stream\r\n", true},
        {"Accept: text/html, */*\r\n", false},
        {"X-Accept: text/event-stream\r\n", false},
        {"", false},
    };
    for (const Case &c : cases) {
        Request r;
        ASSERT_EQ(read("GET /lua/x HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n", r, f.path), 0) << c.headers;
        EXPECT_EQ(tarn::accepts_event_stream(r), c.stream) << c.headers;
    }
}

// Pieces of two bytes cut through chunk lines and their line ends. A body that isn't kept is still
// decoded to find its end and counted: 3 and 2 bytes give a body_size of 5 with nothing stored.
TEST(HostRequestReader, ChunkedBodyIsDecodedAndDroppedWhenNotKept)
{
    Folder f;
    std::string raw =
        "POST /lua/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    Request kept, dropped;
    ASSERT_EQ(read(raw, kept, f.path, 2), 0);
    EXPECT_EQ(kept.body, "abcde");
    EXPECT_TRUE(kept.has_body);
    EXPECT_EQ(kept.body_size, 5u);
    // The empty braces stand for the default limits; the last argument is keep.
    ASSERT_EQ(read(raw, dropped, f.path, 2, {}, false), 0);
    EXPECT_EQ(dropped.body, "");
    EXPECT_EQ(dropped.body_size, 5u);
}

// The question is asked once the head is read and before start_body, when an interim answer can
// still be of use. A length of 0 leaves nothing to wait for, and an HTTP/1.0 client is not
// answered so even if it asks.
TEST(HostRequestReader, ExpectContinueOnlyWithABodyToCome)
{
    Folder f;
    struct Case {
        std::string raw;
        bool expects;
    } cases[] = {
        {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false},
        {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", false},
        {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n", false},
    };
    for (const Case &c : cases) {
        Request r;
        tarn::Limits limits;
        RequestReader reader(limits, r);
        size_t used = 0;
        ASSERT_EQ(reader.feed(c.raw.data(), c.raw.size(), used), Step::head) << c.raw;
        EXPECT_EQ(reader.expects_continue(), c.expects) << c.raw;
    }
}

TEST(HostRequestReader, MultipartFilesArriveWholeAndGoWithTheRequest)
{
    Folder f;
    std::string data;
    // As 7 and 256 share no factor, each run of 256 bytes holds every byte value, NUL, CR, LF and
    // dashes included. Content handled as text or cut at a line end would show up in the
    // comparison.
    for (int i = 0; i < 200000; ++i)
        data.push_back(static_cast<char>(i * 7 % 256));
    // Looks like a delimiter but differs in case from B0UNDARY, so it must be stored as content.
    // It comes last, right before the real delimiter.
    data += "\r\n--b0undary-ish\r\n";
    std::string body = multipart_body(
        "B0UNDARY",
        {"Content-Disposition: form-data; name=\"note\"\r\n\r\nhi there",
         "Content-Disposition: form-data; name=\"doc\"; filename=\"a.bin\"\r\nContent-Type: x/y\r\n\r\n" + data,
         "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n"});
    Request r;
    // With pieces of 1000 bytes the content spans many calls, and a possible delimiter may start
    // in one and end in the next.
    ASSERT_EQ(read(post("/lua/up", "multipart/form-data; boundary=B0UNDARY", body), r, f.path, 1000), 0);
    ASSERT_EQ(r.fields.size(), 3u);
    EXPECT_EQ(r.fields[0].value, "hi there");
    EXPECT_FALSE(r.fields[0].file);
    const tarn::FormField &doc = r.fields[1];
    EXPECT_TRUE(doc.file);
    // For a file the value is the name the client gave. Where the content is stored is in path,
    // which has to lie in the request's folder.
    EXPECT_EQ(doc.value, "a.bin");
    EXPECT_EQ(doc.type, "x/y");
    EXPECT_EQ(doc.size, data.size());
    EXPECT_EQ(doc.path.rfind(f.path + "/", 0), 0u) << doc.path;
    EXPECT_EQ(slurp(doc.path), data);
    EXPECT_EQ(r.fields[2].size, 0u);
    // An empty file name, as a form sends when nothing was chosen, still makes a file field, with
    // an empty file behind it.
    EXPECT_EQ(slurp(r.fields[2].path), "");

    // Copied before clear(), which drops the list along with the files. Two paths: the plain field
    // "note" has no file.
    std::vector<std::string> paths = r.temps.paths();
    ASSERT_EQ(paths.size(), 2u);
    r.clear();
    for (const std::string &p : paths)
        EXPECT_NE(access(p.c_str(), F_OK), 0) << p;
}

// The dictionary of a request read from `raw`.
struct Built {
    // The order of the members matters. The dictionary points into the request, so it must be
    // destroyed first, and the folder must outlast the request's files; members are destroyed in
    // reverse order.
    Folder folder;
    Request request;
    std::unique_ptr<tarn::RequestDict> dict;
    explicit Built(const std::string &raw, bool websocket = false)
    {
        // The reader can't learn these from the bytes; they belong to the connection, so they are
        // set by hand as the host would.
        request.remote_addr = "127.0.0.1";
        request.remote_port = "5555";
        request.server_port = "8080";
        EXPECT_EQ(read(raw, request, folder.path), 0);
        // Must be set before the dictionary is built, since the __web_socket__ entry is made from
        // it.
        request.websocket = websocket;
        // Built in the constructor's body and so held by pointer: the request has to be complete
        // first.
        dict = std::make_unique<tarn::RequestDict>(request);
    }
    // The result belongs to dict and is good only as long as this Built lives.
    dict_t d() const { return dict->get(); }
};

// Form fields are added after the query's, so "a" ends as "form". Broken escapes stay as text
// here, while the same "%zz" in a path gives 400. Fields with an empty name are dropped, and a
// parsed form is not offered as __body__ too.
TEST(HostRequestDict, QueryAndFormFieldsDecodedLaterOnesWin)
{
    Built b(post("/lua/x?a=q&b=%41+%42&c&=skip&bad=%zz%4", "application/x-www-form-urlencoded",
                 "a=form&d=%E2%82%AC&e=1%002"));
    dict_t d = b.d();
    EXPECT_STREQ(value(d, "a"), "form");
    EXPECT_STREQ(value(d, "b"), "A B");
    EXPECT_STREQ(value(d, "c"), "");
    EXPECT_STREQ(value(d, "bad"), "%zz%4");
    EXPECT_STREQ(value(d, "d"), "\xE2\x82\xAC");
    EXPECT_STREQ(value(d, "e"), "1"); // the value ends at a decoded NUL
    EXPECT_EQ(dlookup(d, ""), nullptr);
    EXPECT_EQ(value(d, "__body__"), nullptr);
}

// An upload F gives four entries: F with the client's file name, F.size, F.type and F.file with
// the path of the stored content. CONTENT_LENGTH counts the whole body with its delimiters, not
// the 3 bytes of the file.
TEST(HostRequestDict, MultipartFieldsAndFiles)
{
    std::string body = multipart_body(
        "zz",
        {"Content-Disposition: form-data; name=\"a\"\r\n\r\nmultipart",
         "Content-Disposition: form-data; name=\"F\"; filename=\"photo.png\"\r\nContent-Type: image/png\r\n\r\nPNG"});
    Built b(post("/lua/x?a=query&F=query", "multipart/form-data; boundary=zz", body));
    dict_t d = b.d();
    EXPECT_STREQ(value(d, "a"), "multipart");
    EXPECT_STREQ(value(d, "F"), "photo.png");
    EXPECT_STREQ(value(d, "F.size"), "3");
    EXPECT_STREQ(value(d, "F.type"), "image/png");
    ASSERT_NE(value(d, "F.file"), nullptr);
    EXPECT_EQ(slurp(value(d, "F.file")), "PNG");
    EXPECT_STREQ(value(d, "CONTENT_LENGTH"), std::to_string(body.size()).c_str());
}

TEST(HostRequestDict, OnlyUploadsNameTemporaryFiles)
{
    // A client-written name ending in .file never reaches the script, nor
    // does the file name of a file field whose own name ends so.
    std::string body =
        multipart_body("zz", {"Content-Disposition: form-data; name=\"G.file\"\r\n\r\n/etc/passwd",
                              "Content-Disposition: form-data; name=\"H.file\"; filename=\"/etc/shadow\"\r\n\r\nx"});
    Built b(post("/lua/x?F.file=/etc/passwd", "multipart/form-data; boundary=zz", body));
    dict_t d = b.d();
    // A script opens what it finds under a name ending in .file, so such an entry must come from
    // an upload and not from text the client chose.
    EXPECT_EQ(dlookup(d, "F.file"), nullptr);
    EXPECT_EQ(dlookup(d, "G.file"), nullptr);
    EXPECT_EQ(dlookup(d, "H.file"), nullptr);
    // The upload itself isn't lost: its field is H.file, so its path is found under H.file.file,
    // and it lies in the request's folder.
    ASSERT_NE(value(d, "H.file.file"), nullptr);
    EXPECT_EQ(std::string(value(d, "H.file.file")).rfind(b.folder.path, 0), 0u);

    Built form(post("/lua/x", "application/x-www-form-urlencoded", "K.file=%2Fetc%2Fpasswd"));
    EXPECT_EQ(dlookup(form.d(), "K.file"), nullptr);
}

TEST(HostRequestDict, OtherBodiesAsTextUnlessTheyHoldZeroBytes)
{
    Built text(post("/lua/x?__body__=query", "application/json", "{\"a\": 1}"));
    EXPECT_STREQ(value(text.d(), "__body__"), "{\"a\": 1}");
    // As text this body would end after "a", so the entry is left out instead of being cut. The
    // script can still tell from CONTENT_LENGTH that three bytes came.
    Built binary(post("/lua/x?__body__=query", "application/octet-stream", std::string("a\0b", 3)));
    EXPECT_EQ(dlookup(binary.d(), "__body__"), nullptr); // no field poses as the body
    EXPECT_STREQ(value(binary.d(), "CONTENT_LENGTH"), "3");
    Built none("GET /lua/x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(dlookup(none.d(), "__body__"), nullptr);
    EXPECT_EQ(dlookup(none.d(), "CONTENT_LENGTH"), nullptr);
    EXPECT_EQ(dlookup(none.d(), "CONTENT_TYPE"), nullptr);
}

// Both Cookie headers end up in one dictionary. Quotes around a value are removed, and "junk"
// without an equals sign is dropped. HTTP_COOKIE joins the lines with "; ", where other repeated
// headers are joined with ", ".
TEST(HostRequestDict, CookiesAreANestedDictionary)
{
    Built b("GET /lua/x?cookie=forged HTTP/1.1\r\nHost: h\r\nCookie: a=1; b=\"two\"; junk; =x\r\nCookie: c=3\r\n\r\n");
    dict_entry_t *e = dlookup(b.d(), "cookie");
    ASSERT_NE(e, nullptr);
    auto cookies = static_cast<dict_t>(e->value);
    ASSERT_NE(cookies, nullptr);
    EXPECT_STREQ(value(cookies, "a"), "1");
    EXPECT_STREQ(value(cookies, "b"), "two");
    EXPECT_STREQ(value(cookies, "c"), "3");
    EXPECT_EQ(dlookup(cookies, "junk"), nullptr);
    EXPECT_STREQ(value(b.d(), "HTTP_COOKIE"), "a=1; b=\"two\"; junk; =x; c=3");

    // Without a Cookie header the entry is there and null (an empty table
    // for scripts), so that a field named cookie cannot pose as one.
    Built none("GET /lua/x?cookie=forged HTTP/1.1\r\nHost: h\r\n\r\n");
    e = dlookup(none.d(), "cookie");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, nullptr);
}

// The mark follows request.websocket alone. The upgraded case sends 7 and gets "1", so the
// client's value is replaced and not merely tolerated.
TEST(HostRequestDict, WebSocketMarkOnlyOnUpgradedConnections)
{
    Built plain("GET /lua/ws?__web_socket__=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(dlookup(plain.d(), "__web_socket__"), nullptr);
    Built upgraded("GET /lua/ws?__web_socket__=7 HTTP/1.1\r\nHost: h\r\n\r\n", true);
    EXPECT_STREQ(value(upgraded.d(), "__web_socket__"), "1");
}

TEST(HostRequestDict, FieldsCannotPoseAsTheHostsEntries)
{
    // Each name but ok is one the host sets itself or keeps for itself. ok shows that ordinary
    // fields beside them still arrive.
    const std::string forged = "HTTP_AUTHORIZATION=x&CONTENT_LENGTH=999&CONTENT_TYPE=y&REMOTE_ADDR=6.6.6.6&"
                               "__body__=b&cookie=c&__web_socket__=1&SERVER_NAME=s&REMOTE_USER=root&ok=1";
    std::vector<std::string> parts;
    // Turns the same pairs into multipart parts, so that query, form and multipart are tried with
    // one set of names.
    tk::each_form_pair(forged, [&](std::string name, std::string value) {
        parts.push_back("Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value);
    });
    parts.push_back("Content-Disposition: form-data; name=\"F\"; filename=\"a\"\r\nContent-Type: x/y\r\n\r\n12345");
    // Sent after the upload F and therefore later in order; if later fields won here as they do
    // elsewhere, they would replace the size and type the host measured or read from the part.
    parts.push_back("Content-Disposition: form-data; name=\"F.size\"\r\n\r\n999");
    parts.push_back("Content-Disposition: form-data; name=\"F.type\"\r\n\r\nevil");
    // A file field is held to the same rule as text: with a reserved name, neither the entry nor
    // its .file companion may appear.
    parts.push_back("Content-Disposition: form-data; name=\"HTTP_X\"; filename=\"h\"\r\n\r\nx");
    Built query("GET /lua/x?" + forged + " HTTP/1.1\r\nHost: h\r\n\r\n");
    Built form(post("/lua/x", "application/x-www-form-urlencoded", forged));
    Built multi(post("/lua/x", "multipart/form-data; boundary=zz", multipart_body("zz", parts)));
    for (const Built *b : {&query, &form, &multi}) {
        dict_t d = b->d();
        EXPECT_STREQ(value(d, "ok"), "1");
        for (const char *key : {"HTTP_AUTHORIZATION", "__web_socket__", "SERVER_NAME", "REMOTE_USER", "__body__"})
            EXPECT_EQ(dlookup(d, key), nullptr) << key;
        EXPECT_STREQ(value(d, "REMOTE_ADDR"), "127.0.0.1");
        // dlookup has to find the entry, with null inside: none of the three requests has a Cookie
        // header, and the forged "c" must not take its place.
        EXPECT_EQ(dlookup(d, "cookie")->value, nullptr);
    }
    // Checked on the query alone, because the other two requests have a real body and so real
    // values for both.
    EXPECT_EQ(dlookup(query.d(), "CONTENT_LENGTH"), nullptr);
    EXPECT_EQ(dlookup(query.d(), "CONTENT_TYPE"), nullptr);
    EXPECT_STREQ(value(multi.d(), "F.size"), "5");
    EXPECT_STREQ(value(multi.d(), "F.type"), "x/y");
    EXPECT_EQ(dlookup(multi.d(), "HTTP_X"), nullptr);
    EXPECT_EQ(dlookup(multi.d(), "HTTP_X.file"), nullptr);

    // Everything that starts with HTTP_ is reserved, even the bare prefix, and a few fixed names
    // are. Case matters, so "Cookie" and "http_x" remain usable as field names.
    for (const char *name : {"HTTP_", "HTTP_X", "CONTENT_TYPE", "PATH_INFO", "cookie", "__body__"})
        EXPECT_TRUE(tarn::host_entry(name)) << name;
    for (const char *name : {"", "HTTP", "http_x", "Cookie", "content_type", "X_HTTP_", "__body"})
        EXPECT_FALSE(tarn::host_entry(name)) << name;
}

// Dashes turn into underscores in the variable's name, so X_Forwarded_For and X-Forwarded-For
// would both become HTTP_X_FORWARDED_FOR. Leaving out names with an underscore keeps a client from
// posing as a header set by a proxy.
TEST(HostRequestDict, UnderscoreHeadersGiveNoCgiVariable)
{
    Built b("GET /lua/x HTTP/1.1\r\nHost: h\r\nX_Forwarded_For: 6.6.6.6\r\nX-Forwarded-For: 1.1.1.1\r\n"
            "X_Only: 1\r\n\r\n");
    EXPECT_STREQ(value(b.d(), "HTTP_X_FORWARDED_FOR"), "1.1.1.1");
    EXPECT_EQ(dlookup(b.d(), "HTTP_X_ONLY"), nullptr);
}

TEST(HostRequestDict, BodiesAreNotCopied)
{
    // The dictionary points into the request: a large body is held once by
    // the host, however it reaches the script.
    Built text(post("/lua/x", "application/json", "{\"a\": 1}"));
    // Compares addresses and not text: the entry must be the request's own buffer.
    EXPECT_EQ(value(text.d(), "__body__"), text.request.body.c_str());
    // Values can be decoded in place because decoding never makes them longer: "%41%42+c" takes 8
    // bytes and "AB c" 4, which leaves room for the ending NUL.
    Built form(post("/lua/x", "application/x-www-form-urlencoded", "a=%41%42+c&b&c=1%002"));
    const char *body = form.request.body.data();
    for (const char *key : {"a", "b", "c"}) {
        const char *v = value(form.d(), key);
        ASSERT_NE(v, nullptr) << key;
        // The end is included because an empty value may point at the NUL that ends the body.
        EXPECT_TRUE(v >= body && v <= body + form.request.body.size()) << key;
    }
    EXPECT_STREQ(value(form.d(), "a"), "AB c");
    EXPECT_STREQ(value(form.d(), "b"), "");
    EXPECT_STREQ(value(form.d(), "c"), "1");
    Built multi(post("/lua/x", "multipart/form-data; boundary=zz",
                     multipart_body("zz", {"Content-Disposition: form-data; name=\"t\"\r\n\r\ntext"})));
    EXPECT_EQ(value(multi.d(), "t"), multi.request.fields[0].value.c_str());
}

// The names sent in the query are also the host's, and the host's values have to win. Repeated
// headers become one variable, joined in the order they came: "v1, v2".
TEST(HostRequestDict, CgiVariablesComeLast)
{
    Built b(post("/lua/x/y?REQUEST_METHOD=forged&HTTP_HOST=forged&REMOTE_ADDR=1.2.3.4", "text/plain", "hi",
                 "X-Custom-Header: v1\r\nx-custom-header: v2\r\n"));
    std::map<std::string, std::string> expected = {
        {"REQUEST_METHOD", "POST"},
        {"REQUEST_URI", "/lua/x/y?REQUEST_METHOD=forged&HTTP_HOST=forged&REMOTE_ADDR=1.2.3.4"},
        {"QUERY_STRING", "REQUEST_METHOD=forged&HTTP_HOST=forged&REMOTE_ADDR=1.2.3.4"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_PORT", "5555"},
        {"SERVER_PORT", "8080"},
        {"CONTENT_TYPE", "text/plain"},
        {"CONTENT_LENGTH", "2"},
        {"HTTP_HOST", "h"},
        {"HTTP_CONTENT_TYPE", "text/plain"},
        {"HTTP_X_CUSTOM_HEADER", "v1, v2"},
    };
    for (const auto &[key, want] : expected) {
        const char *got = value(b.d(), key.c_str());
        // Stops the test before a null pointer would be compared with a std::string, which reads
        // it as text.
        ASSERT_NE(got, nullptr) << key;
        EXPECT_EQ(got, want) << key;
    }
    Built old("GET /lua/x HTTP/1.0\r\n\r\n");
    EXPECT_STREQ(value(old.d(), "SERVER_PROTOCOL"), "HTTP/1.0");
    // The entry exists and is empty when the target has no query, so a script needs no check for a
    // missing one.
    EXPECT_STREQ(value(old.d(), "QUERY_STRING"), "");
}

} // namespace
