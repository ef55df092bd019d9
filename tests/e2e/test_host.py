"""tarn end to end: the example site's routes, the request dictionary, the
host's statuses and limits, static files and traversal, uploads, the
WebSocket handshake, concurrency and the lifecycle, with curl and raw
sockets against a real build/tarn and build/lua.so."""
import concurrent.futures
import glob
import hashlib
import html.parser
import os
import signal
import subprocess
import tempfile
import threading
import unittest

import tarnlib

# Bounds every blocking step; no test measures time.
GUARD = 60


def split_response(data):
    """(status, {lower-case name: value}, body) of raw response bytes,
    skipping interim 1xx heads such as 100 Continue."""
    while True:
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        if 100 <= status < 200 and status != 101:
            data = body
            continue
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        return status, headers, body


def curl(t, path, *args):
    out = subprocess.run(["curl", "-s", "-S", "-i", "--max-time", str(GUARD), *args, t.url(path)],
                         capture_output=True, timeout=GUARD + 10)
    if out.returncode != 0:
        raise AssertionError("curl %s: %s" % (path, out.stderr.decode()))
    return split_response(out.stdout)


def raw(t, data):
    """Sends bytes on a fresh connection, returns all bytes until the host
    closes it."""
    return t.exchange(data, timeout=GUARD)


