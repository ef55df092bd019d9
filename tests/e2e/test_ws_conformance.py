"""The example site's WebSocket echo (/lua/ws) put through the cases a
WebSocket conformance suite puts to a server: framing, pings and pongs,
reserved bits, opcodes, fragmentation, UTF-8, limits and closing.

Each case opens its own connection to build/tarn, sends client frames as
written in its table (some in small chunks, some only once the server has
answered what came before, which shows that the server fails a connection
as soon as it has seen the fault) and reads everything the server sends
until it ends the connection. Every frame must be one a server may send;
what they carry (whole messages, pongs, the close and its code) must be
what RFC 6455 requires. How the echo cuts a long message into fragments
is its own affair, so messages are compared whole.
"""
import codecs
import socket
import struct
import unittest

import tarnlib

# Guards against a hang only; no test measures time. A server that fails
# to answer where a case waits for it meets WAIT_GUARD.
HANG_GUARD = 60
WAIT_GUARD = 20
KEY = b"\x9a\x1c\x5e\xf3"
MIB = 1 << 20


def frame(opcode, payload=b"", fin=True, rsv=0, mask=True, length=None):
    """A client frame: masked (unless `mask` is false), the shortest length
    form for `length` (default: the payload's)."""
    n = len(payload) if length is None else length
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    flag = 0x80 if mask else 0
    if n < 126:
        head = struct.pack("!BB", first, flag | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, flag | 126, n)
    else:
        head = struct.pack("!BBQ", first, flag | 127, n)
    if not mask:
        return head + payload
    return head + KEY + bytes(b ^ KEY[i % 4] for i, b in enumerate(payload))


def server_frame(opcode, payload=b""):
    """A frame as the server sends it: final, unmasked."""
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


def text(payload):
    return frame(1, payload.encode() if isinstance(payload, str) else payload)


def close(code=None, reason=b""):
    return frame(8, b"" if code is None else struct.pack("!H", code) + reason)


def answer_close(code):
    return server_frame(8, struct.pack("!H", code))


def echo(payload, opcode=1):
    return server_frame(opcode, payload.encode() if isinstance(payload, str) else payload)


def pong(payload=b""):
    return server_frame(10, payload)


class Chunks:
    """Bytes sent in pieces of `size`, each its own send."""

    def __init__(self, data, size):
        self.data, self.size = data, size


class Wait:
    """Before anything more is sent, exactly these bytes must come."""

    def __init__(self, data):
        self.data = data


OK = answer_close(1000)
PROTOCOL_ERROR = answer_close(1002)
INVALID_PAYLOAD = answer_close(1007)
TOO_BIG = answer_close(1009)


# What may follow a text cut inside a character to finish it: nothing, or
# one to three more bytes, of which only the first has a narrow range.
ENDINGS = [b""] + [bytes([first]) + b"\x80" * more for first in range(0x80, 0xc0) for more in range(3)]


def viable(prefix):
    """Whether some bytes after `prefix` make it UTF-8 (Python's strict
    codec is the judge)."""
    for ending in ENDINGS:
        try:
            (prefix + ending).decode()
            return True
        except UnicodeDecodeError:
            pass
    return False


def first_wrong_byte(data):
    """The index of the byte at which `data` can no longer become UTF-8,
    len(data) when only its end is missing, None when it is UTF-8."""
    try:
        data.decode()
        return None
    except UnicodeDecodeError:
        pass
    for i in range(len(data)):
        if not viable(data[:i + 1]):
            return i
    return len(data)


