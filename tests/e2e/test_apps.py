"""What applications need, through build/tarn and real clients: heads of
any status with cookies (http.client), request headers and the peer's
address, a Lua C module required from api.lua, an event stream whose sleep
the stop ends, and a failing script seen by curl with and without --dev."""
import http.client
import os
import signal
import socket
import subprocess
import unittest

import tarnlib

# Bounds every blocking step; no test measures time.
GUARD = 60

API = r"""
local std = modules.std()
local id = REQUEST.id
local path = REQUEST.path
if path == "fail" then
  local function check() error("bad <input> & 'more'") end
  check()
elseif path == "half" then
  std._text(id)
  std._t(id, "half")
  error("late")
elseif path == "created" then
  std.head(id, 201, {
    ["Content-Type"] = "application/json",
    Location = std.route("notes/7"),
    ["Set-Cookie"] = {std.cookie("sid", "abc", {http_only = true, same_site = "Lax"}), std.cookie("theme", "dark")},
  })
  std._t(id, '{"id":7}')
elseif path == "headers" then
  std.head(id, 200, {["Content-Type"] = "text/plain"})
  local lines = {}
  for k, v in pairs(REQUEST.headers) do lines[#lines + 1] = k .. "=" .. v end
  table.sort(lines)
  std._t(id, table.concat(lines, "\n"))
  std._t(id, "peer=" .. REQUEST.remote_addr .. " " .. REQUEST.remote_port)
elseif path == "missing" then
  std.head(id, 404, {["Content-Type"] = "text/html; charset=utf-8"})
  std._t(id, "<h1>" .. std.escape_html(REQUEST.query.q or "") .. " not found</h1>")
elseif path == "inject" then
  std.head(id, 303, {Location = REQUEST.query.next})
elseif path == "cjson" then
  local cjson = require "cjson"
  std.head(id, 200, {["Content-Type"] = "application/json"})
  std._t(id, cjson.encode({test = REQUEST.headers["x-test"]}))
elseif path == "events" then
  std.head(id, 200, {["Content-Type"] = "text/event-stream", ["Cache-Control"] = "no-store"})
  local n = 1
  std._t(id, "data: tick 1\r\n")
  while std.sleep(30) do
    n = n + 1
    std._t(id, "data: tick " .. n .. "\r\n")
  end
  std._t(id, "event: bye\r\ndata: stopping\r\n")
end
"""


def curl(t, path):
    """(status, content type, body) of a GET with curl."""
    out = subprocess.run(["curl", "-s", "-S", "--max-time", str(GUARD), "-o", "-", "-w",
                          "\n%{http_code} %{content_type}", t.url(path)],
                         capture_output=True, timeout=GUARD + 10)
    if out.returncode != 0:
        raise AssertionError("curl %s: %s" % (path, out.stderr.decode()))
    body, _, tail = out.stdout.rpartition(b"\n")
    status, _, content_type = tail.decode().partition(" ")
    return int(status), content_type, body.decode()


