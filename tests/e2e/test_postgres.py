"""tarn with databases mapped to a real PostgreSQL server (--db NAME=URL),
which the test starts itself: the example's tasks API keeps its rows
there, the server stopped and started again during a load costs only the
requests in the gap (each answered with a message, none hanging), a
server that hangs is given up at --timeout, and no message shows the
password of a connection string."""
import http.client
import json
import os
import threading
import time
import unittest

import pgserver
import tarnlib

# Creates and reads of items; a database failure is 503 with its message.
ITEMS = r"""
local std = modules.std()
local JSON = modules.JSON()
local sql = modules.sqlite()
local function answer(status, value)
  std.head(REQUEST.id, status, {["Content-Type"] = "application/json"})
  std._t(REQUEST.id, JSON.encode(value))
end
local db, err = sql.open("items")
if not db then return answer(503, {error = err}) end
if REQUEST.method == "POST" then
  local ok, e = db:exec("INSERT INTO items (name) VALUES (?) RETURNING id", REQUEST.query.__body__)
  if not ok then return answer(503, {error = e}) end
  answer(201, {id = db:last_insert_id()})
else
  local row, e = db:row("SELECT count(*) AS n FROM items")
  if not row then return answer(503, {error = e}) end
  answer(200, row)
end
db:close()
"""


def call(port, method, path, body=None, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, json.loads(response.read().decode() or "null")
    finally:
        conn.close()


class TasksOnPostgres(unittest.TestCase):
    """The example's tasks page with its database on the server."""

    @classmethod
    def setUpClass(cls):
        cls.pg = pgserver.PgServer().start()
        cls.addClassCleanup(cls.pg.close)
        cls.tarn = tarnlib.Tarn(args=["--threads", "8", "--db", "tasks=" + cls.pg.url("tarn")]).start()
        cls.addClassCleanup(cls.tarn.stop)

    def test_tasks_live_in_the_server(self):
        port = self.tarn.port
        status, created = call(port, "POST", "/lua/tasks", json.dumps({"title": "O'Brien's ? task"}))
        self.assertEqual(status, 201, created)
        number = created["id"]
        self.assertEqual(call(port, "PATCH", "/lua/tasks/%d" % number, json.dumps({"done": True})),
                         (200, {"id": number, "title": "O'Brien's ? task", "done": True}))
        self.assertEqual(self.pg.rows("SELECT title, done FROM tasks WHERE id = %d" % number),
                         [("O'Brien's ? task", "1")])
        self.assertEqual(call(port, "DELETE", "/lua/tasks/%d" % number), (200, {"deleted": number}))
        self.assertEqual(call(port, "GET", "/lua/tasks/%d" % number)[0], 404)
        self.assertFalse(os.path.exists(self.tarn.db_prefix + "tasks.db"))

    def test_concurrent_creates_are_each_stored_once(self):
        created, lock = [], threading.Lock()

        def client(n):
            for i in range(25):
                title = "task %d-%d" % (n, i)
                status, body = call(self.tarn.port, "POST", "/lua/tasks", json.dumps({"title": title}))
                self.assertEqual(status, 201, body)
                with lock:
                    created.append((body["id"], title))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(created), 200)
        stored = dict((int(i), t) for i, t in self.pg.rows("SELECT id, title FROM tasks WHERE title LIKE 'task %'"))
        self.assertEqual(stored, dict(created))
        # One connection per worker thread at most, kept between requests.
        self.assertLessEqual(self.pg.backends("tarn"), 8)


