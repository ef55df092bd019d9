// The std script module, driven by real api.lua scripts through the built
// plugin; answers are read off the client socket, logs off standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"

using harness::Dict;
using harness::Plugin;
using Records = std::vector<std::string>;

namespace {

const std::string head_start = "HTTP/1.0 200 OK\r\nServer: tarn \r\n";

// Each field in `lines` brings its own line break; the one added here is the empty line that ends
// the head.
std::string head(const std::string &lines) { return head_start + lines + "\r\n"; }

// Runs a script that begins with `local std = modules.std()` and
// `local id = REQUEST.id`.
harness::Result run(const std::string &body, const Dict *request = nullptr, bool seqpacket = false)
{
    harness::Options opt;
    // A SOCK_SEQPACKET socket keeps the border of each send, so `sends` can be compared piece by
    // piece. A stream may merge them, so tests without it compare `wire`.
    opt.seqpacket = seqpacket;
    return Plugin::get().run("local std = modules.std()\nlocal id = REQUEST.id\n" + body, request, opt);
}

struct Case {
    const char *script;
    std::string wire;
};

void expect_wires(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        // Each case is a request of its own. The log is shown on a mismatch but not checked.
        harness::Result r = run(c.script);
        EXPECT_EQ(r.wire, c.wire) << c.script << "\nlog: " << r.log;
    }
}

} // namespace

// The head leaves in four sends, one per line, and a short text leaves together with its line
// break. The second run passes no query, so REQUEST.query.name is nil and the greeting falls back
// to "world".
TEST(Std, AnswersARequestWithHeadAndBody)
{
    const char *script = "local std = modules.std()\n"
                         "std._html(REQUEST.id)\n"
                         "std._t(REQUEST.id, \"<h1>hello \" .. (REQUEST.query.name or \"world\") .. \"</h1>\")\n";
    Dict named{{"name", "tarn"}};
    harness::Options opt;
    opt.seqpacket = true;
    harness::Result r = Plugin::get().run(script, &named, opt);
    Records expected = {"HTTP/1.0 200 OK\r\n", "Server: tarn \r\n", "Content-Type: text/html; charset=utf-8\r\n",
                        "\r\n", "<h1>hello tarn</h1>\r\n"};
    EXPECT_EQ(r.sends, expected);
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(Plugin::get().run(script).wire,
              head("Content-Type: text/html; charset=utf-8\r\n") + "<h1>hello world</h1>\r\n");
}

// Apart from _unknow and _redirect, these send a head and no body. _unknow adds its text to a head
// with status 200; _redirect sends a page without a head, so a script that wants one has to send
// it first.
TEST(Std, HeadFunctions)
{
    expect_wires({
        {"std._header(id, 'text/css')", head("Content-Type: text/css\r\n")},
        {"std._html(id)", head("Content-Type: text/html; charset=utf-8\r\n")},
        {"std._text(id)", head("Content-Type: text/plain; charset=utf-8\r\n")},
        {"std._json(id)", head("Content-Type: application/json\r\n")},
        {"std._jpeg(id)", head("Content-Type: image/jpeg\r\n")},
        {"std._textstream(id)", head("Content-Type: text/event-stream\r\n")},
        {"std._octstream(id, 'r.pdf')", head("Content-Type: application/octet-stream\r\n"
                                             "Content-Disposition: attachment; filename=\"r.pdf\"\r\n")},
        {"std._unknow(id)", head("Content-Type: text/html; charset=utf-8\r\n") + "404 API not found\r\n"},
        {"std._redirect(id, '/lua/x')",
         "<html><head><meta http-equiv=\"refresh\" content=\"0; url=/lua/x\"></head><body></body></html>\r\n"},
        {"std._header(id, 7)", head("Content-Type: 7\r\n")}, // a number is taken as its text
    });
}

// select('#', ...) counts values, so it tells no value (0) from a nil (1), and the sum is 0 only
// if each call returned nothing. Descriptor -1 keeps their output off the client socket, which
// leaves just the final line.
TEST(Std, HeadFunctionsReturnNothing)
{
    expect_wires({
        {"std._t(id, tostring(select('#', std._html(-1)) + select('#', std._unknow(-1)) +"
         " select('#', std._redirect(-1, 'x')) + select('#', std._setCookie(-1, 't', {})) +"
         " select('#', std._header(-1, 't')) + select('#', std._octstream(-1, 'f'))))",
         "0\r\n"},
    });
}

