// The access log's lines, exact for a table of records, and its writer:
// whole lines from many threads, reopening on SIGUSR1, and lines dropped
// rather than requests held up when nothing takes them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "access_log.h"
#include "addresses.h"
#include "support/files.h"

namespace {

using namespace std::chrono;
using namespace tarn;

// The wall clock at a UTC second.
system_clock::time_point at(time_t utc) { return system_clock::from_time_t(utc); }

// Sets TZ for the life of the object and puts the old setting back afterwards, so the log's local
// times don't depend on the machine. Objects may nest, since each restores what it found: the
// inner one must end first, which block scope ensures.
struct Zone {
    std::string saved;
    bool had;
    explicit Zone(const char *tz)
    {
        // The old value is copied into a string because setenv may invalidate the pointer that
        // getenv returned. `had` keeps an unset TZ apart from an empty one, which the C library
        // reads differently.
        const char *old = getenv("TZ");
        had = old != nullptr;
        saved = old ? old : "";
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone()
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

struct TempDir {
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/tarn-log-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { tk::remove_tree(path.c_str(), true); }
};

// Splits the file at each newline and leaves the newlines out: "a\nb\n" gives "a" and "b", with
// `start` ending at 4, the size of the text. Anything after the last newline fails the check
// below. A file that can't be opened reads as empty and gives no lines, so callers also check the
// count.
std::vector<std::string> lines_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "a torn last line in " << path;
    return lines;
}

// A record whose number can be read back from the request path. Referer and user agent stay empty
// and are logged as "-", and no time taken or byte count is set.
AccessRecord numbered(int n)
{
    AccessRecord r({system_clock::now(), steady_clock::now()}, address_of("127.0.0.1"));
    r.request = "GET /n/" + std::to_string(n) + " HTTP/1.1";
    r.status = 200;
    return r;
}

TEST(HostAccessLog, LinesExactlyAsWritten)
{
    // A POSIX rule rather than a zone name, so no zone database is needed: one hour ahead of UTC,
    // two in summer. The first case is 09:46:40 UTC in July and prints 11:46:40 +0200; the
    // November cases print +0100.
    Zone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        const char *peer;
        time_t utc;
        std::string request, referer, agent;
        int status;
        uint64_t bytes;
        microseconds taken;
        std::string line;
    } cases[] = {
        {"192.0.2.7", 1720000000, "GET /a?b=c HTTP/1.1", "http://x/", "curl/7.88.1", 200, 1234, microseconds(1500),
         "192.0.2.7 - - [03/Jul/2024:11:46:40 +0200] \"GET /a?b=c HTTP/1.1\" 200 1234 \"http://x/\" "
         "\"curl/7.88.1\" 0.001500"},
        {"2001:db8::1", 1700000000, "", "", "", 408, 0, microseconds(0),
         "2001:db8::1 - - [14/Nov/2023:23:13:20 +0100] \"-\" 408 0 \"-\" \"-\" 0.000000"},
        {"::ffff:10.0.0.1", 1700000001, "GET / HTTP/1.0", "", "", 9, 17, microseconds(12345678),
         "::ffff:10.0.0.1 - - [14/Nov/2023:23:13:21 +0100] \"GET / HTTP/1.0\" 009 17 \"-\" \"-\" 12.345678"},
        // The client's texts cannot break the line or its quoting.
        {"10.1.2.3", 1700000002, "GET /\"x\"\\y HTTP/1.1", "a\r\nb", "caf\xc3\xa9 \x7f\t", 101, 5, microseconds(7),
         "10.1.2.3 - - [14/Nov/2023:23:13:22 +0100] \"GET /\\\"x\\\"\\\\y HTTP/1.1\" 101 5 \"a\\x0d\\x0ab\" "
         "\"caf\\xc3\\xa9 \\x7f\\x09\" 0.000007"},
    };
    // `taken` is given outright, so the steady clock's start value has no effect on the line. The
    // table also fixes the padding: status 9 prints as 009, and 1500 microseconds as 0.001500.
    for (const Case &c : cases) {
        AccessRecord r({at(c.utc), steady_clock::now()}, address_of(c.peer));
        r.request = c.request;
        r.referer = c.referer;
        r.user_agent = c.agent;
        r.status = c.status;
        r.bytes = c.bytes;
        r.taken = c.taken;
        std::string line;
        format_access_line(r, line);
        EXPECT_EQ(line, c.line + "\n");
    }
    // The same second that printed as 23:13:20 +0100 above must now print as 17:13:20 -0500, so
    // the offset has to follow a change of TZ within the process.
    Zone west("EST5");
    AccessRecord r({at(1700000000), steady_clock::now()}, address_of("127.0.0.1"));
    r.status = 503;
    std::string line;
    format_access_line(r, line);
    EXPECT_EQ(line, "127.0.0.1 - - [14/Nov/2023:17:13:20 -0500] \"-\" 503 0 \"-\" \"-\" 0.000000\n");
}

TEST(HostAccessLog, RecordTakesTheRequestLineOnceTheHeadWasRead)
{
    Request r;
    AccessRecord record({}, address_of("127.0.0.1"));
    r.target = "/partly"; // a head cut short: no method yet
    // An empty method marks a head that was not fully read, so the target alone must not produce a
    // request line. The record can be filled by a later call, as happens below.
    record.take(r);
    EXPECT_EQ(record.request, "");
    r.method = "POST";
    r.target = "/x?y=1";
    r.http_major = 1;
    r.http_minor = 0;
    // One name is in lower case and the other is not, and both must be found. Of the two
    // User-Agent headers the first one counts.
    r.headers = {{"referer", "http://r/"}, {"User-Agent", "ua"}, {"User-Agent", "second"}};
    record.take(r);
    EXPECT_EQ(record.request, "POST /x?y=1 HTTP/1.0");
    EXPECT_EQ(record.referer, "http://r/");
    EXPECT_EQ(record.user_agent, "ua");
}

// Eight threads write at once; every line arrives whole, none twice. (A
// Concurrency suite: it runs under ThreadSanitizer too.)
TEST(ConcurrencyAccessLog, WholeLinesFromManyThreads)
{
    TempDir dir;
    std::string path = dir.path + "/access.log";
    {
        // The log lives in its own block so that it is closed and destroyed before the file is
        // read.
        AccessLog log;
        std::string error;
        ASSERT_TRUE(log.open(path, error)) << error;
        log.start();
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&log, t] {
                // Each thread has its own range of numbers: thread 0 writes 0 to 1999, thread 7
                // writes 14000 to 15999. No number is written twice, so a repeat in the file comes
                // from the log.
                for (int i = 0; i < 2000; ++i)
                    log.write(numbered(t * 2000 + i));
            });
        for (auto &th : threads)
            th.join();
        log.close();
    }
    std::vector<std::string> lines = lines_of(path);
    // With exactly 16000 lines and no number seen twice, none can be missing either. A dropped
    // line would fail here.
    ASSERT_EQ(lines.size(), 16000u);
    std::vector<bool> seen(16000);
    std::regex shape(R"(^127\.0\.0\.1 - - \[[^\]]+\] "GET /n/(\d+) HTTP/1\.1" 200 0 "-" "-" \d+\.\d{6}$)");
    for (const std::string &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        int n = std::stoi(m[1]);
        EXPECT_FALSE(seen[n]) << line;
        seen[n] = true;
    }
    std::string error;
    // Opening must fail when the folder doesn't exist, and the error must hold both the path and
    // the system's reason.
    AccessLog cannot;
    EXPECT_FALSE(cannot.open(dir.path + "/missing/access.log", error));
    EXPECT_NE(error.find("cannot open access log " + dir.path + "/missing/access.log: No such file"), std::string::npos)
        << error;
}

