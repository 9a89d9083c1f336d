#!/usr/bin/env python3
"""Kills StubFetch.exe hard in the middle of a download, runs it again, and
checks that the file arrives byte-identical; prints how many body bytes the
server sent in all against the file's size, and how many bytes of the file
were sent more than once (what the crashes cost).

    crash_resume.py --stubfetch PATH [--points 10,40,75,s50] [--size N] [--rate B]

Each point ends one run once StubFetch reports that percentage: N kills it
(SIGKILL of its Wine process), sN stops it cleanly (SIGINT, which Wine turns
into Ctrl+C); the run after a clean stop must go on from where it stopped. A
last run downloads to the end.

Needs a running Wine environment (WINEPREFIX and DISPLAY set, as after
`. scripts/wine-env; ds_wine_up`). Starts its own test server on 127.0.0.1.
Exit code 0 when every check passed, 1 on a failed check, 2 on a usage or
set-up problem.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_DIR = os.path.join(os.path.dirname(HERE), "httpserver")
sys.path.insert(0, SERVER_DIR)
import server as testserver  # noqa: E402  (the generated content's bytes)

PROGRESS_RE = re.compile(r"^\s*(\d+)% (\d+)/(\d+)\s*$")
START_TIMEOUT = 20.0
EXIT_STOPPED = 4  # StubFetch's exit code after Ctrl+C


class Failure(Exception):
    pass


def log(msg):
    print(msg, flush=True)


def wine_path(path):
    # Wine maps the Unix root to drive Z:.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def engine_files(folder, job):
    """(state files naming the job, the job's run marker exists)."""
    states = 0
    needle = job.encode("ascii")
    for name in os.listdir(folder):
        if name.lower().endswith(".dat"):
            try:
                with open(os.path.join(folder, name), "rb") as f:
                    if needle in f.read(1 << 16):
                        states += 1
            except OSError:
                pass
    return states, os.path.exists(os.path.join(folder, job + ".run"))


class Server:
    def __init__(self, workdir):
        self.root = os.path.join(workdir, "root")
        os.makedirs(self.root)
        self.port_file = os.path.join(workdir, "port")
        self.log_path = os.path.join(workdir, "requests.log")
        self.out = open(os.path.join(workdir, "server.out"), "wb")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SERVER_DIR, "server.py"), "--port", "0",
             "--root", self.root, "--port-file", self.port_file, "--log", self.log_path],
            stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + START_TIMEOUT
        self.port = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("test server exited with code %d" % self.proc.returncode)
            try:
                with open(self.port_file) as f:
                    self.port = int(f.read().strip())
                break
            except (OSError, ValueError):
                time.sleep(0.05)
        if self.port is None:
            self.stop()
            raise RuntimeError("test server did not start")

    def entries(self):
        out = []
        try:
            with open(self.log_path) as f:
                for line in f:
                    line = line.strip()
                    if line:
                        out.append(json.loads(line))
        except OSError:
            pass
        return out

    def settled_entries(self, quiet=1.0, limit=15.0):
        """The log once it has stopped growing: a request cut by a kill is
        logged only when the server notices the client is gone."""
        deadline = time.monotonic() + limit
        last, since = -1, time.monotonic()
        while time.monotonic() < deadline:
            n = len(self.entries())
            if n != last:
                last, since = n, time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
            time.sleep(0.1)
        return self.entries()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def stubfetch_pids(job, launcher):
    """Processes of this run's StubFetch.exe. Wine usually turns the launcher
    we started into the Windows process itself; anything else must carry the
    exe's name, this script's Wine prefix and either the unique job name or
    the launcher as parent, so no other session's processes are touched."""
    try:
        found = subprocess.run(["pgrep", "-f", "StubFetch.exe"], capture_output=True,
                               text=True).stdout.split()
    except OSError:
        found = []
    prefix = os.environ.get("WINEPREFIX", "").encode()
    pids = []
    for p in found:
        pid = int(p)
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                cmd = f.read()
            with open("/proc/%d/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%d/stat" % pid) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if b"WINEPREFIX=" + prefix not in env:
            continue
        if pid == launcher or ppid == launcher or job.encode() in cmd:
            pids.append(pid)
    return pids


