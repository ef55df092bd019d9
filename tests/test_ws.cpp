// The WebSocket frame codec over real socketpairs: the test plays the
// client, writing raw (masked) frame bytes and reading what the server end
// sends back, byte for byte and send by send.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "harness.h"
#include "ws_frames.h"
#include "ws.h"

namespace {

using ws_frames::bytes;
using ws_frames::key_t4;
using ws_frames::pattern;
// The four bytes all differ, so unmasking from the wrong position gives wrong text, and a turned
// key can be told from the original.
const key_t4 key = {0x37, 0xFA, 0x21, 0x3D};

using ws_frames::masked;

std::string client_frame(int first, std::string_view payload, const key_t4 &k = key)
{
    return ws_frames::client_frame(first, payload, k);
}

// The key in the form it has on the wire, for cases that spell out a header byte by byte and
// append the key after the length fields.
std::string key_bytes(const key_t4 &k = key) { return std::string(reinterpret_cast<const char *>(k.data()), 4); }

// Two connected ends: `server` for the codec, `client` for the test. On
// SOCK_SEQPACKET every send is a record and a receive returns at most one
// record, so one-byte records make every receive of the codec a short one.
struct Pair {
    int server = -1, client = -1;
    bool records;
    // The type is both handed to socketpair and kept as `records`, which decides how write()
    // splits its data. A failed socketpair throws before the members are set, so no test runs on
    // descriptors of -1 by accident.
    explicit Pair(int type = SOCK_STREAM) : records(type == SOCK_SEQPACKET)
    {
        int sv[2];
        if (socketpair(AF_UNIX, type, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        server = sv[0];
        client = sv[1];
    }
    // Closes both ends. A test that closes one end itself sets that member to -1 first, so the
    // second close fails harmlessly instead of hitting a descriptor number that has been reused.
    ~Pair()
    {
        close(server);
        close(client);
    }
    // A copy would close the same two descriptors a second time.
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    // Writes as the client: in one piece, or one record per byte.
    void write(std::string_view data) const
    {
        if (!records) {
            harness::send_all(client, data);
            return;
        }
        for (char c : data)
            harness::send_all(client, std::string_view(&c, 1));
    }
    // Shuts just the writing direction: the server meets the end of the stream after the bytes
    // already queued, while its answers can still be read from the client end.
    void end_input() const { shutdown(client, SHUT_WR); }
    // Everything already queued towards fd, without waiting.
    static std::string queued(int fd)
    {
        std::string out;
        char buf[65536];
        ssize_t n;
        // Ends when nothing is queued (-1) or the peer has finished (0). No waiting is needed
        // because the codec call has returned by then and its sends are already in the queue.
        // Records are joined, so the result is the same for both socket types.
        while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    std::string sent_by_server() const { return queued(client); }
    std::string unread_by_server() const { return queued(server); }
};

// A plain copy of the codec's header that can be compared and printed. All four fields take part
// in the comparison, so a wrong mask key fails a case just as a wrong length does.
struct Header {
    int fin, opcode;
    uint32_t plen;
    key_t4 mask_key;
    bool operator==(const Header &) const = default;
};

// Lets a failed EXPECT_EQ show the fields. The key bytes are cast to int because they would
// otherwise be printed as characters.
std::ostream &operator<<(std::ostream &os, const Header &h)
{
    return os << "{fin " << h.fin << ", opcode " << h.opcode << ", plen " << h.plen << ", key " << int(h.mask_key[0])
              << "," << int(h.mask_key[1]) << "," << int(h.mask_key[2]) << "," << int(h.mask_key[3]) << "}";
}

// Turns the codec's result into a value: a null pointer becomes nullopt, and a header is copied
// and then freed, since the caller owns what ws_read_header returns.
std::optional<Header> read_header(int fd)
{
    ws_frame_header_t *h = TK_SYM(ws_read_header)(fd);
    if (!h)
        return std::nullopt;
    Header out{h->fin, h->opcode, h->plen, {h->mask_key[0], h->mask_key[1], h->mask_key[2], h->mask_key[3]}};
    free(h);
    return out;
}

// Builds a header by hand for the calls that take one, with no check on its values, so that tests
// can also pass an opcode that does not fit in four bits. Starting from h{} leaves no field unset.
ws_frame_header_t native(uint8_t fin, uint8_t opcode, uint32_t plen, const key_t4 &k = key)
{
    ws_frame_header_t h{};
    h.fin = fin;
    h.opcode = opcode;
    h.plen = plen;
    memcpy(h.mask_key, k.data(), 4);
    return h;
}

// Close frames as the server sends them: 0x88 is the final-fragment bit with opcode 8, 0x02 the
// payload length without a mask flag, and then the status code with its high byte first, so 0x03
// 0xE8 is 1000.
const std::string close_1000 = bytes({0x88, 0x02, 0x03, 0xE8});
const std::string close_1002 = bytes({0x88, 0x02, 0x03, 0xEA});
const std::string close_1007 = bytes({0x88, 0x02, 0x03, 0xEF});
const std::string close_1009 = bytes({0x88, 0x02, 0x03, 0xF1});
const std::string close_1011 = bytes({0x88, 0x02, 0x03, 0xF3});

// One input and everything that may be observed after a single read_header on it. A nullopt result
// means that no header may be returned; `sent` is checked separately, because a refusal may be
// silent or come with a close frame.
struct HeaderCase {
    std::string name;
    std::string input;
    bool end_input; // the client shuts its side after the input
    std::optional<Header> result;
    std::string sent;
    size_t unread; // bytes of the input the server must leave unread
};

// A close frame's status code as its payload begins with it.
std::string status(int code) { return bytes({code >> 8, code & 0xFF}); }

// The unread counts show where reading must stop. An unmasked frame of 7 bytes is refused after
// its first two, leaving 5; a length of 2^31 is refused after 2 + 8 bytes, leaving the 4 key
// bytes; a reserved bit is refused after the first byte. An oversized or fragmented control frame
// has its key read too, so exactly its payload is left.
std::vector<HeaderCase> header_cases()
{
    const std::string k = key_bytes();
    const std::string hi = masked("hi", key);
    // A ping one byte over the 125 allowed for control frames. It needs the 16-bit length form, so
    // 4 header bytes and 4 key bytes come before the 126 that must stay unread.
    const std::string long_ping = client_frame(0x89, pattern(126));
    return {
        {"text, 5 bytes", bytes({0x81, 0x85}) + k, false, Header{1, 1, 5, key}, "", 0},
        {"fragment, continuation", bytes({0x01, 0x80}) + k + bytes({0x00, 0x83}) + k, false, Header{0, 1, 0, key}, "",
         6},
        {"unknown opcode returned as read", bytes({0x83, 0x80}) + k, false, Header{1, 3, 0, key}, "", 0},
        {"reserved bit: nothing more read", bytes({0xC1, 0x85}) + k, false, std::nullopt, "", 5},
        {"unmasked frame", bytes({0x81, 0x05}) + "hello", false, std::nullopt, close_1002, 5},
        {"125 in the length byte", bytes({0x82, 0xFD}) + k, false, Header{1, 2, 125, key}, "", 0},
        {"126 form, 126", bytes({0x82, 0xFE, 0x00, 0x7E}) + k, false, Header{1, 2, 126, key}, "", 0},
        {"126 form, 256", bytes({0x82, 0xFE, 0x01, 0x00}) + k, false, Header{1, 2, 256, key}, "", 0},
        {"126 form, 65535", bytes({0x82, 0xFE, 0xFF, 0xFF}) + k, false, Header{1, 2, 65535, key}, "", 0},
        {"127 form, 5", bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0, 5}) + k, false, Header{1, 2, 5, key}, "", 0},
        {"127 form, 65536", bytes({0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0}) + k, false, Header{1, 2, 65536, key}, "", 0},
        {"127 form, 2^31 - 1", bytes({0x82, 0xFF, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}) + k, false,
         Header{1, 2, 0x7FFFFFFF, key}, "", 0},
        {"127 form, 2^31 refused", bytes({0x82, 0xFF, 0, 0, 0, 0, 0x80, 0, 0, 0}) + k, false, std::nullopt, close_1009,
         4},
        {"127 form, 2^32 + 5 refused, not cut to 5", bytes({0x82, 0xFF, 0, 0, 0, 1, 0, 0, 0, 5}) + k, false,
         std::nullopt, close_1009, 4},
        {"ping answered with its payload", bytes({0x89, 0x82}) + k + hi, false, Header{1, 9, 2, key},
         bytes({0x8A, 0x02}) + "hi", 0},
        {"empty ping", client_frame(0x89, ""), false, Header{1, 9, 0, key}, bytes({0x8A, 0x00}), 0},
        {"ping of 125 bytes", client_frame(0x89, pattern(125)), false, Header{1, 9, 125, key},
         bytes({0x8A, 0x7D}) + pattern(125), 0},
        {"ping of 126 bytes refused unread", long_ping, false, std::nullopt, close_1002, 126},
        // The peer going away part-way: nothing not received is used.
        {"end before anything", "", true, std::nullopt, "", 0},
        {"end after the first byte", bytes({0x81}), true, std::nullopt, "", 0},
        {"end inside the 16-bit length", bytes({0x81, 0xFE, 0x01}), true, std::nullopt, "", 0},
        {"end inside the 64-bit length", bytes({0x81, 0xFF, 0, 0, 0, 0, 0}), true, std::nullopt, "", 0},
        {"end inside the key", bytes({0x81, 0x85, 0x37, 0xFA}), true, std::nullopt, "", 0},
        {"end inside a ping's payload: no pong", bytes({0x89, 0x82}) + k + hi.substr(0, 1), true, Header{1, 9, 2, key},
         "", 0},
        // Control frames come whole and short: a fragmented or long one is
        // refused before its payload is read, a ping without its pong.
        {"fragmented ping: no pong", client_frame(0x09, "hi"), false, std::nullopt, close_1002, 2},
        {"fragmented pong", client_frame(0x0A, "hi"), false, std::nullopt, close_1002, 2},
        {"fragmented close", client_frame(0x08, status(1000)), false, std::nullopt, close_1002, 2},
        {"fragmented reserved control opcode", client_frame(0x0B, ""), false, std::nullopt, close_1002, 0},
        {"pong of 126 bytes", client_frame(0x8A, pattern(126)), false, std::nullopt, close_1002, 126},
        {"close of 126 bytes", client_frame(0x88, status(1000) + pattern(124)), false, std::nullopt, close_1002, 126},
        {"pong returned, its payload left to the caller", client_frame(0x8A, "hi"), false, Header{1, 10, 2, key}, "",
         2},
        {"reserved control opcode returned as read", client_frame(0x8B, ""), false, Header{1, 11, 0, key}, "", 0},
        {"end inside a close's payload: no answer", client_frame(0x88, status(1000)).substr(0, 7), true,
         Header{1, 8, 2, key}, "", 0},
    };
}

// Close frames: the payload is read and checked, and answered with 1000
// when it may be sent, else with 1002 (the shape or the status code) or
// 1007 (the reason). Nothing is left unread either way.
std::vector<HeaderCase> close_cases()
{
    struct Close {
        std::string name, payload;
        bool accepted;
        std::string answer;
    };
    // A reason can have 123 bytes at most, since the two code bytes bring it to the 125 of a
    // control frame. A one-byte payload cannot hold a code and counts as a bad shape. The last
    // entry has two faults at once and fixes which is reported: the code is judged before the
    // reason, giving 1002 and not 1007.
    std::vector<Close> closes = {
        {"empty", "", true, close_1000},
        {"one byte", "\x03", false, close_1002},
        {"with a reason", status(1000) + "bye", true, close_1000},
        {"with a 123-byte reason", status(1000) + pattern(123), true, close_1000},
        {"with U+0000 and 4-byte UTF-8 in its reason", status(1001) + std::string("a\0\xF0\x9F\x98\x80", 6), true,
         close_1000},
        {"reason with an encoded surrogate",
         status(1000) + "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5\xED\xA0\x80\x65\x64\x69\x74\x65\x64", false,
         close_1007},
        {"reason cut inside a character", status(1000) + "ok\xE2\x82", false, close_1007},
        {"reason holding 0xFF", status(1000) + "\xFF", false, close_1007},
        {"a code that may not be sent wins over a bad reason", status(1005) + "\xFF", false, close_1002},
    };
    // Codes at both ends of the accepted ranges; their counterparts just outside, such as 999,
    // 2999 and 5000, are in the refused list below.
    for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 3999, 4000, 4999})
        closes.push_back({"code " + std::to_string(code), status(code), true, close_1000});
    for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535})
        closes.push_back({"code " + std::to_string(code), status(code), false, close_1002});

    std::vector<HeaderCase> cases;
    for (const Close &c : closes) {
        std::optional<Header> result;
        // A refused close gives no header although an answer is sent. An accepted one keeps its
        // full length: with the reason "bye", plen is 2 + 3 = 5, even though the payload has
        // already been read.
        if (c.accepted)
            result = Header{1, 8, static_cast<uint32_t>(c.payload.size()), key};
        // The four bytes of "next" follow the frame and must be all that is left: fewer would mean
        // the codec read past the close, more that it left some of the payload.
        cases.push_back({"close, " + c.name, client_frame(0x88, c.payload) + "next", false, result, c.answer, 4});
    }
    return cases;
}

