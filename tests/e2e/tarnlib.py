"""Starts build/tarn for end-to-end tests.

    with Tarn() as t:               # temp copy of the example site, --port 0
        body = t.get("/lua/hello").read()

Environment (set by CTest): TARN (the executable), TARN_PLUGIN (lua.so),
TARN_SITE (the example site to copy).
"""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request
import urllib.error

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TARN = os.environ.get("TARN", os.path.join(ROOT, "build", "tarn"))
PLUGIN = os.environ.get("TARN_PLUGIN", os.path.join(ROOT, "build", "lua.so"))
SITE = os.environ.get("TARN_SITE", os.path.join(ROOT, "examples", "site"))


class Tarn:
    """One tarn process serving a private copy of the example site.

    files: {relative path under the site copy: text or bytes} written over
    the copy before start (e.g. {"config/lua/api.lua": "..."}).
    args: extra command-line arguments.
    """

    def __init__(self, files=None, args=None, timeout=10):
        self.files = files or {}
        self.args = args or []
        self.timeout = timeout
        self.proc = None
        self.tmp = None
        self._out = []
        self._err = []

    # -- lifecycle ---------------------------------------------------------
    def start(self):
        self.tmp = tempfile.mkdtemp(prefix="tarn-e2e-")
        self.site = os.path.join(self.tmp, "site")
        shutil.copytree(SITE, self.site, symlinks=True)
        for rel, content in self.files.items():
            path = os.path.join(self.site, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content.encode() if isinstance(content, str) else content)
        self.htdocs = os.path.join(self.site, "htdocs")
        self.config = os.path.join(self.site, "config")
        self.db_prefix = os.path.join(self.tmp, "db") + "/"
        os.makedirs(self.db_prefix, exist_ok=True)
        cmd = [TARN, "--port", "0", "--plugin", PLUGIN, "--htdocs", self.htdocs,
               "--config-base", self.config, "--db-prefix", self.db_prefix] + self.args
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        ready = threading.Event()

        def pump(stream, sink, watch):
            for line in iter(stream.readline, b""):
                sink.append(line.decode(errors="replace"))
                if watch and b"tarn: listening on " in line:
                    self.base = line.decode().split("listening on ", 1)[1].strip().rstrip("/")
                    self.port = int(self.base.rsplit(":", 1)[1])
                    ready.set()
            stream.close()

        self._threads = [
            threading.Thread(target=pump, args=(self.proc.stdout, self._out, False), daemon=True),
            threading.Thread(target=pump, args=(self.proc.stderr, self._err, True), daemon=True),
        ]
        for th in self._threads:
            th.start()
        if not ready.wait(self.timeout):
            self.stop()
            raise RuntimeError("tarn did not start: " + "".join(self._err))
        return self

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Stops tarn and returns its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        for th in self._threads:
            th.join(5)
        self.proc = None
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None
        return code

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- output --------------------------------------------------------------
    def stdout(self):
        """What tarn and the plugin have written to standard output so far."""
        return "".join(self._out)

    def stderr(self):
        return "".join(self._err)

    def wait_stdout(self, text, timeout=5):
        """Waits until `text` appears on standard output; returns whether it did."""
        end = time.time() + timeout
        while time.time() < end:
            if text in self.stdout():
                return True
            time.sleep(0.02)
        return text in self.stdout()

    # -- requests ------------------------------------------------------------
    def url(self, path):
        return self.base + path

    def ws_handshake(self, path="/lua/ws", version="13", key="dGhlIHNhbXBsZSBub25jZQ==", timeout=60):
        """Sends a WebSocket upgrade request for `path` on a new connection
        and reads the answer's head byte by byte, so that no frame after it
        is consumed. Returns (socket, head bytes)."""
        def raw(v):
            return v if isinstance(v, bytes) else v.encode()
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.sendall(b"GET " + raw(path) + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Key: " + raw(key) +
                  b"\r\nSec-WebSocket-Version: " + raw(version) + b"\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(1)
            if not chunk:
                break
            head += chunk
        return s, head

    def get(self, path, data=None, headers=None, method=None):
        """urllib request; returns the response (HTTP errors are returned too)."""
        req = urllib.request.Request(self.url(path), data=data, headers=headers or {}, method=method)
        opener = urllib.request.build_opener(NoRedirect)
        try:
            return opener.open(req, timeout=30)
        except urllib.error.HTTPError as e:
            return e


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *a, **k):
        return None
