"""Faults against the real host: clients that misbehave, scripts that fail or
write huge bodies, a database folder that cannot be written, a full worker
pool. After each fault the host still answers a normal request.

Each test starts its own tarn (short --timeout, few workers, so that a
worker held by a fault shows at once as a request that is not served).
"""
import os
import select
import socket
import struct
import threading
import time
import unittest

import tarnlib

# Routes of the fault script; every answer is a text line.
API = r"""
local std = modules.std()
local id = REQUEST.id
local path = REQUEST.path

if path == "ok" then
  std._text(id)
  std._t(id, "ok")
  std.console("ok served\n")
elseif path == "half" then
  std._html(id)
  std._t(id, "<html><body><p>first half")
  error("failed after half a page")
elseif path == "big" then
  -- 800 lines of 65534 bytes and CR LF: 50 MiB from one reused string
  local line = string.rep("x", 65534)
  std._textstream(id)
  for _ = 1, 800 do
    if std._t(id, line) == 0 then break end
  end
elseif path == "ws" then
  -- echo until the client goes; every frame is read to its end
  while true do
    local h = std.ws_header(id)
    if h == nil or h.opcode == 8 then break end
    local failed = false
    while h.plen > 0 do
      local n = math.min(h.plen, 1024)
      if std.ws_read(id, h) == nil then failed = true break end
      h.plen = h.plen - n
    end
    if failed then break end
    std.ws_t(id, "echo")
  end
  std.console("ws script ended\n")
elseif path == "hold" then
  -- a WebSocket connection that holds its worker until the client closes
  local h = std.ws_header(id)
  std.console("hold released\n")
elseif path == "db" then
  local sql = modules.sqlite()
  local opened = sql.getdb("faults")
  local made = sql.query("CREATE TABLE IF NOT EXISTS t (v TEXT)")
  local put = sql.query("INSERT INTO t (v) VALUES ('x')")
  local rows = 0
  for _ in pairs(sql.select("t", "1")) do rows = rows + 1 end
  sql.dbclose()
  std._text(id)
  std._t(id, string.format("open=%d create=%d insert=%d rows=%d", opened, made, put, rows))
end
"""

FILES = {"config/lua/api.lua": API, "htdocs/fault-check.txt": "static ok\n"}
HTTP_TIMEOUT = 30  # a bound for every read; no test measures time


def connect(t):
    return t.connect(HTTP_TIMEOUT)


def exchange(t, data):
    """Sends raw bytes, returns everything the host answers until it closes."""
    return t.exchange(data, timeout=HTTP_TIMEOUT)


def status(answer):
    parts = answer.split(b"\r\n", 1)[0].split()
    return int(parts[1]) if len(parts) >= 2 and parts[1].isdigit() else None


