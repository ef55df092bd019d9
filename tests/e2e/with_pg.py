"""Runs a test command against a PostgreSQL server of its own:

    python3 tests/e2e/with_pg.py --db tasks [--db items ...] -- node --test tests/browser/tasks.test.mjs

starts pgserver.PgServer, passes every tarn that the command starts
(through tarnlib.py or tests/browser/tarn.mjs) `--db NAME=URL` for each
name, mapped to the server's database "tarn", runs the command and exits
with its status. The server is stopped and removed at the end, also when
the command fails or this runner is interrupted. So a test written for
SQLite runs unchanged against PostgreSQL."""
import json
import os
import subprocess
import sys

import pgserver


def main(argv):
    if "--" not in argv:
        sys.exit("usage: with_pg.py --db NAME ... -- COMMAND ...")
    at = argv.index("--")
    options, command = argv[:at], argv[at + 1:]
    names = [options[i + 1] for i, o in enumerate(options) if o == "--db" and i + 1 < len(options)]
    with pgserver.PgServer() as pg:
        args = []
        for name in names:
            args += ["--db", "%s=%s" % (name, pg.url("tarn"))]
        env = dict(os.environ, TARN_ARGS=json.dumps(args))
        print("with_pg: %s" % " ".join(args), flush=True)
        code = subprocess.run(command, env=env).returncode
        if code != 0:
            print("with_pg: the server's log:\n" + pg.log()[-4000:], flush=True)
        return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
