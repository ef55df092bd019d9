"""The status document (--status-path): its figures on a quiet host, with
requests held, a stream open and connections queued, and under a running
load; its refusal to peers outside --status-allow, from a second loopback
address."""
import json
import os
import socket
import struct
import tempfile
import threading
import time
import unittest
import urllib.request

import tarnlib

# Bounds every blocking step; no test measures time.
GUARD = 60

def request(t, path, method="GET", source=None, extra=""):
    """(status, headers, body) of one request, from `source` (an address
    of this machine) when given; `extra` holds further header lines."""
    with socket.create_connection((t.address, t.port), timeout=GUARD,
                                  source_address=(source, 0) if source else None) as s:
        s.sendall(("%s %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (method, path, extra)).encode())
        data = tarnlib.read_to_close(s)
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = dict((k.lower(), v.strip()) for k, _, v in (line.partition(":") for line in lines[1:]))
    return int(lines[0].split(" ")[1]), headers, body


def status_of(t, path="/status"):
    code, headers, body = request(t, path)
    assert code == 200, (code, body)
    assert headers["content-type"] == "application/json", headers
    return json.loads(body)


def wait_for(path):
    end = time.monotonic() + GUARD
    while not os.path.exists(path):
        if time.monotonic() > end:
            raise AssertionError("never appeared: " + path)
        time.sleep(0.01)


def settled(t):
    """The status document once nothing runs but its own request, and how
    many were asked for it. An exchange is counted before its connection
    closes, but its worker leaves it a moment after the client has read
    the end: the figures of what runs settle back."""
    for asked in range(1, GUARD * 100):
        doc = status_of(t)
        if doc["running"] == {"requests": 1, "streams": 0} and doc["workers"]["busy"] == 1:
            return doc, asked
        time.sleep(0.01)
    raise AssertionError("never settled: %s" % doc)


class Figures(unittest.TestCase):
    def test_a_quiet_host_counts_what_it_answered(self):
        with tarnlib.Tarn(args=["--status-path", "/status", "--threads", "3", "--queue", "7"]) as t:
            for path in ["/hello.txt", "/hello.txt", "/lua/text", "/missing", "/missing"]:
                request(t, path)
            code, headers, body = request(t, "/status")
            self.assertEqual(code, 200)
            self.assertEqual(headers["cache-control"], "no-store")
            self.assertEqual(int(headers["content-length"]), len(body))
            doc = json.loads(body)
            self.assertIsInstance(doc["uptime_seconds"], int)
            self.assertGreaterEqual(doc["uptime_seconds"], 0)
            self.assertEqual(doc["requests"], {"total": 5, "1xx": 0, "2xx": 3, "3xx": 0, "4xx": 2, "5xx": 0,
                                               "other": 0})
            self.assertEqual(doc["queue"], {"waiting": 0, "capacity": 7})
            self.assertEqual(doc["workers"]["total"], 3)
            doc, asked = settled(t)
            # The status requests themselves count once answered.
            self.assertEqual(doc["requests"]["2xx"], 3 + asked)
            code, headers, body = request(t, "/status", "HEAD")
            self.assertEqual((code, body), (200, b""))
            self.assertGreater(int(headers["content-length"]), 0)
            code, headers, _ = request(t, "/status", "POST")
            self.assertEqual((code, headers["allow"]), (405, "GET, HEAD"))
            # Not a prefix: other paths are the site's.
            self.assertEqual(request(t, "/status/x")[0], 404)
            self.assertEqual(request(t, "/status.txt")[0], 404)

    def test_held_requests_a_stream_and_a_queue(self):
        with tempfile.TemporaryDirectory(prefix="tarn-status-") as folder:
            for n in (1, 2):
                os.mkfifo(os.path.join(folder, "fifo-%d" % n))
            args = ["--status-path", "/status", "--threads", "6", "--timeout", "30"]
            with tarnlib.Tarn(files={"config/lua/api.lua": tarnlib.hold_script(folder)}, args=args) as t:
                held = []
                for n in (1, 2):
                    # The second is an event stream, as a browser's EventSource asks.
                    extra = "Accept: text/event-stream\r\n" if n == 2 else ""
                    th = threading.Thread(target=request, args=(t, "/lua/hold?n=%d" % n), kwargs={"extra": extra})
                    th.start()
                    held.append(th)
                    wait_for(os.path.join(folder, "held-%d" % n))
                # The example's echo, kept open; and a status request whose
                # head comes last, on a worker of its own meanwhile. The
                # two streams run on threads of their own, not on workers.
                ws, head = t.ws_handshake("/lua/ws")
                self.assertIn(b" 101 ", head)
                asking = t.connect(GUARD)
                idle = [t.connect(GUARD) for _ in range(4)]   # the last four workers, reading
                queued = [t.connect(GUARD) for _ in range(3)]  # no worker left
                time.sleep(0.5)  # for the accepting thread to take them; no reply can tell
                asking.sendall(b"GET /status HTTP/1.1\r\nHost: x\r\n\r\n")
                raw = tarnlib.read_to_close(asking)
                asking.close()
                doc = json.loads(raw.partition(b"\r\n\r\n")[2])
                self.assertEqual(doc["running"], {"requests": 6, "streams": 2})
                self.assertEqual(doc["workers"], {"busy": 6, "total": 6})
                self.assertEqual(doc["queue"]["waiting"], 3)
                self.assertEqual(doc["requests"]["total"], 0)

                for n in (1, 2):
                    with open(os.path.join(folder, "fifo-%d" % n), "w") as f:
                        f.write("go")
                for th in held:
                    th.join(GUARD)
                ws.sendall(bytes([0x88, 0x82]) + b"\0\0\0\0" + struct.pack("!H", 1000))
                tarnlib.read_to_close(ws)
                ws.close()
                for s in idle:
                    s.close()  # gone before a request: answered nothing, counted nowhere
                for s in queued:
                    s.sendall(b"GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertIn(b" 200 OK", tarnlib.read_to_close(s))
                    s.close()
                doc, asked = settled(t)
                self.assertEqual(doc["queue"]["waiting"], 0)
                self.assertEqual(doc["requests"], {"total": 6 + asked, "1xx": 1, "2xx": 5 + asked, "3xx": 0,
                                                   "4xx": 0, "5xx": 0, "other": 0})

    def test_under_a_running_load(self):
        with tarnlib.Tarn(args=["--status-path", "/status", "--threads", "8"]) as t:
            stop = threading.Event()
            answered = [0] * 6
            failures = []

            def load(c):
                while not stop.is_set():
                    try:
                        with urllib.request.urlopen(t.url("/lua/text" if answered[c] % 2 else "/hello.txt"),
                                                    timeout=GUARD) as r:
                            r.read()
                        answered[c] += 1
                    except OSError as e:
                        failures.append(e)

            clients = [threading.Thread(target=load, args=(c,)) for c in range(len(answered))]
            for c in clients:
                c.start()
            totals = []
            try:
                while len(totals) < 40:
                    doc = status_of(t)
                    totals.append(doc["requests"]["total"])
                    self.assertEqual(doc["requests"]["total"], sum(v for k, v in doc["requests"].items()
                                                                   if k != "total"))
                    self.assertEqual(doc["requests"]["2xx"], doc["requests"]["total"])
                    self.assertTrue(1 <= doc["workers"]["busy"] <= 8, doc)
                    self.assertTrue(1 <= doc["running"]["requests"] <= 8, doc)
                    self.assertEqual(doc["running"]["streams"], 0)
            finally:
                stop.set()
                for c in clients:
                    c.join(GUARD)
            self.assertEqual(failures, [])
            self.assertEqual(totals, sorted(totals))
            self.assertGreater(totals[-1], totals[0])
            # Every request answered before this one counts, the status ones too.
            self.assertEqual(status_of(t)["requests"]["total"], sum(answered) + len(totals))


class Refusal(unittest.TestCase):
    def test_other_addresses_get_404(self):
        cases = [
            # extra arguments, {source address: status of /status}
            ([], {"127.0.0.1": 200, "127.0.0.2": 404}),
            (["--status-allow", "127.0.0.2"], {"127.0.0.1": 404, "127.0.0.2": 200}),
            (["--status-allow", "127.0.0.0/30, ::1"], {"127.0.0.1": 200, "127.0.0.2": 200, "127.0.0.5": 404}),
            # IPv4 peers on an IPv6 socket are matched as IPv4.
            (["--bind", "::"], {"127.0.0.1": 200, "127.0.0.2": 404}),
        ]
        for extra, expected in cases:
            with self.subTest(extra=extra), tarnlib.Tarn(args=["--status-path", "/status"] + extra) as t:
                if t.address == "::":
                    t.address = "127.0.0.1"
                for source, status in expected.items():
                    self.assertEqual(request(t, "/status", source=source)[0], status, source)
                    # The rest of the site is everyone's.
                    self.assertEqual(request(t, "/hello.txt", source=source)[0], 200, source)

    def test_ipv6_loopback_is_allowed_by_default(self):
        with tarnlib.Tarn(args=["--status-path", "/lua/status", "--bind", "::1"]) as t:
            self.assertEqual(status_of(t, "/lua/status")["requests"]["total"], 0)

    def test_bad_lists_and_paths_stop_the_start(self):
        for args in [["--status-allow", "localhost"], ["--status-allow", "10.0.0.0/40"],
                     ["--status-allow", ""], ["--status-path", "status"], ["--access-log", ""]]:
            with self.subTest(args=args):
                t = tarnlib.Tarn(args=args)
                with self.assertRaises(RuntimeError) as e:
                    t.start()
                self.assertIn("exited with status 2", str(e.exception))
                self.assertRegex(str(e.exception), r"\[error\] tarn: (bad|empty) value for --")


if __name__ == "__main__":
    unittest.main()