def get(path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode()


def masked_frame(opcode, payload, announced=None):
    key = b"\x11\x22\x33\x44"
    n = len(payload) if announced is None else announced
    head = struct.pack("!BB", 0x80 | opcode, 0x80 | n) if n < 126 else struct.pack("!BBH", 0x80 | opcode, 0xFE, n)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def abort(s):
    """Closes with a reset instead of an orderly end."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


class HostCase(unittest.TestCase):
    """One tarn per test, with one worker and 2-second timeouts."""
    args = ["--threads", "1", "--timeout", "2", "--ws-timeout", "2"]

    env = {}

    def setUp(self):
        self.t = tarnlib.Tarn(files=FILES, args=self.args, env=self.env).start()
        self.addCleanup(self.t.stop)  # fails the test unless tarn exits 0

    def assertServes(self):
        """The host still answers a normal request, and a static file."""
        answer = exchange(self.t, get("/lua/ok"))
        self.assertEqual(status(answer), 200, answer[:200])
        self.assertTrue(answer.endswith(b"ok\r\n"), answer[-200:])
        answer = exchange(self.t, get("/fault-check.txt"))
        self.assertEqual(status(answer), 200, answer[:200])
        self.assertTrue(answer.endswith(b"static ok\n"), answer[-200:])



class Faults(HostCase):
    def test_client_closes_mid_response(self):
        for closing in (abort, socket.socket.close):
            s = connect(self.t)
            s.sendall(get("/lua/big"))
            got = s.recv(65536)
            self.assertTrue(got.startswith(b"HTTP/1.0 200"), got[:100])
            closing(s)
            # With one worker, this waits until the script has given up.
            self.assertServes()

    def test_client_that_never_reads(self):
        # The script's sends block once the socket buffers are full; the
        # host's send timeout (--timeout) makes them fail and frees the worker.
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(HTTP_TIMEOUT)
        s.connect(("127.0.0.1", self.t.port))
        s.sendall(get("/lua/big"))
        try:
            self.assertServes()
        finally:
            s.close()

    def test_slow_client_freed_after_timeout(self):
        # One byte a second never completes a head within --timeout 2.
        s = connect(self.t)
        stop = threading.Event()

        def trickle():
            for byte in get("/lua/ok"):
                if stop.wait(1):
                    return
                try:
                    s.send(bytes([byte]))
                except OSError:
                    return

        sender = threading.Thread(target=trickle)
        sender.start()
        try:
            answer = tarnlib.read_to_close(s)
        finally:
            stop.set()
            sender.join()
            s.close()
        self.assertEqual(status(answer), 408, answer)
        self.assertServes()

    def test_head_that_never_ends(self):
        # Stalled half-way: answered 408 after --timeout.
        with connect(self.t) as s:
            s.sendall(b"GET /lua/ok HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Partial: yes")
            self.assertEqual(status(tarnlib.read_to_close(s)), 408)
        # Header lines that keep coming: answered 431 past 64 KiB.
        with connect(self.t) as s:
            s.sendall(b"GET /lua/ok HTTP/1.1\r\n")
            try:
                for i in range(256):  # up to 256 KiB, until the host answers
                    s.sendall(b"X-Filler-%04d: %s\r\n" % (i, b"y" * 1003))
                    if select.select([s], [], [], 0)[0]:
                        break
            except (BrokenPipeError, ConnectionResetError):
                pass
            answer = tarnlib.read_to_close(s)
            self.assertEqual(status(answer), 431, answer[:200])
        self.assertServes()

    def test_body_shorter_than_content_length(self):
        head = b"POST /lua/ok HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n"
        # The client waits: 408 once --timeout has passed.
        with connect(self.t) as s:
            s.sendall(head + b"only ten b")
            self.assertEqual(status(tarnlib.read_to_close(s)), 408)
        # The client ends its side: the script never runs on a cut body.
        with connect(self.t) as s:
            s.sendall(head + b"only ten b")
            s.shutdown(socket.SHUT_WR)
            answer = tarnlib.read_to_close(s)
            self.assertIn(status(answer), (400, None), answer[:200])
            self.assertNotIn(b"ok\r\n", answer)
        self.assertServes()
        # Only the last request ran the script.
        self.assertTrue(self.t.wait_stdout("ok served"))
        self.assertEqual(self.t.stdout().count("ok served"), 1, self.t.stdout())

    def test_websocket_client_vanishes_mid_frame(self):
        s, head = self.t.ws_handshake("/lua/ws", timeout=HTTP_TIMEOUT)
        self.assertIn(b" 101 ", head.split(b"\r\n")[0])
        s.sendall(masked_frame(1, b"hello"))
        self.assertEqual(tarnlib.read_exactly(s, 6), b"\x81\x04echo")
        # A frame announcing 100 bytes, 10 sent, then gone.
        s.sendall(masked_frame(1, b"0123456789", announced=100))
        abort(s)
        self.assertTrue(self.t.wait_stdout("ws script ended", timeout=HTTP_TIMEOUT), self.t.stdout())
        self.assertServes()
        # Gone without a word (the connection stays open, nothing more
        # comes): the read fails after --ws-timeout and the script ends.
        s, head = self.t.ws_handshake("/lua/ws", timeout=HTTP_TIMEOUT)
        self.assertIn(b" 101 ", head.split(b"\r\n")[0])
        s.sendall(masked_frame(1, b"0123456789", announced=100))
        try:
            self.assertServes()
            self.assertTrue(self.t.wait_stdout("ws script ended", count=2), self.t.stdout())
        finally:
            s.close()

    def test_script_errors_after_half_a_page(self):
        answer = exchange(self.t, get("/lua/half"))
        self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK\r\n"), answer[:200])
        self.assertTrue(answer.endswith(b"<html><body><p>first half\r\n"), answer[-200:])
        self.assertNotIn(b"500", answer)  # the host adds nothing to a started response
        self.assertServes()
        # The error line has no line break: it shows once the next line is out.
        self.assertTrue(self.t.wait_stdout("ok served"), self.t.stdout())
        self.assertIn("cannot run apis. file: ", self.t.stdout())
        self.assertIn("failed after half a page", self.t.stdout())


class BigBody(HostCase):
    # Under AddressSanitizer freed memory is held in quarantine, which would
    # show as growth here; without quarantine it is reused at once.
    env = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))}

    def test_fifty_megabyte_body_keeps_memory_bounded(self):
        self.assertServes()
        before = self.t.rss_kib()
        peak = [before]
        done = threading.Event()

        def watch():
            while not done.wait(0.05):
                peak[0] = max(peak[0], self.t.rss_kib())

        watcher = threading.Thread(target=watch)
        watcher.start()
        received = 0
        try:
            with connect(self.t) as s:
                s.sendall(get("/lua/big"))
                while True:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        break
                    received += len(chunk)
        finally:
            done.set()
            watcher.join()
        body = 800 * 65536
        self.assertGreater(received, body)
        self.assertLess(received, body + 1024)
        # The body goes straight to the socket: nothing near 50 MiB is held.
        self.assertLess(peak[0] - before, 16 * 1024, "VmRSS %d KiB before, %d KiB at peak" % (before, peak[0]))
        self.assertServes()


class DatabaseFolder(unittest.TestCase):
    def test_unwritable_database_folder(self):
        with tarnlib.Tarn(files=FILES, args=["--threads", "1"]) as t:
            self.assertIn(b"open=1 create=1 insert=1 rows=1", exchange(t, get("/lua/db")))
            folder = t.db_prefix.rstrip("/")
            os.rename(folder, folder + ".away")
            # A regular file where the folder was: nothing can be created
            # below it, not even by root.
            with open(folder, "w") as f:
                f.write("not a folder")
            answer = exchange(t, get("/lua/db"))
            self.assertEqual(status(answer), 200, answer[:200])
            self.assertIn(b"open=0 create=0 insert=0 rows=0", answer)
            self.assertTrue(t.wait_stdout("Cannot open database"), t.stdout())
            if os.geteuid() != 0:  # permissions bind every other user
                os.unlink(folder)
                os.mkdir(folder, 0o555)
                self.assertIn(b"open=0", exchange(t, get("/lua/db")))
                os.rmdir(folder)
            else:
                os.unlink(folder)
            # The folder back: the same script works again.
            os.rename(folder + ".away", folder)
            self.assertIn(b"open=1 create=1 insert=1 rows=2", exchange(t, get("/lua/db")))
            self.assertTrue(exchange(t, get("/lua/ok")).endswith(b"ok\r\n"))


class FullPool(unittest.TestCase):
    def test_full_pool_answers_503_then_recovers(self):
        with tarnlib.Tarn(files=FILES, args=["--threads", "2", "--queue", "2", "--timeout", "30"]) as t:
            # Both workers held by requests whose heads have not ended
            # (WebSocket sessions no longer hold workers).
            holders = []
            for _ in range(2):
                s = connect(t)
                s.sendall(b"GET /lua/ok HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                holders.append(s)
            time.sleep(0.5)  # for the workers to take them; no reply can tell
            # Two connections fill the queue; the next one is refused.
            queued = [connect(t) for _ in range(2)]
            for s in queued:
                s.sendall(get("/lua/ok"))
            refused = exchange(t, get("/lua/ok"))
            self.assertEqual(status(refused), 503, refused[:200])
            # Released workers serve the held and the queued requests, then new ones.
            for s in holders:
                s.sendall(b"\r\n")
            for s in holders + queued:
                answer = tarnlib.read_to_close(s)
                s.close()
                self.assertEqual(status(answer), 200, answer[:200])
                self.assertTrue(answer.endswith(b"ok\r\n"))
            answer = exchange(t, get("/lua/ok"))
            self.assertTrue(answer.endswith(b"ok\r\n"), answer[-200:])


if __name__ == "__main__":
    unittest.main()