# Markus Kuhn's UTF-8 decoder capability and stress test, by section.
KUHN = {
    "first of each length": [b"\x00", b"\xc2\x80", b"\xe0\xa0\x80", b"\xf0\x90\x80\x80", b"\xf8\x88\x80\x80\x80",
                             b"\xfc\x84\x80\x80\x80\x80"],
    "last of each length": [b"\x7f", b"\xdf\xbf", b"\xef\xbf\xbf", b"\xf7\xbf\xbf\xbf", b"\xfb\xbf\xbf\xbf\xbf",
                            b"\xfd\xbf\xbf\xbf\xbf\xbf"],
    "other boundaries": [b"\xed\x9f\xbf", b"\xee\x80\x80", b"\xef\xbf\xbd", b"\xf4\x8f\xbf\xbf", b"\xf4\x90\x80\x80"],
    "unexpected continuation bytes": [b"\x80", b"\xbf", b"\x80\xbf", b"\x80\xbf\x80", b"\x80\xbf\x80\xbf",
                                      b"\x80\xbf\x80\xbf\x80", b"\x80\xbf\x80\xbf\x80\xbf",
                                      b"\x80\xbf\x80\xbf\x80\xbf\x80", bytes(range(0x80, 0xc0))],
    "lonely start bytes": [b" ".join(bytes([b]) for b in range(lo, hi)) + b" "
                           for lo, hi in [(0xc0, 0xe0), (0xe0, 0xf0), (0xf0, 0xf8), (0xf8, 0xfc), (0xfc, 0xfe)]],
    "last continuation byte missing": [b"\xc0", b"\xe0\x80", b"\xf0\x80\x80", b"\xf8\x80\x80\x80",
                                       b"\xfc\x80\x80\x80\x80", b"\xdf", b"\xef\xbf", b"\xf7\xbf\xbf",
                                       b"\xfb\xbf\xbf\xbf", b"\xfd\xbf\xbf\xbf\xbf", b"\xc2", b"\xe1\x80",
                                       b"\xf1\x80\x80", b"\xc3\xa9 \xe2\x82"],
    "incomplete sequences together": [b"\xc0\xe0\x80\xf0\x80\x80\xf8\x80\x80\x80\xfc\x80\x80\x80\x80\xdf\xef\xbf"
                                      b"\xf7\xbf\xbf\xfb\xbf\xbf\xbf\xfd\xbf\xbf\xbf\xbf"],
    "impossible bytes": [b"\xfe", b"\xff", b"\xfe\xfe\xff\xff"],
    "overlong '/'": [b"\xc0\xaf", b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf", b"\xf8\x80\x80\x80\xaf",
                     b"\xfc\x80\x80\x80\x80\xaf"],
    "maximum overlong": [b"\xc1\xbf", b"\xe0\x9f\xbf", b"\xf0\x8f\xbf\xbf", b"\xf8\x87\xbf\xbf\xbf",
                         b"\xfc\x83\xbf\xbf\xbf\xbf"],
    "overlong NUL": [b"\xc0\x80", b"\xe0\x80\x80", b"\xf0\x80\x80\x80", b"\xf8\x80\x80\x80\x80",
                     b"\xfc\x80\x80\x80\x80\x80"],
    "single surrogates": [b"\xed\xa0\x80", b"\xed\xad\xbf", b"\xed\xae\x80", b"\xed\xaf\xbf", b"\xed\xb0\x80",
                          b"\xed\xbe\x80", b"\xed\xbf\xbf"],
    "paired surrogates": [a + b for a in (b"\xed\xa0\x80", b"\xed\xad\xbf", b"\xed\xae\x80", b"\xed\xaf\xbf")
                          for b in (b"\xed\xb0\x80", b"\xed\xbf\xbf")],
    "noncharacters": [b"\xef\xbf\xbe", b"\xef\xbf\xbf"] + [chr(c).encode() for c in range(0xfdd0, 0xfdf0)] +
                     [chr((plane << 16) | low).encode() for plane in range(1, 17) for low in (0xfffe, 0xffff)],
    "specials": ["\ufffd".encode(), b"\x00", b"a\x00b", "Hello-\u00b5@\u00df\u00f6\u00e4\u00fc\u00e0\u00e1-UTF-8!!".encode(),
                 "\u03ba\u1f79\u03c3\u03bc\u03b5".encode(), "\U0001f600 \u2713 gr\u00fc\u00dfe".encode()],
}

