"""The access log of a running tarn: a line per answered request, read
field by field against what the client really received, and its
rotation with SIGUSR1 while a load runs."""
import datetime
import http.client
import os
import select
import signal
import struct
import tempfile
import threading
import unittest

import tarnlib

# Bounds every blocking step; no test measures time.
GUARD = 60

# The example site's routes, and three of this test's own.
API = r"""
local std = modules.std()
local id = REQUEST.id
if REQUEST.path == "before" then error("failing before anything went out") end
if REQUEST.path == "after" then
  std._html(id)
  std._t(id, "half an answer")
  error("failing after the head")
end
if REQUEST.path == "nohead" then
  std._t(id, "a body without a head")
  return
end
dofile(__api__.apiroot .. "/example.lua")
"""


def site_files():
    with open(os.path.join(tarnlib.SITE, "config", "lua", "api.lua")) as f:
        example = f.read()
    return {"config/lua/api.lua": API, "config/lua/example.lua": example}


def masked_frame(opcode, payload):
    mask = os.urandom(4)
    body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + body


def websocket_session(t):
    """Every byte of an upgraded session: the 101 head, the echo of one
    text frame and the answer to a close frame."""
    s, head = t.ws_handshake("/lua/ws")
    with s:
        s.sendall(masked_frame(1, b"logged"))
        s.sendall(masked_frame(8, struct.pack("!H", 1000)))
        return head + tarnlib.read_to_close(s)


def first_status(data):
    """The status of the answer's first line after any 100 Continue; 9 for
    an answer that has none."""
    while data.startswith(b"HTTP/1.1 100 "):
        data = data.split(b"\r\n\r\n", 1)[1]
    return int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 9


def read_lines(path):
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    assert text == "" or text.endswith("\n"), "a torn last line in %s" % path
    return text.splitlines()


