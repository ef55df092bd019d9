"""tarn behind HAProxy, on loopback: the configuration of
contrib/haproxy.cfg (its addresses, certificate, log and check timing
swapped for the test's), TLS ended at HAProxy with a certificate made here
by openssl, the client's address reaching scripts and the access log
through --trusted-proxy while the same header from an untrusted peer stays
a header; then three nodes sharing one PostgreSQL (tests/e2e/pgserver.py)
under a bounded load of the example site's tasks API, one node killed with
SIGKILL mid-load and started again.

Which node a request went to is read from HAProxy's own log: each request
carries an X-Load-Id header that HAProxy captures and logs with the server
it chose, the status and its termination flags. A failed request counts as
"in flight on the killed node" when HAProxy logged it against that node
and it began before the node was gone (reaped) and ended after the kill
was sent."""
import atexit
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import pgserver
import tarnlib

# Bounds every blocking step; no test measures time.
GUARD = 60
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"
CONTRIB = os.path.join(tarnlib.ROOT, "contrib", "haproxy.cfg")

# The example site behind two routes of the test's own: what a script sees
# of its client, and a request held until the test lets it go (it marks
# its arrival with the file held-N beside this script and answers once the
# file release is there).
API = r"""
local std = modules.std()
local JSON = modules.JSON()
if REQUEST.path == "hold" then
  local root = __api__.apiroot
  local mark = assert(io.open(root .. "/held-" .. (REQUEST.query.n or "0"), "w"))
  mark:close()
  local function released()
    local f = io.open(root .. "/release")
    if f then f:close() end
    return f ~= nil
  end
  while not released() and std.sleep(0.02) do end
  std.head(REQUEST.id, 200, {["Content-Type"] = "text/plain"})
  std._t(REQUEST.id, "released")
  return
end
if REQUEST.path == "whoami" then
  std.head(REQUEST.id, 200, {["Content-Type"] = "application/json"})
  std._t(REQUEST.id, JSON.encode({
    remote_addr = REQUEST.remote_addr or JSON.null,
    remote_port = REQUEST.remote_port or JSON.null,
    cgi_addr = REQUEST.query.REMOTE_ADDR or JSON.null,
    cgi_port = REQUEST.query.REMOTE_PORT or JSON.null,
    forwarded_for = REQUEST.headers["x-forwarded-for"] or JSON.null,
    forwarded_proto = REQUEST.headers["x-forwarded-proto"] or JSON.null,
  }))
  return
end
dofile(__api__.apiroot .. "/example.lua")
"""


def site_files():
    with open(os.path.join(tarnlib.SITE, "config", "lua", "api.lua")) as f:
        return {"config/lua/api.lua": API, "config/lua/example.lua": f.read()}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(cmd, **kw):
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=GUARD, **kw)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(cmd), r.returncode, r.stdout.decode(errors="replace")))
    return r.stdout.decode(errors="replace")