class Site(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tarn = tarnlib.Tarn(files={"config/lua/api.lua": API}).start()
        cls.addClassCleanup(cls.tarn.stop)

    def request(self, path, headers=None):
        conn = http.client.HTTPConnection(self.tarn.address, self.tarn.port, timeout=GUARD)
        conn.request("GET", path, headers=headers or {})
        response = conn.getresponse()
        body = response.read()
        conn.close()
        return response, body

    def test_created_with_location_and_two_cookies(self):
        response, body = self.request("/lua/created")
        self.assertEqual((response.status, response.reason), (201, "Created"))
        self.assertEqual(response.getheader("Location"), "/lua/notes/7")
        self.assertEqual(response.getheader("Content-Type"), "application/json")
        self.assertEqual(response.headers.get_all("Set-Cookie"),
                         ["sid=abc; Path=/lua; HttpOnly; SameSite=Lax", "theme=dark; Path=/lua"])
        self.assertEqual(body, b'{"id":7}\r\n')

    def test_not_found_page_escapes_the_query(self):
        response, body = self.request("/lua/missing?q=%3Cscript%3E")
        self.assertEqual((response.status, response.reason), (404, "Not Found"))
        self.assertEqual(body, b"<h1>&lt;script&gt; not found</h1>\r\n")

    def test_request_headers_and_peer(self):
        conn = http.client.HTTPConnection(self.tarn.address, self.tarn.port, timeout=GUARD)
        conn.putrequest("GET", "/lua/headers", skip_accept_encoding=True)
        conn.putheader("X-Multi", "a")
        conn.putheader("X-Multi", "b")
        conn.putheader("User-Agent", "tarn-test/1")
        conn.endheaders()
        response = conn.getresponse()
        body = response.read().decode()
        local_port = conn.sock.getsockname()[1] if conn.sock else None
        conn.close()
        lines = body.split("\r\n")
        self.assertEqual(lines[0].split("\n"),
                         ["host=%s:%d" % (self.tarn.address, self.tarn.port), "user-agent=tarn-test/1",
                          "x-multi=a, b"])
        peer = lines[1].split(" ")
        self.assertEqual(peer[0], "peer=127.0.0.1")
        if local_port is not None:
            self.assertEqual(int(peer[1]), local_port)

    def test_a_client_value_cannot_add_a_header(self):
        response, body = self.request("/lua/inject?next=%2F%0D%0ASet-Cookie%3A%20admin%3D1")
        # The script failed before sending: tarn's own 500, no cookie.
        self.assertEqual(response.status, 500)
        self.assertIsNone(response.getheader("Set-Cookie"))
        self.assertTrue(self.tarn.wait_stdout("value of header \"Location\" holds a control character"))

    def test_lua_c_module_in_a_host_that_loads_the_plugin_locally(self):
        response, body = self.request("/lua/cjson", headers={"X-Test": "yes"})
        self.assertEqual(response.status, 200, self.tarn.stdout())
        self.assertEqual(body, b'{"test":"yes"}\r\n')


class EventStream(unittest.TestCase):
    def test_stop_ends_the_sleep_and_the_script_says_goodbye(self):
        with tarnlib.Tarn(files={"config/lua/api.lua": API}) as t:
            with t.connect(GUARD) as s:
                s.sendall(b"GET /lua/events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n")
                data = b""
                while b"tick 1" not in data:
                    chunk = s.recv(4096)
                    self.assertTrue(chunk, data)
                    data += chunk
                t.send_signal(signal.SIGTERM)
                data += tarnlib.read_to_close(s)
            self.assertEqual(t.wait(GUARD), 0)
        self.assertTrue(data.startswith(b"HTTP/1.0 200 OK\r\n"), data)
        self.assertIn(b"Content-Type: text/event-stream\r\n", data)
        # Without the stop notice the script would still be asleep when
        # tarn cuts the connection, and would never say goodbye.
        self.assertTrue(data.endswith(b"data: tick 1\r\n\r\nevent: bye\r\ndata: stopping\r\n\r\n"), data)


class Failures(unittest.TestCase):
    def test_dev_shows_the_error_and_logs_the_traceback(self):
        with tarnlib.Tarn(files={"config/lua/api.lua": API}, args=["--dev"]) as t:
            status, content_type, body = curl(t, "/lua/fail?x=%3C1%3E")
            self.assertEqual(status, 500)
            self.assertEqual(content_type, "text/html; charset=utf-8")
            self.assertIn("<p>GET /lua/fail?x=%3C1%3E</p>", body)
            self.assertIn("api.lua:6: bad &lt;input&gt; &amp; &#39;more&#39;\nstack traceback:", body)
            self.assertIn("in local &#39;check&#39;", body)
            self.assertNotIn("<input>", body)
            self.assertTrue(t.wait_stdout("request: GET /lua/fail?x=%3C1%3E\n"), t.stdout())
            log = t.stdout()
            self.assertIn("api.lua:6: bad <input> & 'more'\nstack traceback:\n\t[C]: in function 'error'\n", log)
            # Half an answer stays half: nothing is added to it.
            with t.connect(GUARD) as s:
                s.sendall(b"GET /lua/half HTTP/1.0\r\n\r\n")
                half = tarnlib.read_to_close(s)
            self.assertTrue(half.endswith(b"\r\n\r\nhalf\r\n"), half)
            self.assertTrue(t.wait_stdout("request: GET /lua/half\n"))

    def test_default_shows_nothing_of_the_script(self):
        with tarnlib.Tarn(files={"config/lua/api.lua": API}) as t:
            status, content_type, body = curl(t, "/lua/fail")
            self.assertEqual((status, content_type, body), (500, "text/plain", "500 Internal Server Error\n"))
            self.assertTrue(t.wait_stdout("bad <input> & 'more'"))
            self.assertNotIn("stack traceback", t.stdout())
            self.assertNotIn("request: GET", t.stdout())


@unittest.skipUnless(os.environ.get("TARN_BARE_PLUGIN"), "TARN_BARE_PLUGIN names no plugin (run from CTest)")
class PluginWithoutSettings(unittest.TestCase):
    def test_loads_and_serves(self):
        with tarnlib.Tarn(args=["--plugin", os.environ["TARN_BARE_PLUGIN"]]) as t:
            self.assertEqual(t.get("/lua").read(), b"bare plugin\n")

    def test_dev_is_refused_with_a_clear_message(self):
        with self.assertRaises(RuntimeError) as raised:
            tarnlib.Tarn(args=["--plugin", os.environ["TARN_BARE_PLUGIN"], "--dev"]).start()
        self.assertIn("exited with status 2", str(raised.exception))
        self.assertIn("takes no settings (it has no __plugin_option__), so no --dev", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