KOSME = "\u03ba\u1f79\u03c3\u03bc\u03b5".encode()


def utf8_cases():
    """Every vector whole in one frame, and in fragments of one byte each
    (the close sent as soon as the byte that cannot begin a character has
    come); a valid one is echoed whole."""
    cases = []
    for section, vectors in KUHN.items():
        for i, data in enumerate(vectors):
            name = "%s %d" % (section, i + 1)
            wrong = first_wrong_byte(data)
            if wrong is None:
                cases.append((name + ", one frame", [text(data), close(1000)], echo(data) + OK))
                frames = [frame(0 if j else 1, data[j:j + 1], fin=j == len(data) - 1) for j in range(len(data))]
                cases.append((name + ", one byte a fragment", frames + [close(1000)], echo(data) + OK))
                continue
            cases.append((name + ", one frame", [text(data), close(1000)], INVALID_PAYLOAD))
            steps = []
            for j in range(len(data)):
                steps.append(frame(0 if j else 1, data[j:j + 1], fin=j == len(data) - 1))
                if j == wrong:
                    steps.append(Wait(INVALID_PAYLOAD))
            if wrong == len(data):
                steps.append(Wait(INVALID_PAYLOAD))
            cases.append((name + ", one byte a fragment", steps + [close(1000)], b""))
    # Texts split at every byte into two fragments of one message.
    for at in range(len(KOSME) + 1):
        cases.append(("kosme split at %d" % at, [frame(1, KOSME[:at], fin=False), frame(0, KOSME[at:]), close(1000)],
                      echo(KOSME) + OK))
    # Every prefix of kosme as a whole text: whole characters are echoed,
    # a cut one fails at the message's end.
    for n in range(1, len(KOSME) + 1):
        prefix = KOSME[:n]
        cases.append(("kosme cut to %d bytes" % n, [text(prefix), close(1000)],
                      (echo(prefix) + OK) if first_wrong_byte(prefix) is None else INVALID_PAYLOAD))
    return cases


PART1 = KOSME
PART2 = b"\xf4\x90\x80\x80"  # U+110000
PART3 = b"edited"
WHOLE = PART1 + PART2 + PART3
WHOLE_HEAD = frame(1, WHOLE)[:-len(WHOLE)]
MASKED_WHOLE = frame(1, WHOLE)[len(WHOLE_HEAD):]

