"""tarn replaced on SIGUSR2 while the soak's load generator runs: no request
fails or is reset, the replaced processes exit 0, a request the old one
accepted is answered by it, the service manager hears each step; the same
with a listening socket handed in as systemd hands it (LISTEN_FDS); and a
new program that does not come up leaves the old one serving.

The test process is a child subreaper, so that each replaced tarn (a
grandchild and so on) comes back to it when its parent ends, and its exit
status can be read.
"""
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import tarnlib

LOAD = os.path.join(tarnlib.ROOT, "tests", "soak", "load.py")
PR_SET_CHILD_SUBREAPER = 36
STARTED = re.compile(r"SIGUSR2: started (\S+) as process (\d+); serving until it is ready")
READY = "process %d is ready: this one stops accepting and ends its requests"


def setUpModule():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def site_script(folder):
    """The held requests of tarnlib.hold_script, and /lua/env, which shows
    the variables that pass a socket and a ready pipe as a script sees them."""
    return r"""
if REQUEST.path == "env" then
  local std = modules.std()
  std._text(REQUEST.id)
  std._t(REQUEST.id, "env " .. tostring(os.getenv("LISTEN_FDS")) .. " " .. tostring(os.getenv("LISTEN_PID")) ..
    " " .. tostring(os.getenv("TARN_READY_FD")))
  return
end
""" + tarnlib.hold_script(folder)


def wait_exit(pid, timeout=30):
    """The exit status of `pid`, a child of this process or one that becomes
    its child when its parent ends."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            got, status = os.waitpid(pid, os.WNOHANG)
            if got == pid:
                return os.waitstatus_to_exitcode(status)
        except ChildProcessError:
            pass  # still its parent's
        time.sleep(0.02)
    raise AssertionError("process %d did not end within %g s" % (pid, timeout))


def signal_quietly(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def kill_quietly(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    try:
        wait_exit(pid, 5)
    except AssertionError:
        pass


class Manager:
    """A service manager's notification socket: what tarn sends to it."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0)

    def messages(self):
        out = []
        while True:
            try:
                out.append(self.sock.recv(4096).decode())
            except BlockingIOError:
                return out

    def close(self):
        self.sock.close()


