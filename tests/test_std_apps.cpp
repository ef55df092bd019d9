// The std entries that applications are built with: heads of any status
// and fields, cookies, HTML and URL coding, random bytes, SHA-256, HMAC and
// sleep. Real scripts through the built plugin; heads are read off a
// SOCK_SEQPACKET socket, so that every send shows and a refused call can
// be seen to send nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "plugin.h"

using harness::Dict;
using harness::Plugin;
using Records = std::vector<std::string>;

namespace {

harness::Result run(const std::string &body, const Dict *request = nullptr)
{
    harness::Options opt;
    opt.seqpacket = true;
    // Each send arrives as a record of its own, so these tests notice a head that is split as well
    // as one that is wrong.
    return Plugin::get().run("local std = modules.std()\nlocal id = REQUEST.id\n" + body, request, opt);
}

// The single record of a head: status line, server line, fields, empty line.
std::string head(const std::string &status, const std::string &fields = "")
{
    // std.head sends its head in one piece, unlike _html and its kin, which send line by line.
    // `fields` brings a line break for each field; the last one here is the empty line. `status`
    // holds the number and the phrase, as "204 No Content".
    return "HTTP/1.0 " + status + "\r\nServer: tarn \r\n" + fields + "\r\n";
}

struct Case {
    std::string script;
    // One entry per send, in order; an empty list would mean that nothing was sent.
    Records sends;
};

void expect_sends(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        harness::Result r = run(c.script);
        EXPECT_EQ(r.sends, c.sends) << c.script << "\nlog: " << r.log;
        // A call that succeeds must also stay silent, so a stray log line fails the case even when
        // the bytes are right.
        EXPECT_EQ(r.log, "") << c.script;
    }
}

// A call that must raise before it sends: the script sent "before" and
// nothing more, and the log holds `message` (a regular expression).
void expect_refused(const std::string &call, const std::string &message, const Dict *request = nullptr)
{
    // "before" proves that the script got as far as the call, and a missing "after" proves that
    // the error ended it. Any byte that the call sent itself would show up as a further record.
    harness::Result r = run("std._t(id, 'before')\n" + call + "\nstd._t(id, 'after')\n", request);
    EXPECT_EQ(r.sends, (Records{"before\r\n"})) << call;
    // regex_search lets a case give just a part of the log. Parentheses and other special
    // characters in `message` need a backslash, since it is a pattern.
    EXPECT_TRUE(std::regex_search(r.log, std::regex(message))) << call << "\nlog: " << r.log;
}

} // namespace

// A status is accepted as an integer, a whole float or a numeric text. Without a known phrase the
// status line still keeps the blank after the number, as in "418 ".
TEST(StdHead, StatusLinesAndReasonPhrases)
{
    const struct {
        // Lua source text rather than a number, because it is pasted into the call; this is how
        // 404.0 and the quoted '302' get their spelling.
        const char *status;
        const char *line;
    } statuses[] = {
        {"100", "100 Continue"},
        {"200", "200 OK"},
        {"201", "201 Created"},
        {"204", "204 No Content"},
        {"301", "301 Moved Permanently"},
        {"303", "303 See Other"},
        {"304", "304 Not Modified"},
        {"400", "400 Bad Request"},
        {"401", "401 Unauthorized"},
        {"403", "403 Forbidden"},
        {"404", "404 Not Found"},
        {"409", "409 Conflict"},
        {"422", "422 Unprocessable Entity"},
        {"429", "429 Too Many Requests"},
        {"500", "500 Internal Server Error"},
        {"503", "503 Service Unavailable"},
        {"418", "418 "}, // a status without a standard phrase keeps the blank
        {"599", "599 "},
        {"404.0", "404 Not Found"},
        {"'302'", "302 Found"}, // a numeric text, as the other numbers
    };
    for (const auto &s : statuses) {
        harness::Result r = run(std::string("std._t(id, tostring(std.head(id, ") + s.status + ")))");
        // The head is the first record. The second is the 1.0 that std.head returned, sent as text
        // once the head had left.
        EXPECT_EQ(r.sends, (Records{head(s.line), "1.0\r\n"})) << s.status << "\nlog: " << r.log;
    }
}

