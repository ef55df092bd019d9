// The plugin record, its lifecycle and the per-request script runner,
// driven through the built plugin as the host drives it.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "harness.h"
#include "plugin.h"
#include "utils.h"

using harness::Dict;
using harness::Plugin;
using Records = std::vector<std::string>;

namespace {

// Runs one request and keeps only what it wrote to the log, so tests that also need the bytes sent
// to the client call Plugin directly. Left out, req stays null and the script sees a request
// without any entries.
std::string run_log(std::string_view script, const Dict *req = nullptr, const harness::Options &opt = {})
{
    return Plugin::get().run(script, req, opt).log;
}

} // namespace

TEST(Lifecycle, InitCopiesSettingsAndSignExtends)
{
    auto init = TK_SYM(__init_plugin__);
    auto *record = TK_SYM(__plugin__);
    // Holds only while nothing in the process has called the init entry yet, since init fills
    // these same fields of the one shared record.
    EXPECT_EQ(record->name, nullptr);
    EXPECT_EQ(record->host_number, 0);
    char name[] = "site", prefix[] = "/srv/db/", docs[] = "/srv/www", base[] = "/srv/conf";
    std::string log = harness::capture_stdout([&] { init(name, prefix, docs, base, -1); });
    name[0] = 'X'; // the plugin keeps its own copies
    EXPECT_STREQ(record->name, "site");
    EXPECT_STREQ(record->db_prefix, "/srv/db/");
    EXPECT_STREQ(record->htdocs_dir, "/srv/www");
    EXPECT_STREQ(record->config_base, "/srv/conf");
    EXPECT_EQ(record->host_number, -1);
    // regex_match has to cover the whole text, so this also proves that init printed exactly one
    // line. The source line number is left open, which lets plugin-entry.cpp be edited without
    // breaking the test.
    EXPECT_TRUE(std::regex_match(log, std::regex("plugin-entry\\.cpp:[0-9]+: INIT LUA HANDLER, DO Nothing \n"))) << log;

    auto pexit = TK_SYM(pexit);
    log = harness::capture_stdout([&] { pexit(); });
    EXPECT_TRUE(std::regex_match(log, std::regex("plugin-entry\\.cpp:[0-9]+: Exit LUA Handler \n"))) << log;
}

TEST(Lifecycle, HookCanBeReplacedOrCleared)
{
    // The exported symbol is a variable holding a function pointer, hence the double pointer. With
    // it null, __init_plugin__ has to skip the call and still fill the record, which the host
    // number 3 below shows.
    auto **hook = TK_SYM(__init__);
    EXPECT_EQ(*hook, TK_SYM(init));
    *hook = nullptr;
    auto init = TK_SYM(__init_plugin__);
    std::string log = harness::capture_stdout([&] { init("n", "p", "h", "c", 3); });
    EXPECT_EQ(log, "");
    EXPECT_EQ(TK_SYM(__plugin__)->host_number, 3);
}

