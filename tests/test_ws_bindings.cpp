// The WebSocket entries of the std module, run from scripts through the
// plugin's request handler. The test is the client on the other end of the
// socket: it writes masked frames and reads what the script sends back;
// what the script found is printed to standard output.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>

#include "harness.h"
#include "ws_frames.h"

using harness::Plugin;

namespace {

using ws_frames::bytes;
using ws_frames::key_t4;
using ws_frames::pattern;
const key_t4 key = {0x9C, 0x05, 0xE1, 0x72};

std::string masked(std::string_view payload, const key_t4 &k = key) { return ws_frames::masked(payload, k); }

std::string client_frame(int first, std::string_view payload, const key_t4 &k = key)
{
    return ws_frames::client_frame(first, payload, k);
}

const std::string close_1000 = bytes({0x88, 0x02, 0x03, 0xE8});
const std::string close_1011 = bytes({0x88, 0x02, 0x03, 0xF3});

// Helpers every script starts with: `show` prints a ws_read result with
// its type, and for tables checks that keys are the integers 0..n-1 and
// the values floats.
const std::string prelude = R"lua(
local std = modules.std()
local id = REQUEST.id
local function show(v)
  if v == nil then return "nil" end
  if type(v) == "string" then return "string(" .. #v .. ") " .. v end
  if type(v) ~= "table" then return type(v) end
  local n, shape = 0, ""
  for k, b in pairs(v) do
    n = n + 1
    if math.type(k) ~= "integer" or math.type(b) ~= "float" then shape = " bad types" end
  end
  local parts = {}
  for i = 0, n - 1 do
    if v[i] == nil then shape = " bad keys" else parts[#parts + 1] = string.format("%d", v[i]) end
  end
  return "table(" .. n .. shape .. ") " .. table.concat(parts, ",")
end
local function say(...) io.write(table.concat({...}, " "), "\n") end
)lua";

struct Exchange {
    std::string wire; // what the script sent
    std::string log;  // what it printed
};

// Runs the script while the client writes `input` and then ends its side,
// so that a read beyond the input meets the end of the stream. With
// `one_byte_records` every byte is its own record and each receive of the
// plugin returns one byte.
Exchange run_ws(const std::string &script, const std::string &input, bool one_byte_records = false)
{
    harness::Options opt;
    opt.seqpacket = one_byte_records;
    opt.peer = [&](int fd) {
        if (one_byte_records)
            for (char c : input)
                harness::send_all(fd, std::string_view(&c, 1));
        else
            harness::send_all(fd, input);
        shutdown(fd, SHUT_WR);
        return harness::read_all(fd);
    };
    harness::Result r = Plugin::get().run(prelude + script, nullptr, opt);
    return {r.wire, r.log};
}

} // namespace

TEST(WsHeader, TableOfFloatsWithKeyBytesUnder0To3)
{
    Exchange e = run_ws(R"lua(
local h = std.ws_header(id)
say(math.type(h.fin), h.fin, math.type(h.opcode), h.opcode, math.type(h.plen), h.plen)
local keys = 0
for k, v in pairs(h.mask_key) do
  keys = keys + 1
  if math.type(k) ~= "integer" or math.type(v) ~= "float" then say("bad key", k, v) end
end
say(keys, h.mask_key[0], h.mask_key[1], h.mask_key[2], h.mask_key[3])
local n = 0
for _ in pairs(h) do n = n + 1 end
say(n, show(std.ws_read(id, h)))
)lua",
                        client_frame(0x81, "hello"));
    EXPECT_EQ(e.log, "float 1.0 float 1.0 float 5.0\n"
                     "4 156.0 5.0 225.0 114.0\n"
                     "4 string(5) hello\n");
    EXPECT_EQ(e.wire, "");
}

TEST(WsHeader, NilWhenNoHeaderCanBeRead)
{
    struct Case {
        const char *name;
        std::string input;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {"end of stream", "", ""},
        {"reserved bit", bytes({0xC1, 0x80, 1, 2, 3, 4}), ""},
        {"unmasked", bytes({0x81, 0x01, 'x'}), bytes({0x88, 0x02, 0x03, 0xEA})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange e = run_ws("say(tostring(std.ws_header(id)))", c.input);
        EXPECT_EQ(e.log, "nil\n");
        EXPECT_EQ(e.wire, c.wire);
    }
}

TEST(WsHeader, PingAndCloseAnsweredBeforeTheHeaderReturns)
{
    Exchange e = run_ws(R"lua(
local ping = std.ws_header(id)
say(ping.opcode, ping.plen)
local text = std.ws_header(id)
say(text.opcode, show(std.ws_read(id, text)))
local close = std.ws_header(id)
say(close.opcode, close.plen)
)lua",
                        client_frame(0x89, "hi") + client_frame(0x81, "after") + client_frame(0x88, "\x03\xE8"));
    EXPECT_EQ(e.log, "9.0 2.0\n1.0 string(5) after\n8.0 2.0\n");
    EXPECT_EQ(e.wire, bytes({0x8A, 0x02}) + "hi" + close_1000);
}