CASES = {
    "framing": [
        ("text of %d bytes" % n, [text("*" * n), close(1000)], echo("*" * n) + OK)
        for n in (0, 1, 125, 126, 127, 128, 65535, 65536)
    ] + [
        ("binary of %d bytes" % n, [frame(2, b"\xfe" * n), close(1000)], echo(b"\xfe" * n, 2) + OK)
        for n in (0, 1, 125, 126, 127, 128, 65535, 65536)
    ] + [
        ("text of 65536 bytes in chunks of 997", [Chunks(text("*" * 65536), 997), close(1000)],
         echo("*" * 65536) + OK),
        ("binary of 65536 bytes in chunks of 997", [Chunks(frame(2, b"\xfe" * 65536), 997), close(1000)],
         echo(b"\xfe" * 65536, 2) + OK),
        ("64-bit length form for a short text", [struct.pack("!BBQ", 0x81, 0xff, 5) + frame(1, b"hello")[2:],
                                                 close(1000)], echo("hello") + OK),
        ("unmasked frame", [frame(1, b"hello", mask=False)], PROTOCOL_ERROR),
        ("announced length of 2^31", [struct.pack("!BBQ", 0x82, 0xff, 1 << 31) + KEY], TOO_BIG),
        ("a text and a binary message in one write", [text("one") + frame(2, b"two") + close(1000)],
         echo("one") + echo(b"two", 2) + OK),
    ],
    "pings and pongs": [
        ("empty ping", [frame(9), close(1000)], pong() + OK),
        ("ping with a text", [frame(9, b"Hello, world!"), close(1000)], pong(b"Hello, world!") + OK),
        ("ping with bytes", [frame(9, b"\x00\xff\xfe\xfd\xfc\xfb\x00\xff"), close(1000)],
         pong(b"\x00\xff\xfe\xfd\xfc\xfb\x00\xff") + OK),
        ("ping of 125 bytes", [frame(9, b"\xfe" * 125), close(1000)], pong(b"\xfe" * 125) + OK),
        ("ping of 126 bytes", [frame(9, b"\xfe" * 126), close(1000)], PROTOCOL_ERROR),
        ("ping of 125 bytes a byte at a time", [Chunks(frame(9, b"\xfe" * 125), 1), close(1000)],
         pong(b"\xfe" * 125) + OK),
        ("unsolicited empty pong", [frame(10), close(1000)], OK),
        ("unsolicited pong with a payload", [frame(10, b"unsolicited pong payload"), close(1000)], OK),
        ("pong, then ping", [frame(10, b"ping payload"), frame(9, b"ping payload"), close(1000)],
         pong(b"ping payload") + OK),
        ("ten pings", [frame(9, b"payload-%d" % i) for i in range(10)] + [close(1000)],
         b"".join(pong(b"payload-%d" % i) for i in range(10)) + OK),
        ("ten pings a byte at a time", [Chunks(b"".join(frame(9, b"payload-%d" % i) for i in range(10)), 1),
                                        close(1000)],
         b"".join(pong(b"payload-%d" % i) for i in range(10)) + OK),
    ],
    # Nothing is sent back for a reserved bit: the connection just ends.
    "reserved bits": [
        ("RSV1 on a text", [frame(1, b"Hello", rsv=1)], b""),
        ("RSV2 after a text, before a ping", [text("Hello"), frame(1, b"Hello", rsv=2), frame(9)], echo("Hello")),
        ("RSV3 after a text, before a ping", [text("Hello"), frame(1, b"Hello", rsv=3), frame(9)], echo("Hello")),
        ("RSV4 in chunks", [Chunks(text("Hello") + frame(1, b"Hello", rsv=4) + frame(9), 1)], echo("Hello")),
        ("RSV5 on a binary", [frame(2, b"\xff" * 8, rsv=5)], b""),
        ("RSV6 on a ping", [text("Hello"), frame(9, b"Hello", rsv=6), frame(9)], echo("Hello")),
        ("RSV7 on a close", [text("Hello"), frame(8, rsv=7), frame(9)], echo("Hello")),
    ],
    "opcodes": [
        ("reserved data opcode %d" % op, [text("Hello"), frame(op, b"reserved"), frame(9)],
         echo("Hello") + PROTOCOL_ERROR) for op in range(3, 8)
    ] + [
        ("reserved control opcode %d" % op, [text("Hello"), frame(op, b"reserved"), frame(9)],
         echo("Hello") + PROTOCOL_ERROR) for op in range(11, 16)
    ] + [
        ("reserved opcode 7 in chunks", [Chunks(text("Hello") + frame(7) + frame(9), 1)],
         echo("Hello") + PROTOCOL_ERROR),
    ],
    "fragmentation": [
        ("fragmented ping", [frame(9, b"fragment1", fin=False), frame(0, b"fragment2")], PROTOCOL_ERROR),
        ("fragmented pong", [frame(10, b"fragment1", fin=False), frame(0, b"fragment2")], PROTOCOL_ERROR),
        ("fragmented close", [frame(8, b"\x03\xe8", fin=False), frame(0, b"")], PROTOCOL_ERROR),
        ("text in two fragments", [frame(1, b"fragment1", fin=False), frame(0, b"fragment2"), close(1000)],
         echo("fragment1fragment2") + OK),
        ("text in two fragments a byte at a time",
         [Chunks(frame(1, b"fragment1", fin=False) + frame(0, b"fragment2"), 1), close(1000)],
         echo("fragment1fragment2") + OK),
        ("binary in three fragments", [frame(2, b"\x00\x01", fin=False), frame(0, b"", fin=False),
                                       frame(0, b"\xff"), close(1000)], echo(b"\x00\x01\xff", 2) + OK),
        ("ping between two fragments", [frame(1, b"fragment1", fin=False), frame(9, b"pongme!"),
                                        frame(0, b"fragment2"), close(1000)],
         pong(b"pongme!") + echo("fragment1fragment2") + OK),
        ("ping between two fragments a byte at a time",
         [Chunks(frame(1, b"fragment1", fin=False) + frame(9, b"pongme!") + frame(0, b"fragment2"), 1),
          close(1000)], pong(b"pongme!") + echo("fragment1fragment2") + OK),
        ("pongs come while a message is open",
         [frame(1, b"fragment1", fin=False), frame(9, b"one"), Wait(pong(b"one")), frame(0, b"fragment2", fin=False),
          frame(9, b"two"), Wait(pong(b"two")), frame(0, b"fragment3", fin=False), frame(0, b"fragment4", fin=False),
          frame(0, b"fragment5"), close(1000)],
         echo("fragment1fragment2fragment3fragment4fragment5") + OK),
        ("final continuation without a message", [frame(0, b"non-continuation payload"), text("Hello, world!")],
         PROTOCOL_ERROR),
        ("continuation without a message a byte at a time",
         [Chunks(frame(0, b"non-continuation payload") + text("Hello, world!"), 1)], PROTOCOL_ERROR),
        ("open continuation without a message", [frame(0, b"fragment1", fin=False), frame(1, b"fragment2"),
                                                 frame(0, b"fragment3")], PROTOCOL_ERROR),
        ("continuation after a whole message", [frame(1, b"fragment1", fin=False), frame(0, b"fragment2"),
                                                frame(0, b"fragment3", fin=False), frame(1, b"fragment4")],
         echo("fragment1fragment2") + PROTOCOL_ERROR),
        ("two fragments both text", [frame(1, b"fragment1", fin=False), frame(1, b"fragment2")], PROTOCOL_ERROR),
        ("binary fragment inside a text", [frame(1, b"fragment1", fin=False), frame(2, b"fragment2")],
         PROTOCOL_ERROR),
        ("empty fragments", [frame(1, b"", fin=False), frame(0, b"", fin=False), frame(0, b""), close(1000)],
         echo("") + OK),
        ("empty first and last fragments", [frame(1, b"", fin=False), frame(0, b"middle", fin=False), frame(0, b""),
                                            close(1000)], echo("middle") + OK),
        ("text of 65536 bytes in fragments of 1300",
         [frame(0 if i else 1, b"*" * min(1300, 65536 - i), fin=i + 1300 >= 65536) for i in range(0, 65536, 1300)] +
         [close(1000)], echo("*" * 65536) + OK),
    ],
    # A text fails as soon as the byte that makes it wrong has come, inside
    # a frame too: the rest is sent only once the close is there.
    "failing early on UTF-8": [
        ("in the second of three fragments", [frame(1, PART1, fin=False), frame(0, PART2, fin=False),
                                              Wait(INVALID_PAYLOAD), frame(0, PART3)], b""),
        ("at the second byte of a fragment", [frame(1, PART1, fin=False), frame(0, PART2[:2], fin=False),
                                              Wait(INVALID_PAYLOAD), frame(0, PART2[2:] + PART3)], b""),
        ("in the second of three chunks of a frame", [WHOLE_HEAD + MASKED_WHOLE[:len(PART1)],
                                                      MASKED_WHOLE[len(PART1):len(PART1) + len(PART2)],
                                                      Wait(INVALID_PAYLOAD),
                                                      MASKED_WHOLE[len(PART1) + len(PART2):]], b""),
        ("at the second byte of a chunk", [WHOLE_HEAD + MASKED_WHOLE[:len(PART1)],
                                           MASKED_WHOLE[len(PART1):len(PART1) + 2], Wait(INVALID_PAYLOAD),
                                           MASKED_WHOLE[len(PART1) + 2:]], b""),
        ("invalid in one frame", [text(WHOLE)], INVALID_PAYLOAD),
        ("invalid a byte a fragment", [frame(0 if i else 1, WHOLE[i:i + 1], fin=i == len(WHOLE) - 1)
                                       for i in range(len(WHOLE))], INVALID_PAYLOAD),
        ("surrogate in a long text", [text(b"x" * 70000 + b"\xed\xa0\x80" + b"y" * 1000)], INVALID_PAYLOAD),
    ],
    "closing": [
        ("text, then close", [text("Hello"), close(1000)], echo("Hello") + OK),
        ("close, then close again", [close(1000), close(1000)], OK),
        ("close, then ping", [close(1000), frame(9)], OK),
        ("close, then text", [close(1000), text("Hello")], OK),
        ("open fragment, close, continuation", [frame(1, b"fragment1", fin=False), close(1000), frame(0, b"rest")],
         OK),
        ("256 KiB text, close, ping", [text("*" * 262144), close(1000), frame(9)], echo("*" * 262144) + OK),
        ("empty close", [close()], OK),
        ("close of one byte", [frame(8, b"\x03")], PROTOCOL_ERROR),
        ("close 1000 with a reason", [close(1000, b"Hello World!")], OK),
        ("close with a reason of 123 bytes", [close(1000, b"*" * 123)], OK),
        ("close with a reason of 124 bytes", [close(1000, b"*" * 124)], PROTOCOL_ERROR),
        ("close with a reason that is not UTF-8", [close(1000, KOSME + b"\xed\xa0\x80" + b"edited")],
         INVALID_PAYLOAD),
        ("close with a reason cut inside a character", [close(1000, KOSME[:-1])], INVALID_PAYLOAD),
        ("close with a UTF-8 reason", [close(1001, KOSME + b" \x00 \xf0\x9f\x98\x80")], OK),
        ("close in chunks of one byte", [Chunks(close(1000, b"bye"), 1)], OK),
    ] + [
        ("close with code %d" % code, [close(code)], OK)
        for code in (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000, 3999, 4000, 4999)
    ] + [
        ("close with code %d" % code, [close(code)], PROTOCOL_ERROR)
        for code in (0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535)
    ],
    # The echo holds a message of up to 16 MiB and refuses more, seeing
    # it from the announced lengths before any of the payload comes.
    "limits": [
        ("text announced as 16 MiB + 1", [struct.pack("!BBQ", 0x81, 0xff, 16 * MIB + 1) + KEY, Wait(TOO_BIG)], b""),
        ("binary announced as 16 MiB + 1", [struct.pack("!BBQ", 0x82, 0xff, 16 * MIB + 1) + KEY, Wait(TOO_BIG)], b""),
        ("8 MiB, then a fragment of 8 MiB + 1", [frame(2, b"\x01" * (8 * MIB), fin=False),
                                                 struct.pack("!BBQ", 0x00, 0xff, 8 * MIB + 1) + KEY, Wait(TOO_BIG)],
         b""),
        ("16 MiB in two fragments", [frame(2, b"\x02" * (8 * MIB), fin=False), frame(0, b"\x03" * (8 * MIB)),
                                     close(1000)], echo(b"\x02" * (8 * MIB) + b"\x03" * (8 * MIB), 2) + OK),
    ],
}