// Each case gets a new pair, so leftovers cannot reach the next one. The whole input is written
// before the codec runs, in the same thread, which works because the inputs are small enough to
// wait in the socket buffer.
void check_header_cases(int type, const std::vector<HeaderCase> &cases)
{
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(type);
        p.write(c.input);
        if (c.end_input)
            p.end_input();
        // The codec has to run before the two queue checks, which look at what it sent and what it
        // left behind.
        EXPECT_EQ(read_header(p.server), c.result);
        EXPECT_EQ(p.sent_by_server(), c.sent);
        EXPECT_EQ(p.unread_by_server().size(), c.unread);
    }
}

} // namespace

TEST(ReadHeader, CasesInOneWrite) { check_header_cases(SOCK_STREAM, header_cases()); }

// Every receive returns a single byte: fields and ping payloads are
// completed by further receives.
TEST(ReadHeader, CasesOneByteAtATime) { check_header_cases(SOCK_SEQPACKET, header_cases()); }

// Both socket types are used because the close payload is read inside ws_read_header, where short
// receives must be completed as well.
TEST(ReadHeader, CloseFramesChecked)
{
    check_header_cases(SOCK_STREAM, close_cases());
    check_header_cases(SOCK_SEQPACKET, close_cases());
}

// The calls must follow the stream: the ping's payload is taken by ws_read_header itself, but the
// text payload has to be read with ws_read_data before the next header, or its "x" would be taken
// for a frame's first byte.
TEST(ReadHeader, FramesReadOneAfterAnother)
{
    Pair p;
    p.write(client_frame(0x89, "ping!") + client_frame(0x81, "x") + client_frame(0x88, ""));
    auto read_data = TK_SYM(ws_read_data);

    EXPECT_EQ(read_header(p.server), (Header{1, 9, 5, key}));
    std::optional<Header> text = read_header(p.server);
    ASSERT_TRUE(text);
    ws_frame_header_t h = native(1, 1, text->plen);
    uint8_t buf[1];
    // A max of -1 asks for all that plen says, so the buffer must hold plen bytes; here that is
    // one.
    EXPECT_EQ(read_data(p.server, &h, -1, buf), 1);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(read_header(p.server), (Header{1, 8, 0, key}));
    // The pong comes before the close, in the order in which the frames were read.
    EXPECT_EQ(p.sent_by_server(), bytes({0x8A, 0x05}) + "ping!" + close_1000);
}

