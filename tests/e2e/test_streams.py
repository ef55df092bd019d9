"""Streams on threads of their own: a thousand WebSocket sessions held
open while plain requests are answered, --max-streams refusing only new
streams, event streams that no longer starve a small pool, a stream whose
script runs out of stack or memory failing alone, and the stop with
streams open."""
import os
import resource
import signal
import socket
import threading
import time
import unittest

import tarnlib

# Bounds every blocking step; no test measures time.
GUARD = 60

API = r"""
local path = REQUEST.path
if path == "ws" then return dofile(__api__.apiroot .. "/ws.lua") end
local std = modules.std()
local id = REQUEST.id
local function open_stream()
  std.head(id, 200, {["Content-Type"] = "text/event-stream", ["Cache-Control"] = "no-store"})
  std._t(id, "data: open\r\n")
end
if path == "events" then
  open_stream()
  while std.sleep(30) do std._t(id, "data: tick\r\n") end
  std._t(id, "event: bye\r\ndata: stopping\r\n")
elseif path == "deep" then
  open_stream()
  -- Each replacement nests another gsub, until Lua's C stack limit.
  local function nest(s) return (s:gsub(".", nest)) end
  nest("x")
elseif path == "hog" then
  open_stream()
  local ok, err = pcall(function()
    local t = {}
    while true do t[#t + 1] = string.rep("x", 1 << 20, tostring(#t)) end
  end)
  collectgarbage()
  std._t(id, "data: " .. tostring(err) .. "\r\n")
else
  std._text(id)
  std._t(id, "plain " .. path)
end
"""
FILES = {"config/lua/api.lua": API}


def setUpModule():
    # A thousand clients and their thousand connections in tarn.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def sanitized():
    """Under AddressSanitizer or ThreadSanitizer (make test and
    tests/soak/tsan set their options) the address space is the
    sanitizer's."""
    return "ASAN_OPTIONS" in os.environ or "TSAN_OPTIONS" in os.environ


def frame(opcode, payload):
    """A masked client frame (key 0) of a payload under 126 bytes."""
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + b"\0\0\0\0" + payload


def echoes(s, text):
    s.sendall(frame(1, text))
    got = tarnlib.read_exactly(s, 2 + len(text))
    return got == bytes([0x81, len(text)]) + text


