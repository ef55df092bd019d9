"""Hostile requests against a real build/tarn: framing that HTTP forbids,
fields that pose as the host's own entries, trailers and underscore headers,
the field limit, the memory and CPU of large requests, an allocation that
fails, slow and silent clients, and clients that send a too-large body
before they read. Each case has its exact status, and where the script runs,
what it sees of the request.

The memory and CPU cases measure their figure (resident memory from /proc,
the time of one request) against a bound that the host meets by far; they
are no benchmarks.
"""
import http.client
import os
import resource
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import tarnlib
from test_host import DUMP  # writes every entry as NAME=VALUE; logs "dumped PATH"

GUARD = 60  # bounds every blocking step

# Counts the fields named f<number>; echoes the length of a body.
COUNT = r"""
local std = modules.std()
local n = 0
for k in pairs(REQUEST.query) do
  if k:match("^f%d+$") then n = n + 1 end
end
if REQUEST.query.cookie then
  for k in pairs(REQUEST.query.cookie) do
    if k:match("^f%d+$") then n = n + 1 end
  end
end
local body = REQUEST.query.__body__ or REQUEST.query.big
std._text(REQUEST.id)
std._t(REQUEST.id, "fields=" .. n .. " body=" .. (body and #body or -1))
"""


REASONS = {400: b"400 Bad Request\n", 501: b"501 Not Implemented\n", 505: b"505 HTTP Version Not Supported\n"}


def split(answer):
    """(status, body) of raw answer bytes."""
    head, _, body = answer.partition(b"\r\n\r\n")
    line = head.split(b"\r\n", 1)[0].split(b" ")
    return (int(line[1]) if len(line) > 1 and line[1].isdigit() else None), body


def entries(body):
    return dict(line.split("=", 1) for line in body.decode("latin-1").split("\r\n") if "=" in line)


def ask(t, data, shut=False):
    return split(t.exchange(data, shut=shut, timeout=GUARD))


def proc_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


def sanitized():
    """Under AddressSanitizer (make test sets ASAN_OPTIONS for that build)
    the address space and memory figures are the sanitizer's."""
    return "ASAN_OPTIONS" in os.environ


def multipart(parts, boundary="zz"):
    body = b""
    for head, data in parts:
        body += b"--" + boundary.encode() + b"\r\n" + head + b"\r\n\r\n" + data + b"\r\n"
    return body + b"--" + boundary.encode() + b"--\r\n"


def post(target, ctype, body, extra=b"", version=b"1.1"):
    return (b"POST " + target + b" HTTP/" + version + b"\r\nHost: x\r\nContent-Type: " + ctype +
            b"\r\nContent-Length: %d\r\n" % len(body) + extra + b"\r\n" + body)


CHUNKED = b"5\r\nabcde\r\n0\r\n\r\n"


def chunked(extra, body=CHUNKED, version=b"1.1", host=b"Host: x\r\n"):
    return b"POST /lua/f HTTP/" + version + b"\r\n" + host + extra + b"\r\n" + body