// With plen 0 the call returns 0 without touching the socket, whatever max says. A receive here
// would take bytes of the next frame, or block if there were none.
TEST(ReadData, EmptyPayloadReceivesNothing)
{
    Pair p;
    p.write("rest");
    ws_frame_header_t h = native(1, 1, 0);
    uint8_t buf[8];
    EXPECT_EQ(TK_SYM(ws_read_data)(p.server, &h, 4, buf), 0);
    EXPECT_EQ(p.unread_by_server(), "rest");
}

// The smaller of max and plen decides: 4 of 10 bytes are taken, plen drops to 6, and those 6 stay
// in the socket for later calls.
TEST(ReadData, MaxLimitsTheReceiveAndLowersPlen)
{
    Pair p;
    p.write(masked("0123456789", key));
    ws_frame_header_t h = native(1, 1, 10);
    uint8_t buf[10];
    EXPECT_EQ(TK_SYM(ws_read_data)(p.server, &h, 4, buf), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "0123");
    EXPECT_EQ(h.plen, 6u);
    EXPECT_EQ(p.unread_by_server().size(), 6u);
}

// The mask phase carries over from one call to the next, so any split of
// the payload unmasks to the same bytes.
TEST(ReadData, PayloadReadInPiecesComesOutRight)
{
    struct Case {
        size_t size;
        std::vector<int> pieces; // max per call; -1 = no limit
    };
    // The pieces of each case add up to its size, with -1 taking the rest. {4, 4, 2} stops on
    // multiples of the key length, where a lost phase would go unnoticed; {3, 7} and {5, -1}
    // resume in the middle of the key. In the last case 1024 + 3 + 7 = 1034 bytes go first,
    // leaving 64502.
    const std::vector<Case> cases = {
        {10, {-1}},
        {10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {10, {3, 7}},
        {10, {4, 4, 2}},
        {10, {5, -1}},
        {10, {3, 3, 3, 1}},
        {1500, {1023, 1, 2, 474}},
        {65536, {1024, 3, 7, -1}},
    };
    auto read_data = TK_SYM(ws_read_data);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, " << testing::PrintToString(c.pieces));
        Pair p;
        const std::string plain = pattern(c.size);
        // Written from a second thread because 65536 bytes may not fit in the socket buffer, and a
        // write in this thread could then block before any read begins.
        std::thread writer([&] { p.write(masked(plain, key)); });
        ws_frame_header_t h = native(1, 2, static_cast<uint32_t>(c.size));
        std::string out;
        std::vector<uint8_t> buf(c.size);
        for (int max : c.pieces) {
            // A receive may return less than asked: go on until the piece is done.
            size_t want = max < 0 ? h.plen : static_cast<size_t>(max);
            while (want > 0) {
                // Each receive starts again at the front of buf, so its bytes are appended to
                // `out` at once. The buffer has the size of the whole payload, which is enough for
                // a call without a limit.
                int n = read_data(p.server, &h, max < 0 ? -1 : static_cast<int>(want), buf.data());
                ASSERT_GT(n, 0);
                out.append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
                want -= static_cast<size_t>(n);
            }
        }
        writer.join();
        EXPECT_EQ(h.plen, 0u);
        // Compared as a truth value so that a failure does not print two payloads of up to 64 KiB.
        EXPECT_TRUE(out == plain) << "payload differs";
    }
}