class Conformance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tarn = tarnlib.Tarn().start()
        cls.addClassCleanup(cls.tarn.stop)

    def tearDown(self):
        # The script never failed (the handler logs a failing script).
        self.assertNotIn("cannot run apis", self.tarn.stdout())

    def run_case(self, steps, answer):
        s, head = self.tarn.ws_handshake(timeout=HANG_GUARD)
        with s:
            self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for step in steps:
                if isinstance(step, Wait):
                    s.settimeout(WAIT_GUARD)
                    try:
                        got = tarnlib.read_exactly(s, len(step.data))
                    except socket.timeout:
                        got = b"(nothing)"
                    s.settimeout(HANG_GUARD)
                    if got != step.data:
                        self.fail("before the rest was sent: got %r, want %r" % (shorten(got), step.data))
                elif isinstance(step, Chunks):
                    for i in range(0, len(step.data), step.size):
                        send(s, step.data[i:i + step.size])
                else:
                    send(s, step)
            rest = tarnlib.read_to_close(s)
        try:
            got = events(rest)
        except ValueError as e:
            self.fail("a frame no server may send (%s): %r" % (e, shorten(rest)))
        want = events(answer)
        if got != want:
            self.fail("answer differs:\n got  %r\n want %r" % (shown(got), shown(want)))

    def run_table(self, cases):
        for name, steps, answer in cases:
            with self.subTest(name):
                self.run_case(steps, answer)

    def test_framing(self):
        self.run_table(CASES["framing"])

    def test_pings_and_pongs(self):
        self.run_table(CASES["pings and pongs"])

    def test_reserved_bits(self):
        self.run_table(CASES["reserved bits"])

    def test_opcodes(self):
        self.run_table(CASES["opcodes"])

    def test_fragmentation(self):
        self.run_table(CASES["fragmentation"])

    def test_utf8(self):
        self.run_table(utf8_cases())

    def test_failing_early_on_utf8(self):
        self.run_table(CASES["failing early on UTF-8"])

    def test_closing(self):
        self.run_table(CASES["closing"])

    def test_limits(self):
        self.run_table(CASES["limits"])


