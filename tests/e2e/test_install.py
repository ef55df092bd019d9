"""make install's tree, staged into a temporary DESTDIR: what lands where,
the headers usable from C alone, and the installed tarn serving the
example site without being told where anything is; the manual page read
by man without a warning, and naming every option."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import tarnlib

# Bounds every blocking step; no test measures time.
GUARD = 120
BUILD = os.path.dirname(os.path.abspath(tarnlib.TARN))
PREFIX = "/usr/local"
MANUAL = os.path.join(tarnlib.ROOT, "docs", "tarn.1")


def public_headers():
    return sorted(os.path.basename(h) for h in glob.glob(os.path.join(tarnlib.ROOT, "plugins", "*.h"))
                  if not h.endswith("internal.h"))


def files_under(folder):
    found = set()
    for here, _, names in os.walk(folder):
        for name in names:
            found.add(os.path.relpath(os.path.join(here, name), folder))
    return found


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = tempfile.mkdtemp(prefix="tarn-install-")
        cls.addClassCleanup(shutil.rmtree, cls.stage, True)
        out = subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX], capture_output=True, timeout=GUARD,
                             env=dict(os.environ, DESTDIR=cls.stage))
        if out.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + out.stdout.decode() + out.stderr.decode())
        cls.root = cls.stage + PREFIX

    def test_what_lands_where(self):
        site = os.path.join(tarnlib.ROOT, "examples", "site")
        example = {"share/tarn/example/" + f for f in files_under(site)
                   if "/uploads/" not in "/" + f and not f.endswith(".gitignore")}
        expected = {"bin/tarn", "lib/tarn/lua.so", "share/man/man1/tarn.1"} | example | \
            {"include/tarn/" + h for h in public_headers()}
        self.assertEqual(files_under(self.root), expected)
        self.assertTrue(os.path.isdir(os.path.join(self.root, "share/tarn/example/config/lua/uploads")))
        self.assertTrue(os.access(os.path.join(self.root, "bin/tarn"), os.X_OK))
        with open(os.path.join(self.root, "share/man/man1/tarn.1"), "rb") as a, open(MANUAL, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_headers_compile_as_c_from_the_installed_folder_alone(self):
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "all.c")
            with open(source, "w") as f:
                for h in public_headers():
                    f.write('#include "%s"\n' % h)
                f.write("int main(void) { return 0; }\n")
            out = subprocess.run(["cc", "-std=c11", "-pedantic", "-Wall", "-Wextra", "-Werror", "-fsyntax-only",
                                  "-I", os.path.join(self.root, "include", "tarn"), source],
                                 capture_output=True, timeout=GUARD)
            self.assertEqual(out.returncode, 0, out.stderr.decode())

    def test_installed_tarn_serves_the_example_unaided(self):
        tarn = os.path.join(self.root, "bin", "tarn")
        version = subprocess.run([tarn, "--version"], capture_output=True, timeout=GUARD)
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout.decode(), r"^tarn \d+\.\d+\.\d+\nLua 5\.3\.\d+\nSQLite 3\.\d+\.\d+\n"
                                                  r"http_parser \d+\.\d+\.\d+\n$")
        # No --plugin, --htdocs, --config-base or --db-prefix: all found from
        # the installed tree, the databases in the working folder.
        with tarnlib.Tarn(executable=tarn, bare=True) as t:
            with open(os.path.join(tarnlib.ROOT, "examples", "site", "htdocs", "hello.txt"), "rb") as f:
                self.assertEqual(t.get("/hello.txt").read(), f.read())
            self.assertIn(b"A plain text answer.", t.get("/lua/text").read())
            t.get("/lua/notes", data=b"text=installed", method="POST").read()
            self.assertIn(b"installed", t.get("/lua/notes").read())
            self.assertTrue(glob.glob(t.db_prefix + "*.db"), os.listdir(t.tmp))
            self.assertIn("INIT LUA HANDLER", t.stdout())


class Manual(unittest.TestCase):
    def man(self, *args):
        return subprocess.run(["man", *args], capture_output=True, timeout=GUARD,
                              env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MANPAGER="cat", PAGER="cat"))

    def test_man_reads_it_without_a_warning(self):
        out = self.man("--warnings", "-l", MANUAL)
        self.assertEqual(out.returncode, 0)
        self.assertEqual(out.stderr.decode(), "")
        text = out.stdout.decode()
        for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ACCESS LOG", "STATUS DOCUMENT", "SIGNALS",
                        "EXIT STATUS", "FILES", "EXAMPLES"]:
            self.assertRegex(text, r"(?m)^%s$" % section)

    def test_it_names_the_version_tarn_reports(self):
        version = subprocess.run([tarnlib.TARN, "--version"], capture_output=True, timeout=GUARD).stdout.decode()
        with open(MANUAL) as f:
            title = f.readline()
        self.assertIn('"%s"' % version.splitlines()[0], title)

    def test_every_option_of_the_usage_is_described(self):
        usage = subprocess.run([tarnlib.TARN, "--help"], capture_output=True, timeout=GUARD).stdout.decode()
        in_usage = set(re.findall(r"(?m)^  (--[a-z-]+)", usage))
        with open(MANUAL) as f:
            source = f.read()
        options = source.split(".SH OPTIONS", 1)[1].split("\n.SH ", 1)[0]
        described = {m.replace("\\-", "-") for m in re.findall(r"(?m)^\.BI? (\\-\\-[a-z\\-]+)", options)}
        self.assertGreater(len(in_usage), 10)
        self.assertEqual(described, in_usage)


if __name__ == "__main__":
    unittest.main()