// Texts are sent as data, not as a format. _ti cuts toward zero (2.9 gives 2, -2.9 gives -2),
// holds numbers beyond 32 bits at the nearest limit and turns NaN into 0. In the nested calls Lua
// runs the inner one first, so "x" leaves before the 1.0 that it returned.
TEST(Std, TextLinesAndNumbers)
{
    expect_wires({
        {"std._t(id, '100% %d %s %%')", "100% %d %s %%\r\n"},
        {"std._t(id, 'a\\0b')", "a\r\n"}, // texts end at their first zero byte
        {"std._t(id, 12)", "12\r\n"},
        {"std._t(id, tostring(std._t(id, 'x')))", "x\r\n1.0\r\n"},
        {"std._ti(id, 2.9)", "2\r\n"},
        {"std._ti(id, -2.9)", "-2\r\n"},
        {"std._ti(id, '42')", "42\r\n"},
        {"std._ti(id, 1e300)", "2147483647\r\n"},
        {"std._ti(id, -1e300)", "-2147483648\r\n"},
        {"std._ti(id, 0/0)", "0\r\n"},
        {"std._ti(string.format('%d', id), 7)", "7\r\n"},
        {"std._ti(tostring(id), 8)", "8\r\n"}, // "7.0" style numeric string
        {"std._ti(id + 0.9, 9)", "9\r\n"},     // truncated toward zero
        {"std._t(id, tostring(std._ti(id, 3)))", "3\r\n1.0\r\n"},
        // No descriptor has such a number: nothing is sent, the result is 0.
        {"std._t(id, tostring(std._t(0/0, 'x')) .. ' ' .. tostring(std._ti(1e12, 1)))", "0.0 0.0\r\n"},
    });
}

// 2500 bytes leave as 1024 + 1024 + 452, and the line break follows in a send of its own. The test
// needs the record socket, as a stream would hide the cuts.
TEST(Std, LongTextLeavesInPieces)
{
    harness::Result r = run("std._t(id, string.rep('ab', 1250))", nullptr, true);
    std::string text;
    for (int i = 0; i < 1250; ++i)
        text += "ab";
    EXPECT_EQ(r.sends, (Records{text.substr(0, 1024), text.substr(1024, 1024), text.substr(2048), "\r\n"}));
}

// Neither sender adds a line break, so the "|" of the last text follows the page at once. A
// missing file gives 0.0, sends nothing and lets the script go on. _fb logs "Open file" even for a
// file that is missing, hence two lines for none.png but one for none.html.
TEST(Std, Files)
{
    Plugin &p = Plugin::get();
    // The length is given because the ninth byte is zero; without it the string would end after
    // eight bytes.
    std::string bytes("\x89PNG\r\n\x1a\n\0\x01", 10);
    harness::write_file(p.htdocs + "/logo.png", bytes);
    harness::write_file(p.htdocs + "/page.html", "<p>one</p>\n<p>two</p>\n");
    std::string script = "local root = __api__.root .. '/'\n"
                         "local a = std._fb(id, root .. 'logo.png')\n"
                         "local b = std._f(id, root .. 'page.html')\n"
                         "local c = std._f(id, root .. 'none.html')\n"
                         "local d = std._fb(id, root .. 'none.png')\n"
                         "std._t(id, string.format('|%s %s %s %s', a, b, c, d))\n";
    harness::Result r = run(script);
    EXPECT_EQ(r.wire, bytes + "<p>one</p>\n<p>two</p>\n|1.0 1.0 0.0 0.0\r\n");
    std::string miss = "response\\.cpp:[0-9]+: Cannot read : ";
    EXPECT_TRUE(std::regex_match(r.log, std::regex("Open file " + p.htdocs + "/logo.png\n" + miss + p.htdocs +
                                                   "/none.html\nOpen file " + p.htdocs + "/none.png\n" + miss +
                                                   p.htdocs + "/none.png\n")))
        << r.log;
}

