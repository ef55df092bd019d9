"""The example site's JSON echo (/lua/json) through build/tarn: JSON texts
posted as request bodies, the decoder's view of them read back as JSON."""
import json
import re
import unittest

import tarnlib


class JsonEcho(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tarn = tarnlib.Tarn().start()
        cls.addClassCleanup(cls.tarn.stop)

    def tearDown(self):
        self.assertNotIn("cannot run apis", self.tarn.stdout())

    def post(self, body, content_type="application/json"):
        response = self.tarn.get("/lua/json", data=body, method="POST",
                                 headers={"Content-Type": content_type})
        self.assertEqual(response.status, 200)
        self.assertEqual(response.headers.get("Content-Type"), "application/json")
        return json.loads(response.read().decode())

    def test_object_members(self):
        document = {
            "name": "Ada",
            "languages": ["Lua", "C"],
            "age": 36,
            "ratio": -0.5,
            "admin": True,
            "guest": False,
            "motto": "line one\nline two",
            "city": "Z\u00fcrich",
            "manager": None,
            "address": {"street": "1 Example Road", "zip": "N1"},
        }
        reply = self.post(json.dumps(document).encode())
        self.assertTrue(reply["ok"])
        self.assertEqual(reply["type"], "table")
        self.assertEqual(reply["greeting"], "Hello, Ada!")
        self.assertEqual(reply["size"], 9)  # null members disappear
        members = {m["key"]: m for m in reply["members"]}
        self.assertNotIn("manager", members)
        self.assertEqual(members["languages"], {"key": "languages", "type": "table", "size": 2})
        self.assertEqual(members["address"]["size"], 2)
        # Numbers are floats; escapes stay as written (json.dumps wrote \n
        # and \u00fc, and those come back as text).
        self.assertEqual(members["age"], {"key": "age", "type": "number", "value": 36, "lua": "36.0"})
        self.assertEqual(members["ratio"]["lua"], "-0.5")
        self.assertEqual(members["admin"], {"key": "admin", "type": "boolean", "value": True, "lua": "true"})
        self.assertEqual(members["guest"]["value"], False)
        self.assertEqual(members["motto"]["value"], "line one\\nline two")
        self.assertEqual(members["city"]["value"], "Z\\u00fcrich")

    def test_arrays_count_from_zero(self):
        reply = self.post(b'[10, null, "x", [1]]')
        self.assertEqual(reply["size"], 3)
        self.assertEqual([m["key"] for m in reply["members"]], [0, 2, 3])
        self.assertEqual(reply["members"][0]["lua"], "10.0")
        self.assertEqual(reply["members"][2], {"key": 3, "type": "table", "size": 1})

    def test_raw_utf8(self):
        reply = self.post('{"name": "Jos\u00e9 \u2713"}'.encode())
        self.assertEqual(reply["greeting"], "Hello, Jos\u00e9 \u2713!")

    def test_single_values(self):
        cases = [
            (b"7", {"ok": True, "type": "number", "value": 7, "lua": "7.0"}),
            (b' "hi" ', {"ok": True, "type": "string", "value": "hi", "lua": "hi"}),
            (b"true", {"ok": True, "type": "boolean", "value": True, "lua": "true"}),
            (b"1e999", {"ok": True, "type": "number", "value": "inf", "lua": "inf"}),
            (b"1 2", {"ok": True, "type": "number", "value": 1, "lua": "1.0"}),
        ]
        for body, want in cases:
            with self.subTest(body=body):
                self.assertEqual(self.post(body), want)

    def test_texts_without_a_value(self):
        before = self.tarn.stdout().count("Failed to parse JSON")
        for body in (b"[1, 2", b'{"a": 1]', b'"\\q"', b"null", b"   "):
            with self.subTest(body=body):
                reply = self.post(body)
                self.assertFalse(reply["ok"])
                self.assertIn("no value", reply["error"])
        # Three texts were rejected by the tokenizer, each with one log line;
        # null and white space decode to nil without one. (The log arrives
        # through a pipe: wait for it, with a guard against a hang only.)
        for _ in range(500):
            if self.tarn.stdout().count("Failed to parse JSON") - before >= 3:
                break
            self.tarn.wait_stdout("\0never\0", timeout=0.02)
        log = self.tarn.stdout()
        self.assertEqual(log.count("Failed to parse JSON") - before, 3, log)
        self.assertEqual(len(re.findall(r"json-wrapper\.cpp:\d+: Failed to parse JSON: -2\n", log)), 2, log)
        self.assertEqual(len(re.findall(r"json-wrapper\.cpp:\d+: Failed to parse JSON: -3\n", log)), 1, log)

    def test_without_a_body(self):
        response = self.tarn.get("/lua/json")
        self.assertEqual(response.status, 200)
        reply = json.loads(response.read().decode())
        self.assertEqual(reply, {"ok": False, "error": "post a JSON text as the request body"})

    def test_page(self):
        response = self.tarn.get("/json.html")
        self.assertEqual(response.status, 200)
        page = response.read().decode()
        self.assertIn("fetch('/lua/json'", page)
        self.assertIn("<textarea", page)
        # No external resources: every src and href stays on the site.
        self.assertEqual(re.findall(r'(?:src|href)="(?:https?:)?//', page), [])
        # The sample text in the page is one the decoder accepts.
        sample = re.search(r"<textarea[^>]*>(.*?)</textarea>", page, re.S).group(1)
        reply = self.post(sample.encode())
        self.assertTrue(reply["ok"])
        self.assertEqual(reply["greeting"], "Hello, Ada!")


if __name__ == "__main__":
    unittest.main()