// One frame of each kind read with the table that ws_header returned.
TEST(WsRead, StringForTextTableOfBytesOtherwise)
{
    struct Case {
        const char *name;
        std::string frame;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"text", client_frame(0x81, "hello"), "string(5) hello"},
        {"U+0000 in text, the piece whole", client_frame(0x81, std::string("a\0bc", 4)),
         std::string("string(4) a\0bc", 14)},
        {"binary", client_frame(0x82, "AB"), "table(2) 65,66"},
        {"binary with zero and high bytes", client_frame(0x82, bytes({0, 255, 128})), "table(3) 0,255,128"},
        {"continuation of a text message", client_frame(0x00, "AB"), "table(2) 65,66"},
        {"empty text, nothing received", client_frame(0x81, ""), "string(0) "},
        {"empty binary, nothing received", client_frame(0x82, ""), "table(0) "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The trailing byte shows that an empty payload receives nothing.
        Exchange e = run_ws(R"lua(
local h = std.ws_header(id)
say(show(std.ws_read(id, h)))
say(show(std.ws_read(id, {opcode = 2, plen = 1})))
)lua",
                            c.frame + "!");
        EXPECT_EQ(e.log, c.shown + "\ntable(1) 33\n");
    }
}

// A text frame longer than 1024 bytes: the table keeps its plen, so the
// script lowers it between calls.
TEST(WsRead, LongFrameReadInTwoCallsLoweringPlen)
{
    const std::string text = pattern(1500);
    const std::string script = R"lua(
local h = std.ws_header(id)
local first = std.ws_read(id, h)
say(#first, h.plen)
h.plen = h.plen - #first
local second = std.ws_read(id, h)
say(#second, first .. second)
)lua";
    for (bool one_byte_records : {false, true}) {
        SCOPED_TRACE(one_byte_records ? "one byte per receive" : "one write");
        Exchange e = run_ws(script, client_frame(0x81, text), one_byte_records);
        EXPECT_EQ(e.log, "1024 1500.0\n476 " + text + "\n");
    }
}

// Left unchanged, the table asks for 1024 bytes again; only 476 remain
// before the stream ends, which gives nil rather than a cut piece.
TEST(WsRead, UnchangedTableAsksForAFullPieceAgain)
{
    Exchange e = run_ws(R"lua(
local h = std.ws_header(id)
say(#std.ws_read(id, h))
say(show(std.ws_read(id, h)))
)lua",
                        client_frame(0x81, pattern(1500)));
    EXPECT_EQ(e.log, "1024\nnil\n");
}

// Tables written by the script itself. Fields are read raw, as atoi reads
// their text forms; a missing or text-less field reads as 0, a missing or
// non-table mask_key or key byte as 0. A key byte under "i" wins over one
// under i, and a key is read whole, zero bytes and all.
TEST(WsRead, HeaderTablesWrittenByTheScript)
{
    const key_t4 k1234 = {1, 2, 3, 4};
    const key_t4 k0007 = {0, 0, 0, 7};
    struct Case {
        const char *table;
        std::string input;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"{fin = 1, opcode = 1, plen = 5, mask_key = {[0] = 1, [1] = 2, [2] = 3, [3] = 4}}", masked("hello", k1234),
         "string(5) hello"},
        {"{fin = 1.0, opcode = 1.0, plen = 5.0, mask_key = {[0] = 1.0, [1] = 2.0, [2] = 3.0, [3] = 4.0}}",
         masked("hello", k1234), "string(5) hello"},
        {"{fin = '1', opcode = ' 1.9', plen = '5 bytes', mask_key = {['0'] = '1', ['1'] = 2, [2] = '3', [3] = 4}}",
         masked("hello", k1234), "string(5) hello"},
        {"{opcode = 1, plen = 3}", "abc", "string(3) abc"},
        {"{opcode = 1, plen = 3, mask_key = '1234'}", "abc", "string(3) abc"},
        {"{opcode = 1, plen = 4, mask_key = {[0] = true, [1] = {}, [2] = print, [3] = 7}}", masked("abcd", k0007),
         "string(4) abcd"},
        {"{opcode = 1, plen = 2, mask_key = {[0] = {5}, ['0'] = 9}}", "ab", "string(2) ab"},
        {"{opcode = 1 + 256, plen = 2}", "ab", "string(2) ab"},
        {"{opcode = 1, plen = (1 << 32) + 2}", "ab", "string(2) ab"},
        {"{opcode = 1.5, plen = 2e15}", "ab", "string(2) ab"},
        {"{opcode = 1, plen = 2, mask_key = {[0] = 7, ['0'] = 9, 5, ['1'] = 6}}", masked("ab", {9, 6, 0, 0}),
         "string(2) ab"},
        {"(function() local t = {opcode = 1, plen = 2, [0] = 7, [1] = 8}; t.mask_key = t; return t end)()",
         masked("ab", {7, 8, 0, 0}), "string(2) ab"},
        {"{opcode = 1, plen = 2, ['plen\\0x'] = 5}", "ab", "string(2) ab"},
        {"setmetatable({opcode = 1}, {__index = {plen = 3}})", "", "string(0) "},
        {"{opcode = {1}, plen = 2}", "AB", "table(2) 65,66"},
        {"{opcode = true, plen = 2}", "AB", "table(2) 65,66"},
        {"{opcode = 1, plen = 'many'}", "", "string(0) "},
        {"{opcode = 1, plen = {3}}", "", "string(0) "},
        {"{}", "", "table(0) "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        // The byte after the input shows that no more than plen is read.
        Exchange e = run_ws("local t = " + std::string(c.table) +
                                "\nsay(show(std.ws_read(id, t)))\n"
                                "say(show(std.ws_read(id, {opcode = 2, plen = 1})))\n",
                            c.input + "!");
        EXPECT_EQ(e.log, c.shown + "\ntable(1) 33\n");
        EXPECT_EQ(e.wire, "");
    }
}

TEST(WsRead, NonTableHeaderSendsClose1011)
{
    for (const char *arg : {"'header'", "nil", "5"}) {
        SCOPED_TRACE(arg);
        Exchange e = run_ws(std::string("say(show(std.ws_read(id, ") + arg + ")))\n", "");
        EXPECT_EQ(e.log, "nil\n");
        EXPECT_EQ(e.wire, close_1011);
    }
    Exchange e = run_ws("say(show(std.ws_read(id)))\n", "");
    EXPECT_EQ(e.log, "nil\n");
    EXPECT_EQ(e.wire, close_1011);
}

// ws_recv gives what has arrived, as a string for every opcode, and keeps
// the table up to date, so the loop needs no arithmetic of its own and a
// payload split anywhere comes out whole.
TEST(WsRecv, WhatHasArrivedWithTheTableKeptUpToDate)
{
    const std::string script = R"lua(
local h = std.ws_header(id)
local pieces, longest = {}, 0
while h.plen > 0 do
  local piece = std.ws_recv(id, h)
  if piece == nil then say("nil") break end
  pieces[#pieces + 1] = piece
  longest = math.max(longest, #piece)
end
local all = table.concat(pieces)
say(type(all), #all, tostring(all == expected), longest <= 65536 and longest or "too long", h.plen)
say(show(std.ws_read(id, {opcode = 2, plen = 1})))
)lua";
    struct Case {
        const char *name;
        int first;
        std::string payload;
        bool one_byte_records;
        int longest; // piece
    };
    const std::string big = pattern(70000);
    const std::vector<Case> cases = {
        {"text in one write", 0x81, "hello", false, 5},
        {"text a byte at a time", 0x81, "hello", true, 1},
        {"U+0000 and a split character", 0x81, std::string("a\0\xE2\x82\xAC", 5), true, 1},
        {"binary, a string too", 0x82, bytes({0, 255, 128, 7, 9}), false, 5},
        {"continuation", 0x00, "AB", false, 2},
        {"empty frame, no receive", 0x81, "", false, 0},
        {"70000 bytes: pieces of at most 64 KiB", 0x82, big, false, 65536},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string lua_bytes;
        for (unsigned char b : c.payload)
            lua_bytes += "\\" + std::to_string(b);
        Exchange e = run_ws("local expected = '" + lua_bytes + "'\n" + script, client_frame(c.first, c.payload) + "!",
                            c.one_byte_records);
        // A stream receive may give less than was written, never more.
        std::string longest = std::to_string(c.longest);
        if (c.longest == 65536)
            longest = e.log.substr(18, e.log.find(' ', 18) - 18);
        EXPECT_EQ(e.log, "string " + std::to_string(c.payload.size()) + " true " + longest + " 0.0\ntable(1) 33\n");
        EXPECT_EQ(e.wire, "");
    }
}

TEST(WsRecv, EndOfStreamAndScriptTables)
{
    // The stream ends inside the payload: what came, then nil, the table as
    // it stood.
    Exchange e = run_ws(R"lua(
local h = std.ws_header(id)
say(show(std.ws_recv(id, h)), h.plen)
say(show(std.ws_recv(id, h)), h.plen)
)lua",
                        client_frame(0x81, "hello").substr(0, 9));
    EXPECT_EQ(e.log, "string(3) hel 2.0\nnil 2.0\n");

    // A table written by the script: integer key bytes are turned in place;
    // key bytes under texts are read first and then dropped, so that the
    // turned ones count; without mask_key the key is 0.
    const key_t4 k1234 = {1, 2, 3, 4};
    struct Case {
        const char *table;
        std::string input;
    };
    const std::vector<Case> cases = {
        {"{opcode = 1, plen = 5, mask_key = {[0] = 1, [1] = 2, [2] = 3, [3] = 4}}", masked("hello", k1234)},
        {"{opcode = 1, plen = 5, mask_key = {['0'] = 1, ['1'] = 2, ['2'] = 3, ['3'] = 4}}", masked("hello", k1234)},
        {"{opcode = 1, plen = 5}", "hello"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        Exchange r = run_ws("local t = " + std::string(c.table) + R"lua(
local parts = {}
while t.plen > 0 do parts[#parts + 1] = std.ws_recv(id, t) end
say(#parts, table.concat(parts), t.plen)
)lua",
                            c.input, true);
        EXPECT_EQ(r.log, "5 hello 0.0\n");
    }
}

TEST(WsSend, BinaryAndFramesOfTheScriptsOwn)
{
    struct Case {
        std::string call;
        std::string wire;
        const char *result;
    };
    const std::vector<Case> cases = {
        {"std.ws_b(id, 'A\\0B')", bytes({0x82, 0x03}) + std::string("A\0B", 3), "1.0"},
        {"std.ws_b(id, '')", bytes({0x82, 0x00}), "1.0"},
        {"std.ws_b(id, string.rep('x', 70000))",
         bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}) + std::string(70000, 'x'), "1.0"},
        {"std.ws_b(id, 42)", bytes({0x82, 0x02}) + "42", "1.0"},
        {"std.ws_send(id, 1, 'par', false)", bytes({0x01, 0x03}) + "par", "1.0"},
        {"std.ws_send(id, 0, 'ts', 1)", bytes({0x80, 0x02}) + "ts", "1.0"},
        {"std.ws_send(id, 0, 'mid', 0)", bytes({0x00, 0x03}) + "mid", "1.0"},
        {"std.ws_send(id, 2, 'b')", bytes({0x82, 0x01}) + "b", "1.0"},
        {"std.ws_send(id, 1.0, 'x\\0y', true)", bytes({0x81, 0x03}) + std::string("x\0y", 3), "1.0"},
        {"std.ws_send(id, 2, '', nil)", bytes({0x82, 0x00}), "1.0"},
        {"std.ws_b(-1, 'x')", "", "0.0"},
        {"std.ws_send(-1, 1, 'x')", "", "0.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        Exchange e = run_ws("say(" + c.call + ")\n", "");
        EXPECT_EQ(e.log, std::string(c.result) + "\n");
        EXPECT_TRUE(e.wire == c.wire) << "wire differs, " << e.wire.size() << " bytes";
    }
}

TEST(WsSend, TextFileAndClose)
{
    harness::TempDir dir;
    harness::write_file(dir.file("f.bin"), std::string("\x01\x00\x02", 3));
    struct Case {
        std::string call;
        std::string wire;
        std::string result; // 1 or 0, as the other output functions give
    };
    const std::vector<Case> cases = {
        {"std.ws_t(id, 'hello')", bytes({0x81, 0x05}) + "hello", "1.0"},
        {"std.ws_t(id, 'a\\0b')", bytes({0x81, 0x03}) + std::string("a\0b", 3), "1.0"},
        {"std.ws_t(id, 42)", bytes({0x81, 0x02}) + "42", "1.0"},
        {"std.ws_t(id, string.rep('x', 126))", bytes({0x81, 0x7E, 0x00, 0x7E}) + std::string(126, 'x'), "1.0"},
        {"std.ws_f(id, '" + dir.file("f.bin") + "')", bytes({0x82, 0x03, 0x01, 0x00, 0x02}), "1.0"},
        // the close went out, but the file did not
        {"std.ws_f(id, '" + dir.file("missing") + "')", close_1011, "0.0"},
        {"std.ws_f(id, '" + dir.path + "')", close_1011, "0.0"},
        {"std.ws_close(id, 1000)", close_1000, "1.0"},
        {"std.ws_close(id, 1000.9)", close_1000, "1.0"},
        {"std.ws_close('' .. id, '1011')", close_1011, "1.0"},
        // no such descriptor: every send fails
        {"std.ws_t(-1, 'x') + std.ws_close(-1, 1000) + std.ws_f(-1, '" + dir.file("f.bin") + "')", "", "0.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        Exchange e = run_ws("local r = table.pack(" + c.call + ")\nsay(r.n, tostring(r[1]))\n", "");
        EXPECT_EQ(e.log, "1 " + c.result + "\n");
        EXPECT_EQ(e.wire, c.wire);
    }
}

TEST(WsSend, ZeroOncePeerHasGone)
{
    // The client has shut its end: every send fails, as on a connection
    // whose client went away.
    harness::Options opt;
    opt.peer = [](int fd) {
        shutdown(fd, SHUT_RDWR);
        return std::string();
    };
    // The script waits for the end of its input, so that the shut is seen.
    harness::Result r = Plugin::get().run(prelude + "local gone = std.ws_header(id) == nil\n"
                                                    "say(tostring(gone), std.ws_t(id, 'x'), std.ws_close(id, 1000), "
                                                    "std.ws_b(id, 'y'))\n",
                                          nullptr, opt);
    EXPECT_EQ(r.log, "true 0.0 0.0 0.0\n");
}

TEST(WsSend, BadArgumentsStopTheScriptBeforeAnySend)
{
    struct Case {
        const char *call;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"std.ws_t(id)", "bad argument #2 to 'ws_t'"},
        {"std.ws_t(id, {})", "bad argument #2 to 'ws_t'"},
        {"std.ws_f(id)", "bad argument #2 to 'ws_f'"},
        {"std.ws_close(id, 'normal')", "bad argument #2 to 'ws_close'"},
        {"std.ws_header('x')", "bad argument #1 to 'ws_header'"},
        {"std.ws_read({}, {})", "bad argument #1 to 'ws_read'"},
        {"std.ws_recv(id)", "bad argument #2 to 'ws_recv' (table expected, got no value)"},
        {"std.ws_recv(id, 'h')", "bad argument #2 to 'ws_recv' (table expected, got string)"},
        {"std.ws_b(id)", "bad argument #2 to 'ws_b'"},
        {"std.ws_b(id, {})", "bad argument #2 to 'ws_b'"},
        {"std.ws_send(id, 3, 'x')", "bad argument #2 to 'ws_send' (data opcode expected (0, 1 or 2))"},
        {"std.ws_send(id, 9, 'x')", "bad argument #2 to 'ws_send' (data opcode expected (0, 1 or 2))"},
        {"std.ws_send(id, -1, 'x')", "bad argument #2 to 'ws_send'"},
        {"std.ws_send(id, 1.5, 'x')", "bad argument #2 to 'ws_send'"},
        {"std.ws_send(id, 'text', 'x')", "bad argument #2 to 'ws_send'"},
        {"std.ws_send(id, 1)", "bad argument #3 to 'ws_send'"},
        {"std.ws_send(id, 1, 'x', 2)", "bad argument #4 to 'ws_send' (fin must be true, false, 1 or 0)"},
        {"std.ws_send(id, 1, 'x', 'yes')", "bad argument #4 to 'ws_send'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        Exchange e = run_ws(std::string(c.call) + "\nsay('not reached')\n", "");
        EXPECT_NE(e.log.find(c.message), std::string::npos) << e.log;
        EXPECT_EQ(e.log.find("not reached"), std::string::npos);
        EXPECT_EQ(e.wire, "");
    }
}