def status_of(data):
    parts = data.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def plain(t, path="/hello.txt"):
    """(status, body) of a GET on a new connection."""
    data = t.exchange(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n", timeout=GUARD)
    return status_of(data), data.partition(b"\r\n\r\n")[2]


def event_stream(t, path="/lua/events"):
    """A connection asking for an event stream, once its first event has
    come (or its whole answer, when it is refused): (socket, bytes)."""
    s = t.connect(GUARD)
    s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n")
    data = b""
    while b"data: open\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return s, data


class Thousand(unittest.TestCase):
    def test_websockets_held_open_while_requests_are_served(self):
        n = 1000
        with tarnlib.Tarn(files=FILES, args=["--max-streams", str(n), "--threads", "8", "--timeout", "30"]) as t:
            self.assertEqual(plain(t, "/lua/warm")[0], 200)
            before = t.rss_kib()
            clients = []
            try:
                for _ in range(n):
                    s, head = t.ws_handshake("/lua/ws", timeout=GUARD)
                    clients.append(s)
                    self.assertIn(b" 101 ", head.split(b"\r\n")[0])
                for s in clients[::100]:
                    self.assertTrue(echoes(s, b"held"))
                print("\n%d WebSocket sessions: %.0f KiB resident each" % (n, (t.rss_kib() - before) / n))

                # A plain load meanwhile: every request answered.
                times, failures = [], []

                def load(c):
                    for i in range(150):
                        path = "/hello.txt" if i % 2 else "/lua/text%d" % c
                        start = time.monotonic()
                        try:
                            code, _ = plain(t, path)
                        except OSError as e:
                            failures.append(repr(e))
                            continue
                        times.append(time.monotonic() - start)
                        if code != 200:
                            failures.append((path, code))

                threads = [threading.Thread(target=load, args=(c,)) for c in range(4)]
                for th in threads:
                    th.start()
                for s in clients[1::50]:  # the sessions answer during the load too
                    self.assertTrue(echoes(s, b"during"))
                for th in threads:
                    th.join(GUARD * 5)
                self.assertEqual(failures, [])
                self.assertEqual(len(times), 600)
                times.sort()
                print("plain requests beside them: p99 %.1f ms" % (times[int(len(times) * 0.99) - 1] * 1000))

                # --max-streams reached: new streams are refused, before
                # any 101; plain requests are still served.
                s, head = t.ws_handshake("/lua/ws", timeout=GUARD)
                self.assertEqual(status_of(head), 503, head)
                s.close()
                s, data = event_stream(t)
                self.assertEqual(status_of(data), 503, data)
                s.close()
                self.assertEqual(plain(t)[0], 200)
                self.assertEqual(plain(t, "/lua/x"), (200, b"plain x\r\n"))
                self.assertTrue(echoes(clients[-1], b"still"))

                # One session ends: its place goes to the next.
                clients.pop().close()
                for _ in range(GUARD * 10):
                    s, head = t.ws_handshake("/lua/ws", timeout=GUARD)
                    if status_of(head) == 101:
                        break
                    s.close()
                    time.sleep(0.1)
                clients.append(s)
                self.assertEqual(status_of(head), 101, head)
                self.assertTrue(echoes(s, b"new"))
            finally:
                for s in clients:
                    s.close()

    def test_event_streams_held_open(self):
        n = 1000
        with tarnlib.Tarn(files=FILES, args=["--threads", "8"]) as t:
            self.assertEqual(plain(t, "/lua/warm")[0], 200)
            before = t.rss_kib()
            streams = []
            try:
                for _ in range(n):
                    s, data = event_stream(t)
                    streams.append(s)
                    self.assertTrue(data.startswith(b"HTTP/1.0 200 OK\r\n"), data)
                print("\n%d event streams: %.0f KiB resident each" % (n, (t.rss_kib() - before) / n))
                self.assertEqual(plain(t, "/lua/x"), (200, b"plain x\r\n"))
            finally:
                for s in streams:
                    s.close()


class SmallPool(unittest.TestCase):
    def test_event_streams_leave_the_workers_to_requests(self):
        with tarnlib.Tarn(files=FILES, args=["--threads", "2", "--queue", "1"]) as t:
            streams = [event_stream(t) for _ in range(2)]
            try:
                for s, data in streams:
                    self.assertTrue(data.startswith(b"HTTP/1.0 200 OK\r\n"), data)
                for _ in range(5):
                    code, body = plain(t)
                    self.assertEqual(code, 200, body)
                self.assertEqual(plain(t, "/lua/x"), (200, b"plain x\r\n"))
            finally:
                for s, _ in streams:
                    s.close()


class Failures(unittest.TestCase):
    def test_stack_and_memory_failures_stay_with_their_stream(self):
        with tarnlib.Tarn(files=FILES, args=["--threads", "2"]) as t:
            sessions = [t.ws_handshake("/lua/ws", timeout=GUARD)[0] for _ in range(3)]
            waiting, _ = event_stream(t)
            try:
                s, data = event_stream(t, "/lua/deep")
                data += tarnlib.read_to_close(s)
                s.close()
                self.assertTrue(data.startswith(b"HTTP/1.0 200 OK\r\n"), data)
                self.assertTrue(t.wait_stdout("C stack overflow"), t.stdout())

                if not sanitized():  # the sanitizers reserve the address space this limits
                    limit = vm_size_kib(t.pid) * 1024 + (64 << 20)
                    resource.prlimit(t.pid, resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
                    try:
                        s, data = event_stream(t, "/lua/hog")
                        data += tarnlib.read_to_close(s)
                        s.close()
                    finally:
                        resource.prlimit(t.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                    self.assertIn(b"data: not enough memory\r\n", data)

                # Everything else goes on.
                for i, ws in enumerate(sessions):
                    self.assertTrue(echoes(ws, b"after %d" % i))
                self.assertEqual(plain(t, "/lua/x"), (200, b"plain x\r\n"))
                ws, head = t.ws_handshake("/lua/ws", timeout=GUARD)
                sessions.append(ws)
                self.assertTrue(echoes(ws, b"new"))
                # The other event stream is still open: whatever it sent
                # is there, and no end.
                waiting.setblocking(False)
                try:
                    while True:
                        self.assertTrue(waiting.recv(4096), "the event stream was closed")
                except BlockingIOError:
                    pass
            finally:
                for ws in sessions:
                    ws.close()
                waiting.close()


def vm_size_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1])
    raise AssertionError("no VmSize")


class Stop(unittest.TestCase):
    def test_sigterm_with_streams_open(self):
        t = tarnlib.Tarn(files=FILES, args=["--access-log", "-"]).start()
        try:
            sessions = [t.ws_handshake("/lua/ws", timeout=GUARD)[0] for _ in range(5)]
            streams = [event_stream(t) for _ in range(5)]
            for ws in sessions:
                self.assertTrue(echoes(ws, b"before"))
            t.send_signal(signal.SIGTERM)
            # WebSocket scripts see the end of input and end; event
            # streams' sleep ends and their scripts say goodbye.
            for ws in sessions:
                tarnlib.read_to_close(ws)
                ws.close()
            for s, data in streams:
                data += tarnlib.read_to_close(s)
                s.close()
                self.assertTrue(data.endswith(b"data: open\r\n\r\nevent: bye\r\ndata: stopping\r\n\r\n"), data)
            self.assertEqual(t.wait(GUARD), 0)
        finally:
            t.stop(expect=None)
        self.assertEqual(t.returncode, 0)
        err = t.stderr()
        self.assertNotIn("still running", err)
        # Each stream was written to the access log when it ended.
        records = [tarnlib.parse_access_line(line) for line in err.splitlines()]
        records = [r for r in records if r]
        self.assertEqual(sorted(r["status"] for r in records), [101] * 5 + [200] * 5)
        self.assertIn("Exit LUA Handler", t.stdout())


if __name__ == "__main__":
    unittest.main()