// Lua walks a table in no fixed order, so the fields are sorted by name to give the same bytes
// each time. An empty list, as Vary has here, yields no field, while an empty string yields a
// field with an empty value. A number keeps its Lua spelling: 12 stays 12 and 2.0 stays 2.0. A
// failed send returns 0.0 instead of raising.
TEST(StdHead, FieldsSortedRepeatedAndNumbers)
{
    expect_sends({
        {"std.head(id, 201, {['Content-Type'] = 'application/json', Location = '/lua/notes/7', ['X-Count'] = 12, "
         "['x-ratio'] = 0.5, ['X-Float'] = 2.0})",
         {head("201 Created", "Content-Type: application/json\r\nLocation: /lua/notes/7\r\nX-Count: 12\r\n"
                              "X-Float: 2.0\r\nx-ratio: 0.5\r\n")}},
        // a list gives a repeated field, its values in list order
        {"std.head(id, 303, {Location = '/', ['Set-Cookie'] = {'b=2', 'a=1', 'c=3'}, Vary = {}})",
         {head("303 See Other", "Location: /\r\nSet-Cookie: b=2\r\nSet-Cookie: a=1\r\nSet-Cookie: c=3\r\n")}},
        {"std.head(id, 204)", {head("204 No Content")}},
        {"std.head(id, 204, nil)", {head("204 No Content")}},
        {"std.head(id, 200, {['X-Empty'] = '', ['X-Tab'] = 'a\\tb', ['X-Utf8'] = '\\xC3\\xA9'})",
         {head("200 OK", "X-Empty: \r\nX-Tab: a\tb\r\nX-Utf8: \xC3\xA9\r\n")}},
        // names are bytes: upper case sorts before lower case
        {"std.head(id, 200, {b = '2', a = '1', B = '3'})", {head("200 OK", "B: 3\r\na: 1\r\nb: 2\r\n")}},
        {"std._t(id, tostring(std.head(-1, 200, {a = '1'})))", {"0.0\r\n"}}, // the send failed
    });
    // A repeated field with many values, and a long one, all in one send.
    harness::Result r = run("local v = {} for i = 1, 300 do v[i] = 'c' .. i .. '=' .. string.rep('x', 20) end\n"
                            "std.head(id, 200, {['Set-Cookie'] = v, ['X-Long'] = string.rep('y', 5000)})");
    // The test must stop here if the count is wrong, since r.sends[0] is read below and would not
    // exist in an empty list. The head is 16636 bytes long, far beyond the 1024 byte pieces in
    // which _t sends a text.
    ASSERT_EQ(r.sends.size(), 1u) << r.log;
    std::string fields;
    // Repeats the values that the script built: c1= to c300=, each with twenty x. Their fields
    // come first because "Set-Cookie" sorts before "X-Long".
    for (int i = 1; i <= 300; ++i)
        fields += "Set-Cookie: c" + std::to_string(i) + "=" + std::string(20, 'x') + "\r\n";
    EXPECT_EQ(r.sends[0], head("200 OK", fields + "X-Long: " + std::string(5000, 'y') + "\r\n"));
}

