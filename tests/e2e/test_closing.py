"""How tarn ends a connection and when its answer leaves, with raw sockets
against a real build/tarn and build/lua.so: a client receives the whole
answer whether it sent exactly its request, more than it, or a request that
tarn answered before reading it to the end, or bytes long after its request
(when the answer was written and the connection handed over already); and
the lines of an answer to an EventSource request arrive while its script
still runs."""
import http.client
import os
import threading
import time
import unittest

import tarnlib

# Bounds every blocking step; no test measures time.
GUARD = 60

LINE = "x" * 999
LINES = 2000  # about 2 MB: far more than the socket buffers hold at first

BIG = """
local std = modules.std()
std._text(REQUEST.id)
local line = string.rep("x", 999)
for i = 1, %d do std._t(REQUEST.id, line) end
""" % LINES

# Sends a first event, then waits (bounded) until the test has read it and
# created the file "go" beside the script, then sends a second one.
EVENTS = """
local std = modules.std()
local id = REQUEST.id
std._text(id)
std._t(id, "data: first")
std._t(id, "")
local go = __api__.apiroot .. "/go"
local seen = false
for i = 1, 600 do
  local f = io.open(go)
  if f then f:close() seen = true break end
  os.execute("sleep 0.05")
end
std._t(id, seen and "data: second" or "data: gave up")
std._t(id, "")
"""


def read_to_close(s):
    """Every byte until the host's close; a reset is a failure."""
    return tarnlib.read_to_close(s, reset_ends=False)


def body_of(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0], body


class Closing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = tarnlib.Tarn(files={"config/lua/api.lua": BIG}, args=["--max-body", "1000"]).start()
        cls.addClassCleanup(cls.t.stop)

    def exchange(self, first, later=b"", sender=False):
        """Sends `first`; then `later` once part of the answer arrived, or,
        with `sender`, sends `first` from a thread while reading (a client
        that sends all it has before it looks at the answer)."""
        with self.t.connect(GUARD) as s:
            if sender:
                def send():
                    try:
                        s.sendall(first)
                    except OSError:
                        pass  # the answer is what counts
                th = threading.Thread(target=send)
                th.start()
            else:
                s.sendall(first)
            start = b""
            if later:
                start = s.recv(1000)
                s.sendall(later)
            answer = start + read_to_close(s)
            if sender:
                th.join(GUARD)
            return answer

    def test_whole_answer_however_the_request_ends(self):
        get = b"GET /lua/big HTTP/1.1\r\nHost: x\r\n\r\n"
        junk = b"j" * 100000
        whole = ((LINE + "\r\n") * LINES).encode()
        cases = [
            ("exactly the request", get, b""),
            ("bytes after the request, sent with it", get + junk, b""),
            ("bytes after the request, sent during the answer", get, junk),
            ("a body longer than its Content-Length",
             b"POST /lua/big HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + junk, b""),
        ]
        for what, first, later in cases:
            with self.subTest(what=what):
                status, body = body_of(self.exchange(first, later))
                self.assertEqual(status, b"HTTP/1.0 200 OK")
                self.assertEqual(len(body), len(whole))
                self.assertEqual(body, whole)
        self.assertEqual(self.t.stdout().count("cannot run"), 0)

    def test_whole_answer_with_bytes_long_after_the_request(self):
        # The answer fits the sockets' buffers, so it is written and the
        # connection ended before the bytes come: a host that closed then
        # would reset it, and the reset destroys what the client has not
        # read yet.
        late = b"j" * 100000
        whole = ((LINE + "\r\n") * LINES).encode()
        with self.subTest(client="raw socket"):
            with self.t.connect(GUARD) as s:
                s.sendall(b"GET /lua/big HTTP/1.1\r\nHost: x\r\n\r\n")
                time.sleep(0.3)
                s.sendall(late)
                status, body = body_of(read_to_close(s))
            self.assertEqual(status, b"HTTP/1.0 200 OK")
            self.assertEqual(len(body), len(whole))
            self.assertEqual(body, whole)
        with self.subTest(client="http.client"):
            conn = http.client.HTTPConnection(self.t.address, self.t.port, timeout=GUARD)
            try:
                conn.request("GET", "/lua/big")
                time.sleep(0.3)
                conn.sock.sendall(late)
                answer = conn.getresponse()
                self.assertEqual(answer.status, 200)
                body = answer.read()
            finally:
                conn.close()
            self.assertEqual(len(body), len(whole))
            self.assertEqual(body, whole)

    def test_whole_answer_before_the_request_was_read(self):
        body = b"b" * 300000
        cases = [
            ("body over --max-body", b"POST /lua/big HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
             % len(body) + body, b"413 Payload Too Large\n"),
            ("method not allowed on a static file", b"POST /index.html HTTP/1.1\r\nHost: x\r\n"
             b"Content-Length: 900\r\n\r\n" + b"p" * 900, b"405 Method Not Allowed\n"),
            ("malformed, with more to come", b"GET /lua/big HTTP/1.1\r\nNoColon\r\n\r\n" + body,
             b"400 Bad Request\n"),
        ]
        for what, request, expected in cases:
            with self.subTest(what=what):
                _, got = body_of(self.exchange(request, sender=True))
                self.assertEqual(got, expected)


class Streaming(unittest.TestCase):
    def test_event_stream_lines_arrive_while_the_script_runs(self):
        with tarnlib.Tarn(files={"config/lua/api.lua": EVENTS}) as t:
            go = os.path.join(t.config, "lua", "go")
            with t.connect(GUARD) as s:
                s.sendall(b"GET /lua/events HTTP/1.1\r\nHost: x\r\n"
                          b"Accept: text/event-stream\r\nCache-Control: no-cache\r\n\r\n")
                got = b""
                while b"data: first\r\n\r\n" not in got:
                    b = s.recv(4096)
                    self.assertTrue(b, "closed before the first event: %r" % got)
                    got += b
                # The script is still waiting for this file.
                self.assertNotIn(b"data: second", got)
                open(go, "w").close()
                got += read_to_close(s)
            _, body = body_of(got)
            self.assertEqual(body, b"data: first\r\n\r\ndata: second\r\n\r\n")


if __name__ == "__main__":
    unittest.main()