class ServerTrouble(unittest.TestCase):
    """A load of creates while the server goes away and comes back."""

    @classmethod
    def setUpClass(cls):
        cls.pg = pgserver.PgServer().start()
        cls.addClassCleanup(cls.pg.close)
        cls.pg.psql("CREATE TABLE items (id bigserial PRIMARY KEY, name text NOT NULL)")

    def setUp(self):
        self.tarn = tarnlib.Tarn(files={"config/lua/api.lua": ITEMS},
                                 args=["--threads", "8", "--timeout", "2", "--db", "items=" + self.pg.url()]).start()

    def tearDown(self):
        self.tarn.stop()  # exit status 0: it never hung nor crashed
        if not self.pg.alive():
            self.pg.start()

    def load(self, clients, until):
        """Creates from `clients` threads until `until()` says so (at most
        60 s); every answer as (started, status, body)."""
        answers, lock, stop = [], threading.Lock(), threading.Event()

        def client(n):
            i = 0
            while not stop.is_set():
                started = time.monotonic()
                status, body = call(self.tarn.port, "POST", "/lua/items", "item %d-%d" % (n, i), timeout=30)
                with lock:
                    answers.append((started, status, body))
                i += 1

        threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
        for t in threads:
            t.start()
        try:
            end = time.monotonic() + 60
            while not until(answers) and time.monotonic() < end:
                time.sleep(0.01)
        finally:
            stop.set()
            for t in threads:
                t.join()
        return answers

    def successes_since(self, moment):
        return lambda answers: sum(1 for a in answers if a[0] >= moment and a[1] == 201) >= 40

    def test_stopped_and_started_during_a_load(self):
        marks = {}

        def until(answers):
            if "down" not in marks and sum(1 for a in answers if a[1] == 201) >= 40:
                self.pg.stop("fast")
                marks["down"] = time.monotonic()
            elif "down" in marks and "up" not in marks and time.monotonic() - marks["down"] > 0.5:
                self.pg.start()
                marks["up"] = time.monotonic()
            return "up" in marks and self.successes_since(marks["up"])(answers)

        answers = self.load(8, until)
        self.assertIn("up", marks, "the load never got going")
        statuses = [a[1] for a in answers]
        self.assertEqual(set(statuses) - {201, 503}, set(), statuses)
        failed = [a for a in answers if a[1] == 503]
        self.assertTrue(failed, "no request failed while the server was down")
        for _, _, body in failed:
            self.assertTrue(body["error"], body)
        # Every request that began after the server was back succeeded: the
        # connections it had closed were opened anew.
        after = [a for a in answers if a[0] >= marks["up"]]
        self.assertEqual([a[1] for a in after if a[1] != 201], [], [a[2] for a in after if a[1] != 201][:5])
        # Every acknowledged create is stored exactly once.
        ids = [a[2]["id"] for a in answers if a[1] == 201]
        self.assertEqual(len(ids), len(set(ids)))
        stored = {int(r[0]) for r in self.pg.rows("SELECT id FROM items")}
        self.assertLessEqual(set(ids), stored)
        print("\n%d requests: %d answered 201, %d answered 503 while the server was down" % (
            len(answers), len(ids), len(failed)))

    def test_a_hanging_server_is_given_up_at_the_timeout(self):
        for _ in range(20):
            self.assertEqual(call(self.tarn.port, "GET", "/lua/items")[0], 200)
        self.pg.freeze()
        try:
            results = []

            def client():
                results.append(call(self.tarn.port, "GET", "/lua/items", timeout=30))

            threads = [threading.Thread(target=client) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            self.pg.thaw()
        self.assertEqual(len(results), 4)
        for status, body in results:
            self.assertEqual(status, 503, body)
            self.assertIn("PostgreSQL did not answer within 2 s", body["error"])
        for _ in range(20):
            self.assertEqual(call(self.tarn.port, "GET", "/lua/items")[0], 200)


class Passwords(unittest.TestCase):
    """A connection string's password is in no message of tarn's."""

    SECRET = "s3cretpw"

    def test_a_refused_url_is_named_without_its_password(self):
        for url in ["postgresql://ann:%s@/app?host=/tmp&foo=bar" % self.SECRET,
                    "postgresql://ann:%s@[::1/app" % self.SECRET,
                    "host=/tmp password='%s" % self.SECRET]:
            t = tarnlib.Tarn(args=["--db", "items=" + url])
            with self.assertRaises(RuntimeError):
                t.start()
            self.assertEqual(t.returncode, 2)
            self.assertIn("refused --db items (its log on standard output says why)\n", t.stderr())
            self.assertIn("--db refused: database items: ", t.stdout())
            self.assertNotIn(self.SECRET, t.stderr() + t.stdout())

    def test_a_server_that_is_down_does_not_stop_tarn(self):
        url = "postgresql://ann:%s@/app?host=/nonexistent/folder" % self.SECRET
        with tarnlib.Tarn(files={"config/lua/api.lua": ITEMS}, args=["--db", "items=" + url]) as t:
            status, body = call(t.port, "GET", "/lua/items")
            self.assertEqual(status, 503)
            self.assertRegex(body["error"], r"^cannot open database items: connection to server on socket ")
            self.assertNotIn(self.SECRET, json.dumps(body) + t.stdout() + t.stderr())


if __name__ == "__main__":
    unittest.main()
