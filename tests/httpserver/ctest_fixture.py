#!/usr/bin/env python3
"""Starts and stops the test server around a group of ctest tests.

    ctest_fixture.py start STATEDIR [--proxy-user U --proxy-pass P]
    ctest_fixture.py stop STATEDIR

`start` makes STATEDIR/root (the served folder, empty; tests may write files
into it), starts server.py in the background on a free port and returns once
STATEDIR/port names it. The request log is STATEDIR/requests.log, the status
pings (requests for PING_PATH and below) go to STATEDIR/pings.log, and the
server's own output to STATEDIR/server.out. `stop` ends that server by the PID
recorded in STATEDIR/pid and waits for it to go.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PING_PATH = "/ping"
START_TIMEOUT = 20.0
STOP_TIMEOUT = 10.0


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _read_pid(state, pidfile):
    try:
        with open(os.path.join(state, pidfile)) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def stop(state, pidfile="pid", timeout=STOP_TIMEOUT):
    """Ends the process named in STATEDIR/PIDFILE: asked first, then killed."""
    pid = _read_pid(state, pidfile)
    if pid is None or not _pid_alive(pid):
        return 0
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + timeout
    while _pid_alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    if _pid_alive(pid):
        os.kill(pid, signal.SIGKILL)
    try:
        os.unlink(os.path.join(state, pidfile))
    except OSError:
        pass
    return 0


def start(state, user, password):
    stop(state)  # a server left over from an aborted run
    if os.path.isdir(state):
        shutil.rmtree(state)
    root = os.path.join(state, "root")
    os.makedirs(root)
    port_file = os.path.join(state, "port")
    cmd = [sys.executable, os.path.join(HERE, "server.py"), "--port", "0",
           "--root", root, "--port-file", port_file,
           "--log", os.path.join(state, "requests.log"),
           "--ping-path", PING_PATH,
           "--ping-log", os.path.join(state, "pings.log")]
    if user is not None:
        cmd += ["--proxy-user", user, "--proxy-pass", password]
    with open(os.path.join(state, "server.out"), "w") as out:
        # A session of its own, so ctest's end of the setup test does not
        # take the server with it.
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT,
                                start_new_session=True)
    with open(os.path.join(state, "pid"), "w") as f:
        f.write("%d\n" % proc.pid)

    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            print("test server exited with code %d; see %s"
                  % (proc.returncode, os.path.join(state, "server.out")),
                  file=sys.stderr)
            return 1
        if os.path.exists(port_file):
            with open(port_file) as f:
                print("test server on 127.0.0.1:%s (pid %d)"
                      % (f.read().strip(), proc.pid))
            return 0
        time.sleep(0.05)
    print("test server did not start within %.0f s" % START_TIMEOUT,
          file=sys.stderr)
    stop(state)
    return 1


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("action", choices=("start", "stop"))
    p.add_argument("state", help="folder for the port, PID, log and root")
    p.add_argument("--proxy-user")
    p.add_argument("--proxy-pass")
    a = p.parse_args(argv)
    if (a.proxy_user is None) != (a.proxy_pass is None):
        p.error("--proxy-user and --proxy-pass go together")
    state = os.path.abspath(a.state)
    if a.action == "start":
        return start(state, a.proxy_user, a.proxy_pass)
    return stop(state)


if __name__ == "__main__":
    sys.exit(main())