// A failed call changes neither plen nor the key, while a partly filled one updates both, so the
// header always tells how much of the payload is still due.
TEST(ReadData, FailureLeavesTheHeaderUnchanged)
{
    auto read_data = TK_SYM(ws_read_data);
    uint8_t buf[10];
    ws_frame_header_t h = native(1, 1, 10);
    EXPECT_EQ(read_data(-1, &h, -1, buf), -1);
    EXPECT_EQ(h.plen, 10u);

    // The peer gone before the frame's end: a failure, not "nothing left".
    Pair p;
    p.write(masked("ab", key));
    p.end_input();
    // Ten bytes are due but two have come before the end, so the call reports those two and lowers
    // plen to 8.
    EXPECT_EQ(read_data(p.server, &h, -1, buf), 2);
    EXPECT_EQ(h.plen, 8u);
    // After two bytes the next one is masked with key[2], so the key is stored turned by two
    // places, ready for a call that starts counting at 0 again.
    const key_t4 turned = {key[2], key[3], key[0], key[1]};
    EXPECT_EQ(0, memcmp(h.mask_key, turned.data(), 4));
    // The end of the stream gives -1 here. A result of 0 would look the same as a payload that has
    // been fully read.
    EXPECT_EQ(read_data(p.server, &h, -1, buf), -1);
    EXPECT_EQ(h.plen, 8u);
    EXPECT_EQ(0, memcmp(h.mask_key, turned.data(), 4));
}

