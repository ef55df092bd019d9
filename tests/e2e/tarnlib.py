"""Starts and stops tarn for the tests that talk to a real host: the end-to-end
tests, the soak run, memcheck and the ThreadSanitizer run.

    with tarnlib.Tarn(args=["--threads", "2"]) as t:   # a copy of the example site
        body = t.get("/lua/hello").read()
        assert t.wait_stdout("a line the script prints")
    # left here: stopped with SIGTERM, exit status 0 checked, folder removed

    with tarnlib.Tarn() as a, tarnlib.Tarn(site=folder, args=[...]) as b:
        ...                                  # two hosts, each on its own port

    class Case(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            cls.t = tarnlib.Tarn().start()
            cls.addClassCleanup(cls.t.stop)    # runs even when a test fails

Every host gets its own temporary folder holding a copy of the site (the
example site, or `site=`), its database folder and the files its standard
output and error go to, so several may run at once. It listens on a free
port of 127.0.0.1 (--port 0) and counts as started once it has written
exactly the line "tarn: listening on http://ADDR:PORT/" to standard error;
its other lines there match MESSAGE.
send_signal() sends any other signal without waiting; stdout(), stderr()
and their wait_ forms read what the host has written so far.

Environment (set by CTest): TARN (the executable), TARN_PLUGIN (lua.so),
TARN_SITE (the site copied by default); without them, the build folder
`build` and the example site of this checkout. TARN_ARGS, a JSON array of
texts, adds arguments before `args` of every host over a site (as
with_pg.py does to map database names to a PostgreSQL server).
"""
import json
import atexit
import datetime
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TARN = os.environ.get("TARN", os.path.join(ROOT, "build", "tarn"))
PLUGIN = os.environ.get("TARN_PLUGIN", os.path.join(ROOT, "build", "lua.so"))
SITE = os.environ.get("TARN_SITE", os.path.join(ROOT, "examples", "site"))
EXTRA_ARGS = json.loads(os.environ.get("TARN_ARGS") or "[]")

LISTENING = re.compile(r"^tarn: listening on (http://(\[[^\]]+\]|[^:/\[\]]+):(\d+))/\n", re.M)
# Every other line tarn writes on standard error: local time to the
# millisecond with its offset, the level, the message.
MESSAGE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) \[(error|warn|info)\] tarn: (.*)$", re.M)

# One line of the access log (--access-log), as
# parse_access_line() splits it.
ACCESS_LINE = re.compile(r'^(\S+) - - \[([^\]]+)\] "((?:[^"\\]|\\.)*)" (\d{3}) (\d+) '
                         r'"((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)" (\d+\.\d{6})$')


def parse_access_line(line):
    """The fields of an access-log line as a dict (address, time as an aware
    datetime, request, status, bytes, referer, agent, seconds), the quoted
    texts as written (escapes kept); None when the line has another shape."""
    m = ACCESS_LINE.match(line)
    if not m:
        return None
    return {"address": m.group(1), "time": datetime.datetime.strptime(m.group(2), "%d/%b/%Y:%H:%M:%S %z"),
            "request": m.group(3), "status": int(m.group(4)), "bytes": int(m.group(5)),
            "referer": m.group(6), "agent": m.group(7), "seconds": float(m.group(8))}


# What stop() keeps of each output file once the folder is gone: its end.
KEEP_BYTES = 64 << 20


