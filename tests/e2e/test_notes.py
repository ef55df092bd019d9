"""The example site's notes page (/lua/notes) through build/tarn: notes
added with form POSTs, listed, deleted, and many clients at once sharing the
sqlite module's one connection."""
import html
import os
import re
import threading
import unittest
import urllib.parse

import tarnlib

REDIRECT = '<html><head><meta http-equiv="refresh" content="0; url=/lua/notes"></head><body></body></html>\r\n'
NOTE = re.compile(r'<li><span>(.*?)</span>.*?name="id" value="(\d+)"')


class Notes(unittest.TestCase):
    def setUp(self):
        self.tarn = tarnlib.Tarn(args=["--threads", "8"]).start()

    def tearDown(self):
        out = self.tarn.stdout()
        self.tarn.stop()
        self.assertNotIn("cannot run apis", out)
        self.assertNotIn("Cannot", out)
        self.assertNotIn("Can not", out)

    def post(self, path, status=200, **fields):
        response = self.tarn.get(path, data=urllib.parse.urlencode(fields).encode(), method="POST",
                                 headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(response.status, status)
        return response.read().decode()

    def not_found(self, response):
        self.assertEqual(response.status, 404)
        return response.read().decode()

    def notes(self):
        """The list as (text, id) pairs, newest first."""
        response = self.tarn.get("/lua/notes")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.headers.get("Content-Type"), "text/html; charset=utf-8")
        page = response.read().decode()
        self.assertIn("<h1>Notes</h1>", page)
        return [(html.unescape(text), int(number)) for text, number in NOTE.findall(page)]

    def test_add_list_delete(self):
        self.assertEqual(self.notes(), [])
        texts = ["plain", "O'Brien's", "<script>alert(1)</script> & \"quotes\"", "100% sure, 50%% not",
                 "Zürich ☃", "'); DROP TABLE notes; --", "  padded  "]
        for text in texts:
            self.assertEqual(self.post("/lua/notes", text=text), REDIRECT)
        listed = self.notes()
        self.assertEqual([t for t, _ in listed], [t.strip() for t in reversed(texts)])
        self.assertEqual(sorted(n for _, n in listed), list(range(1, len(texts) + 1)))
        self.assertTrue(os.path.exists(self.tarn.db_prefix + "notes.db"))

        # Printed texts are escaped: the script tag arrives as text only.
        page = self.tarn.get("/lua/notes").read().decode()
        self.assertNotIn("<script>", page)
        self.assertIn("&lt;script&gt;", page)

        by_text = dict(listed)
        self.assertEqual(self.post("/lua/notes/delete", id=str(by_text["plain"])), REDIRECT)
        # An id that is not a number deletes nothing.
        self.assertEqual(self.post("/lua/notes/delete", id="1 OR 1=1"), REDIRECT)
        self.assertEqual(self.post("/lua/notes/delete", id="99"), REDIRECT)
        self.assertEqual([t for t, _ in self.notes()], [t.strip() for t in reversed(texts) if t != "plain"])

    def test_rejected_and_unknown_requests(self):
        cases = [
            ("empty note", lambda: self.post("/lua/notes", text="   "), REDIRECT),
            ("no field", lambda: self.post("/lua/notes"), REDIRECT),
            ("too long", lambda: self.post("/lua/notes", text="x" * 1001), "at most 1000 characters"),
            ("delete by GET", lambda: self.not_found(self.tarn.get("/lua/notes/delete?id=1")),
             "Nothing lives at /lua/notes/delete."),
            ("other action", lambda: self.post("/lua/notes/edit", status=404, id="1"),
             "Nothing lives at /lua/notes/edit."),
        ]
        for name, run, expected in cases:
            with self.subTest(name):
                self.assertIn(expected, run())
        self.assertEqual(self.notes(), [])
        self.assertEqual(self.post("/lua/notes", text="x" * 1000), REDIRECT)
        self.assertEqual(self.notes(), [("x" * 1000, 1)])

    def test_parallel_clients_lose_no_note(self):
        clients, rounds = 8, 25
        saved, errors = [], []
        lock = threading.Lock()

        def client(number):
            try:
                for i in range(rounds):
                    text = "client %d note %d" % (number, i)
                    answer = self.post("/lua/notes", text=text)
                    if answer == REDIRECT:
                        with lock:
                            saved.append(text)
                    if i % 5 == 0:
                        self.notes()
            except Exception as e:  # reported below, not lost in the thread
                with lock:
                    errors.append(repr(e))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(len(saved), clients * rounds)
        listed = self.notes()
        self.assertEqual(len(listed), len(saved))
        self.assertEqual(sorted(t for t, _ in listed), sorted(saved))


if __name__ == "__main__":
    unittest.main()
