// String, path, time, regular-expression and URL utilities through the
// built plugin.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "harness.h"
#include "utils.h"

namespace {

// The types are taken from the declarations in utils.h, so a changed signature carries over to the
// tests. The leading :: is needed because a member has the same name as the function it points to.
struct Api {
    decltype(&::trim) trim = TK_SYM(trim);
    decltype(&::removeAll) remove_all = TK_SYM(removeAll);
    decltype(&::__time) time_text = TK_SYM(__time);
    decltype(&::server_time) server_time = TK_SYM(server_time);
    decltype(&::regex_match) regex_match = TK_SYM(regex_match);
    decltype(&::match_int) match_int = TK_SYM(match_int);
    decltype(&::match_float) match_float = TK_SYM(match_float);
    decltype(&::url_decode) url_decode = TK_SYM(url_decode);
    decltype(&::url_encode) url_encode = TK_SYM(url_encode);
    decltype(&::from_hex) from_hex = TK_SYM(from_hex);
    decltype(&::to_hex) to_hex = TK_SYM(to_hex);
};

const Api &api()
{
    // Built on first use. The language makes this initialisation safe between threads, which
    // matters when the first callers are the two workers of the Time test.
    static Api a;
    return a;
}

// The URL functions hand over a buffer that the caller must release with free, so unique_ptr's
// default delete would be wrong.
struct Freed {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, Freed>;

// Changes the time zone of the whole process and does not put it back. Call it before starting
// threads, since setenv may not run beside code that reads the environment.
void use_utc()
{
    setenv("TZ", "UTC", 1);
    tzset();
}

bool exists(const std::string &path)
{
    // lstat looks at the link itself, so a link whose target is gone still counts as existing. Any
    // failure of the call reads as absent.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(Trim, RemovesTrailingThenLeadingRunsInPlace)
{
    struct {
        const char *in;
        // An int, so that rows can go beyond a char: 'x' + 256 is 376, whose low 8 bits are 120,
        // 'x' again. 0xff has to match the byte \xff even where that char is -1.
        int ch;
        const char *out;
    } cases[] = {
        {"xxhixx", 'x', "hi"},
        {"xxx", 'x', ""},
        {"", 'x', ""},
        {"hi", 'x', "hi"},
        {"axa", 'x', "axa"},
        {"..a.b..", '.', "a.b"},
        {"  pad  ", ' ', "pad"},
        {"xhi", 'x', "hi"},
        {"hix", 'x', "hi"},
        {"abc", 0, "abc"},
        {"xhix", 'x' + 256, "hi"}, // only the low 8 bits count
        {"\xff"
         "a\xff",
         0xff, "a"},
    };
    for (const auto &c : cases) {
        std::string buffer(c.in);
        buffer.push_back('\0');
        buffer.push_back('!'); // guard byte after the NUL
        char *str = buffer.data();
        // The pointer that went in must come back, so for "xxhixx" the text "hi" is moved to the
        // front of the buffer. A result pointing two bytes in would break a caller that frees what
        // it gets.
        EXPECT_EQ(api().trim(str, c.ch), str) << c.in;
        EXPECT_STREQ(str, c.out) << c.in;
    }
}

TEST(RemoveAll, RemovesTreesWithoutFollowingLinks)
{
    harness::TempDir root;
    // Lies beside the tree and is reached from it only through links, so a lost keep.txt means
    // that a link was followed.
    std::string outside = root.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    harness::write_file(outside + "/keep.txt", "keep");

    std::string tree = root.file("tree");
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/sub/deeper").c_str(), 0755), 0);
    harness::write_file(tree + "/a.txt", "a");
    harness::write_file(tree + "/sub/b.txt", "b");
    harness::write_file(tree + "/sub/deeper/c.txt", "c");
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
    // A second link one level down checks the recursive step as well as the top level.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/link2").c_str()), 0);

    // Mode 0 empties the directory and keeps it.
    EXPECT_EQ(api().remove_all(tree.c_str(), 0), 0);
    EXPECT_TRUE(exists(tree));
    EXPECT_FALSE(exists(tree + "/a.txt"));
    EXPECT_FALSE(exists(tree + "/sub"));
    EXPECT_FALSE(exists(tree + "/link"));
    // The directory the links pointed to is untouched.
    EXPECT_EQ(harness::read_file(outside + "/keep.txt"), "keep");

    // Mode 1 removes the directory itself.
    harness::write_file(tree + "/again.txt", "x");
    // The link went with the first removal and is made again, so that mode 1 meets one too.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
    EXPECT_EQ(api().remove_all(tree.c_str(), 1), 0);
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(harness::read_file(outside + "/keep.txt"), "keep");
}

TEST(RemoveAll, FilesLinksAndMissingPaths)
{
    harness::TempDir root;
    std::string file = root.file("file.txt");
    harness::write_file(file, "data");

    EXPECT_EQ(api().remove_all(file.c_str(), 0), 0); // a file is left alone
    EXPECT_TRUE(exists(file));
    // A missing path is an error in both modes, unlike the existing file above, for which mode 0
    // has nothing to do and reports 0.
    EXPECT_EQ(api().remove_all(root.file("missing").c_str(), 1), -1);
    EXPECT_EQ(api().remove_all(root.file("missing").c_str(), 0), -1);

    // A link given as the path itself: removed as a link, never entered.
    std::string target = root.file("target");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    harness::write_file(target + "/inside.txt", "in");
    std::string link = root.file("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(api().remove_all(link.c_str(), 0), 0);
    EXPECT_TRUE(exists(target + "/inside.txt"));
    // This also shows that mode 0 left the link in place: had it been removed, this call would
    // find nothing and return -1.
    EXPECT_EQ(api().remove_all(link.c_str(), 1), 0);
    EXPECT_FALSE(exists(link));
    EXPECT_TRUE(exists(target + "/inside.txt"));

    EXPECT_EQ(api().remove_all(file.c_str(), 1), 0);
    EXPECT_FALSE(exists(file));
}

TEST(Time, EpochInUtc)
{
    use_utc();
    struct {
        // The rows take in a leap day, the second before the epoch, and days below ten, which are
        // padded with a space.
        time_t t;
        const char *text;
    } cases[] = {
        {0, "Thu Jan  1 00:00:00 1970"},
        {951782400, "Tue Feb 29 00:00:00 2000"},
        {1700000000, "Tue Nov 14 22:13:20 2023"},
        {-1, "Wed Dec 31 23:59:59 1969"},
    };
    for (const auto &c : cases) {
        // The text lives in the thread's buffer, so it has to be compared before the next call.
        const char *text = api().time_text(c.t);
        EXPECT_STREQ(text, c.text) << c.t;
        EXPECT_EQ(strlen(text), 24u);
    }
    // Beyond the four-digit year the layout holds, the text is empty.
    EXPECT_STREQ(api().time_text(static_cast<time_t>(400000000000LL)), "");
}

TEST(Time, ServerTimeHasTheLayoutAndReusesTheThreadsBuffer)
{
    use_utc();
    char *first = api().server_time();
    // Copied at once, because the time_text call below writes over the same memory.
    std::string text(first);
    EXPECT_TRUE(std::regex_match(text, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
                                                  "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}")))
        << text;
    // The same buffer on the same thread: the next call overwrites it.
    char *second = api().time_text(0);
    // Both functions share one buffer per thread, so a caller that needs two times must copy the
    // first.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "Thu Jan  1 00:00:00 1970");
}

TEST(Time, ThreadsDoNotOverwriteEachOthersText)
{
    use_utc();
    // Each thread formats its own time over and over and checks that its
    // text is still its own after every call; with one shared buffer the
    // other thread's writes would show through.
    struct Worker {
        time_t t;
        const char *expected;
        // Only the address is compared once the threads have ended; the text behind it must not be
        // read then.
        const char *buffer = nullptr;
        // A plain int will do: each worker writes its own, and the main thread reads them after
        // join.
        int mismatches = 0;
    } workers[] = {{0, "Thu Jan  1 00:00:00 1970"}, {1700000000, "Tue Nov 14 22:13:20 2023"}};
    // Holds both threads until the other has started. Otherwise one could finish its 20,000 rounds
    // before the other began, and the second might even get a buffer at the same address.
    std::atomic<int> ready{0};
    auto run = [&](Worker &w) {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        for (int i = 0; i < 20000; ++i) {
            const char *text = api().time_text(w.t);
            // Puts the current time into the buffer between the two calls, so the second one has
            // to write the expected text afresh.
            api().server_time();
            text = api().time_text(w.t);
            if (strcmp(text, w.expected) != 0)
                ++w.mismatches;
            w.buffer = text;
        }
    };
    // std::thread copies its arguments, so std::ref is needed for the counts to reach the array.
    std::thread a(run, std::ref(workers[0]));
    std::thread b(run, std::ref(workers[1]));
    a.join();
    b.join();
    EXPECT_EQ(workers[0].mismatches, 0);
    EXPECT_EQ(workers[1].mismatches, 0);
    EXPECT_NE(workers[0].buffer, workers[1].buffer);
}

TEST(Regex, MatchesCaseInsensitiveExtendedPatterns)
{
    struct {
        const char *pattern, *subject;
        // 1 for a match anywhere in the subject, 0 for none: "b" is found in "abc" because the
        // pattern has no anchors.
        int result;
    } cases[] = {
        {"^a+b$", "aaab", 1},      {"^a+b$", "AAB", 1}, // case is ignored
        {"^(x|y)z{2}$", "yzz", 1}, {"^(x|y)z{2}$", "yz", 0}, {"b", "abc", 1}, {"^$", "", 1}, {"^a\\.b$", "axb", 0},
    };
    for (const auto &c : cases) {
        std::string log = harness::capture_stdout(
            [&] { EXPECT_EQ(api().regex_match(c.pattern, c.subject), c.result) << c.pattern << " " << c.subject; });
        // A pattern that compiles must print nothing, even when it does not match.
        EXPECT_EQ(log, "");
    }
}

TEST(Regex, PatternThatDoesNotCompileIsLoggedWithItsText)
{
    for (const char *pattern : {"(", "a[b", "x{2,1}"}) {
        // Starts at a value the function is not expected to give, so the 0 below must come from
        // the call. A broken pattern returns the same 0 as a failed match, and only the log tells
        // them apart.
        int result = -1;
        std::string log = harness::capture_stdout([&] { result = api().regex_match(pattern, "(a[b"); });
        EXPECT_EQ(result, 0);
        std::string expected_tail = std::string(": Could not compile regex: ") + pattern + "\n";
        // Stops the test on a short log; the subtraction below would wrap round and make substr
        // throw.
        ASSERT_GE(log.size(), expected_tail.size()) << log;
        EXPECT_EQ(log.substr(log.size() - expected_tail.size()), expected_tail);
        // The line number is left open, so edits to utils.cpp do not break the test.
        EXPECT_TRUE(std::regex_match(log, std::regex("utils\\.cpp:[0-9]+: Could not compile regex: .*\n"))) << log;
    }
}

TEST(Regex, NumberPatterns)
{
    struct {
        const char *text;
        // No text is both. A float needs a point with a digit after it, so "1." and "1e5" are
        // neither. The integer check looks at the form and not the range: "99999999999" passes
        // although it does not fit in 32 bits.
        int is_int, is_float;
    } cases[] = {
        {"-12", 1, 0}, {"+0", 1, 0},  {"007", 1, 0},   {"", 0, 0},     {" 1", 0, 0},
        {"1.0", 0, 1}, {"1e5", 0, 0}, {".5", 0, 1},    {"+.5", 0, 1},  {"-1.25", 0, 1},
        {"1.", 0, 0},  {"1", 1, 0},   {".", 0, 0},     {"1 ", 0, 0},   {"--1", 0, 0},
        {"+", 0, 0},   {"-.5", 0, 1}, {"1.2.3", 0, 0}, {"0x1f", 0, 0}, {"99999999999", 1, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(api().match_int(c.text), c.is_int) << '"' << c.text << '"';
        EXPECT_EQ(api().match_float(c.text), c.is_float) << '"' << c.text << '"';
    }
}

TEST(Url, Encode)
{
    struct {
        // A plus sign must become %2b, since a bare + stands for a space and would be decoded as
        // one.
        const char *in, *out;
    } cases[] = {
        {"a b", "a+b"},
        {"~-_.", "~-_."},
        {"/", "%2f"},
        {"\xC3\xA9", "%c3%a9"},
        {"", ""},
        {"AZaz09", "AZaz09"},
        {"a&b=c?d#e%", "a%26b%3dc%3fd%23e%25"},
        {"+\x01\x7f\x80\xff", "%2b%01%7f%80%ff"},
    };
    for (const auto &c : cases) {
        Text out(api().url_encode(c.in));
        ASSERT_TRUE(out);
        EXPECT_STREQ(out.get(), c.out) << c.in;
    }
}

TEST(Url, Decode)
{
    struct {
        // A cut-off escape loses only its percent sign, so "x%4" gives "x4". "%00" decodes to a
        // NUL, which ends the C string after "a". In "%%41" the first digit is 37 - 87 = -50;
        // shifted by 4 and joined with 4 that is -796, whose low 8 bits are e4.
        const char *in, *out;
    } cases[] = {
        {"a+b%2Fc", "a b/c"},
        {"a+b%2fc", "a b/c"},
        {"100%", "100"},
        {"x%4", "x4"},
        {"a%00b", "a"},
        {"", ""},
        {"%c3%A9", "\xC3\xA9"},
        {"%%41", "\xe4"
                 "1"}, // the digits are not checked: ('%' - 87) << 4 | 4, then '1'
        {"plain", "plain"},
        {"%", ""},
        {"%2", "2"},
    };
    for (const auto &c : cases) {
        Text out(api().url_decode(c.in));
        ASSERT_TRUE(out);
        EXPECT_STREQ(out.get(), c.out) << c.in;
    }
}

TEST(Url, RoundTripOfEveryByte)
{
    std::string all;
    // Starts at 1 because a NUL would end the C string passed to url_encode.
    for (int b = 1; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    Text encoded(api().url_encode(all.c_str()));
    ASSERT_TRUE(encoded);
    Text decoded(api().url_decode(encoded.get()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded.get()), all);
}

TEST(Url, HexDigits)
{
    const char *digits = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(api().to_hex(i), digits[i]);
        EXPECT_EQ(api().to_hex(i + 16 * 7), digits[i]); // only the low 4 bits
        EXPECT_EQ(api().from_hex(digits[i]), i);
    }
    // -1 has all its bits set, so the low four give 15.
    EXPECT_EQ(api().to_hex(-1), 'f');
    EXPECT_EQ(api().from_hex('A'), 10);
    EXPECT_EQ(api().from_hex('F'), 15);
    // Not checked: other characters give lower-case form minus 87, as 8 bits.
    EXPECT_EQ(api().from_hex('g'), 16);
    EXPECT_EQ(api().from_hex('%'), static_cast<signed char>(37 - 87));
    // 255 - 87 is 168, which as a signed char is -88.
    EXPECT_EQ(api().from_hex('\xff'), static_cast<signed char>((255 - 87) & 0xff));
}