// The whole table has to be checked before the first byte leaves, since a head under way cannot be
// taken back. The Set-Cookie list shows it: 'a=1' is fine, but the bad second item keeps the
// entire head from being sent. A tab is allowed in a value, as the test above shows, while the
// line breaks, the zero byte and 0x7f tried here are refused. A numeric key raises an error
// instead of being turned into a name.
TEST(StdHead, RefusedNamesValuesAndStatusesSendNothing)
{
    const struct {
        const char *call;
        // A regular expression, as expect_refused takes it. The messages for a bad status or
        // argument type name the argument; those for a bad field name the header, unless the name
        // itself holds a control character.
        const char *message;
    } cases[] = {
        {"std.head(id, 200, {['Bad Name'] = 'x'})", "header name \"Bad Name\" is not an HTTP token"},
        {"std.head(id, 200, {[''] = 'x'})", "header name \"\" is not an HTTP token"},
        {"std.head(id, 200, {['a:b'] = 'x'})", "header name \"a:b\" is not an HTTP token"},
        {"std.head(id, 200, {['X-A\\r\\nX-B'] = 'x'})", "header name holds a control character"},
        {"std.head(id, 200, {['X\\0'] = 'x'})", "header name holds a control character"},
        {"std.head(id, 200, {[1] = 'x'})", "header name must be a string, not a number"},
        {"std.head(id, 200, {Location = '/\\r\\nSet-Cookie: admin=1'})",
         "value of header \"Location\" holds a control character"},
        {"std.head(id, 200, {Location = '/\\n'})", "value of header \"Location\" holds a control character"},
        {"std.head(id, 200, {Location = '/\\r'})", "value of header \"Location\" holds a control character"},
        {"std.head(id, 200, {Location = 'a\\0b'})", "value of header \"Location\" holds a control character"},
        {"std.head(id, 200, {Location = '\\x7f'})", "value of header \"Location\" holds a control character"},
        {"std.head(id, 200, {['Set-Cookie'] = {'a=1', 'b=2\\r\\n'}})",
         "value of header \"Set-Cookie\" holds a control character"},
        {"std.head(id, 200, {A = true})",
         "value of header \"A\" must be a string, a number or a list of them, not a boolean"},
        {"std.head(id, 200, {A = {{}}})", "value of header \"A\" must be a string, a number or a list of them, not a "
                                          "table"},
        {"std.head(id, 99)", "bad argument #2 to '[^']*head' \\(status must be a whole number from 100 to 599\\)"},
        {"std.head(id, 600)", "bad argument #2 to '[^']*head' \\(status must be a whole number from 100 to 599\\)"},
        {"std.head(id, 200.5)", "bad argument #2 to '[^']*head' \\(status must be a whole number from 100 to 599\\)"},
        {"std.head(id, 0/0)", "bad argument #2 to '[^']*head' \\(status must be a whole number from 100 to 599\\)"},
        {"std.head(id, 'ok')", "bad argument #2 to '[^']*head' \\(number expected, got string\\)"},
        {"std.head(id, 200, 'Location: /')", "bad argument #3 to '[^']*head' \\(table expected, got string\\)"},
        {"std.head(nil, 200)", "bad argument #1 to '[^']*head' \\(number expected, got nil\\)"},
    };
    for (const auto &c : cases)
        expect_refused(c.call, c.message);
    // A client's value reaching a head: the line break cannot start a field.
    Dict request{{"next", "/\r\nSet-Cookie: session=stolen"}};
    // The line break is a real one here and travels through the request's query, whereas the cases
    // above write it as an escape in the script.
    expect_refused("std.head(id, 303, {Location = REQUEST.query.next})", "holds a control character", &request);
}