// pong is called directly, so the refusal is shown to be its own and not just that of
// ws_read_header. It answers with 1002 and receives none of the 126 bytes.
TEST(Pong, OversizedPingIsRefusedUnread)
{
    Pair p;
    p.write(pattern(126));
    TK_SYM(pong)(p.server, 126, key.data());
    EXPECT_EQ(p.sent_by_server(), close_1002);
    EXPECT_EQ(p.unread_by_server().size(), 126u);
}

// What the server sends, one element per send call.
std::vector<std::string> sends_of(const std::function<void(int)> &f) { return harness::capture_sends(f, true).sends; }

TEST(Send, TextFramesInTheThreeLengthForms)
{
    struct Case {
        size_t size;
        std::vector<std::string> head; // the sends before the payload
    };
    // The first byte, the length byte, any extended length and the payload are separate sends. The
    // sizes sit on both sides of each change of form: 125 and 126, 65535 and 65536. Zero bytes are
    // built with bytes(), because a string made from a literal would end at the first zero.
    const std::vector<Case> cases = {
        {5, {"\x81", "\x05"}},
        {0, {"\x81", bytes({0x00})}},
        {125, {"\x81", "\x7D"}},
        {126, {"\x81", "\x7E", bytes({0x00, 0x7E})}},
        {65535, {"\x81", "\x7E", "\xFF\xFF"}},
        {65536, {"\x81", "\x7F", bytes({0, 0, 0, 0, 0, 1, 0, 0})}},
    };
    auto ws_t_ = TK_SYM(ws_t);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string text = c.size == 5 ? "hello" : pattern(c.size);
        std::vector<std::string> expected = c.head;
        // The payload counts as a send of its own even when empty, so size 0 expects three sends,
        // the last one "".
        expected.push_back(text);
        // ws_t is given no length, so the text ends at its terminating zero.
        EXPECT_EQ(sends_of([&](int fd) { ws_t_(fd, text.c_str()); }), expected);
    }
}