class Run:
    """One StubFetch.exe run; ended by `point` = (kind, percent) or None."""

    def __init__(self, args, url, out_path, folder, job, point, transcript):
        self.point = point
        self.job = job
        self.last_percent = None
        self.last_bytes = 0
        self.first_percent = None
        self.first_bytes = None
        self.ended = False
        self.transcript = transcript
        cmd = [args.wine, args.stubfetch, url, wine_path(out_path), "--job", job,
               "--folder", wine_path(folder)]
        self.start = time.monotonic()
        self.start_wall = time.time()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.transcript.write(line + "\n")
            m = PROGRESS_RE.match(line)
            if not m:
                continue
            pct = int(m.group(1))
            self.last_percent, self.last_bytes = pct, int(m.group(2))
            if self.first_percent is None:
                self.first_percent, self.first_bytes = pct, self.last_bytes
            if self.point and not self.ended and pct >= self.point[1]:
                if self.point[0] == "kill":
                    self._kill()
                else:
                    self._stop()

    def _stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)
            self.ended = True

    def _kill(self):
        pids = set(stubfetch_pids(self.job, self.proc.pid))
        if self.proc.poll() is None:
            pids.add(self.proc.pid)  # ours: the launcher, or the Windows process it became
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.ended = bool(pids)

    def wait(self, timeout):
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            # Ours to end: the launcher we started, then whatever is left of it.
            for pid in set([self.proc.pid] + stubfetch_pids(self.job, self.proc.pid)):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.proc.wait(10)
            raise Failure("run did not end within %d s (last progress %s%%)"
                          % (timeout, self.last_percent))
        self.reader.join(5)
        self.end_wall = time.time()
        self.elapsed = time.monotonic() - self.start
        return self.proc.returncode


def compare_with_generated(path, size):
    """Offset of the first byte that differs from the generated content, or
    None when the file is identical."""
    actual = os.path.getsize(path)
    with open(path, "rb") as f:
        pos = 0
        for piece in testserver.iter_gen(0, min(actual, size), 1 << 20):
            got = f.read(len(piece))
            if got != piece:
                for i, (a, b) in enumerate(zip(got, piece)):
                    if a != b:
                        return pos + i
                return pos + len(got)
            pos += len(piece)
    return None if actual == size else min(actual, size)


def fmt_bytes(n):
    return "{:,}".format(n)


RANGE_RE = re.compile(r"^bytes=(\d+)-(\d*)$")


class Coverage:
    """The bytes of the file the server has sent so far, as sorted,
    disjoint [start, end) pieces; tells how much of a new piece it had
    sent before."""

    def __init__(self):
        self.pieces = []

    def add(self, start, end):
        """Adds [start, end); returns how many of its bytes were already in."""
        if end <= start:
            return 0
        again = 0
        merged = []
        for a, b in self.pieces:
            if b < start or a > end:
                merged.append((a, b))
            else:
                again += max(0, min(b, end) - max(a, start))
                start, end = min(a, start), max(b, end)
        merged.append((start, end))
        self.pieces = sorted(merged)
        return again