// _setCookie sends a whole head with one Set-Cookie field per entry that has a text. The third
// argument is looked at first: without a table the call returns silently, even with a bad
// descriptor, while with one the other arguments are checked and may raise. The bucket numbers
// noted in the cases match the byte codes 50, 51 and 97 modulo 50.
TEST(Std, SetCookie)
{
    const std::string type = "Content-Type: text/plain\r\n";
    expect_wires({
        {"std._setCookie(id, 'text/plain', 'a=1')", ""},
        {"std._setCookie({}, nil, 'a=1')", ""}, // not a table: nothing, whatever else is wrong
        {"std._setCookie(id, 'text/plain')", ""},
        {"std._setCookie(id, 'text/plain', {})", head(type)},
        {"std._setCookie(id, 'text/plain', {a = 1, b = 1.0, c = 0.5})",
         head(type + "Set-Cookie: a=1; Path=/lua\r\nSet-Cookie: b=1.0; Path=/lua\r\nSet-Cookie: c=0.5; Path=/lua\r\n")},
        // '2', '3' and 'a' lie in buckets 0, 1 and 47: walk order, not table order
        {"std._setCookie(id, 'text/plain', {a = 'x', [3] = 'y', ['2'] = 'z'})",
         head(type + "Set-Cookie: 2=z; Path=/lua\r\nSet-Cookie: 3=y; Path=/lua\r\nSet-Cookie: a=x; Path=/lua\r\n")},
        // a table value has no text: left out, as are booleans and functions
        {"std._setCookie(id, 'text/plain', {a = 'x', n = {k = 'v'}, b = true, f = print})",
         head(type + "Set-Cookie: a=x; Path=/lua\r\n")},
        {"local c = {a = 'x'}; c.self = c; std._setCookie(id, 'text/plain', c)",
         head(type + "Set-Cookie: a=x; Path=/lua\r\n")},
        {"std._setCookie(id, 'text/plain', {s = 'v; Domain=x'})",
         head(type + "Set-Cookie: s=v; Domain=x; Path=/lua\r\n")},
    });
}