// Here the length is an argument, so the zero byte inside the data is sent like any other. A
// length of 0 still sends a whole frame with an empty payload; a negative one sends nothing.
TEST(Send, BinaryFrames)
{
    auto ws_b_ = TK_SYM(ws_b);
    const std::string data("A\0B", 3);
    auto as_bytes = [](const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); };
    EXPECT_EQ(sends_of([&](int fd) { ws_b_(fd, as_bytes(data), 3); }),
              (std::vector<std::string>{"\x82", "\x03", data}));
    EXPECT_EQ(sends_of([&](int fd) { ws_b_(fd, as_bytes(data), 0); }),
              (std::vector<std::string>{"\x82", bytes({0}), ""}));
    EXPECT_EQ(sends_of([&](int fd) { ws_b_(fd, as_bytes(data), -1); }), std::vector<std::string>{});
}

// The headers from native() carry a key, yet no mask flag or key bytes are expected on the wire.
// 70000 is 0x11170, hence the last three bytes 0x01, 0x11, 0x70 of the 64-bit length.
TEST(Send, HeaderLayout)
{
    auto send_header = TK_SYM(_send_header);
    auto send_frame = TK_SYM(ws_send_frame);
    using V = std::vector<std::string>;
    EXPECT_EQ(sends_of([&](int fd) { send_header(fd, native(0, 0, 3)); }), (V{bytes({0x00}), "\x03"}));
    EXPECT_EQ(sends_of([&](int fd) { send_header(fd, native(1, 10, 70000)); }),
              (V{"\x8A", "\x7F", bytes({0, 0, 0, 0, 0, 0x01, 0x11, 0x70})}));
    // Opcodes beyond four bits never reach the reserved bits.
    EXPECT_EQ(sends_of([&](int fd) { send_header(fd, native(1, 0x7A, 0)); }), (V{"\x8A", bytes({0})}));
    const uint8_t data[] = {'p', 'q', 'r'};
    // plen sets how much is sent, not the size of the array: two of the three bytes go out.
    EXPECT_EQ(sends_of([&](int fd) { send_frame(fd, data, native(0, 2, 2)); }), (V{"\x02", "\x02", "pq"}));
}