class Tarn:
    """One tarn process over a private copy of a site.

    files: {path relative to the site copy: text or bytes} written over the
        copy before start (e.g. {"config/lua/api.lua": "..."}).
    args: further command-line arguments, after the ones that place the
        site (a later option overrides an earlier one).
    site: the folder to copy (with htdocs/ and config/); default SITE.
    build: a build folder whose tarn and lua.so to run; default TARN, PLUGIN.
    executable: the tarn to run instead (an installed one, say).
    bare: give tarn no site, plugin or database options, only --port 0 and
        `args`, and run it in its private folder, so that it finds
        everything itself (then site, htdocs and config stay None).
    wrapper: a command to run tarn under, e.g. ["valgrind", ...].
    env: variables set for tarn on top of this process's environment.
    timeout: seconds start() waits for the listening line.

    After start(): base ("http://127.0.0.1:PORT"), address, port, tmp (the
    private folder), site, htdocs, config, db_prefix, proc.
    """

    def __init__(self, files=None, args=None, site=None, build=None, wrapper=None, env=None, timeout=10,
                 executable=None, bare=False):
        self.files = files or {}
        self.args = list(args or [])
        self.site_source = site or SITE
        self.tarn = executable or (os.path.join(build, "tarn") if build else TARN)
        self.bare = bare
        self.plugin = os.path.join(build, "lua.so") if build else PLUGIN
        self.wrapper = list(wrapper or [])
        self.env = env or {}
        self.timeout = timeout
        self.proc = None
        self.tmp = None
        self.returncode = None
        self._kept = {}

    # -- lifecycle ---------------------------------------------------------
    def start(self):
        """Starts tarn and waits until it listens; returns self. On any
        failure tarn is stopped, the folder removed, and RuntimeError
        raised with what tarn wrote to standard error."""
        if not os.access(self.tarn, os.X_OK):
            raise RuntimeError("no executable %s (build first)" % self.tarn)
        _running.add(self)
        try:
            self._start()
        except BaseException:
            self._end(kill=True)
            raise
        return self

    def _start(self):
        self.tmp = tempfile.mkdtemp(prefix="tarn-test-")
        self._paths = {"stdout": self.path("stdout.log"), "stderr": self.path("stderr.log")}
        if self.bare:
            self.site = self.htdocs = self.config = None
            self.db_prefix = self.path("site-db") + "/"
            cmd = self.wrapper + [self.tarn, "--port", "0"] + self.args
        else:
            self.site = os.path.join(self.tmp, "site")
            shutil.copytree(self.site_source, self.site, symlinks=True)
            for rel, content in self.files.items():
                self.write(os.path.join(self.site, rel), content)
            self.htdocs = os.path.join(self.site, "htdocs")
            self.config = os.path.join(self.site, "config")
            self.db_prefix = os.path.join(self.tmp, "db") + "/"
            os.makedirs(self.db_prefix)
            cmd = self.wrapper + [self.tarn, "--port", "0", "--plugin", self.plugin, "--htdocs", self.htdocs,
                                  "--config-base", self.config, "--db-prefix", self.db_prefix] + EXTRA_ARGS + self.args
        # tarn writes straight into the files: nothing to drain, and what it
        # wrote is there even when it crashes.
        with open(self._paths["stdout"], "wb") as out, open(self._paths["stderr"], "wb") as err:
            self.proc = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                         env=dict(os.environ, **self.env), cwd=self.tmp if self.bare else None)
        end = time.monotonic() + self.timeout
        while True:
            m = LISTENING.search(self.stderr())
            if m:
                break
            if self.proc.poll() is not None:
                raise RuntimeError("tarn exited with status %s before listening:\n%s" % (
                    self.proc.returncode, self.stderr()))
            if time.monotonic() > end:
                raise RuntimeError("tarn did not listen within %g s:\n%s" % (self.timeout, self.stderr()))
            time.sleep(0.01)
        self.base, self.address, self.port = m.group(1), m.group(2).strip("[]"), int(m.group(3))

    def stop(self, sig=signal.SIGTERM, timeout=30, expect=0):
        """Sends `sig` (unless tarn has ended already), waits, keeps the end
        of its output for stdout() and stderr(), removes the folder and
        returns the exit status (negative: the signal that ended it). A
        tarn still running after `timeout` seconds is killed. Raises
        AssertionError when the status is not `expect` (None: any status).
        Calling it again returns the same status."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self._end(kill=False, timeout=timeout)
        if expect is not None and code != expect:
            raise AssertionError("tarn exited with status %s, not %s; standard error:\n%s" % (
                code, expect, self.stderr()[-8000:]))
        return code

    def _end(self, kill, timeout=30):
        if self.proc is not None and self.returncode is None:
            if kill and self.proc.poll() is None:
                self.proc.kill()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.returncode = self.proc.returncode
        if self.tmp is not None:
            if self.proc is not None:
                self._kept = {name: self._read(name) for name in self._paths}
            shutil.rmtree(self.tmp, ignore_errors=True)
            self.tmp = None
        _running.discard(self)
        return self.returncode

    def __enter__(self):
        return self.start()

    def __exit__(self, kind, value, tb):
        # A failing test keeps its own error; a passing one also needs a
        # clean exit.
        self.stop(expect=None if kind else 0)

    # -- the process ---------------------------------------------------------
    @property
    def pid(self):
        """tarn's process (under valgrind the same: it runs the program in
        its own process)."""
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def send_signal(self, sig):
        """Sends a signal and returns at once (SIGUSR1, SIGHUP, ...)."""
        self.proc.send_signal(sig)

    def wait(self, timeout=30):
        """Waits for tarn to end by itself; its exit status. Raises
        subprocess.TimeoutExpired when it does not."""
        return self.proc.wait(timeout)

    def rss_kib(self):
        """Resident memory (VmRSS) in KiB, None once tarn has ended."""
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    # -- files ---------------------------------------------------------------
    def path(self, *parts):
        """A path inside this host's temporary folder (e.g. for a log file
        given with an option)."""
        return os.path.join(self.tmp, *parts)

    @staticmethod
    def write(path, content):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)

    # -- output --------------------------------------------------------------
    def _read(self, name):
        if self.tmp is None:
            return self._kept.get(name, "")
        try:
            with open(self._paths[name], "rb") as f:
                size = os.fstat(f.fileno()).st_size
                f.seek(max(0, size - KEEP_BYTES))
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def stdout(self):
        """What tarn and its plugin have written to standard output so far
        (after stop(), all of it, or its last KEEP_BYTES)."""
        return self._read("stdout")

    def stderr(self):
        """The same for standard error: tarn's own lines."""
        return self._read("stderr")

    def wait_stdout(self, text, timeout=5, count=1):
        """Waits until `text` has appeared `count` times on standard output;
        whether it has."""
        return self._wait("stdout", text, timeout, count)

    def wait_stderr(self, text, timeout=5, count=1):
        return self._wait("stderr", text, timeout, count)

    def _wait(self, name, text, timeout, count):
        end = time.monotonic() + timeout
        while self._read(name).count(text) < count:
            if time.monotonic() > end:
                return False
            time.sleep(0.02)
        return True

    # -- requests ------------------------------------------------------------
    def url(self, path):
        return self.base + path

    def connect(self, timeout=60):
        """A new TCP connection to tarn."""
        return socket.create_connection((self.address, self.port), timeout=timeout)

    def exchange(self, data, shut=False, timeout=60):
        """Sends raw bytes on a new connection (then ends the sending side,
        with `shut`) and returns every byte until tarn closes it."""
        with self.connect(timeout) as s:
            s.sendall(data)
            if shut:
                s.shutdown(socket.SHUT_WR)
            return read_to_close(s)

    def ws_handshake(self, path="/lua/ws", version="13", key="dGhlIHNhbXBsZSBub25jZQ==", timeout=60):
        """Sends a WebSocket upgrade request for `path` on a new connection
        and reads the answer's head byte by byte, so that no frame after it
        is consumed. Returns (socket, head bytes)."""
        def raw(v):
            return v if isinstance(v, bytes) else v.encode()
        s = self.connect(timeout)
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
        """urllib request; returns the response (HTTP errors are returned too,
        redirects are not followed)."""
        req = urllib.request.Request(self.url(path), data=data, headers=headers or {}, method=method)
        opener = urllib.request.build_opener(NoRedirect)
        try:
            return opener.open(req, timeout=30)
        except urllib.error.HTTPError as e:
            return e