TEST(Paths, RouteHtdocsConfigDir)
{
    Plugin &p = Plugin::get();
    auto route = TK_SYM(route);
    auto htdocs = TK_SYM(htdocs);
    auto config_dir = TK_SYM(config_dir);
    // Takes ownership of the returned text: it copies it, then releases it with free, so each path
    // function must hand out a block of its own from the malloc family.
    auto text = [](char *s) {
        std::string out = s;
        free(s);
        return out;
    };
    // Null and empty differ: null gives the base alone, while an empty string still adds the
    // separator, so "/lua" becomes "/lua/". The htdocs checks below follow the same rule.
    EXPECT_EQ(text(route(nullptr)), "/lua");
    EXPECT_EQ(text(route("")), "/lua/");
    EXPECT_EQ(text(route("a/b")), "/lua/a/b");
    EXPECT_EQ(text(htdocs(nullptr)), p.htdocs);
    EXPECT_EQ(text(htdocs("")), p.htdocs + "/");
    EXPECT_EQ(text(htdocs("x/y.html")), p.htdocs + "/x/y.html");

    // Clears the way for config_dir to create the directory itself. rmdir removes only an empty
    // directory, so if a script is still in it this does nothing and the checks below run against
    // the existing one.
    rmdir(p.apiroot().c_str());
    char *first = config_dir();
    char *second = config_dir();
    EXPECT_NE(first, second); // a fresh text every time
    EXPECT_EQ(std::string(first), p.apiroot());
    struct stat st;
    ASSERT_EQ(stat(first, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Keeps just the permission bits outside 0755 and wants none of them. A stricter umask may
    // take bits away, so 0700 passes, while 0775 leaves 0020 and fails.
    EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);
    free(first);
    free(second);
}

TEST(Paths, ConfigDirKeepsDoubledSlash)
{
    auto init = TK_SYM(__init_plugin__);
    harness::TempDir dir;
    // The base already ends in a slash and config_dir adds another before the name. The text keeps
    // both, and the file system treats them as one, so the directory is also found under the
    // single-slash path.
    harness::capture_stdout([&] { init("lua", "", "", (dir.path + "/").c_str(), 0); });
    char *path = TK_SYM(config_dir)();
    EXPECT_EQ(std::string(path), dir.path + "//lua");
    EXPECT_EQ(access((dir.path + "/lua").c_str(), F_OK), 0);
    free(path);
}

TEST(Paths, UploadRenames)
{
    harness::TempDir dir;
    auto upload = TK_SYM(upload);
    harness::write_file(dir.file("a"), "new");
    harness::write_file(dir.file("b"), "old");
    // The target already exists, and a successful call replaces its content. The source name is
    // gone afterwards, which is why the second call finds nothing to move and returns 0.
    EXPECT_EQ(upload(dir.file("a").c_str(), dir.file("b").c_str()), 1);
    EXPECT_EQ(harness::read_file(dir.file("b")), "new");
    EXPECT_EQ(upload(dir.file("a").c_str(), dir.file("c").c_str()), 0);
}

TEST(Paths, WsEnable)
{
    auto ws_enable = TK_SYM(ws_enable);
    EXPECT_EQ(ws_enable(nullptr), 0);
    Dict none{{"other", "1"}};
    EXPECT_EQ(ws_enable(none.get()), 0);
    // A key that is present without a value must count as not set, just like a missing key or a
    // null dictionary.
    Dict null_value;
    null_value.put_null("__web_socket__");
    EXPECT_EQ(ws_enable(null_value.get()), 0);
    // The value is read as a leading integer and has to equal 1: "01", "1x" and " +1" all read as
    // 1, whereas "2" and "-1" are numbers other than 1 and an empty text gives 0.
    for (auto [text, want] : std::vector<std::pair<std::string, int>>{
             {"0", 0}, {"2", 0}, {"", 0}, {"1", 1}, {"01", 1}, {"1x", 1}, {" +1", 1}, {"-1", 0}}) {
        Dict d{{"__web_socket__", text}};
        EXPECT_EQ(ws_enable(d.get()), want) << text;
    }
}

TEST(FileTests, DirFileExist)
{
    harness::TempDir dir;
    harness::write_file(dir.file("f"), "x");
    symlink((dir.path + "/f").c_str(), dir.file("link").c_str());
    auto is_dir = TK_SYM(is_dir);
    auto is_file = TK_SYM(is_file);
    auto exist = TK_SYM(_exist);
    EXPECT_EQ(is_dir(dir.path.c_str()), 1);
    EXPECT_EQ(is_file(dir.path.c_str()), 0);
    EXPECT_EQ(is_dir(dir.file("f").c_str()), 0);
    // The link is followed, so the answer concerns the file it points to.
    EXPECT_EQ(is_file(dir.file("link").c_str()), 1);
    // The result has three values, with -1 for a path that cannot be examined. A caller that tests
    // it as a plain boolean would take a missing path for a directory.
    EXPECT_EQ(is_dir(dir.file("missing").c_str()), -1);
    EXPECT_EQ(is_file(dir.file("missing").c_str()), -1);
    EXPECT_EQ(exist(dir.file("f").c_str()), 1);
    EXPECT_EQ(exist(dir.file("missing").c_str()), 0);
    // A device counts as a file too: is_file answers 1 here for something that exists and is not a
    // directory, without asking for a regular file.
    EXPECT_EQ(is_file("/dev/null"), 1);
}

TEST(Formatter, MeasuresExactly)
{
    auto s = TK_SYM(__s);
    // The last part rounds 3.14159 to 3.1 and pads it with zeros to a width of five, giving 003.1.
    // The doubled dash is the separator followed by the sign of -42.
    char *text = s("%s-%d-%05.1f", "ab", -42, 3.14159);
    EXPECT_STREQ(text, "ab--42-003.1");
    free(text);
    // The result is 100001 characters long, so a formatter that wrote into a modest fixed buffer
    // would cut it or overrun.
    std::string big(100000, 'q');
    text = s("%s!", big.c_str());
    EXPECT_EQ(std::string(text), big + "!");
    free(text);
}

TEST(Handler, PublishesGlobals)
{
    // "Cookie" and "cookie" differ only in case and must both survive, the first as plain text and
    // the second as a nested table. That table has a "cookie" key of its own, to show that the
    // levels are not mixed up.
    Dict req{{"name", "world"}, {"Cookie", "raw=1"}};
    auto cookies = std::make_unique<Dict>();
    cookies->put("session", "abc").put("cookie", "inner");
    req.put_dict("cookie", std::move(cookies));
    req.put_null("gone");
    harness::Options opt;
    opt.method = "POST";
    opt.path = "users/3";
    // The id has to be a Lua float with a whole value, so tostring gives digits followed by ".0".
    // The last line searches with the plain flag, because dots or dashes in the directory name
    // would otherwise act as pattern characters.
    std::string log = run_log(R"(
        print(math.type(REQUEST.id), REQUEST.id == math.tointeger(REQUEST.id),
              tostring(REQUEST.id):match("^%d+%.0$") ~= nil)
        print(REQUEST.method, REQUEST.path)
        local q = REQUEST.query
        print(q.name, q.Cookie, type(q.cookie), q.cookie.session, q.cookie.cookie, q.gone)
        print(__api__.name)
        print(type(modules.std), type(modules.JSON), type(modules.sqlite))
        print(type(bit32), bit32 and bit32.band(6, 3))
        print(package.path:find(__api__.apiroot, 1, true) == nil)
    )",
                              &req, opt);
    // print separates its values with tabs. The null entry "gone" arrives as nil, and band(6, 3)
    // is binary 110 and 011, which leaves 010, that is 2.
    std::string expected = "float\ttrue\ttrue\nPOST\tusers/3\nworld\traw=1\ttable\tabc\tinner\tnil\n"
                           "lua\nfunction\tfunction\tfunction\ntable\t2\ntrue\n";
    EXPECT_EQ(log, expected);

    // __api__ values against the plugin's real settings
    Plugin &p = Plugin::get();
    log = run_log("print(__api__.root) print(__api__.apiroot)");
    EXPECT_EQ(log, p.htdocs + "\n" + p.apiroot() + "\n");
}