def make_certificates(folder):
    """A CA of the test's own and a certificate it signed for 127.0.0.1
    and localhost. Returns (the CA's certificate, the PEM that HAProxy
    serves: certificate and key)."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, crt = (os.path.join(folder, n) for n in ("site.key", "site.csr", "site.crt"))
    ext = os.path.join(folder, "site.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints = CA:FALSE\nkeyUsage = digitalSignature, keyEncipherment\n"
                "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1, DNS:localhost\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run([OPENSSL, "req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=tarn test CA"])
    run([OPENSSL, "req"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=localhost"])
    run([OPENSSL, "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
         "-days", "2", "-extfile", ext])
    pem = os.path.join(folder, "site.pem")
    with open(pem, "w") as out:
        for part in (crt, key):
            with open(part) as f:
                out.write(f.read())
    return ca, pem


def config_from_contrib(folder, pem, http_port, https_port, servers, check="inter 100ms fall 2 rise 2"):
    """contrib/haproxy.cfg made to run on loopback as this process's child:
    no chroot, user or daemon, the log on standard output with the load's
    request ids, the stats socket in `folder`, both frontends on
    127.0.0.1, the test's certificate and `servers` ([(name, port)]) with
    a quick check. Each line it rewrites must be found, so that a change
    of the file cannot leave the test running something else."""
    with open(CONTRIB) as f:
        text = f.read()

    def sub(pattern, replacement, count=1):
        nonlocal text
        text, n = re.subn(pattern, replacement, text, flags=re.M)
        if n != count:
            raise AssertionError("contrib/haproxy.cfg: %r found %d times, not %d" % (pattern, n, count))

    sub(r"^[ \t]*log /dev/log .*\n", "", 2)
    sub(r"^[ \t]*(chroot|user|group) .*\n", "", 3)
    sub(r"^([ \t]*)daemon\n", r"\1log stdout format raw local0\n")
    sub(r"^([ \t]*stats socket )\S+", r"\g<1>" + os.path.join(folder, "admin.sock"))
    sub(r"^([ \t]*bind ):80$", r"\g<1>127.0.0.1:%d" % http_port)
    sub(r"^([ \t]*bind ):443 ssl crt \S+", r"\g<1>127.0.0.1:%d ssl crt %s" % (https_port, pem))
    sub(r"^[ \t]*server node\d .*\n", "", 3)
    lines = "".join("    server %s 127.0.0.1:%d\n" % s for s in servers)
    sub(r"^([ \t]*default-server check) .*\n", r"\1 " + check + "\n" + lines)
    sub(r"^([ \t]*)(default_backend tarn)$",
        r"\1http-request capture req.hdr(X-Load-Id) len 32\n"
        r'\1log-format "load=%[capture.req.hdr(0)] server=%s status=%ST term=%tsc"' "\n" r"\1\2")
    return text


class HAProxy:
    """Debian's haproxy in the foreground over a configuration text, its
    log and messages in a file, stopped (and killed when it will not stop)
    at the end, also when the test fails."""

    def __init__(self, folder, config, https_port, http_port):
        self.folder, self.config = folder, config
        self.https_port, self.http_port = https_port, http_port
        self.proc = None

    def start(self):
        _haproxies.add(self)
        path = os.path.join(self.folder, "haproxy.cfg")
        with open(path, "w") as f:
            f.write(self.config)
        run([HAPROXY, "-c", "-q", "-f", path])
        self.log_path = os.path.join(self.folder, "haproxy.log")
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([HAPROXY, "-db", "-f", path], stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=log, start_new_session=True)
        end = time.monotonic() + GUARD
        while True:
            try:
                self.stats()
                socket.create_connection(("127.0.0.1", self.https_port), timeout=GUARD).close()
                return self
            except OSError:
                pass
            if self.proc.poll() is not None:
                raise AssertionError("haproxy exited with status %s:\n%s" % (self.proc.returncode, self.log()))
            if time.monotonic() > end:
                raise AssertionError("haproxy did not listen within %d s:\n%s" % (GUARD, self.log()))
            time.sleep(0.02)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # at once, held connections or not
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        _haproxies.discard(self)

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except (OSError, AttributeError):
            return ""

    def requests(self):
        """The logged requests by load id: {id: (server, status, flags)}."""
        return {m.group(1): (m.group(2), int(m.group(3)), m.group(4))
                for m in re.finditer(r"^load=(\S+) server=(\S+) status=(-?\d+) term=(\S+)$", self.log(), re.M)}

    def stats(self):
        """The servers' rows of `show stat`, {server name: row dict}."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(GUARD)
            s.connect(os.path.join(self.folder, "admin.sock"))
            s.sendall(b"show stat\n")
            data = tarnlib.read_to_close(s).decode()
        lines = data.splitlines()
        names = lines[0].lstrip("# ").split(",")
        rows = [dict(zip(names, line.split(","))) for line in lines[1:] if line]
        return {r["svname"]: r for r in rows if r["pxname"] == "tarn" and r["svname"] not in ("BACKEND",)}

    def wait_status(self, server, status):
        end = time.monotonic() + GUARD
        while True:
            got = self.stats()[server]["status"]
            if got == status:
                return
            if time.monotonic() > end:
                raise AssertionError("HAProxy still has %s %s, not %s, after %d s" % (server, got, status, GUARD))
            time.sleep(0.02)


_haproxies = set()


def _stop_all():
    for h in list(_haproxies):
        try:
            h.stop()
        except Exception:  # noqa: BLE001 - on the way out, keep stopping the others
            pass


atexit.register(_stop_all)