// std.cookie builds a text and sends nothing. Path comes first and is /lua unless given; the other
// attributes follow in a fixed order, not in that of the Lua table. A flag set to false is left
// out, and same_site is matched without regard to case but written in its standard spelling, so
// 'NONE' becomes None. expires takes a time in seconds since 1970 or a ready date: 784111777
// becomes Sun, 06 Nov 1994 08:49:37 GMT.
TEST(StdCookie, TextsOfOneSetCookieValue)
{
    const struct {
        const char *call;
        const char *text;
    } cases[] = {
        {"std.cookie('sid', 'abc')", "sid=abc; Path=/lua"},
        {"std.cookie('sid', '')", "sid=; Path=/lua"},
        {"std.cookie('sid', '\"quoted\"')", "sid=\"quoted\"; Path=/lua"},
        {"std.cookie('n', 42)", "n=42; Path=/lua"},
        {"std.cookie('sid', 'abc', {})", "sid=abc; Path=/lua"},
        {"std.cookie('sid', 'abc', {path = '/', domain = 'example.org', max_age = 3600, secure = true, "
         "http_only = true, same_site = 'Lax'})",
         "sid=abc; Path=/; Domain=example.org; Max-Age=3600; Secure; HttpOnly; SameSite=Lax"},
        {"std.cookie('sid', '', {max_age = 0, expires = 0})",
         "sid=; Path=/lua; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
        {"std.cookie('a', 'b', {expires = 784111777})", "a=b; Path=/lua; Expires=Sun, 06 Nov 1994 08:49:37 GMT"},
        {"std.cookie('a', 'b', {expires = 'Wed, 21 Oct 2015 07:28:00 GMT'})",
         "a=b; Path=/lua; Expires=Wed, 21 Oct 2015 07:28:00 GMT"},
        {"std.cookie('a', 'b', {same_site = 'strict', secure = false, http_only = false})",
         "a=b; Path=/lua; SameSite=Strict"},
        {"std.cookie('a', 'b', {same_site = 'NONE', secure = true})", "a=b; Path=/lua; Secure; SameSite=None"},
        {"std.cookie('a', 'b', {max_age = -1.0})", "a=b; Path=/lua; Max-Age=-1"},
        {"std.cookie('a', std.url_encode('x y;z'))", "a=x%20y%3Bz; Path=/lua"},
    };
    for (const auto &c : cases) {
        // The cookie text is sent back as a plain line, which makes it readable without a head
        // around it.
        harness::Result r = run(std::string("std._t(id, ") + c.call + ")");
        EXPECT_EQ(r.wire, std::string(c.text) + "\r\n") << c.call << "\nlog: " << r.log;
    }
    // Cookies go into a head as a repeated field.
    harness::Result r = run("std.head(id, 303, {Location = '/lua', ['Set-Cookie'] = {"
                            "std.cookie('sid', 'x1', {http_only = true}), std.cookie('old', '', {max_age = 0})}})");
    // The list becomes two Set-Cookie fields. Joining the cookies in one field would not work, as
    // browsers read one cookie per field.
    EXPECT_EQ(r.sends, (Records{head("303 See Other", "Location: /lua\r\nSet-Cookie: sid=x1; Path=/lua; HttpOnly\r\n"
                                                      "Set-Cookie: old=; Path=/lua; Max-Age=0\r\n")}));
}

// A semicolon in a value or a path would start a new attribute, and a line break a new field, so
// both raise. An unknown attribute raises too: a misspelt httponly would otherwise drop the flag
// without a word. Types are strict inside the attribute table, where max_age = '60' is refused,
// although std.head takes a status given as text. A single quote mark is refused, while a pair
// around the whole value passes in the test above.
TEST(StdCookie, RefusedNamesValuesAndAttributes)
{
    // Shared by the cases that break the same rule. The first of them also checks the argument
    // number and leaves its parenthesis open, which is enough for a search.
    const std::string octets = "cookie value may hold only RFC 6265 cookie-octets";
    const struct {
        const char *call;
        std::string message;
    } cases[] = {
        {"std.cookie('a b', 'x')", "bad argument #1 to '[^']*cookie' \\(cookie name must be an HTTP token\\)"},
        {"std.cookie('a=', 'x')", "cookie name must be an HTTP token"},
        {"std.cookie('a\\r\\n', 'x')", "cookie name must be an HTTP token"},
        {"std.cookie('a', 'x; Domain=evil.example')", "bad argument #2 to '[^']*cookie' \\(" + octets},
        {"std.cookie('a', 'x y')", octets},
        {"std.cookie('a', 'x,y')", octets},
        {"std.cookie('a', 'x\\\\y')", octets},
        {"std.cookie('a', '\"x')", octets},
        {"std.cookie('a', 'x\\r\\nSet-Cookie: b=1')", octets},
        {"std.cookie('a', 'x\\0')", octets},
        {"std.cookie('a', 'x', {httponly = true})", "unknown cookie attribute httponly"},
        {"std.cookie('a', 'x', {[1] = true})", "unknown cookie attribute number"},
        {"std.cookie('a', 'x', {http_only = 'yes'})", "cookie attribute http_only must be a boolean"},
        {"std.cookie('a', 'x', {max_age = 1.5})", "cookie attribute max_age must be a whole number of seconds"},
        {"std.cookie('a', 'x', {max_age = '60'})", "cookie attribute max_age must be a whole number of seconds"},
        {"std.cookie('a', 'x', {same_site = 'sometimes'})",
         "cookie attribute same_site must be \"Strict\", \"Lax\" or \"None\""},
        {"std.cookie('a', 'x', {path = '/a; Domain=evil'})", "cookie attribute path holds a control character or ';'"},
        {"std.cookie('a', 'x', {domain = 'a\\r\\nb'})", "cookie attribute domain holds a control character or ';'"},
        {"std.cookie('a', 'x', {path = 7})", "cookie attribute path must be a string"},
        {"std.cookie('a', 'x', {expires = 1e300})", "cookie attribute expires is out of range"},
        {"std.cookie('a', 'x', 'Path=/')", "bad argument #3 to '[^']*cookie' \\(table expected, got string\\)"},
        {"std.cookie('a')", "bad argument #2 to '[^']*cookie' \\(string expected, got no value\\)"},
    };
    for (const auto &c : cases)
        expect_refused(c.call, c.message);
}

// The coding is not symmetrical: a blank is written as %20, but the decoder also reads + as a
// blank. A real plus must therefore be coded as %2B to survive. escape_html does not look for
// existing entities, so escaping twice shows: '&amp;' becomes '&amp;amp;'. Escape once, when the
// text goes into the page.
TEST(StdHelpers, HtmlAndUrlCoding)
{
    const struct {
        const char *call;
        // A std::string so that it can hold zero bytes; those cases give the length, as in 4 + 1 +
        // 4 = 9 for "&lt;", the zero and "&gt;".
        std::string text;
    } cases[] = {
        {"std.escape_html([[<a href=\"x\" title='y'>Tom & Jerry</a>]])",
         "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;Tom &amp; Jerry&lt;/a&gt;"},
        {"std.escape_html('&amp;')", "&amp;amp;"},
        {"std.escape_html('')", ""},
        {"std.escape_html(42)", "42"},
        {"std.escape_html('<\\0>')", std::string("&lt;\0&gt;", 9)}, // the whole string
        {"std.url_encode('a b&c=d/\\xC3\\xA9~-._+%')", "a%20b%26c%3Dd%2F%C3%A9~-._%2B%25"},
        {"std.url_encode('a\\0b')", "a%00b"},
        {"std.url_encode('')", ""},
        {"std.url_decode('a+b%20c%2Fd%2b%C3%a9')", "a b c/d+\xC3\xA9"},
        {"std.url_decode('100%%zz%4')", "100%%zz%4"}, // malformed escapes stay as they stand
        {"std.url_decode('a%00b')", std::string("a\0b", 3)},
        {"std.url_decode('')", ""},
    };
    for (const auto &c : cases) {
        // The call is pasted in twice, first behind # for the length and then for the text itself,
        // which works because it gives the same result each time.
        harness::Result r = run(std::string("std._t(id, tostring(#") + c.call + ") .. ' ' .. " + c.call + ")");
        // _t stops at a zero byte; the length shows the whole string
        std::string shown = std::to_string(c.text.size()) + " " + c.text.substr(0, c.text.find('\0'));
        // For 'a%00b' the wanted line is "3 a": three bytes decoded, one of them visible before
        // the zero.
        EXPECT_EQ(r.wire, shown + "\r\n") << c.call << "\nlog: " << r.log;
    }
    // Every byte survives a round trip.
    harness::Result r = run("local all = {} for i = 0, 255 do all[#all + 1] = string.char(i) end\n"
                            "all = table.concat(all)\n"
                            "local coded = std.url_encode(all)\n"
                            "std._t(id, tostring(std.url_decode(coded) == all) .. ' ' .. #coded .. ' ' .. "
                            "tostring(coded:find('[^%w%%._~-]') == nil))");
    // The length is 66 + 190 * 3 = 636, as an escaped byte takes three characters. The last "true"
    // says that the coded text holds nothing but letters, digits, the four marks - . _ ~ and the
    // percent sign.
    EXPECT_EQ(r.wire, "true 636 true\r\n") << r.log; // 66 unreserved bytes, 190 escaped
}

// Covers both ends of the byte count, 0 and 65536, and then known digests, which come as lower
// case hex. The pairs that differ just after a zero byte show that sha256 and hmac read the whole
// string, while std.sha1 stops at the zero.
TEST(StdHelpers, RandomSha256AndHmac)
{
    // In a raw string the escapes \0 and \x0b reach Lua as written and are turned into bytes
    // there. The draws are judged loosely because they are random: 64 single bytes give about 57
    // different values on average, so asking for more than 16 leaves ample room, yet a constant
    // source fails.
    harness::Result r = run(R"(
local a, b = std.random(32), std.random(32)
std._t(id, #std.random(0) .. ' ' .. #a .. ' ' .. tostring(a ~= b) .. ' ' .. #std.random(65536))
local seen = {}
for i = 1, 64 do seen[std.random(1)] = true end
local n = 0 for _ in pairs(seen) do n = n + 1 end
std._t(id, tostring(n > 16))
std._t(id, std.sha256('abc'))
std._t(id, std.sha256(''))
std._t(id, tostring(std.sha256('a\0b') ~= std.sha256('a\0c')))
std._t(id, std.hmac('sha256', 'Jefe', 'what do ya want for nothing?'))
std._t(id, std.hmac('sha1', 'Jefe', 'what do ya want for nothing?'))
std._t(id, std.hmac('md5', 'Jefe', 'what do ya want for nothing?'))
std._t(id, std.hmac('sha256', string.rep('\x0b', 20), 'Hi There'))
std._t(id, tostring(std.hmac('sha256', 'k\0x', 'm') ~= std.hmac('sha256', 'k\0y', 'm')))
)");
    EXPECT_EQ(r.wire, "0 32 true 65536\r\n"
                      "true\r\n"
                      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\r\n"
                      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\r\n"
                      "true\r\n"
                      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843\r\n"
                      "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79\r\n"
                      "750c783e6ab0b503eaa86e310a5db738\r\n"
                      "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7\r\n"
                      "true\r\n")
        << r.log;
    // 65537 is one above the limit. 1.5 fails earlier, when Lua converts the argument to an
    // integer, and so has another message than the range check. Digest names must match exactly,
    // so 'SHA256' is refused.
    const struct {
        const char *call;
        const char *message;
    } refused[] = {
        {"std.random(65537)", "bad argument #1 to '[^']*random' \\(byte count must be from 0 to 65536\\)"},
        {"std.random(-1)", "byte count must be from 0 to 65536"},
        {"std.random(1.5)", "bad argument #1 to '[^']*random' \\(number has no integer representation\\)"},
        {"std.random()", "bad argument #1 to '[^']*random' \\(number expected, got no value\\)"},
        {"std.hmac('sha512', 'k', 'm')", "bad argument #1 to '[^']*hmac' \\(invalid option 'sha512'\\)"},
        {"std.hmac('SHA256', 'k', 'm')", "invalid option 'SHA256'"},
        {"std.hmac('sha256', 'k')", "bad argument #3 to '[^']*hmac' \\(string expected, got no value\\)"},
        {"std.sha256({})", "bad argument #1 to '[^']*sha256' \\(string expected, got table\\)"},
    };
    for (const auto &c : refused)
        expect_refused(c.call, c.message);
}

// sleep returns true after the full time and false when the stop notice cuts it short. NaN is
// refused along with the numbers outside the range. The notice is sent to the plugin itself and
// reaches later requests too, so this test has to withdraw it before it ends.
TEST(StdHelpers, SleepAndTheStopNotice)
{
    auto option = TK_SYM(__plugin_option__);
    harness::Result r = run("std._t(id, tostring(std.sleep(0)) .. ' ' .. tostring(std.sleep(0.01)))");
    EXPECT_EQ(r.wire, "true true\r\n") << r.log;
    expect_refused("std.sleep(-1)", "bad argument #1 to '[^']*sleep' \\(seconds must be from 0 to 86400\\)");
    expect_refused("std.sleep(86401)", "seconds must be from 0 to 86400");
    expect_refused("std.sleep(0/0)", "seconds must be from 0 to 86400");

    // The stop notice ends a sleep under way: the script tells the client
    // it sleeps, the client then has the host stop.
    harness::Options opt;
    // This is the client's side, and it runs while the script is busy. It reads exactly the ten
    // bytes of "sleeping" and its line break before it gives the notice, so the script has by then
    // started and is about to sleep or already sleeping.
    opt.peer = [&](int fd) {
        std::string wire = harness::read_n(fd, 10); // "sleeping\r\n"
        EXPECT_EQ(option("stopping", "1"), 1);
        // The ten bytes already taken are put back in front, so that r.wire holds the complete
        // answer.
        return wire + harness::read_all(fd);
    };
    // Without the notice the two sleeps would take two minutes. The first is cut short; the second
    // finds the notice still in force.
    r = Plugin::get().run("local std = modules.std()\nstd._t(REQUEST.id, 'sleeping')\n"
                          "local slept = std.sleep(60)\n"
                          "std._t(REQUEST.id, tostring(slept) .. ' ' .. tostring(std.sleep(60)))\n",
                          nullptr, opt);
    EXPECT_EQ(r.wire, "sleeping\r\nfalse false\r\n") << r.log; // and later sleeps end at once
    // If the notice stayed, sleeps in later tests would return false. The run below checks that
    // they work again.
    EXPECT_EQ(option("stopping", "0"), 1);
    EXPECT_EQ(run("std._t(id, tostring(std.sleep(0)))").wire, "true\r\n");
}

// An option call answers 1 when it took the value and 0 when it refused it. Names and values must
// match exactly: "DEV" and "1 " are refused, and so is a null pointer in either place.
TEST(StdHelpers, PluginOptionsTakeKnownNamesAndValuesOnly)
{
    auto option = TK_SYM(__plugin_option__);
    EXPECT_EQ(option("dev", "1"), 1);
    EXPECT_EQ(option("dev", "0"), 1);
    // Both switches are off from here on, so the last check can tell whether a refused value
    // slipped through.
    EXPECT_EQ(option("stopping", "0"), 1);
    for (const char *value : {"yes", "", "2", "1 ", "true"}) {
        EXPECT_EQ(option("dev", value), 0) << value;
        EXPECT_EQ(option("stopping", value), 0) << value;
    }
    // The bound of the kept compiled scripts: a byte count, 0 for none.
    for (const char *value : {"0", "1048576", "33554432"})
        EXPECT_EQ(option("chunk-cache", value), 1) << value;
    // The long number has 23 digits, more than 64 bits can hold, and has to be refused rather than
    // cut to some other bound.
    for (const char *value : {"", "-1", "1k", " 1", "99999999999999999999999"})
        EXPECT_EQ(option("chunk-cache", value), 0) << value;
    // With a bound of 0 no compiled script is kept, but scripts must still run.
    EXPECT_EQ(option("chunk-cache", "0"), 1);
    EXPECT_EQ(run("std._t(id, 'compiled anew')").wire, "compiled anew\r\n");
    // The bound stays in force after the test, so it goes back to the last value that the loop
    // above set.
    EXPECT_EQ(option("chunk-cache", "33554432"), 1);
    EXPECT_EQ(option("colour", "1"), 0);
    EXPECT_EQ(option("DEV", "1"), 0);
    EXPECT_EQ(option(nullptr, "1"), 0);
    EXPECT_EQ(option("dev", nullptr), 0);
    // A refused value changed nothing: errors still go only to the log.
    harness::Result r = run("error('quiet')");
    // A "dev" value taken by mistake would show here, as the error text would then reach the
    // client as a record.
    EXPECT_EQ(r.sends, Records{});
}

// A name added to or dropped from the module changes both the list and its count, so the expected
// text has to be updated with it. An entry that is not a function adds an extra item, which fails
// the test and names the culprit.
TEST(StdHelpers, TheModuleHoldsEveryEntry)
{
    harness::Result r = run(R"(
local names = {}
for k, v in pairs(std) do
  if type(v) ~= "function" then names[#names + 1] = "not a function: " .. k end
  names[#names + 1] = k
end
table.sort(names)
std._t(id, #names .. " " .. table.concat(names, " "))
)");
    // The underscore sorts before the lower case letters, which puts the _ names first.
    EXPECT_EQ(r.wire,
              "44 _f _fb _header _html _jpeg _json _octstream _redirect _setCookie _t _text _textstream _ti "
              "_unknow b64decode b64encode console cookie escape_html ext hash head hmac is_bin md5 mime random "
              "route sha1 sha256 sleep trim upload url_decode url_encode utf8_check ws_b ws_close ws_f ws_header "
              "ws_read ws_recv ws_send ws_t\r\n")
        << r.log;
}