TEST(Handler, NullRequestAndNullCookieGiveEmptyTables)
{
    EXPECT_EQ(run_log("print(type(REQUEST.query), next(REQUEST.query))"), "table\tnil\n");
    Dict req;
    // This entry is typed as a dictionary but has no dictionary behind it. It must become an empty
    // table, unlike put_null, whose entry reads as nil, so scripts can index the cookies without a
    // check.
    req.put_dict("cookie", nullptr);
    EXPECT_EQ(run_log("print(type(REQUEST.query.cookie), next(REQUEST.query.cookie))", &req), "table\tnil\n");
}

TEST(Handler, EachRequestGetsAFreshInterpreter)
{
    Plugin &p = Plugin::get();
    // Marks both a global and the string library's own table, since a state that was reused with
    // only its globals reset would still show string.leak. The next request runs the same script
    // again before a different one looks for the marks.
    EXPECT_EQ(run_log("leaked = 1; string.leak = true; print(leaked)"), "1\n");
    EXPECT_EQ(p.request().log, "1\n");
    EXPECT_EQ(run_log("print(leaked, string.leak, modules.std() ~= modules.std())"), "nil\tnil\ttrue\n");
}

// Setting existing fields to nil while pairs walks a table is allowed in Lua, but adding one is
// not, so the script sets extra only after the loop. The digest printed at the end shows that the
// functions still work, not merely that they are present.
TEST(Handler, EachModuleCallGivesATableOfItsOwn)
{
    // A script that empties or rewrites the table it got leaves the next
    // call's table whole, with the same functions.
    std::string log = run_log(R"(
        for _, m in ipairs({{"std", "md5"}, {"JSON", "decodeString"}, {"sqlite", "select"}}) do
          local name, entry = m[1], m[2]
          local a = modules[name]()
          local kept = a[entry]
          for k in pairs(a) do a[k] = nil end
          a.extra = true
          local b = modules[name]()
          print(name, a ~= b, type(kept), b[entry] == kept, b.extra)
        end
        print(modules.std().md5("abc"))
    )");
    EXPECT_EQ(log, "std\ttrue\tfunction\ttrue\tnil\nJSON\ttrue\tfunction\ttrue\tnil\n"
                   "sqlite\ttrue\tfunction\ttrue\tnil\n900150983cd24fb0d6963f7d28e17f72\n");
}