def https(port, ca, source=None):
    """An HTTPS connection to HAProxy that trusts only the test's CA, from
    the loopback address `source` when given."""
    context = ssl.create_default_context(cafile=ca)
    return http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=GUARD,
                                       source_address=(source, 0) if source else None)


def whoami(conn, headers=None):
    conn.request("GET", "/lua/whoami", headers=headers or {})
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        raise AssertionError("whoami: %d %r" % (r.status, body))
    return json.loads(body)


class Configuration(unittest.TestCase):
    def test_the_readme_shows_contrib_haproxy_cfg(self):
        with open(CONTRIB) as f:
            lines = f.read().splitlines()
        config = [line for line in lines[lines.index("global"):] if not line.strip().startswith("#")]
        with open(os.path.join(tarnlib.ROOT, "README.md")) as f:
            readme = f.read()
        section = readme[readme.index("\n## Running more than one tarn\n"):]
        shown = re.search(r"^```\n(global\n.*?)^```$", section, re.M | re.S)
        self.assertIsNotNone(shown, "no configuration in the README's section")
        self.assertEqual(shown.group(1).splitlines(), config)


class ClientAddress(unittest.TestCase):
    """One node behind HAProxy; tarn trusts 127.0.0.1, HAProxy's address."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tarn-cluster-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.ca, pem = make_certificates(cls.tmp)
        cls.access_log = os.path.join(cls.tmp, "access.log")
        cls.tarn = tarnlib.Tarn(files=site_files(), args=["--trusted-proxy", "127.0.0.1",
                                                          "--access-log", cls.access_log]).start()
        cls.addClassCleanup(cls.tarn.stop)
        https_port, http_port = free_port(), free_port()
        config = config_from_contrib(cls.tmp, pem, http_port, https_port, [("node1", cls.tarn.port)])
        cls.haproxy = HAProxy(cls.tmp, config, https_port, http_port).start()
        cls.addClassCleanup(cls.haproxy.stop)
        cls.haproxy.wait_status("node1", "UP")

    def direct(self, source, headers, agent):
        """whoami straight from tarn, connecting from `source`."""
        conn = http.client.HTTPConnection(self.tarn.address, self.tarn.port, timeout=GUARD,
                                          source_address=(source, 0))
        try:
            conn.connect()
            port = conn.sock.getsockname()[1]
            return whoami(conn, dict(headers, **{"User-Agent": agent})), port
        finally:
            conn.close()

    def logged(self, agent):
        """The access-log line of the one request with this User-Agent,
        once the writer has written it."""
        end = time.monotonic() + GUARD
        while True:
            try:
                with open(self.access_log) as f:
                    lines = [tarnlib.parse_access_line(line.rstrip("\n")) for line in f]
            except FileNotFoundError:
                lines = []
            mine = [line for line in lines if line and line["agent"] == agent]
            if mine:
                self.assertEqual(len(mine), 1, mine)
                return mine[0]
            if time.monotonic() > end:
                raise AssertionError("no access-log line for %s within %d s" % (agent, GUARD))
            time.sleep(0.05)

    def test_the_client_address_through_haproxy(self):
        for source in ("127.0.0.5", "127.0.0.7"):
            conn = https(self.haproxy.https_port, self.ca, source)
            try:
                # What the client writes itself stays before HAProxy's own entry.
                agent = "through-" + source
                got = whoami(conn, {"X-Forwarded-For": "6.6.6.6", "User-Agent": agent})
                again = whoami(conn, {"User-Agent": agent + "-again"})  # a second request on the connection
            finally:
                conn.close()
            self.assertEqual(got["remote_addr"], source, got)
            self.assertEqual(got["cgi_addr"], source, got)
            self.assertIsNone(got["remote_port"], got)  # the proxy's port is not the client's
            self.assertIsNone(got["cgi_port"], got)
            self.assertEqual(got["forwarded_for"], "6.6.6.6, " + source, got)
            self.assertEqual(got["forwarded_proto"], "https", got)
            self.assertEqual(again["remote_addr"], source, again)
            self.assertEqual(again["forwarded_for"], source, again)
            self.assertEqual(self.logged(agent)["address"], source)
            self.assertEqual(self.logged(agent + "-again")["address"], source)

    def test_the_certificate_is_the_tests_own(self):
        conn = http.client.HTTPSConnection("127.0.0.1", self.haproxy.https_port, timeout=GUARD,
                                           context=ssl.create_default_context())
        with self.assertRaises(ssl.SSLCertVerificationError):
            conn.request("GET", "/hello.txt")
        conn.close()
        conn = https(self.haproxy.https_port, self.ca)
        conn.request("GET", "/hello.txt")
        r = conn.getresponse()
        with open(os.path.join(self.tarn.htdocs, "hello.txt"), "rb") as f:
            self.assertEqual((r.status, r.read()), (200, f.read()))
        conn.close()

    def test_plain_http_is_sent_to_https(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.haproxy.http_port, timeout=GUARD)
        conn.request("GET", "/lua/whoami?x=1", headers={"Host": "example.test"})
        r = conn.getresponse()
        r.read()
        conn.close()
        self.assertEqual((r.status, r.getheader("Location")), (301, "https://example.test/lua/whoami?x=1"))

    def test_the_status_document_is_not_passed_on(self):
        conn = https(self.haproxy.https_port, self.ca)
        conn.request("GET", "/status")
        r = conn.getresponse()
        r.read()
        conn.close()
        self.assertEqual(r.status, 403)

    def test_an_untrusted_peer_cannot_choose_its_address(self):
        # 127.0.0.2 is no trusted proxy: its header is only a header.
        got, port = self.direct("127.0.0.2", {"X-Forwarded-For": "6.6.6.6"}, "direct-untrusted")
        self.assertEqual((got["remote_addr"], got["remote_port"]), ("127.0.0.2", str(port)), got)
        self.assertEqual((got["cgi_addr"], got["cgi_port"]), ("127.0.0.2", str(port)), got)
        self.assertEqual(got["forwarded_for"], "6.6.6.6", got)
        self.assertEqual(self.logged("direct-untrusted")["address"], "127.0.0.2")
        # From 127.0.0.1 the same header is believed; a malformed one is not.
        got, _ = self.direct("127.0.0.1", {"X-Forwarded-For": "6.6.6.6"}, "direct-trusted")
        self.assertEqual((got["remote_addr"], got["remote_port"]), ("6.6.6.6", None), got)
        self.assertEqual(self.logged("direct-trusted")["address"], "6.6.6.6")
        got, port = self.direct("127.0.0.1", {"X-Forwarded-For": "6.6.6.6:80"}, "direct-malformed")
        self.assertEqual((got["remote_addr"], got["remote_port"]), ("127.0.0.1", str(port)), got)
        self.assertEqual(self.logged("direct-malformed")["address"], "127.0.0.1")


class ClientAddressIPv6(unittest.TestCase):
    def test_a_trusted_ipv6_peer(self):
        with tarnlib.Tarn(files=site_files(), args=["--bind", "::1", "--trusted-proxy", "::1"]) as t:
            for header, address in (("2001:db8::7, ::1", "2001:db8::7"), ("2001:DB8::8", "2001:db8::8"),
                                    ("not-an-address", None)):
                conn = http.client.HTTPConnection("::1", t.port, timeout=GUARD)
                try:
                    conn.connect()
                    port = str(conn.sock.getsockname()[1])
                    got = whoami(conn, {"X-Forwarded-For": header})
                finally:
                    conn.close()
                expected = (address, None) if address else ("::1", port)
                self.assertEqual((got["remote_addr"], got["remote_port"]), expected, got)


# The load: creates and reads of the example site's tasks API through
# HAProxy, in WORKERS threads, until the node killed mid-way has been back
# for a while, bounded by MAX_CREATES and LOAD_SECONDS whatever happens.
WORKERS = 6
MAX_CREATES = 4000
LOAD_SECONDS = 45
NODES = 3


class Load:
    def __init__(self, port, ca):
        self.port, self.ca = port, ca
        self.lock = threading.Lock()
        self.next = 0
        self.ops = []  # dicts: id, kind, title, task, begun, ended, status, body, error
        self.created = 0  # creates answered 201
        self.stop = threading.Event()
        self.begun = time.monotonic()
        self.deadline = self.begun + LOAD_SECONDS
        self.threads = [threading.Thread(target=self.work, daemon=True) for _ in range(WORKERS)]

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def join(self):
        self.stop.set()
        for t in self.threads:
            t.join(GUARD)
            if t.is_alive():
                raise AssertionError("a load thread did not end within %d s" % GUARD)

    def creates(self):
        """How many creates were answered 201 so far."""
        with self.lock:
            return self.created

    def ticket(self):
        with self.lock:
            self.next += 1
            return self.next

    def call(self, conn, kind, method, path, body=None, title=None, task=None):
        n = self.ticket()
        op = {"id": "%s-%d" % (kind, n), "kind": kind, "title": title, "task": task, "status": None, "body": None,
              "error": None}
        headers = {"X-Load-Id": op["id"]}
        if body is not None:
            headers["Content-Type"] = "application/json"
        op["begun"] = time.monotonic()
        try:
            conn.request(method, path, body=body, headers=headers)
            r = conn.getresponse()
            op["status"], op["body"] = r.status, r.read()
        except (OSError, http.client.HTTPException) as e:
            op["error"] = repr(e)
        op["ended"] = time.monotonic()
        if op["error"] or op["status"] >= 500:
            # HAProxy closes a connection once it has answered an error of
            # its own: the next request goes on a new one.
            conn.close()
        with self.lock:
            self.ops.append(op)
            self.created += kind == "create" and op["status"] == 201
        return op

    def work(self):
        conn = https(self.port, self.ca)  # reconnects by itself once closed
        done = 0
        while not self.stop.is_set() and time.monotonic() < self.deadline and self.creates() < MAX_CREATES:
            n = self.ticket()
            title = "load task %d" % n
            op = self.call(conn, "create", "POST", "/lua/tasks", json.dumps({"title": title}), title=title)
            if op["status"] == 201:
                op["task"] = json.loads(op["body"])["id"]
                self.call(conn, "read", "GET", "/lua/tasks/%d" % op["task"], title=title, task=op["task"])
            done += 1
            if done % 25 == 0:
                self.call(conn, "list", "GET", "/lua/tasks")
        conn.close()


class Cluster(unittest.TestCase):
    """Three nodes over one PostgreSQL behind HAProxy; node2 is killed with
    SIGKILL under load and started again on its port."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tarn-cluster-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.pg = pgserver.PgServer(databases=("site",)).start()
        self.addCleanup(self.pg.close)
        self.url = self.pg.url("site")
        self.nodes = {}
        for i in range(1, NODES + 1):
            self.start_node("node%d" % i)
        ca, pem = make_certificates(self.tmp)
        self.ca = ca
        https_port, http_port = free_port(), free_port()
        config = config_from_contrib(self.tmp, pem, http_port, https_port,
                                     [(name, t.port) for name, t in sorted(self.nodes.items())])
        self.haproxy = HAProxy(self.tmp, config, https_port, http_port).start()
        self.addCleanup(self.haproxy.stop)
        for name in self.nodes:
            self.haproxy.wait_status(name, "UP")

    def start_node(self, name, port=0):
        args = ["--port", str(port), "--threads", "8", "--timeout", "10", "--db", "tasks=" + self.url,
                "--trusted-proxy", "127.0.0.1"]
        t = tarnlib.Tarn(files=site_files(), args=args).start()
        self.addCleanup(t.stop, expect=None)
        self.nodes[name] = t
        return t

    def wait_for(self, what, condition):
        end = time.monotonic() + GUARD
        while not condition():
            if time.monotonic() > end:
                raise AssertionError("%s: not within %d s" % (what, GUARD))
            time.sleep(0.02)

    def hold_on(self, load, name):
        """Sends held requests through HAProxy, each on a thread of its own,
        until one has reached node `name`; the threads."""
        threads = []
        for n in range(1, 31):
            def hold(n=n):
                conn = https(load.port, load.ca)
                try:
                    load.call(conn, "hold", "GET", "/lua/hold?n=%d" % n)
                finally:
                    conn.close()
            threads.append(threading.Thread(target=hold, daemon=True))
            threads[-1].start()
            marks = {node: os.path.join(t.config, "lua", "held-%d" % n) for node, t in self.nodes.items()}
            self.wait_for("held request %d reaching a node" % n, lambda: any(map(os.path.exists, marks.values())))
            if os.path.exists(marks[name]):
                return threads
        raise AssertionError("30 held requests and none reached %s" % name)

    def test_a_node_killed_under_load(self):
        load = Load(self.haproxy.https_port, self.ca).start()
        holds = []
        try:
            self.wait_for("a quarter of the load", lambda: load.creates() >= 150)
            # One request is surely in flight on node2 when it dies.
            holds = self.hold_on(load, "node2")
            victim = self.nodes["node2"]
            port = victim.port
            killed_at = time.monotonic()
            code = victim.stop(sig=signal.SIGKILL, expect=None)
            gone_at = time.monotonic()
            self.assertEqual(code, -signal.SIGKILL)
            for name in ("node1", "node3"):
                tarnlib.Tarn.write(os.path.join(self.nodes[name].config, "lua", "release"), "")
            self.haproxy.wait_status("node2", "DOWN")
            # The two others carry the load on their own for a while.
            before = load.creates()
            self.wait_for("creates while node2 is down", lambda: load.creates() >= before + 150)
            self.start_node("node2", port)
            self.haproxy.wait_status("node2", "UP")
            back_at = time.monotonic()
            logged_before = set(self.haproxy.requests())
            self.wait_for("node2 serving again", lambda: sum(
                1 for k, (server, status, _) in self.haproxy.requests().items()
                if server == "node2" and status in (200, 201) and k not in logged_before) >= 50)
        finally:
            for name in ("node1", "node3"):  # also when the test failed half-way
                tarnlib.Tarn.write(os.path.join(self.nodes[name].config, "lua", "release"), "")
            load.join()
            for t in holds:
                t.join(GUARD)
        self.check(load, killed_at, gone_at, back_at)

    def check(self, load, killed_at, gone_at, back_at):
        logged = self.haproxy.requests()
        rows = self.pg.rows("SELECT title, count(*), min(id) FROM tasks GROUP BY title", "site")
        in_db = {title: (int(count), int(first)) for title, count, first in rows}
        failed, served = [], {}
        for op in load.ops:
            server = logged.get(op["id"], ("(not logged)", None, None))[0]
            expected = {"create": 201, "read": 200, "list": 200, "hold": 200}[op["kind"]]
            if op["status"] == expected:
                served[server] = served.get(server, 0) + 1
                if op["kind"] == "create":
                    self.assertEqual(in_db.get(op["title"]), (1, op["task"]), op)
                elif op["kind"] == "read":
                    self.assertEqual(json.loads(op["body"])["title"], op["title"], op)
                continue
            failed.append((op, server))
        # Nothing was made twice, answered or not.
        self.assertEqual([t for t, (count, _) in in_db.items() if count != 1], [])
        in_flight = [(op, server) for op, server in failed
                     if server == "node2" and op["begun"] < gone_at and op["ended"] > killed_at]
        report = ("%d requests (%d creates answered 201), %d failed in flight on the killed node2 (%d held there); "
                  "served by node: %s; node2 killed %.3f s, gone %.3f s, back %.3f s into the load" % (
                      len(load.ops), load.creates(), len(in_flight),
                      sum(1 for op, _ in in_flight if op["kind"] == "hold"), served,
                      killed_at - load.begun, gone_at - load.begun, back_at - load.begun))
        print("\n" + report, file=sys.stderr)
        others = [(op["id"], op["status"], op["error"], server, logged.get(op["id"]), op["begun"] - killed_at)
                  for op, server in failed if (op, server) not in in_flight]
        self.assertEqual(others, [], "failures other than those in flight on node2; " + report)
        self.assertGreaterEqual(sum(1 for op, _ in in_flight if op["kind"] == "hold"), 1, report)
        for op, _ in in_flight:
            # HAProxy answers 502 for a request whose node went away before
            # it answered (always so for the held one); one whose answer
            # HAProxy was already passing on, or whose connection it was
            # closing, fails on the client's connection instead. The create
            # may or may not have been committed, but never twice.
            if op["kind"] == "hold" or op["status"] is not None:
                self.assertEqual(op["status"], 502, op)
            else:
                self.assertIsNotNone(op["error"], op)
            if op["kind"] == "create":
                self.assertIn(in_db.get(op["title"], (0, 0))[0], (0, 1))
        for name in ("node1", "node2", "node3"):
            self.assertGreater(served.get(name, 0), 0, "%s served nothing: %s" % (name, report))
        self.assertGreater(load.creates(), 300, report)


if __name__ == "__main__":
    unittest.main()