def send(s, data):
    # Once the server has failed the connection, the rest of a case may
    # meet a closed socket: what the server sent is still compared.
    try:
        s.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def shorten(data):
    return data if len(data) <= 200 else data[:100] + b"..." + data[-100:]


def events(data):
    """The server's bytes as a client sees them: whole messages, pongs and
    closes, in order. Raises ValueError on anything a server may not send:
    a mask, a reserved bit, a length not in its shortest form, a control
    frame fragmented or over 125 bytes, fragments out of order, a text
    that is not UTF-8, a frame cut short."""
    out, i, message = [], 0, None
    while i < len(data):
        if len(data) - i < 2:
            raise ValueError("frame cut short at %d" % i)
        first, second = data[i], data[i + 1]
        fin, op, n = first >> 7, first & 0x0F, second & 0x7F
        if first & 0x70 or second & 0x80:
            raise ValueError("reserved bit or mask in a server frame at %d" % i)
        i += 2
        if n >= 126:
            size = 2 if n == 126 else 8
            n = int.from_bytes(data[i:i + size], "big")
            if n < (126 if size == 2 else 65536):
                raise ValueError("length not in its shortest form at %d" % i)
            i += size
        payload = data[i:i + n]
        if len(payload) < n:
            raise ValueError("frame cut short at %d" % i)
        i += n
        if op >= 8:
            if not fin or n > 125 or op not in (8, 9, 10):
                raise ValueError("bad control frame (opcode %d)" % op)
            out.append(({8: "close", 9: "ping", 10: "pong"}[op], payload))
            continue
        if op == 0 and message is None or op in (1, 2) and message is not None or op > 2:
            raise ValueError("fragments out of order (opcode %d)" % op)
        if op:
            message = [op, payload]
        else:
            message[1] += payload
        if fin:
            if message[0] == 1:
                message[1].decode()  # UnicodeDecodeError is a ValueError
            out.append(("text" if message[0] == 1 else "binary", message[1]))
            message = None
    if message is not None:
        raise ValueError("message left open")
    return out


def shown(evs):
    return [(kind, shorten(payload)) for kind, payload in evs]


if __name__ == "__main__":
    unittest.main()