// What log rotation does: rename the file, send SIGUSR1. The lines
// written before go to the renamed file, those after to a new one.
TEST(HostAccessLog, ReopensOnSigusr1)
{
    // The default action of SIGUSR1 ends the process. New threads inherit the signal mask, so
    // blocking it before start() keeps it blocked in the threads started there as well.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0); // before the writer starts
    TempDir dir;
    std::string path = dir.path + "/access.log", rotated = path + ".1";
    AccessLog log;
    std::string error;
    ASSERT_TRUE(log.open(path, error)) << error;
    log.start();
    for (int i = 0; i < 100; ++i)
        log.write(numbered(i));
    // An open descriptor follows the file through a rename, so nothing exists at the old path
    // until the log opens it again.
    ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    struct stat st;
    // The path's return is the sign that the log has reopened, waited for in 10 ms steps for about
    // 10 seconds at most. Writing the next lines sooner could put them in the renamed file.
    for (int i = 0; i < 1000 && stat(path.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(stat(path.c_str(), &st), 0) << "not reopened";
    for (int i = 100; i < 150; ++i)
        log.write(numbered(i));
    log.close();
    std::vector<std::string> before = lines_of(rotated), after = lines_of(path);
    ASSERT_EQ(before.size(), 100u);
    ASSERT_EQ(after.size(), 50u);
    // The space after the number keeps a longer number from matching, as "/n/10" would match
    // "/n/100".
    EXPECT_NE(before.back().find("/n/99 "), std::string::npos);
    EXPECT_NE(after.front().find("/n/100 "), std::string::npos);
}

// A log that nothing takes (a pipe nobody reads: a stalled disk) holds at
// most max_pending bytes; lines beyond are dropped, counted and reported,
// and writing them never waits.
TEST(HostAccessLog, DropsLinesInsteadOfWaiting)
{
    TempDir dir;
    std::string path = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opening a pipe for writing waits until it has a reader, so the read end is opened first.
    // O_NONBLOCK lets this open return without a writer.
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string one;
    format_access_line(numbered(0), one);
    // Enough lines for about twice what the log may hold. The division rounds down: a limit of
    // 1000 and lines of 90 bytes would give 11 * 2 = 22 lines.
    size_t count = AccessLog::max_pending / one.size() * 2;
    std::string read_back, told;
    std::thread drain;
    // Capturing starts before the log does and ends after it is gone, so that every report of
    // dropped lines is counted.
    testing::internal::CaptureStderr();
    {
        AccessLog log;
        std::string error;
        ASSERT_TRUE(log.open(path, error)) << error;
        log.start();
        for (size_t i = 0; i < count; ++i)
            log.write(numbered(0));
        // Only now is the pipe read: to its end, which comes once the
        // log is gone.
        drain = std::thread([&] {
            // Clears O_NONBLOCK, so that read waits for data instead of failing while the pipe is
            // empty. It returns 0 once the write end is closed.
            fcntl(reader, F_SETFL, 0);
            char buffer[65536];
            ssize_t n;
            while ((n = read(reader, buffer, sizeof buffer)) > 0)
                read_back.append(buffer, static_cast<size_t>(n));
        });
        log.close();
    }
    // The thread ends only when the log has let go of the pipe, so the join has to come after the
    // block. It also makes `read_back` ready to use here.
    drain.join();
    ::close(reader);
    told = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char c : read_back)
        lines += c == '\n';
    EXPECT_GT(lines, 0u);
    EXPECT_LE(read_back.size(), 2 * AccessLog::max_pending);
    uint64_t dropped = 0;
    std::regex report(R"(\[warn\] tarn: access log: (\d+) lines dropped: )");
    // Drops may be reported in several messages, so their counts are added up. Each line written
    // must be either read back or counted as dropped: of 1000 lines with 600 read, the reports
    // must add up to 400.
    for (std::sregex_iterator m(told.begin(), told.end(), report), end; m != end; ++m)
        dropped += std::stoull((*m)[1]);
    EXPECT_GT(dropped, 0u) << told;
    EXPECT_EQ(dropped + lines, count);
}

} // namespace