TEST(Handler, MissingScriptIsLoggedAndConfigDirCreated)
{
    Plugin &p = Plugin::get();
    // The script goes first because rmdir fails on a directory that still has something in it. The
    // request then has to create the directory again even though there is no script to run.
    unlink((p.apiroot() + "/api.lua").c_str());
    rmdir(p.apiroot().c_str());
    auto r = p.request();
    EXPECT_EQ(r.wire, "");
    EXPECT_TRUE(std::regex_match(
        r.log, std::regex("plugin-entry\\.cpp:[0-9]+: cannot run apis\\. file: cannot open .*/lua/api\\.lua.*")))
        << r.log;
    EXPECT_EQ(r.log.back() == '\n', false);
    EXPECT_EQ(access(p.apiroot().c_str(), F_OK), 0);
}

TEST(Handler, ScriptThatIsADirectoryRunsNothing)
{
    Plugin &p = Plugin::get();
    // Writing a script first makes sure the parent directory exists, which the mkdir below depends
    // on. The file then makes room for a directory of the same name.
    p.write_script("");
    unlink((p.apiroot() + "/api.lua").c_str());
    mkdir((p.apiroot() + "/api.lua").c_str(), 0755);
    auto r = p.request();
    // Removed before the checks, so a failed expectation cannot leave a directory where later
    // tests write their script.
    rmdir((p.apiroot() + "/api.lua").c_str());
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(r.wire, "");
}

TEST(Handler, ErrorsAreLoggedWithoutLineBreak)
{
    // The patterns must match the whole log, and a dot does not match a line break, so each case
    // also proves that the message ends without one. Level 0 in error(42, 0) leaves out the
    // position, and a table without a text form gets a fixed message.
    struct {
        const char *script;
        const char *pattern;
    } cases[] = {
        {"x = = 1", "plugin-entry\\.cpp:[0-9]+: cannot run apis\\. file: .*api\\.lua:1: unexpected symbol near '='"},
        {"print('before')\nerror('boom')",
         "before\nplugin-entry\\.cpp:[0-9]+: cannot run apis\\. file: .*api\\.lua:2: boom"},
        {"error({})", "plugin-entry\\.cpp:[0-9]+: cannot run apis\\. file: \\(error object is a table value\\)"},
        {"error(42, 0)", "plugin-entry\\.cpp:[0-9]+: cannot run apis\\. file: 42"},
        {"local t = nil; t.x = 1", "plugin-entry\\.cpp:[0-9]+: cannot run apis\\. file: .*attempt to index.*"},
    };
    for (const auto &c : cases) {
        std::string log = run_log(c.script);
        EXPECT_TRUE(std::regex_match(log, std::regex(c.pattern))) << c.script << "\n" << log;
    }
    // Two failing requests in a row: their lines run together.
    Plugin &p = Plugin::get();
    p.write_script("error('one', 0)");
    std::string both = p.request().log + p.request().log;
    EXPECT_TRUE(std::regex_match(both, std::regex("plugin-entry\\.cpp:[0-9]+: cannot run apis\\. file: one"
                                                  "plugin-entry\\.cpp:[0-9]+: cannot run apis\\. file: one")))
        << both;
}