class Lines(unittest.TestCase):
    def test_a_line_per_request_field_by_field(self):
        agent = b'probe "1" \\ caf\xc3\xa9'
        cases = [
            # name, what the client sends (bytes, or a function of the host),
            # the request line logged, the status logged
            ("static", b"GET /hello.txt HTTP/1.1\r\nHost: x\r\nUser-Agent: " + agent +
             b"\r\nReferer: http://example.test/page\r\n\r\n", "GET /hello.txt HTTP/1.1", 200),
            ("static head", b"HEAD /hello.txt HTTP/1.0\r\n\r\n", "HEAD /hello.txt HTTP/1.0", 200),
            ("script", b"GET /lua/text?x=%22 HTTP/1.1\r\nHost: x\r\n\r\n", "GET /lua/text?x=%22 HTTP/1.1", 200),
            ("script failing before sending", b"GET /lua/before HTTP/1.1\r\nHost: x\r\n\r\n",
             "GET /lua/before HTTP/1.1", 500),
            ("script failing after sending", b"GET /lua/after HTTP/1.1\r\nHost: x\r\n\r\n",
             "GET /lua/after HTTP/1.1", 200),
            ("script sending no head", b"GET /lua/nohead HTTP/1.1\r\nHost: x\r\n\r\n",
             "GET /lua/nohead HTTP/1.1", 9),
            ("100 Continue first", b"POST /lua/text HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
             b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1",
             "POST /lua/text HTTP/1.1", 200),
            ("missing file", b"GET /missing.txt HTTP/1.1\r\nHost: x\r\n\r\n", "GET /missing.txt HTTP/1.1", 404),
            ("wrong method", b"DELETE /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n", "DELETE /hello.txt HTTP/1.1", 405),
            ("malformed", b"NOT HTTP AT ALL\r\n\r\n", "-", 400),
            ("head cut short", b"GET /hello.txt HT", "-", 408),
            ("upgrade", websocket_session, "GET /lua/ws HTTP/1.1", 101),
        ]
        with tempfile.TemporaryDirectory(prefix="tarn-log-") as folder:
            log = os.path.join(folder, "access.log")
            with tarnlib.Tarn(files=site_files(), args=["--access-log", log, "--timeout", "1"]) as t:
                received = []
                for name, send, _, _ in cases:
                    received.append(send(t) if callable(send) else t.exchange(send, timeout=GUARD))
                    self.assertTrue(received[-1], name)
            lines = read_lines(log)
        self.assertEqual(len(lines), len(cases), lines)
        now = datetime.datetime.now(datetime.timezone.utc)
        for (name, _, request, status), got, line in zip(cases, received, lines):
            with self.subTest(name):
                f = tarnlib.parse_access_line(line)
                self.assertIsNotNone(f, line)
                self.assertEqual(f["address"], "127.0.0.1")
                self.assertLess(abs((now - f["time"]).total_seconds()), 120)
                self.assertEqual(f["request"], request)
                self.assertEqual(f["status"], status)
                # Every byte that went out, heads (and 100 Continue) included.
                self.assertEqual(f["bytes"], len(got))
                self.assertEqual(first_status(got), status)
                # The head cut short waited out --timeout 1 (to the millisecond).
                self.assertGreaterEqual(f["seconds"], 0.99 if name == "head cut short" else 0.0)
        static = tarnlib.parse_access_line(lines[0])
        self.assertEqual(static["agent"], r'probe \"1\" \\ caf\xc3\xa9')
        self.assertEqual(static["referer"], "http://example.test/page")
        self.assertEqual(tarnlib.parse_access_line(lines[1])["agent"], "-")
        self.assertIn(b"half an answer", received[4])

    def test_standard_error_keeps_lines_apart_from_messages(self):
        with tarnlib.Tarn(args=["--access-log", "-"]) as t:
            for path in ["/hello.txt", "/missing.txt", "/lua/text"]:
                t.get(path).read()
            # Written within a second, or at the latest when tarn stops.
            t.wait_stderr('"GET /lua/text HTTP/1.1"', timeout=GUARD)
        lines = t.stderr().splitlines()
        self.assertRegex(lines[0] + "\n", tarnlib.LISTENING)
        logged = [tarnlib.parse_access_line(line) for line in lines[1:]]
        others = [line for line, f in zip(lines[1:], logged) if f is None]
        self.assertEqual([f["status"] for f in logged if f], [200, 404, 200])
        for line in others:
            self.assertRegex(line, tarnlib.MESSAGE)
        self.assertIn("[info] tarn: stopping", others[-1])


@unittest.skipUnless(os.environ.get("TARN_BARE_PLUGIN"), "TARN_BARE_PLUGIN names no plugin (run from CTest)")
class PluginThatCannotTell(unittest.TestCase):
    def test_its_answers_are_logged_000(self):
        with tempfile.TemporaryDirectory(prefix="tarn-bare-") as folder:
            log = os.path.join(folder, "access.log")
            with tarnlib.Tarn(args=["--plugin", os.environ["TARN_BARE_PLUGIN"], "--access-log", log]) as t:
                got = t.exchange(b"GET /lua HTTP/1.1\r\nHost: x\r\n\r\n", timeout=GUARD)
            self.assertTrue(got.startswith(b"HTTP/1.0 200 OK"), got)
            (line,) = read_lines(log)
        f = tarnlib.parse_access_line(line)
        self.assertEqual((f["request"], f["status"], f["bytes"]), ("GET /lua HTTP/1.1", 0, len(got)))


