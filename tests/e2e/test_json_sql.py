"""JSON.encode, JSON.decode and database handles through build/tarn, checked
against Python's own json module: documents that Python writes come back
equal after tarn decodes and encodes them, texts that both refuse are
refused with a line and column, and concurrent clients creating rows
through handles lose none."""
import http.client
import json
import random
import threading
import unittest

import tarnlib

API = r"""
local std = modules.std()
local JSON = modules.JSON()
local sql = modules.sqlite()
local body = REQUEST.query.__body__ or ""
std._json(REQUEST.id)
if REQUEST.path == "echo" then
  local value, err = JSON.decode(body)
  if value == nil then
    std._t(REQUEST.id, JSON.encode({ok = false, error = err}))
  else
    std._t(REQUEST.id, JSON.encode({ok = true, value = value}))
  end
elseif REQUEST.path == "items" then
  local db = assert(sql.open("items"))
  if db:engine() == "postgresql" then
    db:exec("CREATE TABLE IF NOT EXISTS items (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL, price FLOAT8)")
  else
    db:exec("CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price REAL)")
  end
  if REQUEST.method == "POST" then
    local item = assert(JSON.decode(body))
    local ok, err = db:exec("INSERT INTO items (name, price) VALUES (?, ?) RETURNING id", item.name, item.price)
    std._t(REQUEST.id, JSON.encode({ok = ok ~= nil, id = ok and db:last_insert_id(), error = err}))
  else
    std._t(REQUEST.id, JSON.encode(db:rows("SELECT id, name, price FROM items ORDER BY id")))
  end
end
"""


def random_text(rng):
    pieces = []
    for _ in range(rng.randint(0, 8)):
        kind = rng.randint(0, 4)
        if kind == 0:
            pieces.append(chr(rng.randint(0, 0x1F)))
        elif kind == 1:
            pieces.append(chr(rng.randint(0x80, 0xD7FF)))
        elif kind == 2:
            pieces.append(chr(rng.randint(0xE000, 0x10FFFF)))
        else:
            pieces.append(rng.choice('abc"\\/ {}[],:'))
    return "".join(pieces)


def random_value(rng, depth=0):
    kind = rng.randint(0, 7 if depth < 4 else 4)
    if kind == 0:
        return random_text(rng)
    if kind == 1:
        return rng.randint(-2**63, 2**63 - 1)
    if kind == 2:
        return rng.choice([rng.uniform(-1e6, 1e6), rng.random() * 10 ** rng.randint(-300, 300), 5e-324, -0.0])
    if kind == 3:
        return rng.choice([True, False, None])
    if kind == 4:
        return float(rng.randint(-1000, 1000))
    if kind == 5:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))}


class JsonAndHandles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tarn = tarnlib.Tarn(files={"config/lua/api.lua": API}, args=["--threads", "8"]).start()
        cls.addClassCleanup(cls.tarn.stop)

    def tearDown(self):
        self.assertNotIn("cannot run apis", self.tarn.stdout())

    def call(self, path, body=None, method="POST"):
        conn = http.client.HTTPConnection("127.0.0.1", self.tarn.port, timeout=30)
        try:
            conn.request(method, "/lua/" + path, body=body, headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            self.assertEqual(response.status, 200)
            return json.loads(response.read().decode())
        finally:
            conn.close()

    def test_python_documents_come_back_equal(self):
        rng = random.Random(8259)
        for _ in range(300):
            document = random_value(rng)
            text = json.dumps(document, ensure_ascii=rng.random() < 0.5, indent=rng.choice([None, 2]))
            reply = self.call("echo", text.encode())
            self.assertTrue(reply["ok"], (text, reply))
            # Python compares -0.0 and 0.0 equal and ints with floats of the
            # same value; the text of each number shows what tarn wrote.
            self.assertEqual(reply["value"], document, text)

    def test_texts_that_python_refuses_are_refused_with_a_place(self):
        texts = ["", "[1,]", "{\"a\" 1}", "01", "[1 2]", "\"\\x\"", "{'a': 1}", "\"a\tb\"", "[\"\\ud800\"]x",
                 "{\"a\":1}}", "tru", "1.", ".5", "\"abc", "[", "\n\n  [1, 2,\n  ]"]
        for text in texts:
            with self.assertRaises(ValueError, msg=text):
                json.loads(text)
            reply = self.call("echo", text.encode())
            self.assertFalse(reply["ok"], text)
            self.assertRegex(reply["error"], r"^line \d+, column \d+: .", text)
        self.assertEqual(self.call("echo", b"\n\n  [1, 2,\n  ]")["error"], "line 4, column 3: comma before ']'")

    def test_concurrent_creates_through_handles_lose_nothing(self):
        answered, lock = [], threading.Lock()

        def client(n):
            for i in range(40):
                item = {"name": "item %d-%d O'Brien" % (n, i), "price": n + i / 4}
                reply = self.call("items", json.dumps(item).encode())
                self.assertTrue(reply["ok"], reply)
                with lock:
                    answered.append((reply["id"], item))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(answered), 320)
        rows = self.call("items", method="GET")
        stored = {row["id"]: {"name": row["name"], "price": row["price"]} for row in rows}
        self.assertEqual(len(stored), len(rows))
        self.assertEqual(stored, dict(answered))


if __name__ == "__main__":
    unittest.main()