class Restart(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tarn-restart-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.pids = []  # successors, ended at the end whatever happens

        def end_successors():
            for pid in self.pids:
                kill_quietly(pid)
        self.addCleanup(end_successors)

    def successor(self, t, count, timeout=10):
        """The pid of the `count`th successor started, once it is ready."""
        end = time.monotonic() + timeout
        while True:
            found = STARTED.findall(t.stderr())
            if len(found) >= count:
                pid = int(found[count - 1][1])
                if pid not in self.pids:
                    self.pids.append(pid)
                if READY % pid in t.stderr():
                    return pid
            if time.monotonic() > end:
                self.fail("no successor %d ready within %g s:\n%s" % (count, timeout, t.stderr()))
            time.sleep(0.01)

    def hold(self, t, n):
        """A request held in the script; (socket, held mark)."""
        os.mkfifo(os.path.join(self.folder, "fifo-%d" % n))
        s = t.connect(timeout=30)
        s.sendall(b"GET /lua/hold?n=%d HTTP/1.1\r\nHost: x\r\n\r\n" % n)
        mark = os.path.join(self.folder, "held-%d" % n)
        end = time.monotonic() + 10
        while not os.path.exists(mark):
            self.assertLess(time.monotonic(), end, "the request was not held")
            time.sleep(0.01)
        return s

    def release(self, n):
        with open(os.path.join(self.folder, "fifo-%d" % n), "w") as f:
            f.write("go")

    def restart_twice_under_load(self, t, manager):
        """SIGUSR2 to tarn, then to its successor, while the load runs and a
        request waits in each replaced process; checks the load's counts, the
        exit statuses and what the manager heard."""
        first = t.pid
        load = subprocess.Popen(
            [sys.executable, LOAD, "--port", str(t.port), "--connections", "32", "--seconds", "6", "--procs", "2",
             "get:/lua/text:answered text", "get:/index.html:<html"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(load.kill)
        time.sleep(1)
        held = self.hold(t, 1)
        os.kill(first, signal.SIGUSR2)
        second = self.successor(t, 1)
        time.sleep(1)
        # The replaced process has stopped accepting but still serves what
        # it took.
        self.assertIsNone(t.proc.poll())
        held_again = self.hold(t, 2)
        os.kill(second, signal.SIGUSR2)
        third = self.successor(t, 2)
        self.release(1)
        self.assertIn(b"answered hold", tarnlib.read_to_close(held, reset_ends=False))
        held.close()
        self.assertEqual(t.wait(30), 0)
        self.release(2)
        self.assertIn(b"answered hold", tarnlib.read_to_close(held_again, reset_ends=False))
        held_again.close()
        self.assertEqual(wait_exit(second), 0)

        out, err = load.communicate(timeout=60)
        self.assertEqual(load.returncode, 0, err.decode())
        counts = json.loads(out)
        failures = {k: v for k, v in counts.items() if k.startswith("error") or k == "busy_503"}
        self.assertEqual(failures, {}, counts)
        self.assertGreater(counts.get("ok_get", 0), 500, counts)
        sys.stderr.write("load over two restarts: %s\n" % counts)

        # The last one serves on, with nothing of the hand-off in its
        # environment, until told to stop.
        with t.connect() as s:
            s.sendall(b"GET /lua/env HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertIn(b"env nil nil nil", tarnlib.read_to_close(s, reset_ends=False))
        os.kill(third, signal.SIGTERM)
        self.assertEqual(wait_exit(third), 0)

        heard = [re.sub(r"MONOTONIC_USEC=\d+", "MONOTONIC_USEC=T", m) for m in manager.messages()]
        self.assertEqual(heard, [
            "READY=1\nMAINPID=%d" % first,
            "RELOADING=1\nMONOTONIC_USEC=T", "READY=1\nMAINPID=%d" % second,
            "RELOADING=1\nMONOTONIC_USEC=T", "READY=1\nMAINPID=%d" % third,
            "STOPPING=1",
        ])
        return third

    def test_restart_twice_under_load(self):
        manager = Manager(self.folder)
        self.addCleanup(manager.close)
        t = tarnlib.Tarn(files={"config/lua/api.lua": site_script(self.folder)},
                         env={"NOTIFY_SOCKET": manager.path})
        t.start()
        self.addCleanup(t.stop, expect=None)
        self.restart_twice_under_load(t, manager)
        self.assertEqual(t.stop(), 0)

    def test_socket_from_listen_fds(self):
        """The socket is made here and passed as descriptor 3, as systemd
        does; a request that waits in its queue before tarn runs is
        answered, and the socket goes on from process to process."""
        manager = Manager(self.folder)
        self.addCleanup(manager.close)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(128)
        port = listener.getsockname()[1]
        early = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.addCleanup(early.close)
        early.sendall(b"GET /lua/early HTTP/1.1\r\nHost: x\r\n\r\n")
        # LISTEN_PID is known only in the child: the wrapper sets it, with
        # the socket put at 3, and becomes tarn.
        place = ("import os, sys\n"
                 "fd = int(sys.argv[1])\n"
                 "os.dup2(fd, 3)\n"
                 "os.set_inheritable(3, True)\n"
                 "os.environ['LISTEN_PID'] = str(os.getpid())\n"
                 "os.execv(sys.argv[2], sys.argv[2:])\n")
        t = tarnlib.Tarn(files={"config/lua/api.lua": site_script(self.folder)},
                         wrapper=[sys.executable, "-c", place, str(listener.fileno())],
                         pass_fds=[listener.fileno()],
                         env={"NOTIFY_SOCKET": manager.path, "LISTEN_FDS": "1"})
        t.start()
        self.addCleanup(t.stop, expect=None)
        self.assertEqual(t.port, port)
        self.assertIn(b"answered early", tarnlib.read_to_close(early, reset_ends=False))
        # Only tarn's processes hold the socket now.
        listener.close()
        self.restart_twice_under_load(t, manager)
        self.assertEqual(t.stop(), 0)

    def test_queue_outlives_the_old_process(self):
        """Connections that wait in the socket's queue while the old process
        ends and the new one does not accept (stopped here) are answered
        once it goes on: the old one's closing its copy resets nothing."""
        t = tarnlib.Tarn(files={"config/lua/api.lua": site_script(self.folder)})
        t.start()
        self.addCleanup(t.stop, expect=None)
        held = self.hold(t, 1)
        t.send_signal(signal.SIGUSR2)
        successor = self.successor(t, 1)
        os.kill(successor, signal.SIGSTOP)
        self.addCleanup(signal_quietly, successor, signal.SIGCONT)
        time.sleep(0.2)
        waiting = []
        for i in range(20):
            s = t.connect(timeout=30)
            s.sendall(b"GET /lua/queued-%d HTTP/1.1\r\nHost: x\r\n\r\n" % i)
            waiting.append(s)
        self.release(1)
        self.assertIn(b"answered hold", tarnlib.read_to_close(held, reset_ends=False))
        held.close()
        self.assertEqual(t.wait(30), 0)
        os.kill(successor, signal.SIGCONT)
        for i, s in enumerate(waiting):
            self.assertIn(b"answered queued-%d" % i, tarnlib.read_to_close(s, reset_ends=False))
            s.close()
        os.kill(successor, signal.SIGTERM)
        self.assertEqual(wait_exit(successor), 0)
        self.assertEqual(t.stop(), 0)

    def test_refused_listen_fds(self):
        """What is passed must be one listening TCP socket; a LISTEN_PID of
        another process means nothing was passed to this one."""
        place = ("import os, socket, sys\n"
                 "s = socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1] != 'udp' else socket.SOCK_DGRAM)\n"
                 "s.bind(('127.0.0.1', 0))\n"
                 "if sys.argv[1] == 'listening': s.listen(8)\n"
                 "if sys.argv[1] != 'none': os.dup2(s.fileno(), 3); os.set_inheritable(3, True)\n"
                 "else: os.closerange(3, 4)\n"
                 "os.environ['LISTEN_FDS'] = sys.argv[2]\n"
                 "os.environ['LISTEN_PID'] = str(os.getpid() + (sys.argv[1] == 'other' and 1))\n"
                 "os.execv(sys.argv[3], sys.argv[3:])\n")
        for kind, count, message in [
                ("bound", "1", "descriptor 3 of LISTEN_FDS is not a listening TCP socket"),
                ("udp", "1", "descriptor 3 of LISTEN_FDS is not a listening TCP socket"),
                ("none", "1", "descriptor 3 of LISTEN_FDS: Bad file descriptor"),
                ("listening", "2", "LISTEN_FDS is 2: tarn takes exactly one listening socket"),
                ("listening", "x", "LISTEN_FDS is x: tarn takes exactly one listening socket")]:
            with self.subTest(kind=kind, count=count):
                t = tarnlib.Tarn(wrapper=[sys.executable, "-c", place, kind, count])
                with self.assertRaises(RuntimeError) as caught:
                    t.start()
                self.assertIn(message, str(caught.exception))
        # A LISTEN_PID of another process: tarn binds as usual.
        with tarnlib.Tarn(wrapper=[sys.executable, "-c", place, "other", "1"]) as t:
            self.assertEqual(t.get("/lua/hello").status, 200)

    def test_successor_that_does_not_come_up(self):
        """The new program exits, cannot be run, or never reports ready:
        each time the old process says why and serves on; then a working
        program takes over."""
        program = os.path.join(self.folder, "tarn")
        shutil.copy2(tarnlib.TARN, program)

        def replace(content, mode=0o755):
            staged = program + ".new"
            if content is None:
                shutil.copy2(tarnlib.TARN, staged)
            else:
                with open(staged, "w") as f:
                    f.write(content)
            os.chmod(staged, mode)
            os.replace(staged, program)

        t = tarnlib.Tarn(executable=program, files={"config/lua/api.lua": site_script(self.folder)})
        t.start()
        self.addCleanup(t.stop, expect=None)
        cases = [
            ("#!/bin/sh\necho 'the new build is broken' >&2\nexit 1\n", 0o755,
             r"process (\d+) exited with status 1 before it was ready; serving on"),
            ("not a program\n", 0o644, r"cannot run %s: Permission denied; serving on" % re.escape(program)),
            ("#!/bin/sh\nexec sleep 120\n", 0o755,
             r"process (\d+) was not ready within 30 s: ended it; serving on"),
        ]
        for n, (content, mode, message) in enumerate(cases, 1):
            with self.subTest(message=message):
                replace(content, mode)
                t.send_signal(signal.SIGUSR2)
                if "sleep" in content:
                    # A second signal while one is starting is refused.
                    self.assertTrue(t.wait_stderr("started %s as process" % program, count=n))
                    t.send_signal(signal.SIGUSR2)
                    self.assertTrue(t.wait_stderr("SIGUSR2 ignored: a new process is starting already"))
                end = time.monotonic() + 40
                while not re.search(message, t.stderr()):
                    self.assertLess(time.monotonic(), end, t.stderr())
                    time.sleep(0.05)
                self.assertTrue(t.alive())
                self.assertIn(b"answered text", t.get("/lua/text").read())
        self.assertIn("the new build is broken", t.stderr())
        replace(None)
        t.send_signal(signal.SIGUSR2)
        successor = self.successor(t, len(cases) + 1)
        self.assertEqual(t.wait(30), 0)
        self.assertIn(b"answered text", t.get("/lua/text").read())
        os.kill(successor, signal.SIGTERM)
        self.assertEqual(wait_exit(successor), 0)
        self.assertEqual(t.stop(), 0)


if __name__ == "__main__":
    unittest.main()