def hold_script(folder):
    """An api.lua that holds requests until the test lets them go:
    /lua/hold creates FOLDER/held and then waits until something is
    written to the FIFO FOLDER/fifo (which the test makes); with ?n=N the
    two are held-N and fifo-N, so several can be held at once. /lua/ws is
    the example site's WebSocket echo. Every other request, and a held one
    once let go, is answered "answered PATH" and prints "script finished
    PATH" on standard output."""
    return r"""
if REQUEST.path == "ws" then return dofile(__api__.apiroot .. "/ws.lua") end
local std = modules.std()
if REQUEST.path == "hold" then
  local n = REQUEST.query.n and ("-" .. REQUEST.query.n) or ""
  local mark = io.open("%(f)s/held" .. n, "w") mark:close()
  local fifo = io.open("%(f)s/fifo" .. n, "r") fifo:read("a") fifo:close()
end
std._text(REQUEST.id)
std._t(REQUEST.id, "answered " .. REQUEST.path)
print("script finished " .. REQUEST.path)
""" % {"f": folder}


def read_to_close(s, reset_ends=True):
    """Every byte until the peer closes. A reset ends the answer too, unless
    `reset_ends` is false: then it raises AssertionError."""
    chunks = []
    while True:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            if reset_ends:
                break
            raise AssertionError("connection reset after %d bytes" % sum(map(len, chunks)))
        if not b:
            break
        chunks.append(b)
    return b"".join(chunks)


def read_exactly(s, n):
    """Exactly n bytes, or fewer when the peer closes first."""
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *a, **k):
        return None


# Hosts still running. When this process ends before they were stopped (an
# exception in a set-up, an interrupted run), they are killed and their
# folders removed on the way out, so a broken run leaves nothing behind.
_running = set()
_owner = os.getpid()


@atexit.register
def _abandon_all():
    if os.getpid() != _owner:  # a forked child (multiprocessing) owns none of them
        return
    for t in list(_running):
        t._end(kill=True, timeout=5)


def _exit_on_sigterm():
    # Without a handler, SIGTERM ends Python without running atexit.
    if threading.current_thread() is threading.main_thread() and \
            signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
        signal.signal(signal.SIGTERM, lambda sig, frame: sys.exit(128 + sig))


_exit_on_sigterm()
