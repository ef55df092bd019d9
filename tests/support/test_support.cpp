// The support layer's routines and their failure rules: sends and exact
// receives read off real sockets, the formatter and its static empty
// text, the percent decoder under each rule, the ASCII helpers, tree
// removal and the descriptor handle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/ascii.h"
#include "support/files.h"
#include "support/format.h"
#include "support/handles.h"
#include "support/html.h"
#include "support/http.h"
#include "support/io.h"
#include "support/urlcode.h"
#include "utils.h"

namespace {

// Runs the support routines against real socket pairs, pipes and temporary trees, and the pure
// text routines against tables of inputs and expected results. Pair owns both ends of a socket
// pair and closes them on scope exit; a test that closes an end early must set it to -1, or the
// destructor would close that number again, perhaps after its reuse. The sent-byte count and the
// noted status belong to the thread and outlive a test, so tests compare the count with an earlier
// reading and take the note away.
struct Pair {
    int fd[2] = {-1, -1};
    // A constructor cannot use ASSERT_EQ, which returns from the function, so a failed socketpair
    // is reported and the test goes on.
    explicit Pair(int type) { EXPECT_EQ(socketpair(AF_UNIX, type, 0, fd), 0); }
    ~Pair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
};

// F_GETFD changes nothing and fails with EBADF on a closed number. The answer concerns the number
// alone: once reused by another open, it counts as open again.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Each send is one record on a SOCK_SEQPACKET socket, so the records read
// show how many sends were made and what each carried.
TEST(SupportSend, OneSendPerBlockAnEmptyOneToo)
{
    Pair p(SOCK_SEQPACKET);
    ASSERT_TRUE(tk::send_all(p.fd[0], "hello", 5));
    ASSERT_TRUE(tk::send_all(p.fd[0], "", 0));
    ASSERT_TRUE(tk::send_all(p.fd[0], "!", 1));
    char buffer[16];
    EXPECT_EQ(recv(p.fd[1], buffer, sizeof buffer, 0), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    // Zero here is the empty record and not the end of the stream: the sending end is still open
    // and "!" follows.
    EXPECT_EQ(recv(p.fd[1], buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(recv(p.fd[1], buffer, sizeof buffer, 0), 1);
}

TEST(SupportSend, FailsOnceThePeerHasGone)
{
    Pair p(SOCK_STREAM);
    close(p.fd[1]);
    p.fd[1] = -1;
    // Without MSG_NOSIGNAL, sending to a closed peer raises SIGPIPE, which would end the whole
    // test process.
    EXPECT_FALSE(tk::send_all(p.fd[0], "x", 1, MSG_NOSIGNAL));
    EXPECT_FALSE(tk::send_all(-1, "x", 1, MSG_NOSIGNAL));
}

TEST(SupportSend, CountsTheBytesOfThisThreadOnly)
{
    Pair p(SOCK_STREAM);
    // Earlier tests on this thread may have sent bytes, so the difference is what counts: 5 for
    // "hello", 0 for the empty send, 0 for the failed one.
    uint64_t before = tk::bytes_sent_by_thread();
    ASSERT_TRUE(tk::send_all(p.fd[0], "hello", 5));
    ASSERT_TRUE(tk::send_all(p.fd[0], "", 0));
    EXPECT_FALSE(tk::send_all(-1, "x", 1, MSG_NOSIGNAL));
    uint64_t after = tk::bytes_sent_by_thread();
    EXPECT_EQ(after - before, 5u);
    std::thread other([&] { EXPECT_TRUE(tk::send_all(p.fd[0], "abc", 3)); });
    other.join();
    EXPECT_EQ(tk::bytes_sent_by_thread(), after);
}

// The note of what went out reads the status of a first line however the
// sends cut it, and starts afresh for another descriptor and once taken.
TEST(SupportSend, NotesTheStatusOfTheFirstLineSent)
{
    // Status 0 means that nothing was noted, -1 that bytes went out but did not form a status
    // line. "HTT", "P/1.0 4" and "04 Not Found" join up to give 404, while "HTTP/1.0 20" stops a
    // digit short and gives -1.
    struct Case {
        std::vector<std::string> sends;
        int status;
    } cases[] = {
        {{"HTTP/1.0 200 OK\r\n", "Server: tarn \r\n"}, 200},
        {{"HTTP/1.1 101 Switching Protocols\r\n"}, 101},
        {{"HTT", "P/1.0 4", "04 Not Found\r\n"}, 404},
        {{"", "HTTP/1.0 503\r\n"}, 503},
        {{}, 0},
        {{""}, 0},
        {{"hello\r\n"}, -1},
        {{"HTTP/1.0 20"}, -1},
        {{"HTTP/1.0 2x0 OK\r\n"}, -1},
        {{"HTTP/10 200 OK\r\n"}, -1},
        {{"\x81\x05hello"}, -1},
    };
    for (const Case &c : cases) {
        Pair p(SOCK_STREAM);
        for (const std::string &piece : c.sends)
            ASSERT_TRUE(tk::send_all(p.fd[0], piece.data(), piece.size()));
        EXPECT_EQ(tk::take_sent_status(p.fd[0]), c.status) << (c.sends.empty() ? "" : c.sends[0]);
        EXPECT_EQ(tk::take_sent_status(p.fd[0]), 0); // taken: forgotten
    }

    Pair a(SOCK_STREAM), b(SOCK_STREAM);
    ASSERT_TRUE(tk::send_all(a.fd[0], "HTTP/1.0 200 OK\r\n", 17));
    ASSERT_TRUE(tk::send_all(b.fd[0], "HTTP/1.0 302 Found\r\n", 21));
    // The send on b replaced the note about a. Asking about a gives 0 and leaves b's note in place
    // for the next line.
    EXPECT_EQ(tk::take_sent_status(a.fd[0]), 0);
    EXPECT_EQ(tk::take_sent_status(b.fd[0]), 302);

    // Nothing that failed to go out is noted, and each thread keeps its own.
    Pair gone(SOCK_STREAM);
    close(gone.fd[1]);
    gone.fd[1] = -1;
    EXPECT_FALSE(tk::send_all(gone.fd[0], "HTTP/1.0 200 OK\r\n", 17, MSG_NOSIGNAL));
    EXPECT_EQ(tk::take_sent_status(gone.fd[0]), 0);
    ASSERT_TRUE(tk::send_all(a.fd[0], "HTTP/1.0 201 Created\r\n", 23));
    // Starts at 1 so that the 0 expected below must come from the thread's own call.
    int other = 1;
    std::thread([&] { other = tk::take_sent_status(a.fd[0]); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(tk::take_sent_status(a.fd[0]), 201);
}

TEST(SupportWrite, EveryByteOrTheError)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::string block(200000, 'x'); // beyond a pipe's room: written in several pieces
    std::string got;
    // The reader must run alongside the write: a Linux pipe holds 64 KiB by default, so 200000
    // bytes with nobody reading would block write_all for good.
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
            got.append(buffer, static_cast<size_t>(n));
    });
    EXPECT_EQ(tk::write_all(pipe_fds[1], block.data(), block.size()), 0);
    // Must come before the join: the reader's loop ends when read returns 0, which happens once
    // the write end is closed.
    close(pipe_fds[1]);
    reader.join();
    close(pipe_fds[0]);
    EXPECT_EQ(got, block);
    // The error comes back as the return value, an errno number, with 0 for success.
    EXPECT_EQ(tk::write_all(-1, "x", 1), EBADF);
    EXPECT_EQ(tk::write_all(-1, "", 0), 0); // nothing to write, nothing tried
}

TEST(SupportRecv, CompletesShortReceives)
{
    Pair p(SOCK_STREAM);
    std::thread writer([&] {
        for (const char *piece : {"ab", "c", "def"}) {
            send(p.fd[1], piece, strlen(piece), 0);
            // The pause makes it likely that the pieces arrive apart, so that the six bytes take
            // several receives.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    char buffer[6];
    EXPECT_TRUE(tk::recv_exact(p.fd[0], buffer, sizeof buffer));
    writer.join();
    EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

TEST(SupportRecv, FailsWhenThePeerClosesEarly)
{
    Pair p(SOCK_STREAM);
    send(p.fd[1], "abc", 3, 0);
    close(p.fd[1]);
    p.fd[1] = -1;
    char buffer[4];
    // Three bytes arrive and then the stream ends, one short of the four asked for; a partial read
    // counts as failure.
    EXPECT_FALSE(tk::recv_exact(p.fd[0], buffer, sizeof buffer));
    EXPECT_TRUE(tk::recv_exact(p.fd[0], buffer, 0)); // nothing asked, nothing read
}

TEST(SupportWait, ReadableOrDeadline)
{
    using clock = std::chrono::steady_clock;
    Pair p(SOCK_STREAM);
    EXPECT_EQ(tk::wait_readable(p.fd[0], clock::now() + std::chrono::milliseconds(20)), 0);
    // A deadline already past must give 0 at once. A negative timeout passed to poll would mean
    // waiting without limit.
    EXPECT_EQ(tk::wait_readable(p.fd[0], clock::now() - std::chrono::seconds(1)), 0);
    send(p.fd[1], "x", 1, 0);
    EXPECT_EQ(tk::wait_readable(p.fd[0], clock::now() + std::chrono::seconds(10)), 1);
    // A descriptor that is not open does not wait out the deadline: it is
    // ready, and the read that follows fails.
    EXPECT_EQ(tk::wait_readable(1 << 20, clock::now() + std::chrono::seconds(10)), 1);
}

TEST(SupportFormat, ExactLengthNullOnFailure)
{
    size_t length = 0;
    tk::malloc_ptr<char> text(tk::format("%s-%d", "ab", -42));
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get(), "ab--42");
    // vformat takes a va_list, which needs a variadic function to build it. The lambda shares
    // `length` by reference, so a successful call overwrites it.
    auto with_length = [&](const char *format, ...) {
        va_list args;
        va_start(args, format);
        char *t = tk::vformat(format, args, &length);
        va_end(args);
        return tk::malloc_ptr<char>(t);
    };
    tk::malloc_ptr<char> nul = with_length("a%cb", 0);
    ASSERT_TRUE(nul);
    EXPECT_EQ(length, 3u); // the NUL that %c wrote counts
    // Four bytes are compared: 'a', the NUL from %c, 'b' and the terminator, which the length of 3
    // leaves out.
    EXPECT_EQ(memcmp(nul.get(), "a\0b", 4), 0);
    // A wide character with no multibyte form in the C locale cannot be
    // formatted: vsnprintf fails, and so does the formatter.
    length = 99;
    EXPECT_FALSE(with_length("%ls", L"\xe9"));
    // The 99 set beforehand is still there: a failed call does not touch the length.
    EXPECT_EQ(length, 99u);
}

TEST(SupportFormat, EveryEmptyResultOfTheToolkitFormatterIsTheStaticText)
{
    // EXPECT_EQ on char pointers compares addresses, so this asks for the very same static object
    // and not just for an equal empty string.
    EXPECT_EQ(__s("%s", ""), tk::empty_text);
    EXPECT_EQ(__s("%ls", L"\xe9"), tk::empty_text);
    char *text = __s("%d", 7);
    EXPECT_STREQ(text, "7");
    tk::release(text);
    tk::release(tk::empty_text); // spared: freeing it would corrupt the heap
    tk::release(nullptr);
    EXPECT_EQ(tk::empty_text[0], '\0');
}

TEST(SupportDecode, EachRuleForMalformedEscapes)
{
    using tk::bad_escape;
    // `plus` turns '+' into a space. On a malformed escape, refuse rejects the whole text, keep
    // copies it as written and carries on ("%g0%41" gives "%g0A"), and loose drops the '%' of a
    // cut-off escape ("x%4" gives "x4").
    struct Case {
        std::string in;
        bool plus;
        bad_escape rule;
        std::string out; // "<refused>" for a refused text
    } cases[] = {
        {"a%20b", false, bad_escape::refuse, "a b"},
        {"a+b", false, bad_escape::refuse, "a+b"},
        {"a+b", true, bad_escape::keep, "a b"},
        {"%C3%a9", false, bad_escape::refuse, "\xC3\xA9"},
        {"x%00y", false, bad_escape::refuse, std::string("x\0y", 3)},
        {"%", false, bad_escape::refuse, "<refused>"},
        {"%4", false, bad_escape::refuse, "<refused>"},
        {"%g0", false, bad_escape::refuse, "<refused>"},
        {"100%", true, bad_escape::keep, "100%"},
        {"x%4", true, bad_escape::keep, "x%4"},
        {"%g0%41", true, bad_escape::keep, "%g0A"},
        {"100%", true, bad_escape::loose, "100"},
        {"x%4", true, bad_escape::loose, "x4"},
        {"a+b%2Fc", true, bad_escape::loose, "a b/c"},
        // Not hex digits, read all the same: 'g' is 16 and 'z' 35, so
        // (16 << 4 | 35) & 0xff is 0x23, '#'.
        {"%gz", true, bad_escape::loose, "#"},
    };
    for (const Case &c : cases) {
        // The input's size is enough room, since decoding never lengthens a text: an escape of
        // three characters becomes one byte.
        std::string out(c.in.size(), '?');
        size_t n = tk::percent_decode(c.in, out.data(), c.plus, c.rule);
        // The refused value must be ruled out before n is used as a length.
        std::string got = n == tk::refused ? "<refused>" : out.substr(0, n);
        EXPECT_EQ(got, c.out) << c.in;
    }
}

TEST(SupportDecode, FormFieldsEndAtNulAndSkipEmptyNames)
{
    EXPECT_EQ(tk::form_decode("a%00b"), "a");
    EXPECT_EQ(tk::form_decode(std::string("a\0b", 3)), "a");
    std::string seen;
    // "=skipped" has no name, and "%00=x" has none either, because its name ends at the decoded
    // NUL. "b" has no '=' and gets an empty value. In the last pair '+' becomes a space and the
    // malformed "%zz" stays as written.
    tk::each_form_pair("a=1&=skipped&b&%00=x&c=%41+%zz",
                       [&](std::string name, std::string value) { seen += name + ":" + value + ";"; });
    EXPECT_EQ(seen, "a:1;b:;c:A %zz;");
}

TEST(SupportAscii, CompareHexTrimAndTokens)
{
    EXPECT_TRUE(tk::iequals("Content-TYPE", "content-type"));
    EXPECT_FALSE(tk::iequals("\xC3\xA9", "\xC3\x89")); // no case beyond ASCII
    EXPECT_FALSE(tk::iequals("ab", "abc"));
    // `strict` is -1 for a character that is no hex digit. `loose` still gives a number, cut to 8
    // bits: 'g' is 103 - 87 = 16, and a space is 32 - 87 = -55, which becomes 201.
    struct Hex {
        char c;
        int strict;
        unsigned loose;
    } digits[] = {{'0', 0, 0},
                  {'9', 9, 9},
                  {'a', 10, 10},
                  {'F', 15, 15},
                  {'g', -1, 16},
                  {'G', -1, 16},
                  {' ', -1, 0xff & (32 - 87)},
                  {'\xff', -1, 0xff - 87}};
    for (const Hex &h : digits) {
        EXPECT_EQ(tk::hex_value(h.c), h.strict) << h.c;
        EXPECT_EQ(tk::loose_hex_value(h.c), h.loose) << h.c;
    }
    // Two digits for each of three bytes, plus the terminator.
    char out[7];
    const unsigned char bytes[] = {0x00, 0xab, 0x5f};
    tk::hex_text(bytes, 3, out);
    EXPECT_STREQ(out, "00ab5f");
    EXPECT_EQ(tk::trim_blanks(" \tx y\t "), "x y");
    EXPECT_EQ(tk::trim_blanks(" \t "), "");
    // Database names are checked with is_alnum: nothing beyond ASCII passes.
    for (char c : std::string_view("09azAZ"))
        EXPECT_TRUE(tk::is_alnum(c)) << c;
    // '/' and ':' border the digits, '@' and '[' the capitals, '`' and '{' the small letters, so a
    // range one too wide shows up here.
    for (char c : std::string_view("/:@[`{ ._-\xC3\xA9\x80\xff"))
        EXPECT_FALSE(tk::is_alnum(c)) << c;
    EXPECT_TRUE(tk::has_token("keep-alive, Upgrade", "upgrade"));
    EXPECT_TRUE(tk::has_token("websocket", "WebSocket"));
    // A token must match a whole list item; a prefix of one is not enough.
    EXPECT_FALSE(tk::has_token("upgraded, x", "upgrade"));
    EXPECT_FALSE(tk::has_token("", "upgrade"));
}

TEST(SupportHttp, ReasonPhrasesTokensValuesAndDates)
{
    // A status with no phrase gives an empty string, not a null pointer: EXPECT_STREQ tells the
    // two apart.
    const struct {
        int status;
        const char *phrase;
    } phrases[] = {{100, "Continue"},
                   {101, "Switching Protocols"},
                   {200, "OK"},
                   {201, "Created"},
                   {204, "No Content"},
                   {303, "See Other"},
                   {304, "Not Modified"},
                   {308, "Permanent Redirect"},
                   {400, "Bad Request"},
                   {401, "Unauthorized"},
                   {404, "Not Found"},
                   {413, "Payload Too Large"},
                   {418, ""},
                   {429, "Too Many Requests"},
                   {451, "Unavailable For Legal Reasons"},
                   {500, "Internal Server Error"},
                   {511, "Network Authentication Required"},
                   {599, ""},
                   {99, ""},
                   {0, ""}};
    for (const auto &p : phrases)
        EXPECT_STREQ(tk::reason_phrase(p.status), p.phrase) << p.status;

    for (const char *token : {"Content-Type", "x", "!#$%&'*+-.^_`|~09azAZ"})
        EXPECT_TRUE(tk::is_token(token)) << token;
    for (std::string bad : {"", "a b", "a:b", "a\r", "(x)", "a/b", "\xC3\xA9", "a\"", "a,b", "a;b", "a=b"})
        EXPECT_FALSE(tk::is_token(bad)) << bad;
    // The explicit length keeps the NUL in the view. A plain literal would end at it and leave
    // "a", which is a good token.
    EXPECT_FALSE(tk::is_token(std::string_view("a\0b", 3)));

    for (std::string good : {"", "text/html; charset=utf-8", "a\tb", "\xC3\xA9 \x80\xff", " leading and trailing "})
        EXPECT_TRUE(tk::is_field_value(good)) << good;
    // A CR or LF would end the header line and let the rest be read as another header. Other
    // control characters and DEL are refused too, though a tab passes above.
    for (std::string bad : {"a\rb", "a\nb", "\r\nX-Injected: 1", "\x01", "\x1f", "\x7f"})
        EXPECT_FALSE(tk::is_field_value(bad)) << bad;
    EXPECT_FALSE(tk::is_field_value(std::string_view("a\0b", 3)));

    // The date is always 29 characters, plus the terminator.
    char date[30];
    EXPECT_TRUE(tk::http_date(784111777, date)); // RFC 9110's own example
    EXPECT_STREQ(date, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_TRUE(tk::http_date(0, date));
    EXPECT_STREQ(date, "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_TRUE(tk::http_date(253402300799, date));
    EXPECT_STREQ(date, "Fri, 31 Dec 9999 23:59:59 GMT");
    // One second after the end of 9999 the year needs a fifth digit, which the fixed layout has no
    // room for. The call fails and leaves an empty text.
    EXPECT_FALSE(tk::http_date(253402300800, date));
    EXPECT_STREQ(date, "");
}

TEST(SupportHtml, EscapesTheFiveCharactersOnly)
{
    // escape_html hands its output over in pieces, so the callback appends them, by length and not
    // up to a NUL.
    auto escape = [](std::string_view text) {
        std::string out;
        tk::escape_html(text, [&](const char *p, size_t n) { out.append(p, n); });
        return out;
    };
    // An '&' that already begins an entity is escaped again: "&amp;" comes out as "&amp;amp;".
    EXPECT_EQ(escape("<a href=\"x\" title='y'>&amp;</a>"),
              "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
    EXPECT_EQ(escape(""), "");
    EXPECT_EQ(escape("plain \xC3\xA9"), "plain \xC3\xA9");
    EXPECT_EQ(escape(std::string_view("<\0>", 3)), std::string("&lt;\0&gt;", 9));
}

TEST(SupportFiles, RemovesTreesWithoutFollowingLinks)
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/tarn-support-test-XXXXXX";
    std::string base = mkdtemp(t);
    std::string tree = base + "/tree", outside = base + "/outside";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    close(open((tree + "/sub/f").c_str(), O_CREAT | O_WRONLY, 0644));
    close(open((outside + "/kept").c_str(), O_CREAT | O_WRONLY, 0644));
    // Following this link while emptying the tree would delete outside/kept.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);

    EXPECT_EQ(tk::remove_tree(tree.c_str(), false), 0);
    struct stat st;
    EXPECT_EQ(stat(tree.c_str(), &st), 0) << "kept, emptied";
    EXPECT_NE(stat((tree + "/sub").c_str(), &st), 0);
    EXPECT_EQ(stat((outside + "/kept").c_str(), &st), 0) << "the link's target stays";
    EXPECT_EQ(tk::remove_tree(tree.c_str(), true), 0);
    EXPECT_NE(stat(tree.c_str(), &st), 0);
    // The tree is already gone, and a missing path is reported as -1.
    EXPECT_EQ(tk::remove_tree(tree.c_str(), true), -1);
    EXPECT_EQ(tk::remove_tree(base.c_str(), true), 0);
}

TEST(SupportHandles, DescriptorClosedOnceReleasedNever)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        tk::unique_fd a(fds[0]);
        tk::unique_fd b(fds[1]);
        // release hands the number back without closing it, so fds[1] outlives the block while b
        // is left empty.
        EXPECT_EQ(b.release(), fds[1]);
        EXPECT_FALSE(b);
        // The move leaves `moved` as the one owner, so fds[0] is closed once, at the end of the
        // block.
        tk::unique_fd moved(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(moved.get(), fds[0]);
    }
    EXPECT_FALSE(is_open(fds[0]));
    EXPECT_TRUE(is_open(fds[1]));
    tk::unique_fd c(fds[1]);
    // reset closes at once; c is still in scope at the check below, so its destructor cannot be
    // what closed the descriptor.
    c.reset();
    EXPECT_FALSE(is_open(fds[1]));
}

} // namespace