TEST(Send, Close)
{
    auto ws_close_ = TK_SYM(ws_close);
    using V = std::vector<std::string>;
    EXPECT_EQ(sends_of([&](int fd) { ws_close_(fd, 1000); }), (V{"\x88", "\x02", "\x03\xE8"}));
    EXPECT_EQ(sends_of([&](int fd) { ws_close_(fd, 1011); }), (V{"\x88", "\x02", "\x03\xF3"}));
    // The code is cut to its low 16 bits, so 0x12345 goes out as 0x2345.
    EXPECT_EQ(sends_of([&](int fd) { ws_close_(fd, 0x12345); }), (V{"\x88", "\x02", "\x23\x45"}));
}

TEST(SendFile, FragmentsInBlocksOf1024)
{
    harness::TempDir dir;
    // Two full blocks and five bytes, which gives a first, a middle and a last fragment; the
    // smaller files are prefixes of it.
    const std::string big = pattern(2048 + 5);
    struct Case {
        const char *name;
        std::string path;
        std::vector<std::string> sends;
    };
    // The four sends or fewer of a frame are spelled out by the two helpers: `frame` for a length
    // that fits in one byte, `frame_ext` for the 16-bit form, where 1024 is 0x04 0x00 and 476 is
    // 0x01 0xDC.
    auto frame = [](int first, std::string len, std::string payload) {
        return std::vector<std::string>{std::string(1, static_cast<char>(first)), len, payload};
    };
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    auto frame_ext = [](int first, int ext_hi, int ext_lo, std::string payload) {
        return std::vector<std::string>{std::string(1, static_cast<char>(first)), "\x7E", bytes({ext_hi, ext_lo}),
                                        payload};
    };
    harness::write_file(dir.file("empty"), "");
    harness::write_file(dir.file("small"), "abc");
    harness::write_file(dir.file("1024"), big.substr(0, 1024));
    harness::write_file(dir.file("1500"), big.substr(0, 1500));
    harness::write_file(dir.file("2053"), big);
    // A file shorter than a block is one final binary frame, 0x82. Longer ones start with 0x02, go
    // on with 0x00 and end with 0x80. A file of exactly 1024 bytes fills its first block without
    // showing that it has ended, so an empty final frame follows. A file that cannot be opened or
    // read gives a close with 1011 instead.
    const std::vector<Case> cases = {
        {"empty file", dir.file("empty"), frame(0x82, bytes({0}), "")},
        {"small file", dir.file("small"), frame(0x82, "\x03", "abc")},
        {"1024 bytes: empty final frame", dir.file("1024"),
         join({frame_ext(0x02, 0x04, 0x00, big.substr(0, 1024)), frame(0x80, bytes({0}), "")})},
        {"1500 bytes", dir.file("1500"),
         join({frame_ext(0x02, 0x04, 0x00, big.substr(0, 1024)), frame_ext(0x80, 0x01, 0xDC, big.substr(1024, 476))})},
        {"2053 bytes", dir.file("2053"),
         join({frame_ext(0x02, 0x04, 0x00, big.substr(0, 1024)), frame_ext(0x00, 0x04, 0x00, big.substr(1024, 1024)),
               frame(0x80, "\x05", big.substr(2048))})},
        {"missing file", dir.file("none"), {"\x88", "\x02", "\x03\xF3"}},
        {"a directory: read error", dir.path, {"\x88", "\x02", "\x03\xF3"}},
    };
    auto ws_f_ = TK_SYM(ws_f);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sends_of([&](int fd) { ws_f_(fd, c.path.c_str()); }), c.sends);
    }
}

