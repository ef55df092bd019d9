"""Starts a tarn of a build folder over a temporary copy of the example site,
optionally under a tool (valgrind), for the soak, memcheck and
ThreadSanitizer runs. Loopback only: tarn binds 127.0.0.1 by default."""
import os
import shutil
import signal
import subprocess
import tempfile
import threading

# The example site's scripts as load.py routes. The soak test keeps to the
# plain, JSON, SQLite and WebSocket scripts (and a static file); every note
# it adds, it deletes again, so the list stays short.
ROUTES = [
    "get:/lua/hello?name=soak:Hello, soak!",
    "get:/lua/text:A plain text answer.",
    "json:/lua/json:Hello, soak!",
    "get:/lua/notes:Notes",
    "post:/lua/notes::text=soak+note",
    "post:/lua/notes/delete::id={seq}",
    "ws:/lua/ws:soak message",
    "get:/index.html",
]
# Every route of the example site, for the leak and race checks.
ALL_ROUTES = ROUTES + [
    "get:/lua/",
    "get:/lua/go",
    "get:/lua/cookie:visits=",
    "get:/lua/file",
    "post:/lua/echo:soak:name=soak&message=a+b",
    "upload:/lua/upload:soak.bin",
    "get:/lua/uploads/soak.bin",
    "get:/lua/json",
    "get:/lua/ws",
    "get:/ws.html",
    "get:/style.css",
]

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Host:
    def __init__(self, build, wrapper=None, args=None, env=None):
        self.tarn = os.path.join(build, "tarn")
        self.plugin = os.path.join(build, "lua.so")
        if not os.access(self.tarn, os.X_OK):
            raise SystemExit("no %s (build first)" % self.tarn)
        self.wrapper = wrapper or []
        self.args = args or []
        self.env = env
        self.proc = None
        self.port = None
        self.stderr_lines = []

    def start(self, ready_timeout=120):
        self.tmp = tempfile.mkdtemp(prefix="tarn-soak-")
        site = os.path.join(self.tmp, "site")
        shutil.copytree(os.path.join(ROOT, "examples", "site"), site, symlinks=True)
        db = os.path.join(self.tmp, "db") + "/"
        os.makedirs(db)
        self.stdout_path = os.path.join(self.tmp, "stdout.log")
        self._stdout = open(self.stdout_path, "wb")
        cmd = self.wrapper + [self.tarn, "--port", "0", "--plugin", self.plugin,
                              "--htdocs", os.path.join(site, "htdocs"),
                              "--config-base", os.path.join(site, "config"), "--db-prefix", db] + self.args
        env = dict(os.environ, **(self.env or {}))
        self.proc = subprocess.Popen(cmd, stdout=self._stdout, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=env)
        ready = threading.Event()

        def pump():
            for line in iter(self.proc.stderr.readline, b""):
                text = line.decode(errors="replace")
                self.stderr_lines.append(text)
                if not ready.is_set() and "tarn: listening on " in text:
                    self.port = int(text.strip().rstrip("/").rsplit(":", 1)[1])
                    ready.set()
            ready.set()

        self._pump = threading.Thread(target=pump, daemon=True)
        self._pump.start()
        ready.wait(ready_timeout)
        if self.port is None:
            self.stop()
            raise SystemExit("tarn did not start: " + "".join(self.stderr_lines[-20:]))
        return self

    @property
    def pid(self):
        """The tarn process (under a wrapper such as valgrind it is the same
        process: valgrind runs the program in its own process)."""
        return self.proc.pid

    def rss_kib(self):
        try:
            with open("/proc/%d/status" % self.proc.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def alive(self):
        return self.proc.poll() is None

    def stop(self, timeout=60):
        """SIGTERM, then waits; returns the exit status (killed after the
        timeout). Removes the temporary folder."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        self._pump.join(10)
        self._stdout.close()
        with open(self.stdout_path, "rb") as f:  # its last MiB is enough
            f.seek(max(0, os.path.getsize(self.stdout_path) - (1 << 20)))
            self.stdout = f.read().decode(errors="replace")
        self.proc = None
        shutil.rmtree(self.tmp, ignore_errors=True)
        return code

    def stderr(self):
        return "".join(self.stderr_lines)
