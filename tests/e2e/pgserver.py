"""A PostgreSQL server of its own for a test: Debian's postgresql, a new
cluster made with initdb in a temporary folder, listening on a Unix socket
in that folder (and, with tcp=True, on a free port of 127.0.0.1 as well),
stopped and removed at the end, also when the test fails or is interrupted.

    with pgserver.PgServer() as pg:              # initdb, started, database "tarn"
        pg.create_database("tasks")
        url = pg.url("tasks")                    # postgresql:///tasks?host=FOLDER&port=N&user=tarn
        pg.sql("CREATE TABLE t (x int)", "tasks")
        pg.rows("SELECT x FROM t", "tasks")      # [("1",), ...] as psql prints them
        pg.stop()                                # down, its data kept
        pg.start()                               # up again on the same socket and port
    # left here: stopped, folder removed

    class Case(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            cls.pg = pgserver.PgServer().start()
            cls.addClassCleanup(cls.pg.close)

The superuser is "tarn", trusted on the socket and on loopback (no
password: the cluster lives for one test in a folder only its owner can
enter). initdb refuses to run as root, so as root the server runs as the
user `postgres` that Debian's package creates (PG_USER names another), and
the folder belongs to it. The programs are found under
/usr/lib/postgresql/*/bin (the newest), or in PG_BIN.

Settings for the tests' needs: fsync off (the cluster is thrown away),
max_connections 300 by default (tarn keeps a connection per worker thread
and database), and whatever `settings` adds.
"""
import atexit
import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SUPERUSER = "tarn"