// 1 when every send went out; 0 on a peer that has gone, after the first
// failed send, and for what the senders refuse.
TEST(Send, ResultsSayWhetherTheFrameWentOut)
{
    harness::TempDir dir;
    harness::write_file(dir.file("f"), pattern(3000));
    const uint8_t data[] = {'a', 'b'};
    // The same functions run against a working and a closed peer. A plen of 70000 makes
    // _send_header use its longest form, and 3000 bytes make ws_f send three fragments.
    const std::vector<std::pair<const char *, std::function<int(int)>>> senders = {
        {"_send_header", [](int fd) { return TK_SYM(_send_header)(fd, native(1, 2, 70000)); }},
        {"ws_send_frame", [&](int fd) { return TK_SYM(ws_send_frame)(fd, data, native(1, 2, 2)); }},
        {"ws_t", [](int fd) { return TK_SYM(ws_t)(fd, "hello"); }},
        {"ws_b", [&](int fd) { return TK_SYM(ws_b)(fd, data, 2); }},
        {"ws_f", [&](int fd) { return TK_SYM(ws_f)(fd, dir.file("f").c_str()); }},
        {"ws_close", [](int fd) { return TK_SYM(ws_close)(fd, 1000); }},
    };
    for (const auto &sender : senders) {
        SCOPED_TRACE(sender.first);
        const std::function<int(int)> &send = sender.second;
        // Starts at a value that no sender should return, so a result that was not set cannot pass
        // for 1 or 0.
        int result = -1;
        harness::capture_sends([&](int fd) { result = send(fd); }, true);
        EXPECT_EQ(result, 1);
        Pair gone(SOCK_SEQPACKET);
        close(gone.client);
        // Marks the end as already closed, so that the destructor does not close the number again.
        gone.client = -1;
        EXPECT_EQ(send(gone.server), 0);
    }
    int result = -1;
    auto sends = harness::capture_sends([&](int fd) { result = TK_SYM(ws_f)(fd, dir.path.c_str()); }, true).sends;
    // The close frame itself goes out, but the result speaks for the file, which did not.
    EXPECT_EQ(result, 0) << "a read error ends in 1011";
    EXPECT_EQ(sends, (std::vector<std::string>{"\x88", "\x02", "\x03\xF3"}));
    EXPECT_EQ(TK_SYM(ws_f)(-1, dir.file("missing").c_str()), 0);
    EXPECT_EQ(TK_SYM(ws_b)(-1, data, -1), 0);
}

// A frame written by the codec is read back by the codec once masked.
TEST(RoundTrip, LongFormsBothWays)
{
    auto read_data = TK_SYM(ws_read_data);
    for (size_t size : {125u, 126u, 65535u, 65536u}) {
        SCOPED_TRACE(size);
        const std::string plain = pattern(size);
        std::string wire = harness::capture_sends([&](int fd) { TK_SYM(ws_t)(fd, plain.c_str()); }).wire;
        // Set the mask flag and insert a key after the length fields.
        size_t head = size <= 125 ? 2 : size < 65536 ? 4 : 10;
        std::string frame = wire.substr(0, head);
        frame[1] = static_cast<char>(frame[1] | 0x80);
        frame += key_bytes() + masked(wire.substr(head), key);
        // Ties the codec's own output to the frame builder of the tests, so the two cannot drift
        // apart in how they write lengths.
        EXPECT_EQ(frame, client_frame(0x81, plain));

        Pair p;
        std::thread writer([&] { p.write(frame); });
        std::optional<Header> h = read_header(p.server);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->plen, size);
        ws_frame_header_t nh = native(1, 1, h->plen);
        std::string out;
        std::vector<uint8_t> buf(size);
        // ws_read_data lowers plen by what it returns, which ends the loop. At 1000 bytes a call
        // at most, 65536 bytes take 66 calls or more, and the key turns along with them.
        while (nh.plen > 0) {
            int n = read_data(p.server, &nh, 1000, buf.data());
            ASSERT_GT(n, 0);
            out.append(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(n));
        }
        writer.join();
        EXPECT_TRUE(out == plain);
    }
}