TEST(Handler, PrecompiledChunkRuns)
{
    Plugin &p = Plugin::get();
    // The inner script is compiled and dumped to bytecode, which io.write sends through the
    // captured output because print would add a line break to it. The chunk may hold zero bytes,
    // so it has to stay in a std::string with its length.
    std::string chunk = run_log("io.write(string.dump(load('print(\"from bytecode\")')))");
    p.write_script(chunk);
    EXPECT_EQ(p.request().log, "from bytecode\n");
}

// Each request's interpreter takes its memory from the thread's arena first
// and from malloc beyond it; a script far larger than the arena must run.
TEST(Handler, ScriptFarBeyondTheArenaRuns)
{
    std::string log = run_log(R"(
        local t = {}
        for i = 1, 200000 do t[i] = "item " .. i end
        local big = string.rep("x", 8 * 1024 * 1024)
        local parts = {}
        for i = 1, 2000 do parts[#parts + 1] = tostring(i) .. big:sub(i, i + 10) end
        collectgarbage()
        print(#t, t[200000], #big, #table.concat(parts))
    )");
    // The last number adds up the joined parts: the digits of 1 to 2000 take 9 + 180 + 2700 + 4004
    // = 6893 characters, and 2000 slices of 11 characters add 22000, which makes 28893.
    EXPECT_EQ(log, "200000\titem 200000\t8388608\t28893\n");
}

// What a request allocated, in the arena or beyond it, is given back when
// its state is closed: repeating large requests does not grow the heap.
TEST(Handler, MemoryReturnsAfterEachRequest)
{
    Plugin &p = Plugin::get();
    p.write_script(R"(
        local t = {}
        for i = 1, 100000 do t[i] = { i, tostring(i) } end
        local s = string.rep("y", 4 * 1024 * 1024)
        io.write(#t, " ", #s, "\n")
    )");
    EXPECT_EQ(p.request().log, "100000 4194304\n"); // first run: arena and caches in place
    // uordblks is the number of bytes malloc has handed out and not yet got back, so it shows
    // blocks that stay in use rather than memory the process merely keeps for reuse.
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(p.request().log, "100000 4194304\n");
    // The limit covers all five repeats together, so even about 200 KiB left behind by each
    // request would exceed it.
    size_t after = mallinfo2().uordblks;
    // Each request allocates well over 10 MiB; what stays must be far less.
    EXPECT_LT(after, before + 1024 * 1024) << before << " -> " << after;
}

// What the host reads after a request: the status of the first line the
// script sent, however it sent it, or that it sent nothing or no head.
TEST(Handler, ResponseStatusIsThatOfTheFirstLineSent)
{
    // The expected values are the number from the status line, -1 when something was sent that
    // does not start with one, and 0 when nothing was sent. An error after the head leaves the 200
    // as it was.
    struct Case {
        const char *script;
        int status;
    } cases[] = {
        {"std._html(REQUEST.id)\nstd._t(REQUEST.id, 'hi')", 200},
        {"std._json(REQUEST.id)\nerror('after the head')", 200},
        {"std.ws_t(REQUEST.id, 'a frame')", -1},
        {"std._t(REQUEST.id, 'HTTP/1.0 418 Teapot')", 418},
        {"std._t(REQUEST.id, 'a body without a head')", -1},
        {"error('before anything')", 0},
        {"", 0},
    };
    Plugin &p = Plugin::get();
    auto handler = TK_SYM(handler);
    auto response_status = TK_SYM(__response_status__);
    for (const Case &c : cases) {
        p.write_script(std::string("local std = modules.std()\n") + c.script);
        // Both start at 1, a value no case expects, so a callback that never ran would fail the
        // checks.
        int status = 1, again = 1;
        harness::capture_sends([&](int fd) {
            handler(fd, "GET", "", nullptr);
            status = response_status(fd);
            // Reading the status also clears it, so the second call must give 0. Without that, a
            // descriptor number used again could report the answer of an earlier request.
            again = response_status(fd);
        });
        EXPECT_EQ(status, c.status) << c.script;
        EXPECT_EQ(again, 0) << c.script;
    }
}

// Requests on several threads at once: each runs in its own state with its
// own arena, and no request sees another's globals or garbage.
TEST(Handler, ConcurrentRequestsStayApart)
{
    Plugin &p = Plugin::get();
    // The line is put together first and written in a single call, because pieces written one by
    // one could be mixed with those of other threads and spoil the counts below.
    p.write_script(R"(
        local fresh = leaked == nil and string.leak == nil
        leaked, string.leak = true, true
        local t = {}
        for i = 1, 20000 do t[i] = REQUEST.path .. i end
        local ok = fresh and t[20000] == REQUEST.path .. 20000
        io.write((ok and "clean " or "dirty ") .. REQUEST.path .. "\n")
    )");
    auto handler = TK_SYM(handler);
    constexpr int threads = 4, rounds = 25;
    std::string log = harness::capture_stdout([&] {
        std::vector<std::thread> pool;
        // The loop variable t is captured by copy, as the loop changes it while the threads are
        // already running. A reference could give two threads the same path.
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                std::string path = "t" + std::to_string(t);
                for (int r = 0; r < rounds; ++r)
                    handler(-1, "GET", path.c_str(), nullptr);
            });
        // Joined inside the capture, so all output has been written before standard output is
        // restored and before the pool is destroyed, which would end the program if a thread were
        // still joinable.
        for (auto &th : pool)
            th.join();
    });
    for (int t = 0; t < threads; ++t) {
        std::string line = "clean t" + std::to_string(t) + "\n";
        size_t count = 0;
        // Counts whole lines, the line break included, so a longer number such as t10 would not be
        // counted as t1. Each thread must appear 25 times.
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++count;
        EXPECT_EQ(count, static_cast<size_t>(rounds)) << log;
    }
    EXPECT_EQ(log.find("dirty"), std::string::npos) << log;
}

// The collector is held back only while the state is being built: a
// script finds it running, and garbage does not pile up.
TEST(Handler, CollectorRunsDuringTheScript)
{
    // The loop makes about 20 MB of garbage in pieces of roughly 1000 bytes.
    // collectgarbage("count") reports KiB, so the peak must stay under 8 MiB, which it could not
    // do with the collector stopped.
    std::string log = run_log(R"(
        local peak = 0
        for i = 1, 20000 do
            local garbage = string.rep("g", 1000) .. i
            peak = math.max(peak, collectgarbage("count"))
        end
        print(collectgarbage("isrunning"), peak < 8 * 1024)
    )");
    EXPECT_EQ(log, "true\ttrue\n");
}

TEST(Handler, PublishesRequestHeadersAndThePeer)
{
    // A name counts as a header only with the exact prefix "HTTP_" and something after it. The
    // rest is lowercased and its underscores become dashes, so HTTP_USER_AGENT turns into
    // user-agent. HTTPS lacks the underscore, and the null entry is left out.
    Dict req{{"HTTP_USER_AGENT", "curl/7.88"}, {"HTTP_X_FORWARDED_FOR", "10.0.0.1, 10.0.0.2"},
             {"HTTP_ACCEPT", "text/html"},     {"HTTP_", "no name"},
             {"http_lower", "not a header"},   {"HTTPS", "not a header"},
             {"REMOTE_ADDR", "192.0.2.7"},     {"REMOTE_PORT", "50123"},
             {"name", "a form field"}};
    req.put_null("HTTP_GONE");
    std::string log = run_log(R"(
        local names = {}
        for k, v in pairs(REQUEST.headers) do names[#names + 1] = k .. "=" .. v end
        table.sort(names)
        print(table.concat(names, "|"))
        print(REQUEST.remote_addr, math.type(REQUEST.remote_port), REQUEST.remote_port)
        print(REQUEST.query.HTTP_USER_AGENT) -- the CGI entries stay where they were
    )",
                              &req);
    // The script sorts the names because pairs gives no fixed order. The nil in the second line
    // comes from math.type and shows that the port is passed as text, not as a number.
    EXPECT_EQ(log, "accept=text/html|user-agent=curl/7.88|x-forwarded-for=10.0.0.1, 10.0.0.2\n"
                   "192.0.2.7\tnil\t50123\ncurl/7.88\n");
    EXPECT_EQ(run_log("print(type(REQUEST.headers), next(REQUEST.headers), REQUEST.remote_addr, REQUEST.remote_port)"),
              "table\tnil\tnil\tnil\n");
}

namespace {

// The development mode for the length of a test, off again however it ends.
struct DevMode {
    // ASSERT_EQ cannot be used here, since it returns from the function on failure and a
    // constructor does not allow that. The option call answers 1 when it accepts the setting.
    DevMode() { EXPECT_EQ(TK_SYM(__plugin_option__)("dev", "1"), 1); }
    ~DevMode() { TK_SYM(__plugin_option__)("dev", "0"); }
    // A copy would switch the mode off when it was destroyed, while the first object was still in
    // use.
    DevMode(const DevMode &) = delete;
    DevMode &operator=(const DevMode &) = delete;
};

const std::string page_head = "HTTP/1.0 500 Internal Server Error\r\nServer: tarn \r\nCache-Control: no-store\r\n"
                              "Content-Type: text/html; charset=utf-8\r\n\r\n";

harness::Result run_dev(std::string_view script, const Dict *req = nullptr)
{
    harness::Options opt;
    // A seqpacket socket keeps the boundary of each send, so the tests can tell the head from the
    // body and count how many sends were made.
    opt.seqpacket = true;
    opt.path = "notes/7";
    return Plugin::get().run(script, req, opt);
}

} // namespace

TEST(DevMode, FailureBeforeAnySendAnswersAnEscapedPage)
{
    DevMode dev;
    // When the request carries a REQUEST_URI, the page and the log show it in place of the shorter
    // path set in run_dev. Its angle brackets must be escaped in the page.
    Dict req{{"REQUEST_URI", "/lua/notes/7?q=<b>"}};
    harness::Result r = run_dev("local function check(x)\n  error('bad <input> & \"more\"')\nend\ncheck(1)\n", &req);
    // Has to stop the test on failure, because the lines below index both records.
    ASSERT_EQ(r.sends.size(), 2u) << r.log;
    EXPECT_EQ(r.sends[0], page_head);
    std::string root = Plugin::get().apiroot();
    EXPECT_EQ(r.sends[1], "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>500 Internal Server "
                          "Error</title></head>\n<body><h1>500 Internal Server Error</h1>\n"
                          "<p>GET /lua/notes/7?q=&lt;b&gt;</p>\n<pre>" +
                              root +
                              "/api.lua:2: bad &lt;input&gt; &amp; &quot;more&quot;\nstack traceback:\n"
                              "\t[C]: in function &#39;error&#39;\n\t" +
                              root + "/api.lua:2: in local &#39;check&#39;\n\t" + root +
                              "/api.lua:4: in main chunk</pre>\n</body></html>\n");
    // The log gets the same message and traceback unescaped. The group takes the remaining frames,
    // and the request line closes the entry with a line break, which the log lacks when the mode
    // is off.
    EXPECT_TRUE(
        std::regex_match(r.log, std::regex("plugin-entry\\.cpp:[0-9]+: cannot run apis\\. file: .*/api\\.lua:2: "
                                           "bad <input> & \"more\"\nstack traceback:\n\t\\[C\\]: in function "
                                           "'error'\n(\t.*\n)+request: GET /lua/notes/7\\?q=<b>\n")))
        << r.log;
}

TEST(DevMode, EachKindOfFailure)
{
    DevMode dev;
    struct {
        const char *script;
        bool page;           // the client gets the error page
        const char *message; // in the page (escaped) and in the log (as it is)
    } cases[] = {
        {"x = = 1", true, "api.lua:1: unexpected symbol near '='"}, // no traceback: nothing ran
        {"error({})", true, "(error object is a table value)\nstack traceback:"},
        {"error(setmetatable({}, {__tostring = function() return 'custom' end}))", true, "custom\nstack traceback:"},
        {"error(42, 0)", true, "42\nstack traceback:"},
        {"modules.std()._t(REQUEST.id, 'half')\nerror('late')", false, "api.lua:2: late\nstack traceback:"},
    };
    for (const auto &c : cases) {
        harness::Result r = run_dev(c.script);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.script << "\n" << r.log;
        EXPECT_TRUE(r.log.ends_with("\nrequest: GET notes/7\n")) << c.script << "\n" << r.log;
        if (c.page) {
            ASSERT_EQ(r.sends.size(), 2u) << c.script;
            EXPECT_EQ(r.sends[0], page_head);
            // The apostrophe is the only character in these messages that the page escapes, so
            // replacing it is enough to get the expected text.
            std::string escaped = std::regex_replace(c.message, std::regex("'"), "&#39;");
            EXPECT_NE(r.sends[1].find(escaped), std::string::npos) << c.script << "\n" << r.sends[1];
        } else {
            // Comparing the whole list shows that neither the head nor the page followed. The line
            // break at the end of the record is added by _t.
            EXPECT_EQ(r.sends, (Records{"half\r\n"})) << c.script; // a half answer is never added to
        }
    }
    // A missing script: the page names what could not be opened.
    Plugin &p = Plugin::get();
    unlink((p.apiroot() + "/api.lua").c_str());
    harness::Options opt;
    opt.seqpacket = true;
    harness::Result r = p.request(nullptr, opt);
    ASSERT_EQ(r.sends.size(), 2u) << r.log;
    EXPECT_NE(r.sends[1].find("cannot open " + p.apiroot() + "/api.lua"), std::string::npos) << r.sends[1];
}

TEST(DevMode, WebSocketGetsNoPageAndOffMeansAsBefore)
{
    {
        DevMode dev;
        // This entry marks the request as a WebSocket, where an HTTP error page would not be a
        // valid frame. The failure therefore appears in the log alone.
        Dict ws{{"__web_socket__", "1"}};
        harness::Result r = run_dev("error('in a socket')", &ws);
        EXPECT_EQ(r.sends, Records{});
        EXPECT_NE(r.log.find("in a socket\nstack traceback:"), std::string::npos) << r.log;
        // A huge message is cut in the page, not in the log.
        r = run_dev("error(string.rep('x', 100000))");
        ASSERT_EQ(r.sends.size(), 2u);
        // The bound leaves room for the fixed markup around the message, and the dots before the
        // closing tag mark the cut.
        EXPECT_LT(r.sends[1].size(), 70000u);
        EXPECT_NE(r.sends[1].find("x\n...</pre>"), std::string::npos);
        EXPECT_NE(r.log.find(std::string(100000, 'x')), std::string::npos);
    }
    // The inner block has ended and its DevMode object has switched the mode off, so the same
    // helper now gets no page. The pattern leaves no room for a traceback or a request line after
    // the message.
    harness::Result r = run_dev("error('boom')");
    EXPECT_EQ(r.sends, Records{});
    EXPECT_TRUE(
        std::regex_match(r.log, std::regex("plugin-entry\\.cpp:[0-9]+: cannot run apis\\. file: .*api\\.lua:1: boom")))
        << r.log;
}