// The result of b64decode is cut at a zero byte too: 'YQBi' codes three bytes, but the script gets
// length 1. hash multiplies by 31 and adds the next byte, modulo 2^32: 'ab' is 97 * 31 + 98 =
// 3105. Bytes count as signed: C3 A9 are -61 and -87, which makes -61 * 31 - 87 = -1978, or
// 4294965318 modulo 2^32.
TEST(Std, Encodings)
{
    expect_wires({
        {"std._t(id, '[' .. std.b64encode('') .. ']')", "[]\r\n"},
        {"std._t(id, std.b64encode('f') .. ' ' .. std.b64encode('fo') .. ' ' .. std.b64encode('foobar'))",
         "Zg== Zm8= Zm9vYmFy\r\n"},
        {"std._t(id, std.b64encode('ab\\0cd'))", "YWI=\r\n"}, // up to the first zero byte
        {"std._t(id, std.b64decode('Zm9vYmFy'))", "foobar\r\n"},
        {"local s = std.b64decode('YQBi'); std._t(id, #s .. s)", "1a\r\n"}, // "a\0b" decoded
        {"std._t(id, '[' .. std.b64decode('') .. ']')", "[]\r\n"},
        {"std._t(id, std.md5(''))", "d41d8cd98f00b204e9800998ecf8427e\r\n"},
        {"std._t(id, std.md5('abc'))", "900150983cd24fb0d6963f7d28e17f72\r\n"},
        {"std._t(id, std.md5('message digest'))", "f96b697d7cb7938d525a2f31aaf161d0\r\n"},
        {"std._t(id, std.sha1('abc'))", "a9993e364706816aba3e25717850c26c9cd0d89d\r\n"},
        {"std._t(id, std.sha1('abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq'))",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1\r\n"},
        {"std._t(id, std.sha1('abc\\0def'))", "a9993e364706816aba3e25717850c26c9cd0d89d\r\n"},
        {"std._t(id, tostring(std.hash('')))", "0.0\r\n"},
        {"std._t(id, tostring(std.hash('ab')))", "3105.0\r\n"},
        {"std._t(id, string.format('%.0f', std.hash('cookie')))", "2940209764\r\n"},
        {"std._t(id, string.format('%.0f', std.hash('\\xC3\\xA9')))", "4294965318\r\n"},
    });
}

// trim strips the first character of its second argument from both ends, so 'xa' removes the x's
// and leaves the a. Lua shares equal short strings, so trimming in place would also change s and
// the literal 'xxaxx'; the first case checks both. ext takes what follows the last dot, and an
// empty string when there is none.
TEST(Std, Utilities)
{
    expect_wires({
        {"local s = 'xxaxx'; local t = std.trim(s, 'x'); std._t(id, t .. '|' .. s .. '|' .. 'xxaxx')",
         "a|xxaxx|xxaxx\r\n"},
        {"std._t(id, std.trim('xxaxx', '') .. '|' .. std.trim('xxaxx', 'xa') .. '|' .. std.trim('aaa', 'a') .. '|')",
         "xxaxx|a||\r\n"},
        {"std._t(id, std.route('x') .. ' ' .. std.route('a/b'))", "/lua/x /lua/a/b\r\n"},
        {"std._t(id, std.mime('a.html') .. ' ' .. std.mime('b.PNG') .. ' ' .. std.mime('README'))",
         "text/html image/png application/octet-stream\r\n"},
        {"std._t(id, type(std.is_bin('a.html')) .. ' ' .. tostring(std.is_bin('a.html')) .. ' ' .. "
         "tostring(std.is_bin('a.png')))",
         "boolean false true\r\n"},
        {"std._t(id, std.ext('archive.tar.gz') .. '|' .. std.ext('README') .. '|' .. std.ext('.htaccess'))",
         "gz||htaccess\r\n"},
    });
}

// The second upload names the same source and gets 0.0, because the first has already moved it
// away. stat then confirms that no copy stayed behind.
TEST(Std, UploadMovesAFile)
{
    harness::TempDir dir;
    harness::write_file(dir.file("from"), "data");
    std::string script = "local d = '" + dir.path + "/'\n" +
                         "std._t(id, std.upload(d .. 'from', d .. 'to') .. ' ' .. std.upload(d .. 'from', d .. 'x'))";
    EXPECT_EQ(run(script).wire, "1.0 0.0\r\n");
    EXPECT_EQ(harness::read_file(dir.file("to")), "data");
    struct stat st;
    EXPECT_NE(stat(dir.file("from").c_str(), &st), 0);
}

// The second message begins right after the first, since console adds no break of its own. "%s"
// passes through unformatted.
TEST(Std, ConsoleWritesWithoutLineBreak)
{
    harness::Result r = run("std.console('hello %s'); std.console(42)");
    EXPECT_TRUE(
        std::regex_match(r.log, std::regex("plugin-wrapper\\.cpp:[0-9]+: hello %splugin-wrapper\\.cpp:[0-9]+: 42")))
        << r.log;
    EXPECT_EQ(r.wire, "");
}

// What was sent before the error has already left and stays with the client. The pattern '[^']*_t'
// accepts any qualifier in front of the function name.
TEST(Std, ArgumentErrorsEndTheScript)
{
    struct Err {
        const char *call;
        const char *message;
    } cases[] = {
        {"std._t(id)", "bad argument #2 to '[^']*_t' \\(string expected, got no value\\)"},
        {"std._ti(id, 'x')", "bad argument #2 to '[^']*_ti' \\(number expected, got string\\)"},
        {"std._html()", "bad argument #1 to '[^']*_html' \\(number expected, got no value\\)"},
        {"std._setCookie('c', 'text/plain', {a = 1})",
         "bad argument #1 to '[^']*_setCookie' \\(number expected, got string\\)"},
        {"std._setCookie(id, nil, {a = 1})", "bad argument #2 to '[^']*_setCookie' \\(string expected, got nil\\)"},
        {"std.md5({})", "bad argument #1 to '[^']*md5' \\(string expected, got table\\)"},
        {"std.trim('x')", "bad argument #2 to '[^']*trim' \\(string expected, got no value\\)"},
    };
    for (const Err &c : cases) {
        harness::Result r = run(std::string("std._t(id, 'before')\n") + c.call + "\nstd._t(id, 'after')\n");
        EXPECT_EQ(r.wire, "before\r\n") << c.call;
        // regex_match spans the whole log, so a second message would fail the case.
        EXPECT_TRUE(std::regex_match(
            r.log,
            std::regex("plugin-entry\\.cpp:[0-9]+: cannot run apis\\. file: .*api\\.lua:4: " + std::string(c.message))))
            << c.call << "\n"
            << r.log;
    }
}