def raw_get(t, target, extra=b""):
    return split_response(raw(t, b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n"))


# Writes every request dictionary entry as one line, sorted; the cookie
# table as {name=value,...}.
DUMP = r"""
local std = modules.std()
local id = REQUEST.id
std._text(id)
std._t(id, "method=" .. REQUEST.method)
std._t(id, "path=" .. REQUEST.path)
local keys = {}
for k in pairs(REQUEST.query) do keys[#keys + 1] = k end
table.sort(keys)
for _, k in ipairs(keys) do
  local v = REQUEST.query[k]
  if type(v) == "table" then
    local pairs_ = {}
    for a, b in pairs(v) do pairs_[#pairs_ + 1] = a .. "=" .. b end
    table.sort(pairs_)
    std._t(id, k .. "={" .. table.concat(pairs_, ",") .. "}")
  else
    std._t(id, k .. "=" .. v)
  end
end
print("dumped " .. REQUEST.path)
"""


def dumped(body):
    lines = body.decode().split("\r\n")
    return dict(line.split("=", 1) for line in lines if "=" in line)


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links, self.forms = [], []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "a" and "href" in a:
            self.links.append(a["href"])
        if tag == "form":
            self.forms.append((a.get("action"), a.get("method", "get"), a.get("enctype")))


class ExampleSite(unittest.TestCase):
    """Every route of the example site through curl."""

    @classmethod
    def setUpClass(cls):
        cls.t = tarnlib.Tarn().start()
        cls.addClassCleanup(cls.t.stop)

    def test_index_links_and_forms_answer(self):
        status, headers, body = curl(self.t, "/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html")
        page = Links()
        page.feed(body.decode())
        for path in ["/lua/hello?name=tarn", "/lua/text", "/lua/cookie", "/lua/file",
                     "/hello.txt", "/ws.html", "/json.html", "/lua/notes"]:
            self.assertIn(path, page.links)
        self.assertIn(("/lua/go", "get", None), page.forms)
        self.assertIn(("/lua/echo", "post", None), page.forms)
        self.assertIn(("/lua/upload", "post", "multipart/form-data"), page.forms)
        for link in page.links:
            if link.startswith("/") and link not in ("/ws.html", "/json.html"):
                with self.subTest(link=link):
                    status, _, body = curl(self.t, link)
                    self.assertEqual(status, 200)
                    self.assertTrue(body.strip())

    def test_routes(self):
        # path, curl arguments, content type, texts the body holds
        cases = [
            ("/lua/hello?name=%3Cb%3Ex%26", [], "text/html", [b"Hello, &lt;b&gt;x&amp;!"]),
            ("/lua", [], "text/html", [b"Hello, world!"]),
            ("/lua/text", [], "text/plain", [b"A plain text answer.", b"path: /lua/text"]),
            ("/lua/go", [], "text/html", [b'url=/lua/hello?name=redirected']),
            ("/lua/file", [], "text/plain", [b"Hello from tarn."]),
            ("/lua/echo", ["--data", "name=%3Ci%3E&message=a+%26+b"], "text/html",
             [b"<td>&lt;i&gt;</td>", b"<td>a &amp; b</td>"]),
            ("/lua/nothing-here", [], "text/html", [b"<h1>Not found</h1>", b"Nothing lives at /lua/nothing-here."],
             404),
            ("/lua/hello/deeper", [], "text/html", [b"Nothing lives at /lua/hello/deeper."], 404),
            ("/lua/uploads/none.bin", [], "text/html", [b"Nothing lives at /lua/uploads/none.bin."], 404),
        ]
        for path, args, ctype, texts, *expected in cases:
            with self.subTest(path=path):
                status, headers, body = curl(self.t, path, *args)
                self.assertEqual(status, expected[0] if expected else 200)
                self.assertTrue(headers["content-type"].startswith(ctype), headers)
                for text in texts:
                    self.assertIn(text, body)
                self.assertNotIn(b"<script", body)

    def test_cookie_set_and_shown(self):
        status, headers, body = curl(self.t, "/lua/cookie")
        self.assertEqual(headers["set-cookie"], "visits=1; Path=/lua; Max-Age=86400; SameSite=Lax")
        status, headers, body = curl(self.t, "/lua/cookie", "-b", "visits=4; other=<x>")
        self.assertEqual(headers["set-cookie"], "visits=5; Path=/lua; Max-Age=86400; SameSite=Lax")
        self.assertIn(b"<th>visits</th><td>4</td>", body)
        self.assertIn(b"<th>other</th><td>&lt;x&gt;</td>", body)

    def test_static_file_and_script_file_agree(self):
        with open(os.path.join(self.t.htdocs, "hello.txt"), "rb") as f:
            content = f.read()
        status, headers, body = curl(self.t, "/hello.txt")
        self.assertEqual((status, body), (200, content))
        self.assertEqual(headers["content-length"], str(len(content)))
        self.assertRegex(headers["last-modified"], r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")
        self.assertEqual(curl(self.t, "/lua/file")[2], content)

    def test_upload_kept_byte_for_byte(self):
        # Zero bytes, line ends and boundary look-alikes, large enough for
        # curl to wait for 100 Continue.
        data = os.urandom(1 << 21) + b"\r\n--------------------------\r\n\0\r\n"
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            f.write(data)
            f.flush()
            status, _, body = curl(self.t, "/lua/upload", "-F", "file=@%s;filename=\"my file.bin\"" % f.name,
                                   "--form-string", "note=<n>")
        self.assertEqual(status, 200)
        self.assertIn(b"<th>size</th><td>%d</td>" % len(data), body)
        self.assertIn(b"<th>note</th><td>&lt;n&gt;</td>", body)
        self.assertIn(b'href="/lua/uploads/my_file.bin"', body)
        with open(os.path.join(self.t.config, "lua", "uploads", "my_file.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())
        status, headers, back = curl(self.t, "/lua/uploads/my_file.bin")
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertEqual(back, data)
        # The host's temporary file went with the request.
        self.assertEqual(glob.glob(os.path.join(self.t.db_prefix, "tarn-upload-*", "*")), [])

    def test_delegated_routes_answer(self):
        for path in ["/lua/ws", "/lua/json", "/lua/notes"]:
            with self.subTest(path=path):
                status, _, body = curl(self.t, path)
                self.assertEqual(status, 200)
                self.assertTrue(body.strip())


class NotInstalled(unittest.TestCase):
    def test_missing_helper_scripts_answer_a_page(self):
        with tarnlib.Tarn() as t:
            for script in ["ws.lua", "json.lua", "notes.lua"]:
                path = os.path.join(t.config, "lua", script)
                if os.path.exists(path):
                    os.remove(path)
            for route in ["ws", "json", "notes", "notes/3"]:
                with self.subTest(route=route):
                    status, _, body = curl(t, "/lua/" + route)
                    self.assertEqual(status, 200)
                    self.assertIn(b"is not installed", body)


class RequestDictionary(unittest.TestCase):
    """What a script finds in REQUEST."""

    @classmethod
    def setUpClass(cls):
        cls.t = tarnlib.Tarn(files={"config/lua/api.lua": DUMP}).start()
        cls.addClassCleanup(cls.t.stop)

    def test_paths(self):
        for target, path in [("/lua", ""), ("/lua/", ""), ("/lua/users/3?x=1", "users/3"),
                             ("/lua/a%20b/%C3%A9", "a b/\u00e9"), ("/lua/a+b", "a+b")]:
            with self.subTest(target=target):
                status, _, body = curl(self.t, target)
                self.assertEqual(status, 200)
                self.assertEqual(dumped(body)["path"], path)

    def test_entries_in_their_order(self):
        status, _, body = curl(self.t, "/lua/x?a=query&b=%41+%42&REQUEST_METHOD=forged&__web_socket__=1",
                               "--data", "a=form&c=3", "-b", "k=v; n=2", "-H", "X-Thing: t")
        d = dumped(body)
        self.assertEqual(d["method"], "POST")
        self.assertEqual(d["a"], "form")
        self.assertEqual(d["b"], "A B")
        self.assertEqual(d["c"], "3")
        self.assertEqual(d["cookie"], "{k=v,n=2}")
        self.assertNotIn("__web_socket__", d)
        expected = {
            "REQUEST_METHOD": "POST",
            "REQUEST_URI": "/lua/x?a=query&b=%41+%42&REQUEST_METHOD=forged&__web_socket__=1",
            "QUERY_STRING": "a=query&b=%41+%42&REQUEST_METHOD=forged&__web_socket__=1",
            "SERVER_PROTOCOL": "HTTP/1.1",
            "REMOTE_ADDR": "127.0.0.1",
            "SERVER_PORT": str(self.t.port),
            "CONTENT_TYPE": "application/x-www-form-urlencoded",
            "CONTENT_LENGTH": "10",
            "HTTP_X_THING": "t",
            "HTTP_COOKIE": "k=v; n=2",
        }
        for key, value in expected.items():
            self.assertEqual(d.get(key), value, key)
        self.assertTrue(d["REMOTE_PORT"].isdigit())

    def test_bodies(self):
        d = dumped(curl(self.t, "/lua/x", "--data-binary", '{"j": 1}', "-H", "Content-Type: application/json")[2])
        self.assertEqual(d["__body__"], '{"j": 1}')
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"a\0b")
            f.flush()
            d = dumped(curl(self.t, "/lua/x", "--data-binary", "@" + f.name, "-H", "Content-Type: x/y")[2])
        self.assertNotIn("__body__", d)
        self.assertEqual(d["CONTENT_LENGTH"], "3")
        d = dumped(curl(self.t, "/lua/x")[2])
        self.assertEqual(d["cookie"], "{}")
        self.assertNotIn("CONTENT_LENGTH", d)

    def test_multipart_fields_and_files(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"12345")
            f.flush()
            d = dumped(curl(self.t, "/lua/x?F.file=/etc/passwd&t=query", "-F", "t=text",
                            "-F", "F=@%s;filename=a.txt;type=text/x-test" % f.name)[2])
        self.assertEqual(d["t"], "text")
        self.assertEqual(d["F"], "a.txt")
        self.assertEqual(d["F.size"], "5")
        self.assertEqual(d["F.type"], "text/x-test")
        self.assertTrue(d["F.file"].startswith(self.t.db_prefix), d["F.file"])
        self.assertFalse(os.path.exists(d["F.file"]))

    def test_log_flushed_after_each_request(self):
        curl(self.t, "/lua/flush-marker")
        self.assertTrue(self.t.wait_stdout("dumped flush-marker"))


class Statuses(unittest.TestCase):
    """The host's own answers, with short limits."""

    @classmethod
    def setUpClass(cls):
        cls.t = tarnlib.Tarn(args=["--timeout", "1", "--max-body", "1000"]).start()
        cls.addClassCleanup(cls.t.stop)

    def expect(self, response, status, reason):
        code, headers, body = response
        self.assertEqual(code, status)
        self.assertEqual(body, ("%d %s\n" % (status, reason)).encode())
        self.assertEqual(headers["content-length"], str(len(body)))
        return headers

    def test_head_over_64k(self):
        head = b"GET /lua/x HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (64 * 1024) + b"\r\n\r\n"
        self.expect(split_response(raw(self.t, head)), 431, "Request Header Fields Too Large")

    def test_body_over_max_body(self):
        self.expect(curl(self.t, "/lua/x", "--data-binary", "x" * 1001), 413, "Payload Too Large")
        self.expect(curl(self.t, "/lua/x", "-H", "Transfer-Encoding: chunked", "--data-binary", "x" * 1001),
                    413, "Payload Too Large")
        self.assertEqual(curl(self.t, "/lua/text", "--data-binary", "x" * 1000)[0], 200)

    def test_malformed(self):
        for data in [b"NONSENSE\r\n\r\n", b"GET / HTTP/1.1\r\nNoColon\r\n\r\n", b"GET /lua/%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                     b"GET /lua/a%00b HTTP/1.1\r\nHost: x\r\n\r\n",
                     b"GET /lua/x HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n"]:
            with self.subTest(data=data):
                self.expect(split_response(raw(self.t, data)), 400, "Bad Request")

    def test_timeouts(self):
        for data in [b"", b"GET /lua/x HTTP/1.1\r\nHost: x\r\n",
                     b"POST /lua/x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf"]:
            with self.subTest(data=data):
                self.expect(split_response(raw(self.t, data)), 408, "Request Timeout")

    def test_not_found_and_method_not_allowed(self):
        self.expect(curl(self.t, "/missing.html"), 404, "Not Found")
        headers = self.expect(curl(self.t, "/", "-X", "POST", "--data", "a=1"), 405, "Method Not Allowed")
        self.assertEqual(headers["allow"], "GET, HEAD")
        self.expect(curl(self.t, "/index.html", "-X", "DELETE"), 405, "Method Not Allowed")

    def test_head_request_on_static_file(self):
        status, headers, body = curl(self.t, "/index.html", "-I")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")
        self.assertEqual(int(headers["content-length"]), os.path.getsize(os.path.join(self.t.htdocs, "index.html")))

    def test_host_still_serves(self):
        self.assertEqual(curl(self.t, "/hello.txt")[0], 200)


class Traversal(unittest.TestCase):
    def test_paths_leaving_the_root_get_404(self):
        with tarnlib.Tarn() as t:
            secret = os.path.join(t.tmp, "secret.txt")
            with open(secret, "w") as f:
                f.write("SECRET-CONTENT")
            os.symlink(secret, os.path.join(t.htdocs, "link-out.txt"))
            os.symlink(t.tmp, os.path.join(t.htdocs, "dir-out"))
            os.symlink("hello.txt", os.path.join(t.htdocs, "link-in.txt"))
            targets = [b"/../secret.txt", b"/%2e%2e/secret.txt", b"/%2E%2E%2Fsecret.txt", b"/a/../../secret.txt",
                       b"/..%2f..%2f..%2fetc/passwd", b"/../../../../../../etc/passwd", b"/link-out.txt",
                       b"/dir-out/secret.txt", b"/%00", b"/hello.txt%00.html", b"/%2e%2e", b"/./../site/htdocs"]
            for target in targets:
                with self.subTest(target=target):
                    status, _, body = raw_get(t, target)
                    self.assertEqual(status, 404)
                    self.assertEqual(body, b"404 Not Found\n")
            status, _, body = raw_get(t, b"/link-in.txt")
            self.assertEqual((status, body[:16]), (200, b"Hello from tarn."))


class Scripts(unittest.TestCase):
    """500 for a script that sends nothing, none for one that fails later."""

    def test_failing_scripts(self):
        cases = [
            ("error before sending", 'error("boom-secret")', 500, b"500 Internal Server Error\n"),
            ("syntax error", "this is not lua", 500, b"500 Internal Server Error\n"),
            ("nothing sent", "local x = 1", 500, b"500 Internal Server Error\n"),
            ("error after sending",
             'local std = modules.std()\nstd._text(REQUEST.id)\nstd._t(REQUEST.id, "partial")\nerror("late")',
             200, b"partial\r\n"),
        ]
        for what, script, status, body in cases:
            with self.subTest(what=what), tarnlib.Tarn(files={"config/lua/api.lua": script}) as t:
                code, _, got = curl(t, "/lua/x")
                self.assertEqual((code, got), (status, body))
                self.assertNotIn(b"boom", got)

    def test_missing_api_lua(self):
        with tarnlib.Tarn() as t:
            os.remove(os.path.join(t.config, "lua", "api.lua"))
            code, _, body = curl(t, "/lua/x")
            self.assertEqual((code, body), (500, b"500 Internal Server Error\n"))
            t.stop()  # the error line has no line break: read it once all is out
            self.assertIn("cannot run apis. file: cannot open", t.stdout())

    def test_client_leaving_mid_response(self):
        script = ('local std = modules.std()\nstd._text(REQUEST.id)\nlocal line = string.rep("x", 1000)\n'
                  'for i = 1, 20000 do std._t(REQUEST.id, line) end\nprint("big done")\n')
        with tarnlib.Tarn(files={"config/lua/api.lua": script}) as t:
            for _ in range(3):
                s = t.connect(GUARD)
                s.sendall(b"GET /lua/big HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(s.recv(1000))
                s.close()
            self.assertTrue(t.wait_stdout("big done", GUARD))
            status, _, body = curl(t, "/hello.txt")
            self.assertEqual(status, 200)
            self.assertTrue(t.alive())


class Holding:
    """A request to /lua/hold in a thread, held by the script until release()."""

    def __init__(self, t, folder):
        self.folder = folder
        os.mkfifo(os.path.join(folder, "fifo"))
        self.result = None
        self.thread = threading.Thread(target=self._run, args=(t,))
        self.thread.start()
        marker = os.path.join(folder, "held")
        done = threading.Event()
        for _ in range(GUARD * 20):
            if os.path.exists(marker) or done.wait(0.05):
                break
        if not os.path.exists(marker):
            raise AssertionError("the script never started")

    def _run(self, t):
        self.result = split_response(raw(t, b"GET /lua/hold HTTP/1.1\r\nHost: x\r\n\r\n"))

    def release(self):
        with open(os.path.join(self.folder, "fifo"), "w") as f:
            f.write("go")
        self.thread.join(GUARD)
        return self.result


class Concurrency(unittest.TestCase):
    def test_200_parallel_requests(self):
        with tarnlib.Tarn() as t:
            paths = ["/lua/text", "/hello.txt", "/lua/hello?name=p%d", "/style.css"]

            def fetch(i):
                path = paths[i % 4].replace("%d", str(i))
                r = t.get(path)
                return path, r.status, r.read()

            with concurrent.futures.ThreadPoolExecutor(200) as pool:
                results = list(pool.map(fetch, range(200)))
            for path, status, body in results:
                self.assertEqual(status, 200, path)
                if path.startswith("/lua/hello"):
                    self.assertIn(("Hello, %s!" % path.split("=")[1]).encode(), body)
                self.assertTrue(body)

    def test_503_when_workers_busy_and_queue_full(self):
        with tempfile.TemporaryDirectory(prefix="tarn-hold-") as folder, \
                tarnlib.Tarn(files={"config/lua/api.lua": tarnlib.hold_script(folder)},
                             args=["--threads", "1", "--queue", "1"]) as t:
            held = Holding(t, folder)
            queued = t.connect(GUARD)
            queued.sendall(b"GET /lua/queued HTTP/1.1\r\nHost: x\r\n\r\n")
            refused = split_response(raw(t, b"GET /lua/refused HTTP/1.1\r\nHost: x\r\n\r\n"))
            self.assertEqual(refused[0], 503)
            self.assertEqual(refused[2], b"503 Service Unavailable\n")
            status, _, body = held.release()
            self.assertEqual((status, body), (200, b"answered hold\r\n"))
            data = tarnlib.read_to_close(queued)
            queued.close()
            self.assertEqual(split_response(data)[2], b"answered queued\r\n")
            self.assertNotIn("script finished refused", t.stdout())


class WebSocketUpgrade(unittest.TestCase):
    SCRIPT = r"""
local std = modules.std()
if REQUEST.query.__web_socket__ == "1" then
  std.ws_t(REQUEST.id, "upgraded " .. REQUEST.path)
  local h = std.ws_header(REQUEST.id)
  print("ws ended " .. tostring(h))
  return
end
std._text(REQUEST.id)
std._t(REQUEST.id, "plain")
"""

    def test_handshake_and_script(self):
        with tarnlib.Tarn(files={"config/lua/api.lua": self.SCRIPT}) as t:
            s, data = t.ws_handshake(b"/lua/chat")
            head, _, rest = data.partition(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            self.assertEqual(lines[0], b"HTTP/1.1 101 Switching Protocols")
            self.assertIn(b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", lines)
            while len(rest) < 2 or len(rest) < 2 + rest[1]:
                rest += s.recv(4096)
            self.assertEqual(rest[0], 0x81)  # one final text frame, unmasked
            self.assertEqual(rest[2:2 + rest[1]], b"upgraded chat")
            s.close()
            self.assertTrue(t.wait_stdout("ws ended nil"))

    def test_wrong_version_and_bad_handshakes(self):
        with tarnlib.Tarn(files={"config/lua/api.lua": self.SCRIPT}) as t:
            s, data = t.ws_handshake(version=b"8")
            s.close()
            status, headers, body = split_response(data)
            self.assertEqual(status, 426)
            self.assertEqual(headers["sec-websocket-version"], "13")
            s, data = t.ws_handshake(key=b"short")
            s.close()
            self.assertEqual(split_response(data)[0], 400)
            # Outside the plugin an upgrade is just a static request.
            s, data = t.ws_handshake(path=b"/hello.txt")
            s.close()
            self.assertEqual(split_response(data)[0], 200)

    def test_idle_connection_times_out(self):
        with tarnlib.Tarn(files={"config/lua/api.lua": self.SCRIPT}, args=["--ws-timeout", "1"]) as t:
            s, data = t.ws_handshake()
            self.assertTrue(data.startswith(b"HTTP/1.1 101 "))
            while s.recv(4096):  # the greeting, then the end once the script gives up
                pass
            s.close()
            self.assertTrue(t.wait_stdout("ws ended nil"))


class Lifecycle(unittest.TestCase):
    def run_tarn(self, *args):
        return subprocess.run([tarnlib.TARN, *args], capture_output=True, timeout=GUARD, stdin=subprocess.DEVNULL)

    def test_help(self):
        out = self.run_tarn("--help")
        self.assertEqual(out.returncode, 0)
        for option in ["--bind", "--port", "--plugin", "--name", "--htdocs", "--config-base", "--db-prefix",
                       "--threads", "--max-body", "--max-fields", "--timeout", "--idle-timeout", "--ws-timeout",
                       "--chunk-cache"]:
            self.assertIn(option.encode(), out.stdout)

    def test_start_failures_exit_2_with_one_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad_plugin = os.path.join(tmp, "bad.so")
            with open(bad_plugin, "w") as f:
                f.write("not a library")
            site = ["--htdocs", tmp, "--config-base", tmp, "--db-prefix", tmp + "/db/", "--port", "0"]
            cases = [
                (["--no-such-option"], "unknown option --no-such-option"),
                (["--no-such-option", "x"], "unknown option --no-such-option"),
                (["--port", "70000"], "bad value for --port"),
                (["--threads", "zero"], "bad value for --threads"),
                (["--max-fields", "0"], "bad value for --max-fields"),
                (["--idle-timeout", "0"], "bad value for --idle-timeout"),
                (["--chunk-cache", "-1"], "bad value for --chunk-cache"),
                (["--port"], "missing value for --port"),
                (["--htdocs", os.path.join(tmp, "missing")], "no such folder"),
                (["--config-base", os.path.join(tmp, "missing")], "no such folder"),
                (["--plugin", bad_plugin], "cannot load plugin"),
                (["--plugin", os.path.join(tmp, "missing.so")], "cannot load plugin"),
            ]
            for args, says in cases:
                with self.subTest(args=args):
                    out = self.run_tarn("--plugin", tarnlib.PLUGIN, *site, *args)
                    self.assertEqual(out.returncode, 2)
                    lines = out.stderr.decode().splitlines()
                    self.assertEqual(len(lines), 1, lines)
                    self.assertRegex(lines[0], tarnlib.MESSAGE)
                    self.assertEqual(tarnlib.MESSAGE.match(lines[0]).group(2), "error")
                    self.assertIn(says, lines[0])

    def test_sigterm_and_sigint_end_cleanly(self):
        for sig in [signal.SIGTERM, signal.SIGINT]:
            with self.subTest(sig=sig), tarnlib.Tarn() as t:
                self.assertRegex(t.stderr(), r"tarn: listening on http://127\.0\.0\.1:\d+/\n")
                self.assertEqual(curl(t, "/lua/text")[0], 200)
                self.assertEqual(t.stop(sig), 0)
                self.assertIn("Exit LUA Handler", t.stdout())

    def test_running_request_finishes_before_exit(self):
        with tempfile.TemporaryDirectory(prefix="tarn-hold-") as folder, \
                tarnlib.Tarn(files={"config/lua/api.lua": tarnlib.hold_script(folder)}) as t:
            upload_folders = glob.glob(os.path.join(t.db_prefix, "tarn-upload-*"))
            self.assertEqual(len(upload_folders), 1)
            held = Holding(t, folder)
            t.send_signal(signal.SIGTERM)
            status, _, body = held.release()
            self.assertEqual((status, body), (200, b"answered hold\r\n"))
            self.assertEqual(t.wait(GUARD), 0)
            self.assertFalse(os.path.exists(upload_folders[0]))
            self.assertEqual(t.stop(), 0)
            out = t.stdout()
            self.assertLess(out.index("script finished hold"), out.index("Exit LUA Handler"))


if __name__ == "__main__":
    unittest.main()
