"""Static files the host finds but may not serve: a path the file system
refuses to resolve is answered 403 and logged on standard error, a missing
one 404 and not logged, each with the host's short text body."""
import http.client
import os
import unittest

import tarnlib


def get(t, path):
    conn = http.client.HTTPConnection(t.address, t.port, timeout=30)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


class StaticErrors(unittest.TestCase):
    def test_forbidden_and_missing(self):
        with tarnlib.Tarn() as t:
            os.symlink("loop-b", os.path.join(t.htdocs, "loop-a"))
            os.symlink("loop-a", os.path.join(t.htdocs, "loop-b"))
            os.mkdir(os.path.join(t.htdocs, "looped"))
            os.symlink("index.html", os.path.join(t.htdocs, "looped", "index.html"))
            for path in ["/loop-a", "/looped/"]:
                with self.subTest(path=path):
                    self.assertEqual(get(t, path), (403, b"403 Forbidden\n"))
            self.assertEqual(get(t, "/missing.txt"), (404, b"404 Not Found\n"))
            self.assertTrue(t.wait_stderr("tarn: 403 for ", count=2), t.stderr())
            self.assertIn("tarn: 403 for " + os.path.realpath(t.htdocs) + "/loop-a: ", t.stderr())
            self.assertNotIn("missing.txt", t.stderr())


if __name__ == "__main__":
    unittest.main()
