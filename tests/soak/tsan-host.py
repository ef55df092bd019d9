"""tarn of a ThreadSanitizer build under parallel load over every route of
the soak test (see tests/soak/tsan). Exit 1 on a report, a failed request
or an unclean stop."""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "e2e")]
import load  # noqa: E402
import tarnlib  # noqa: E402


def main():
    build = os.path.abspath(sys.argv[1])
    seconds = float(os.environ.get("TSAN_SECONDS", "30"))
    connections = int(os.environ.get("TSAN_CONNECTIONS", "32"))
    # The access log's writer runs beside the workers, its file outside the
    # host's folder so that it can be opened before the host starts.
    log = tempfile.NamedTemporaryFile(prefix="tarn-tsan-access-", suffix=".log")
    host = tarnlib.Tarn(build=build, args=["--threads", "16", "--access-log", log.name], timeout=120).start()
    routes = [load.parse_route(r) for r in load.ALL_ROUTES]
    load.run(host.port, routes, 1, 0, 1, 1)  # in order once: the upload exists before its download
    counts = load.run(host.port, routes, connections, seconds, None, 2)
    code = host.stop(timeout=120, expect=None)
    reports = host.stderr().count("WARNING: ThreadSanitizer")
    errors = sum(v for k, v in counts.items() if k.startswith("error_"))
    done = sum(v for k, v in counts.items() if k.startswith("ok_") and k != "ok_ws_message")
    print("tsan: %d requests answered by %d connections in %g s, %d failed; %d reports; exit status %s" % (
        done, connections, seconds, errors, reports, code))
    if reports:
        print(host.stderr()[-20000:])
    return 0 if (code == 0 and reports == 0 and errors == 0 and done) else 1


if __name__ == "__main__":
    sys.exit(main())