def sent_piece(entry):
    """The [start, end) of the file a logged GET sent (its body starts where
    its Range starts; a request without one starts at 0)."""
    if entry.get("method") != "GET" or entry.get("status") not in (200, 206):
        return 0, 0
    start = 0
    m = RANGE_RE.match(entry.get("range") or "")
    if m and entry.get("status") == 206:
        start = int(m.group(1))
    return start, start + (entry.get("bytes_sent") or 0)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--stubfetch", required=True, help="path of StubFetch.exe")
    p.add_argument("--points", default="10,40,75,s50",
                   help="progress percentages at which the runs are killed (N) or "
                        "stopped cleanly (sN), in order")
    p.add_argument("--size", type=int, default=8 << 20, help="file size in bytes")
    p.add_argument("--rate", type=int, default=300000,
                   help="body bytes per second per connection (server-side cap)")
    p.add_argument("--run-timeout", type=int, default=90, help="seconds for one run")
    p.add_argument("--max-overhead", type=float, default=None,
                   help="fail when the server sent more than size * (1 + this) bytes")
    p.add_argument("--max-twice", type=float, default=None,
                   help="fail when more than size * this bytes of the file were sent more than once")
    p.add_argument("--drop-markers", action="store_true",
                   help="delete the job's run marker after each kill, so the next run keeps "
                        "the state files the engine would otherwise discard (what a resume "
                        "after a crash would cost)")
    p.add_argument("--wine", default="wine")
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    args = p.parse_args(argv)

    if not os.environ.get("WINEPREFIX"):
        log("crash_resume: WINEPREFIX is not set; run inside a prepared Wine environment")
        return 2
    if not os.path.isfile(args.stubfetch):
        log("crash_resume: no such file: %s" % args.stubfetch)
        return 2
    points = []
    for item in (x.strip() for x in args.points.split(",")):
        m = re.match(r"^(s?)(\d+)$", item)
        if not m or int(m.group(2)) >= 100:
            log("crash_resume: --points takes percentages 0..99, each with an optional "
                "s for a clean stop, e.g. 10,40,75,s50")
            return 2
        points.append(("stop" if m.group(1) else "kill", int(m.group(2))))

    workdir = tempfile.mkdtemp(prefix="crash_resume.")
    # Unique per run of this script: a job name is the key of the engine's
    # records in the prefix, and the query keeps this run's log entries apart.
    token = "%d-%d" % (os.getpid(), int(time.time()))
    job = "crashresume-" + token
    out_path = os.path.join(workdir, "out", "crash.bin")
    os.makedirs(os.path.dirname(out_path))
    # An engine folder of its own: the engine deletes the state files of any
    # job whose run marker it finds, so a shared folder would let this test
    # and others running meanwhile spoil each other's downloads.
    folder = os.path.join(workdir, "engine")
    os.makedirs(folder)
    transcript_path = os.path.join(workdir, "stubfetch.out")
    server = None
    failures = []
    rows = []
    try:
        server = Server(workdir)
        path = "/fault/rate=%d/gen/%d/crash.bin?t=%s" % (args.rate, args.size, token)
        url = "http://127.0.0.1:%d%s" % (server.port, path)
        log("crash_resume: %s -> %s (job %s)" % (url, out_path, job))
        with open(transcript_path, "w") as transcript:
            previous = None
            for i, point in enumerate(points + [None]):
                transcript.write("=== run %d, %s\n" % (i + 1, "%s at %d%%" % point if point else "to the end"))
                run = Run(args, url, out_path, folder, job, point, transcript)
                rc = run.wait(args.run_timeout)
                transcript.flush()
                states, marker = engine_files(folder, job)
                rows.append({
                    "run": i + 1, "point": point, "rc": rc,
                    "first": run.first_percent, "last": run.last_percent,
                    "start": run.start_wall, "end": run.end_wall,
                    "elapsed": run.elapsed, "states": states, "marker": marker})
                if previous and previous[0][0] == "stop" and (
                        run.first_bytes is None or run.first_bytes < previous[1]):
                    failures.append("run %d started at %s bytes, not where the clean stop of run %d "
                                    "left it (%d bytes)" % (i + 1, run.first_bytes, i, previous[1]))
                if point and point[0] == "kill" and args.drop_markers:
                    try:
                        os.unlink(os.path.join(folder, job + ".run"))
                    except OSError:
                        pass
                if point:
                    if not run.ended or (point[0] == "kill" and rc == 0):
                        raise Failure("run %d ended (code %s, last progress %s%%) before "
                                      "reaching %d%%; see %s" % (i + 1, rc, run.last_percent,
                                                                 point[1], transcript_path))
                    if point[0] == "stop" and rc != EXIT_STOPPED:
                        raise Failure("run %d exited with code %s after a clean stop, not %d; see %s"
                                      % (i + 1, rc, EXIT_STOPPED, transcript_path))
                    previous = (point, run.last_bytes)
                elif rc != 0:
                    raise Failure("final run exited with code %s; see %s" % (rc, transcript_path))

        # The file, in place and whole.
        if not os.path.exists(out_path):
            raise Failure("the output file is missing")
        diff = compare_with_generated(out_path, args.size)
        if diff is not None:
            failures.append("output differs from the served content at byte %d "
                            "(size %d, expected %d)" % (diff, os.path.getsize(out_path), args.size))
        if os.path.exists(out_path + ".bak"):
            failures.append("the storage file %s.bak is still there" % out_path)
        states, marker = engine_files(folder, job)
        if states or marker:
            failures.append("the engine kept %d state file(s)%s for the finished job"
                            % (states, " and its run marker" if marker else ""))

        entries = [e for e in server.settled_entries() if token in (e.get("path") or "")]
    except Failure as e:
        failures.append(str(e))
        entries = server.settled_entries() if server else []
        entries = [e for e in entries if token in (e.get("path") or "")]
    finally:
        if server:
            server.stop()

    # Per-run figures: a request belongs to the run during which it arrived.
    # "again": bytes of the file the server had sent before, in an earlier
    # request (of this run or one before): what a crash or a stop cost.
    total = sum(e.get("bytes_sent") or 0 for e in entries)
    coverage = Coverage()
    twice = 0
    log("")
    log("%-4s %-15s %-13s %15s %13s %9s %7s  %s" % ("run", "ended", "progress", "server bytes", "again",
                                                     "requests", "wall s", "left on disk"))
    for k, r in enumerate(rows):
        upto = rows[k + 1]["start"] if k + 1 < len(rows) else float("inf")
        mine = sorted((e for e in entries if r["start"] <= e.get("time", 0) < upto), key=lambda e: e.get("time", 0))
        sent = sum(e.get("bytes_sent") or 0 for e in mine)
        again = sum(coverage.add(*sent_piece(e)) for e in mine)
        twice += again
        if r["point"]:
            ended = "%s at %d%%" % ("killed" if r["point"][0] == "kill" else "stopped", r["point"][1])
        else:
            ended = "exit %s" % r["rc"]
        progress = "%s%% -> %s%%" % (r["first"] if r["first"] is not None else "-",
                                     r["last"] if r["last"] is not None else "-")
        disk = "%d state, %s" % (r["states"], "marker" if r["marker"] else "no marker")
        log("%-4d %-15s %-13s %15s %13s %9d %7.1f  %s" % (r["run"], ended, progress, fmt_bytes(sent),
                                                          fmt_bytes(again), len(mine), r["elapsed"], disk))
    overhead = total - args.size
    log("")
    log("file size            %15s bytes" % fmt_bytes(args.size))
    log("server sent in all   %15s bytes in %d requests (%d cut short)"
        % (fmt_bytes(total), len(entries), sum(1 for e in entries if e.get("dropped"))))
    log("resume overhead      %15s bytes (%.1f %% of the file)"
        % (fmt_bytes(overhead), 100.0 * overhead / args.size if args.size else 0.0))
    log("fetched twice        %15s bytes (%.2f %% of the file)"
        % (fmt_bytes(twice), 100.0 * twice / args.size if args.size else 0.0))
    if args.max_twice is not None and twice > args.size * args.max_twice:
        failures.append("%.2f %% of the file was sent more than once; at most %.2f %% allowed"
                        % (100.0 * twice / args.size, 100.0 * args.max_twice))
    if args.max_overhead is not None and total > args.size * (1 + args.max_overhead):
        failures.append("the server sent %.1f %% more than the file; at most %.1f %% allowed"
                        % (100.0 * overhead / args.size, 100.0 * args.max_overhead))

    if args.keep or failures:
        log("work folder kept: %s" % workdir)
    else:
        shutil.rmtree(workdir, ignore_errors=True)
    if failures:
        for f in failures:
            log("FAIL: " + f)
        return 1
    log("crash_resume: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