class Refused(unittest.TestCase):
    def test_a_full_queue_is_logged_by_the_accepting_thread(self):
        with tempfile.TemporaryDirectory(prefix="tarn-full-") as folder:
            os.mkfifo(os.path.join(folder, "fifo"))
            log = os.path.join(folder, "access.log")
            with tarnlib.Tarn(files={"config/lua/api.lua": tarnlib.hold_script(folder)},
                              args=["--access-log", log, "--threads", "1", "--queue", "1"]) as t:
                held = t.connect(GUARD)
                held.sendall(b"GET /lua/hold HTTP/1.1\r\nHost: x\r\n\r\n")
                marker = os.path.join(folder, "held")
                for _ in range(GUARD * 100):
                    if os.path.exists(marker):
                        break
                    threading.Event().wait(0.01)
                waiting = t.connect(GUARD)  # takes the one place in the queue
                waiting.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                # The queue is full once the accepting thread has taken the
                # connection above; until then a try may find room. Each
                # try's answer tells at the end which it was.
                tries = []
                for _ in range(GUARD * 10):
                    s = t.connect(GUARD)
                    s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                    tries.append(s)
                    readable, _, _ = select.select([s], [], [], 0.2)
                    if readable:  # only a refusal answers while the worker is held
                        break
                with open(os.path.join(folder, "fifo"), "w") as f:
                    f.write("go")
                answers = []
                for s in [held, waiting] + tries:
                    answers.append(tarnlib.read_to_close(s))
                    s.close()
            lines = [tarnlib.parse_access_line(line) for line in read_lines(log)]
        refused = [a for a in answers if a.startswith(b"HTTP/1.0 503 ")]
        self.assertTrue(refused)
        self.assertEqual(len(refused) + sum(a.startswith(b"HTTP/1.0 200 ") for a in answers), len(answers))
        rejected = [f for f in lines if f["status"] == 503]
        self.assertEqual([(f["request"], f["bytes"]) for f in rejected], [("-", len(a)) for a in refused])
        served = sorted(f["request"] for f in lines if f["status"] == 200)
        self.assertEqual(served, sorted(["GET /lua/hold HTTP/1.1"] +
                                        ["GET /hello.txt HTTP/1.1"] * (len(answers) - 1 - len(refused))))


class Rotation(unittest.TestCase):
    def test_sigusr1_while_a_load_runs_loses_and_tears_no_line(self):
        with tempfile.TemporaryDirectory(prefix="tarn-rotate-") as folder:
            log = os.path.join(folder, "access.log")
            with tarnlib.Tarn(args=["--access-log", log, "--threads", "8"]) as t:
                stop = threading.Event()
                answered = [[] for _ in range(6)]
                failures = []

                def load(c):
                    n = 0
                    while not stop.is_set():
                        path = "/lua/text?c=%d&n=%d" % (c, n) if n % 2 else "/hello.txt?c=%d&n=%d" % (c, n)
                        try:
                            conn = http.client.HTTPConnection(t.address, t.port, timeout=GUARD)
                            conn.request("GET", path)
                            r = conn.getresponse()
                            r.read()
                            conn.close()
                            if r.status != 200:
                                failures.append((path, r.status))
                            answered[c].append(path)
                        except OSError as e:
                            failures.append((path, e))
                        n += 1

                clients = [threading.Thread(target=load, args=(c,)) for c in range(len(answered))]
                for c in clients:
                    c.start()
                rotated = []
                for k in range(1, 6):
                    # Each rotation waits for new lines, so that every file holds some.
                    before = sum(map(len, answered))
                    while sum(map(len, answered)) < before + 200 and not failures:
                        stop.wait(0.01)
                    rotated.append(log + ".%d" % k)
                    os.rename(log, rotated[-1])
                    t.send_signal(signal.SIGUSR1)
                while sum(map(len, answered)) < before + 400 and not failures:
                    stop.wait(0.01)
                stop.set()
                for c in clients:
                    c.join(GUARD)
            # Stopped: every line is written.
            self.assertEqual(failures, [])
            files = rotated + [log]
            lines = {path: read_lines(path) for path in files}
        expected = sorted(p for paths in answered for p in paths)
        logged = []
        for path in files:
            self.assertTrue(lines[path], "no line in %s" % path)
            for line in lines[path]:
                f = tarnlib.parse_access_line(line)
                self.assertIsNotNone(f, line)
                self.assertEqual(f["status"], 200, line)
                logged.append(f["request"].split(" ")[1])
        self.assertEqual(len(logged), len(expected))
        self.assertEqual(sorted(logged), expected)


if __name__ == "__main__":
    unittest.main()