def _bin_folder():
    folder = os.environ.get("PG_BIN")
    if folder:
        return folder
    found = [f for f in glob.glob("/usr/lib/postgresql/*/bin") if os.path.exists(os.path.join(f, "initdb"))]
    if not found:
        raise RuntimeError("no PostgreSQL server under /usr/lib/postgresql/*/bin (scripts/deps installs it)")
    return max(found, key=lambda f: [int(p) if p.isdigit() else 0 for p in f.split("/")[-2].split(".")])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PgServer:
    """One PostgreSQL cluster in a temporary folder.

    databases: created at the first start (besides "postgres").
    tcp: also listen on 127.0.0.1 at `port` (a free one by default).
    settings: further postgresql.conf lines, {name: value text}.
    max_connections: the server's limit.

    After start(): folder (the socket's folder and the cluster's parent),
    port, host (the folder, as libpq's host), tcp_port (None without tcp).
    """

    def __init__(self, databases=("tarn",), tcp=False, settings=None, max_connections=300, timeout=60):
        self.databases = list(databases)
        self.tcp = tcp
        self.settings = dict(settings or {})
        self.max_connections = max_connections
        self.timeout = timeout
        self.bin = _bin_folder()
        self.folder = None
        self.proc = None
        self.port = None
        self.tcp_port = None
        self._made = False
        self._user = None
        if os.geteuid() == 0:
            self._user = pwd.getpwnam(os.environ.get("PG_USER", "postgres"))

    # -- lifecycle ---------------------------------------------------------
    def start(self):
        """Makes the cluster on the first call, starts the server and waits
        until it takes connections; returns self. On a failure of the first
        start everything is removed again and RuntimeError raised with the
        server's log."""
        _running.add(self)
        try:
            if not self._made:
                self._make()
            self._launch()
        except BaseException:
            if not self._made or self.proc is None:
                self.close()
            raise
        return self

    def _tool(self, name):
        return os.path.join(self.bin, name)

    def _as_owner(self, cmd, **kw):
        """Runs a server program as the cluster's owner; its output, or
        RuntimeError with it when it fails."""
        if self._user:
            kw.update(user=self._user.pw_uid, group=self._user.pw_gid, extra_groups=[])
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           cwd=self.folder, timeout=self.timeout, **kw)
        if r.returncode != 0:
            raise RuntimeError("%s failed (%d):\n%s" % (" ".join(cmd), r.returncode, r.stdout.decode(errors="replace")))
        return r.stdout.decode(errors="replace")

    def _make(self):
        self.folder = tempfile.mkdtemp(prefix="tarn-pg-")
        if self._user:
            os.chown(self.folder, self._user.pw_uid, self._user.pw_gid)
        # Other users may use the socket: tests that run tarn as another user
        # than the server's need it.
        os.chmod(self.folder, 0o755)
        self.data = os.path.join(self.folder, "data")
        self._as_owner([self._tool("initdb"), "-D", self.data, "-U", SUPERUSER, "--auth=trust", "-E", "UTF8",
                        "--locale=C", "--no-sync"])
        self.port = free_port() if self.tcp else 5432
        self.tcp_port = self.port if self.tcp else None
        lines = {
            "listen_addresses": "'127.0.0.1'" if self.tcp else "''",
            "port": str(self.port),
            "unix_socket_directories": "'%s'" % self.folder,
            "max_connections": str(self.max_connections),
            "shared_buffers": "'16MB'",
            "fsync": "off",
            "synchronous_commit": "off",
            "full_page_writes": "off",
            "logging_collector": "off",
            "log_min_messages": "warning",
        }
        lines.update(self.settings)
        with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
            f.write("\n# the test's own\n")
            for name, value in lines.items():
                f.write("%s = %s\n" % (name, value))
        self._launch()
        for name in self.databases:
            self.create_database(name)
        self._made = True

    def _launch(self):
        if self.alive():
            return
        self.log_path = os.path.join(self.folder, "server.log")
        log = open(self.log_path, "ab")
        kw = {}
        if self._user:
            os.chown(self.log_path, self._user.pw_uid, self._user.pw_gid)
            kw.update(user=self._user.pw_uid, group=self._user.pw_gid, extra_groups=[])
        try:
            # Its own session, so that a terminal's ^C reaches the test and
            # the test stops the server in order.
            self.proc = subprocess.Popen([self._tool("postgres"), "-D", self.data], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=log, cwd=self.folder, start_new_session=True, **kw)
        finally:
            log.close()
        end = time.monotonic() + self.timeout
        while True:
            r = subprocess.run([self._tool("pg_isready"), "-q", "-h", self.folder, "-p", str(self.port),
                                "-U", SUPERUSER, "-d", "postgres"], stdin=subprocess.DEVNULL)
            if r.returncode == 0:
                return
            if self.proc.poll() is not None:
                raise RuntimeError("postgres exited with status %s:\n%s" % (self.proc.returncode, self.log()))
            if time.monotonic() > end:
                raise RuntimeError("postgres did not take connections within %g s:\n%s" % (self.timeout, self.log()))
            time.sleep(0.05)

    def stop(self, mode="fast"):
        """Stops the server and waits for it; the cluster stays for start().
        mode: "fast" (open sessions are ended, SIGINT), "immediate" (no
        clean shutdown, SIGQUIT) or "smart" (waits for the sessions to end,
        SIGTERM)."""
        sig = {"fast": signal.SIGINT, "immediate": signal.SIGQUIT, "smart": signal.SIGTERM}[mode]
        if self.alive():
            self.proc.send_signal(sig)
            try:
                self.proc.wait(self.timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def _processes(self):
        """The postmaster and its children (each backend is a session of
        its own, so a process group does not reach them)."""
        found = [self.proc.pid]
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == self.proc.pid:
                found.append(int(entry))
        return found

    def _signal_all(self, sig):
        for pid in self._processes():
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass

    def freeze(self):
        """Stops every process of the server with SIGSTOP: connections stay
        open and nothing answers, as with a server that hangs."""
        self._signal_all(signal.SIGSTOP)

    def thaw(self):
        self._signal_all(signal.SIGCONT)

    def restart(self, mode="fast"):
        self.stop(mode)
        return self.start()

    def close(self):
        """Stops the server and removes the folder. Calling it again does
        nothing."""
        if self.alive():
            self.thaw()
        try:
            self.stop("immediate")
        finally:
            if self.folder:
                shutil.rmtree(self.folder, ignore_errors=True)
                self.folder = None
            _running.discard(self)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def __enter__(self):
        return self.start()

    def __exit__(self, kind, value, tb):
        self.close()

    # -- connecting ------------------------------------------------------------
    def url(self, database="tarn", tcp=False, **params):
        """A libpq URI for `database`: over the socket, or with tcp=True over
        127.0.0.1; further query parameters from `params`."""
        if tcp:
            if not self.tcp_port:
                raise ValueError("the server listens on no TCP port (PgServer(tcp=True))")
            base = "postgresql://%s@127.0.0.1:%d/%s" % (SUPERUSER, self.tcp_port, database)
            query = dict(params)
        else:
            base = "postgresql:///%s" % database
            query = dict(host=self.folder, port=str(self.port), user=SUPERUSER, **params)
        return base + ("?" + "&".join("%s=%s" % kv for kv in query.items()) if query else "")

    def psql(self, sql, database="tarn", check=True):
        """Runs `sql` (one or more statements) through psql, stopping at the
        first error; its output unaligned, fields split by \\x1f. Raises
        RuntimeError on a failure when `check`."""
        cmd = [self._tool("psql"), "-X", "-q", "-A", "-t", "-F", "\x1f", "-v", "ON_ERROR_STOP=1",
               "-h", self.folder, "-p", str(self.port), "-U", SUPERUSER, "-d", database]
        r = subprocess.run(cmd, input=sql.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=self.timeout)
        if check and r.returncode != 0:
            raise RuntimeError("psql failed (%d) on %r:\n%s" % (r.returncode, sql, r.stderr.decode(errors="replace")))
        return r.stdout.decode()

    sql = psql

    def rows(self, sql, database="tarn"):
        """The rows of a query as tuples of texts (NULL as the empty text)."""
        out = self.psql(sql, database)
        return [tuple(line.split("\x1f")) for line in out.splitlines() if line]

    def create_database(self, name):
        self.psql('CREATE DATABASE "%s"' % name.replace('"', '""'), "postgres")

    def drop_database(self, name):
        self.psql('DROP DATABASE IF EXISTS "%s" WITH (FORCE)' % name.replace('"', '""'), "postgres")

    def backends(self, database=None):
        """How many client sessions are open (on `database`, or on all)."""
        where = "backend_type = 'client backend' AND pid <> pg_backend_pid()"
        if database:
            where += " AND datname = '%s'" % database.replace("'", "''")
        return int(self.rows("SELECT count(*) FROM pg_stat_activity WHERE " + where, "postgres")[0][0])

    def log(self):
        """What the server wrote to its log so far."""
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except (OSError, AttributeError):
            return ""


# Servers still running when this process ends (a failed set-up, an
# interrupted run): stopped and removed on the way out.
_running = set()
_owner = os.getpid()


@atexit.register
def _abandon_all():
    if os.getpid() != _owner:
        return
    for pg in list(_running):
        try:
            pg.close()
        except Exception:  # noqa: BLE001 - on the way out, keep closing the others
            pass


def _exit_on_sigterm():
    # Without a handler, SIGTERM ends Python without running atexit.
    if threading.current_thread() is threading.main_thread() and \
            signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
        signal.signal(signal.SIGTERM, lambda sig, frame: sys.exit(128 + sig))


_exit_on_sigterm()

def serve(args):
    """python3 tests/e2e/pgserver.py [--tcp]: a server for another program
    (a C++ test) or a person. It prints the URL of the database "tarn" on
    the first line (and the TCP one on the next, with --tcp), then reads
    commands, one a line, and answers each with "ok" or "error: ...":
    stop, start, freeze, thaw, sql TEXT (its output follows "ok" on the
    same line, lines joined by spaces). At the end of its input, or on
    "quit", the server is stopped and removed."""
    with PgServer(tcp="--tcp" in args) as server:
        print(server.url("tarn"), flush=True)
        if server.tcp_port:
            print(server.url("tarn", tcp=True), flush=True)
        for line in sys.stdin:
            command, _, rest = line.strip().partition(" ")
            try:
                if command == "quit":
                    break
                if command == "sql":
                    print("ok " + " ".join(server.psql(rest).split()), flush=True)
                    continue
                {"stop": server.stop, "start": server.start, "freeze": server.freeze,
                 "thaw": server.thaw}[command]()
                print("ok", flush=True)
            except Exception as e:  # noqa: BLE001 - told to the caller, who decides
                print("error: %s" % " ".join(str(e).split()), flush=True)


if __name__ == "__main__":
    serve(sys.argv[1:])