class Framing(unittest.TestCase):
    """Requests that RFC 9112 makes a server refuse, and their lawful
    neighbours, each with the exact status and what the script saw."""

    @classmethod
    def setUpClass(cls):
        cls.t = tarnlib.Tarn(files={"config/lua/api.lua": DUMP}, args=["--timeout", "5"]).start()
        cls.addClassCleanup(cls.t.stop)

    # what, request bytes, status, entries the script must see (None: any)
    CASES = [
        ("plain", b"GET /lua/f?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, {"a": "1", "HTTP_HOST": "x"}),
        ("blank before a colon", chunked(b"Transfer-Encoding : chunked\r\n"), 400, None),
        ("chunk data without CR LF", chunked(b"Transfer-Encoding: chunked\r\n", b"5\r\nabcdeXX0\r\n\r\n"), 400,
         None),
        ("chunk data ended by LF alone", chunked(b"Transfer-Encoding: chunked\r\n", b"5\r\nabcde\n0\r\n\r\n"),
         200, {"__body__": "abcde", "CONTENT_LENGTH": "5"}),
        ("chunk size overflowing", chunked(b"Transfer-Encoding: chunked\r\n", b"1" * 17 + b"\r\nab\r\n0\r\n\r\n"),
         400, None),
        ("chunk extension", chunked(b"Transfer-Encoding: chunked\r\n", b"5;a=\"b\"\r\nabcde\r\n0\r\n\r\n"), 200,
         {"__body__": "abcde"}),
        ("gzip, chunked", chunked(b"Transfer-Encoding: gzip, chunked\r\n",
                                  b"3\r\n\x1f\x8b\x08\r\n0\r\n\r\n"), 501, None),
        ("chunked, chunked", chunked(b"Transfer-Encoding: chunked, chunked\r\n"), 400, None),
        ("chunked on two lines", chunked(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400,
         None),
        ("chunked, gzip", chunked(b"Transfer-Encoding: chunked, gzip\r\n"), 400, None),
        ("gzip alone", chunked(b"Transfer-Encoding: gzip\r\n", b"abcde"), 400, None),
        ("Chunked in capitals", chunked(b"Transfer-Encoding: Chunked\r\n"), 200, {"__body__": "abcde"}),
        ("Transfer-Encoding on HTTP/1.0", chunked(b"Transfer-Encoding: chunked\r\n", version=b"1.0", host=b""),
         400, None),
        ("Content-Length and Transfer-Encoding", chunked(b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"),
         400, None),
        ("two Content-Lengths", post(b"/lua/f", b"text/plain", b"abcde", b"Content-Length: 5\r\n"), 400, None),
        ("no Host on HTTP/1.1", b"GET /lua/f HTTP/1.1\r\n\r\n", 400, None),
        ("no Host on HTTP/1.0", b"GET /lua/f HTTP/1.0\r\n\r\n", 200, {"SERVER_PROTOCOL": "HTTP/1.0"}),
        ("two Hosts", b"GET /lua/f HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, None),
        ("two Hosts on HTTP/1.0", b"GET /lua/f HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, None),
        ("empty Host", b"GET /lua/f HTTP/1.1\r\nHost:\r\n\r\n", 400, None),
        ("Host with a slash", b"GET /lua/f HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, None),
        ("Host with a port", b"GET /lua/f HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200,
         {"HTTP_HOST": "[::1]:8080"}),
        ("HTTP/2.0", b"GET /lua/f HTTP/2.0\r\nHost: x\r\n\r\n", 505, None),
        ("HTTP/9.9", b"GET /lua/f HTTP/9.9\r\nHost: x\r\n\r\n", 505, None),
        ("HTTP/0.9", b"GET /lua/f HTTP/0.9\r\n\r\n", 505, None),
        ("HTTP/1.2 read as 1.1", b"GET /lua/f HTTP/1.2\r\nHost: x\r\n\r\n", 200, {"SERVER_PROTOCOL": "HTTP/1.2"}),
        ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, None),
        ("folded header line", b"GET /lua/f HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400, None),
        ("blank line start after the request line", b"GET /lua/f HTTP/1.1\r\n X: y\r\nHost: x\r\n\r\n", 400,
         None),
        ("CR without LF ending the head", b"GET /lua/f HTTP/1.1\r\nHost: x\r\n\rX", 400, None),
        ("lone LF line ends", b"GET /lua/f HTTP/1.1\nHost: x\nX-A: a\n\n", 200, {"HTTP_X_A": "a"}),
        ("'@' in a header name", b"GET /lua/f HTTP/1.1\r\nHost: x\r\nX@A: a\r\n\r\n", 400, None),
    ]

    def test_cases(self):
        for i, (what, data, status, seen) in enumerate(self.CASES):
            # Each request gets its own path, so the log tells whether its
            # script ran.
            data = data.replace(b" /lua/f", b" /lua/case%d" % i, 1)
            with self.subTest(what=what):
                code, body = ask(self.t, data)
                self.assertEqual(code, status, body[:200])
                if status != 200:
                    self.assertEqual(body, REASONS[status])
                    continue
                self.assertTrue(self.t.wait_stdout("dumped case%d\n" % i), self.t.stdout()[-500:])
                got = entries(body)
                for key, value in seen.items():
                    self.assertEqual(got.get(key), value, key)
        out = self.t.stdout()
        for i, case in enumerate(self.CASES):
            if case[2] != 200:
                self.assertNotIn("dumped case%d\n" % i, out, case[0])

    def test_curl(self):
        # curl sends what it is told to: a coding tarn does not decode, and
        # Transfer-Encoding on HTTP/1.0.
        cases = [
            (["-H", "Transfer-Encoding: gzip, chunked", "--data-binary", "abc"], "501"),
            (["--http1.0", "-H", "Transfer-Encoding: chunked", "--data-binary", "abc"], "400"),
            (["-H", "Transfer-Encoding: chunked", "--data-binary", "abc"], "200"),
            (["--http2-prior-knowledge"], None),  # no HTTP/1 answer curl could read
        ]
        for args, status in cases:
            with self.subTest(args=args):
                out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                      str(GUARD), *args, self.t.url("/lua/curl")],
                                     capture_output=True, timeout=GUARD + 10)
                if status is None:
                    self.assertNotEqual(out.returncode, 0)
                else:
                    self.assertEqual(out.stdout.decode(), status)


class Forged(unittest.TestCase):
    """Fields named like the host's entries never reach the script, and
    trailers and underscore headers never speak for the head."""

    @classmethod
    def setUpClass(cls):
        cls.t = tarnlib.Tarn(files={"config/lua/api.lua": DUMP}).start()
        cls.addClassCleanup(cls.t.stop)

    FORGED = (b"HTTP_AUTHORIZATION=Basic%20eDp5&CONTENT_LENGTH=999&CONTENT_TYPE=text%2Fevil&REMOTE_ADDR=6.6.6.6"
              b"&__body__=evil&cookie=evil&__web_socket__=1&SERVER_NAME=evil&HTTP_X_FORWARDED_FOR=6.6.6.6"
              b"&REQUEST_METHOD=PUT&ok=1")

    def check_clean(self, got, method="GET"):
        self.assertEqual(got["ok"], "1")
        for key in ["HTTP_AUTHORIZATION", "HTTP_X_FORWARDED_FOR", "__web_socket__", "SERVER_NAME"]:
            self.assertNotIn(key, got)
        self.assertEqual(got["REMOTE_ADDR"], "127.0.0.1")
        self.assertEqual(got["REQUEST_METHOD"], method)
        self.assertEqual(got["cookie"], "{}")

    def test_query_fields(self):
        code, body = ask(self.t, b"GET /lua/e?" + self.FORGED + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual(code, 200)
        got = entries(body)
        self.check_clean(got)
        for key in ["CONTENT_LENGTH", "CONTENT_TYPE", "__body__"]:
            self.assertNotIn(key, got)

    def test_form_fields(self):
        code, body = ask(self.t, post(b"/lua/e", b"application/x-www-form-urlencoded", self.FORGED))
        got = entries(body)
        self.check_clean(got, "POST")
        self.assertEqual(got["CONTENT_LENGTH"], str(len(self.FORGED)))
        self.assertEqual(got["CONTENT_TYPE"], "application/x-www-form-urlencoded")
        self.assertNotIn("__body__", got)

    def test_multipart_fields_and_file_entries(self):
        parts = [(b'Content-Disposition: form-data; name="%s"' % k, v)
                 for k, v in (p.split(b"=") for p in self.FORGED.replace(b"%20", b" ").split(b"&"))]
        parts += [
            (b'Content-Disposition: form-data; name="F"; filename="a.txt"\r\nContent-Type: text/x-test', b"12345"),
            (b'Content-Disposition: form-data; name="F.size"', b"999999"),
            (b'Content-Disposition: form-data; name="F.type"', b"text/evil"),
            (b'Content-Disposition: form-data; name="F.file"', b"/etc/passwd"),
            (b'Content-Disposition: form-data; name="HTTP_HOST"; filename="h.txt"', b"evil"),
        ]
        code, body = ask(self.t, post(b"/lua/e", b"multipart/form-data; boundary=zz", multipart(parts)))
        self.assertEqual(code, 200, body)
        got = entries(body)
        self.check_clean(got, "POST")
        self.assertEqual(got["HTTP_HOST"], "x")
        self.assertNotIn("HTTP_HOST.file", got)
        self.assertEqual((got["F"], got["F.size"], got["F.type"]), ("a.txt", "5", "text/x-test"))
        self.assertTrue(got["F.file"].startswith(self.t.db_prefix), got["F.file"])

    def test_curl_fields(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"12345")
            f.flush()
            out = subprocess.run(["curl", "-s", "--max-time", str(GUARD), "-F", "F=@%s;type=text/x-test" % f.name,
                                  "-F", "F.size=999", self.t.url("/lua/e?CONTENT_LENGTH=1&HTTP_COOKIE=sid%3Devil")],
                                 capture_output=True, timeout=GUARD + 10)
        got = entries(out.stdout)
        self.assertEqual(got["F.size"], "5")
        self.assertNotIn("HTTP_COOKIE", got)
        self.assertNotEqual(got["CONTENT_LENGTH"], "1")

    def test_underscore_headers(self):
        head = b"GET /lua/e HTTP/1.1\r\nHost: x\r\nX_Forwarded_For: 6.6.6.6\r\nX-Forwarded-For: 1.1.1.1\r\n" \
               b"Content_Type: text/evil\r\nX_Only: y\r\n\r\n"
        code, body = ask(self.t, head)
        got = entries(body)
        self.assertEqual(got["HTTP_X_FORWARDED_FOR"], "1.1.1.1")
        self.assertNotIn("HTTP_CONTENT_TYPE", got)
        self.assertNotIn("HTTP_X_ONLY", got)
        self.assertNotIn("CONTENT_TYPE", got)

    def test_trailers_are_dropped(self):
        trailers = b"Cookie: sid=evil\r\nHost: evil\r\nX-Forwarded-For: 6.6.6.6\r\nX-Late: 1\r\n"
        request = chunked(b"Cookie: sid=good\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n",
                          b"5\r\nabcde\r\n0\r\n" + trailers + b"\r\n").replace(b"/lua/f", b"/lua/e")
        code, body = ask(self.t, request)
        self.assertEqual(code, 200, body)
        got = entries(body)
        self.assertEqual(got["cookie"], "{sid=good}")
        self.assertEqual(got["HTTP_COOKIE"], "sid=good")
        self.assertEqual(got["HTTP_HOST"], "x")
        self.assertNotIn("HTTP_X_FORWARDED_FOR", got)
        self.assertNotIn("HTTP_X_LATE", got)
        self.assertEqual(got["__body__"], "abcde")

    def test_trailers_count_with_the_head(self):
        head = chunked(b"Transfer-Encoding: chunked\r\n", b"").replace(b"/lua/f", b"/lua/e")
        padded = head[:-2] + b"X-Pad: " + b"p" * (60 * 1024) + b"\r\n\r\n"  # 60 KiB of the 64
        many = b"".join(b"X-T%05d: %s\r\n" % (i, b"t" * 100) for i in range(800))  # 80 KiB
        for what, request, status in [
            ("80 KiB of trailers", head + b"5\r\nabcde\r\n0\r\n" + many + b"\r\n", 431),
            ("5 KiB of trailers after 60 KiB of head",
             padded + b"5\r\nabcde\r\n0\r\nX-T: " + b"t" * (5 * 1024) + b"\r\n\r\n", 431),
            ("1 KiB of trailers after 60 KiB of head",
             padded + b"5\r\nabcde\r\n0\r\nX-T: " + b"t" * 1024 + b"\r\n\r\n", 200),
            ("a few trailers", head + b"5\r\nabcde\r\n0\r\nX-T: 1\r\n\r\n", 200),
            ("a trailer that is no field", head + b"5\r\nabcde\r\n0\r\nnocolon\r\n\r\n", 400),
            ("a folded trailer", head + b"5\r\nabcde\r\n0\r\nX-T: 1\r\n 2\r\n\r\n", 400),
        ]:
            with self.subTest(what=what):
                self.assertEqual(ask(self.t, request)[0], status)


class Fields(unittest.TestCase):
    """--max-fields over headers, query, cookies, form and multipart fields
    together; one more is 413 before the script runs."""

    @classmethod
    def setUpClass(cls):
        cls.t = tarnlib.Tarn(files={"config/lua/api.lua": COUNT}, args=["--max-body", "4000000"]).start()
        cls.addClassCleanup(cls.t.stop)

    @staticmethod
    def names(n, start=0):
        return [b"f%d" % i for i in range(start, start + n)]

    def requests(self, n):
        """Requests holding n fields of each kind (and the mix), together
        with their header lines."""
        q = b"&".join(k + b"=1" for k in self.names(n - 1))  # with Host: n
        form = b"&".join(k + b"=1" for k in self.names(n - 3))  # Host, Content-Type, Content-Length
        parts = multipart([(b'Content-Disposition: form-data; name="%s"' % k, b"1") for k in self.names(n - 3)])
        cookies = b"; ".join(k + b"=1" for k in self.names(n - 2))  # Host, Cookie
        headers = b"".join(b"X-%d: 1\r\n" % i for i in range(n - 1))
        half = n // 2
        mixed_q = b"&".join(k + b"=1" for k in self.names(half))
        mixed_form = b"&".join(k + b"=1" for k in self.names(n - 3 - half, half))
        return [
            ("query", b"GET /lua/c?" + q + b" HTTP/1.1\r\nHost: x\r\n\r\n", n - 1),
            ("form", post(b"/lua/c", b"application/x-www-form-urlencoded", form), n - 3),
            ("multipart", post(b"/lua/c", b"multipart/form-data; boundary=zz", parts), n - 3),
            ("cookies", b"GET /lua/c HTTP/1.1\r\nHost: x\r\nCookie: " + cookies + b"\r\n\r\n", n - 2),
            ("headers", b"GET /lua/c HTTP/1.1\r\nHost: x\r\n" + headers + b"\r\n", 0),
            ("query and form", post(b"/lua/c?" + mixed_q, b"application/x-www-form-urlencoded", mixed_form), n - 3),
        ]

    def test_limit_counts_every_kind(self):
        for what, request, fields in self.requests(1000):
            with self.subTest(what=what, fields=1000):
                code, body = ask(self.t, request)
                self.assertEqual(code, 200, body[:200])
                self.assertIn(b"fields=%d " % fields, body)
        for what, request, _ in self.requests(1001):
            with self.subTest(what=what, fields=1001):
                self.assertEqual(ask(self.t, request), (413, b"413 Payload Too Large\n"))

    def test_a_form_of_160000_fields_is_refused_at_once(self):
        # Without a limit every field costs a look-up in 50 chains: 10 s
        # and more of one worker for this 1.3 MiB form.
        form = b"&".join(b"f%d=%d" % (i, i) for i in range(160000))
        start = time.monotonic()
        code, _ = ask(self.t, post(b"/lua/c", b"application/x-www-form-urlencoded", form))
        taken = time.monotonic() - start
        self.assertEqual(code, 413)
        self.assertLess(taken, 2.0, "%.2f s for one request" % taken)

    def test_limit_is_a_setting(self):
        with tarnlib.Tarn(files={"config/lua/api.lua": COUNT}, args=["--max-fields", "10"]) as t:
            self.assertEqual(ask(t, b"GET /lua/c?f1=1&f2&f3=3 HTTP/1.1\r\nHost: x\r\n\r\n")[1],
                             b"fields=3 body=-1\r\n")
            q = b"&".join(b"f%d=1" % i for i in range(10))
            self.assertEqual(ask(t, b"GET /lua/c?" + q + b" HTTP/1.1\r\nHost: x\r\n\r\n")[0], 413)


class Memory(unittest.TestCase):
    """A request's memory goes back when it ends, and a body is held twice
    at most: in the host and in the script."""

    def setUp(self):
        env = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))}
        self.t = tarnlib.Tarn(files={"config/lua/api.lua": COUNT}, args=["--max-body", "60000000"], env=env)
        self.t.start()
        self.addCleanup(self.t.stop)

    def post_body(self, request, expect):
        code, body = ask(self.t, request)
        self.assertEqual(code, 200)
        self.assertIn(expect, body)

    def test_64_bodies_of_16_mib_leave_memory_as_it_was(self):
        body = b"x" * (16 << 20)
        request = post(b"/lua/m", b"text/plain", body)
        start = self.t.rss_kib()
        for _ in range(64):
            self.post_body(request, b"body=%d" % len(body))
        grown = self.t.rss_kib() - start
        self.assertLess(grown, 32 * 1024, "VmRSS grew by %d KiB" % grown)

    def peak(self, request, expect):
        """The rise of resident memory during one request, in KiB."""
        with open("/proc/%d/clear_refs" % self.t.pid, "w") as f:
            f.write("5")  # the peak (VmHWM) starts again from the present
        base = proc_kib(self.t.pid, "VmHWM")
        self.post_body(request, expect)
        return proc_kib(self.t.pid, "VmHWM") - base

    def test_peak_of_one_large_body(self):
        size = 50_000_000
        cases = [
            ("text body", post(b"/lua/m", b"text/plain", b"y" * size), 2.5),
            ("form field", post(b"/lua/m", b"application/x-www-form-urlencoded", b"big=" + b"y" * size), 2.5),
            ("multipart text field", post(b"/lua/m", b"multipart/form-data; boundary=zz",
                                          multipart([(b'Content-Disposition: form-data; name="big"',
                                                      b"y" * size)])), 2.5),
        ]
        for what, request, bound in cases:
            with self.subTest(what=what):
                rise = self.peak(request, b"body=%d" % size)
                self.assertLess(rise * 1024 / size, bound, "%s: %d KiB for %d bytes" % (what, rise, size))


@unittest.skipIf(sanitized(), "AddressSanitizer reserves the address space it would limit")
class Allocation(unittest.TestCase):
    def test_announced_lengths_take_no_memory_and_failures_answer(self):
        with tarnlib.Tarn(files={"config/lua/api.lua": COUNT},
                          args=["--threads", "1", "--max-body", str(1 << 40)]) as t:
            # A TiB announced, three bytes sent: nothing is reserved for it.
            with t.connect(GUARD) as s:
                s.sendall(b"POST /lua/m HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                          b"Content-Length: %d\r\n\r\nabc" % ((1 << 40) - 1))
                s.shutdown(socket.SHUT_WR)
                tarnlib.read_to_close(s)
            self.assertTrue(t.alive())
            # A body larger than the address space left: 413, and the host
            # goes on once memory is there again.
            limit = proc_kib(t.pid, "VmSize") * 1024 + (40 << 20)
            resource.prlimit(t.pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
            try:
                code, body = ask(t, post(b"/lua/m", b"text/plain", b"z" * 60_000_000))
            finally:
                resource.prlimit(t.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
            self.assertEqual((code, body), (413, b"413 Payload Too Large\n"))
            self.assertEqual(ask(t, post(b"/lua/m", b"text/plain", b"z" * 1000))[1], b"fields=0 body=1000\r\n")


class SlowClients(unittest.TestCase):
    """Deadlines run from the accept, silent clients get no linger, and
    bodies are timed by the silence between reads."""

    def test_idle_connections_in_the_queue_time_out_together(self):
        with tarnlib.Tarn(files={"config/lua/api.lua": COUNT},
                          args=["--threads", "1", "--queue", "8", "--timeout", "2"]) as t:
            start = time.monotonic()
            idle = [t.connect(GUARD) for _ in range(5)]
            times = []
            try:
                for s in idle:  # each keeps its side open after the answer
                    data = b""
                    while not data.endswith(b"408 Request Timeout\n"):
                        chunk = s.recv(4096)
                        self.assertTrue(chunk, data)
                        data += chunk
                    times.append(time.monotonic() - start)
                # Once queued connections past their deadline are answered,
                # the worker is free at once.
                self.assertEqual(ask(t, b"GET /lua/c HTTP/1.1\r\nHost: x\r\n\r\n")[0], 200)
            finally:
                for s in idle:
                    s.close()
            # One after the other, each waiting its own 2 s and a second's
            # linger, they would end at 2, 5, 8, 11 and 14 s.
            self.assertLess(times[-1], 4.5, times)

    def test_steady_body_slower_than_the_timeout(self):
        with tarnlib.Tarn(files={"config/lua/api.lua": COUNT}, args=["--timeout", "1"]) as t:
            conn = http.client.HTTPConnection(t.address, t.port, timeout=GUARD)
            piece = b"s" * (32 * 1024)

            def body():
                for _ in range(8):  # 256 KiB over about 2 s
                    time.sleep(0.25)
                    yield piece

            conn.request("POST", "/lua/c", body=body(), headers={"Content-Type": "text/plain",
                                                                 "Content-Length": str(8 * len(piece))})
            r = conn.getresponse()
            self.assertEqual((r.status, r.read()), (200, b"fields=0 body=%d\r\n" % (8 * len(piece))))
            conn.close()
            # The same silent for longer than --idle-timeout (here as
            # --timeout) between two reads: 408.
            with t.connect(GUARD) as s:
                s.sendall(post(b"/lua/c", b"text/plain", b"a" * 10)[:-5])
                time.sleep(0.5)
                s.sendall(b"a")
                self.assertEqual(split(tarnlib.read_to_close(s))[0], 408)

    def test_idle_timeout_is_a_setting(self):
        with tarnlib.Tarn(files={"config/lua/api.lua": COUNT}, args=["--timeout", "5", "--idle-timeout", "1"]) as t:
            with t.connect(GUARD) as s:
                s.sendall(post(b"/lua/c", b"text/plain", b"a" * 10)[:-5])
                start = time.monotonic()
                self.assertEqual(split(tarnlib.read_to_close(s))[0], 408)
                self.assertLess(time.monotonic() - start, 4)


class LostAnswer(unittest.TestCase):
    """A client that writes its whole too-large body before it reads gets
    its 413, not a reset."""

    def test_http_client_reads_its_413(self):
        with tarnlib.Tarn(files={"config/lua/api.lua": COUNT}, args=["--threads", "1"]) as t:
            for size in [17 << 20, 40 << 20]:
                with self.subTest(size=size):
                    conn = http.client.HTTPConnection(t.address, t.port, timeout=GUARD)
                    conn.request("POST", "/lua/c", body=b"b" * size, headers={"Content-Type": "text/plain"})
                    r = conn.getresponse()
                    self.assertEqual((r.status, r.read()), (413, b"413 Payload Too Large\n"))
                    conn.close()
            # The same for a static path, which takes no body: 405.
            conn = http.client.HTTPConnection(t.address, t.port, timeout=GUARD)
            conn.request("POST", "/index.html", body=b"b" * (8 << 20))
            self.assertEqual(conn.getresponse().status, 405)
            conn.close()
            self.assertEqual(ask(t, b"GET /lua/c HTTP/1.1\r\nHost: x\r\n\r\n")[0], 200)


if __name__ == "__main__":
    unittest.main()
