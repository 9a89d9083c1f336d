#!/usr/bin/env python3
"""Runs the download tools side by side and prints the table; called by
bench/run, which prepares nginx, the files and Wine.

    measure.py --runs N --workdir DIR --stubfetch EXE --tools stubfetch,aria2c,curl
               --case NAME URL SOURCE [--case ...]

For every case and round, each tool downloads URL once (the tools take turns,
so a slow minute of the machine hits all of them alike); the output is checked
against SOURCE and deleted.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

MIB = 1024 * 1024


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def prefix_processes():
    """CPU seconds so far of every process of our Wine prefix, by PID: the
    wineserver and Wine's own services work for StubFetch but are not its
    children, so their share is measured as the difference around a run."""
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        return {}
    want = b"WINEPREFIX=" + prefix.encode()
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if want not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[int(name)] = (int(fields[11]) + int(fields[12])) / tick
        except (OSError, IndexError, ValueError):
            continue
    return out


def run_measured(cmd, log):
    """(wall s, user+sys s of the process tree, max RSS bytes, return code, output)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, ru = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stdout.close()
    log.write("$ %s\n" % " ".join(cmd))
    log.write(out.decode("utf-8", "replace"))
    log.write("-> exit %d, %.2f s\n" % (proc.returncode, wall))
    log.flush()
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss * 1024, proc.returncode, out


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


class Tool:
    def __init__(self, name, args):
        self.name = name
        self.args = args

    def command(self, url, out, label):
        d, n = os.path.split(out)
        if self.name == "stubfetch":
            return [self.args.wine, self.args.stubfetch, url, wine_path(out), "--job", label, "--quiet"]
        if self.name == "aria2c":
            return ["aria2c", "-x5", "-s5", "--allow-overwrite=true", "--auto-file-renaming=false",
                    "--console-log-level=warn", "--summary-interval=0", "--download-result=hide",
                    "-d", d, "-o", n, url]
        if self.name == "curl":
            return ["curl", "-sS", "--fail", "-o", out, url]
        raise ValueError(self.name)


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--workdir", required=True)
    p.add_argument("--stubfetch")
    p.add_argument("--wine", default="wine")
    p.add_argument("--tools", default="stubfetch,aria2c,curl")
    p.add_argument("--case", nargs=3, action="append", metavar=("NAME", "URL", "SOURCE"), required=True)
    args = p.parse_args(argv)

    tools = [Tool(t, args) for t in args.tools.split(",") if t]
    log = open(os.path.join(args.workdir, "bench.log"), "a")
    results = {}  # (case, tool) -> list of (wall, cpu, rss, background cpu, in-process s)
    failures = []
    for case, url, source in args.case:
        size = os.path.getsize(source)
        for r in range(args.runs):
            for tool in tools:
                out = os.path.join(args.workdir, "dl", "%s-%s.bin" % (tool.name, case))
                os.makedirs(os.path.dirname(out), exist_ok=True)
                for leftover in (out, out + ".bak", out + ".aria2"):
                    if os.path.exists(leftover):
                        os.unlink(leftover)
                label = "bench-%s-%d-%d" % (case, r, os.getpid())
                before = prefix_processes() if tool.name == "stubfetch" else {}
                wall, cpu, rss, rc, output = run_measured(tool.command(url, out, label), log)
                after = prefix_processes() if tool.name == "stubfetch" else {}
                background = sum(max(0.0, after[p] - before[p]) for p in before if p in after)
                inproc = None
                m = re.search(rb"done: \d+ bytes in ([0-9.]+) s", output)
                if m:
                    inproc = float(m.group(1))
                ok = rc == 0 and os.path.exists(out) and os.path.getsize(out) == size
                if ok and tool.name == "stubfetch":
                    ok = same_bytes(out, source)
                status = "ok" if ok else "FAILED (exit %d)" % rc
                print("  %-8s %-9s run %d: %7.2f s  cpu %6.2f s (+%.2f s Wine)  rss %6.1f MiB  %s"
                      % (case, tool.name, r + 1, wall, cpu, background, rss / MIB, status), flush=True)
                if not ok:
                    failures.append("%s %s run %d" % (case, tool.name, r + 1))
                else:
                    results.setdefault((case, tool.name), []).append((wall, cpu, rss, background, inproc))
                if os.path.exists(out):
                    os.unlink(out)

    print()
    head = "%-10s %-10s %9s %8s %9s %9s %10s %10s" % (
        "case", "tool", "wall s", "MiB/s", "CPU s", "+Wine s", "peak MiB", "vs aria2c")
    print(head)
    print("-" * len(head))
    for case, url, source in args.case:
        size = os.path.getsize(source)
        ref = results.get((case, "aria2c"))
        ref_wall = statistics.median(x[0] for x in ref) if ref else None
        for tool in tools:
            rows = results.get((case, tool.name))
            if not rows:
                print("%-10s %-10s %9s" % (case, tool.name, "failed"))
                continue
            wall = statistics.median(x[0] for x in rows)
            cpu = statistics.median(x[1] for x in rows)
            bg = statistics.median(x[3] for x in rows)
            rss = max(x[2] for x in rows)
            ratio = "%.2fx" % (wall / ref_wall) if ref_wall else "-"
            print("%-10s %-10s %9.2f %8.1f %9.2f %9s %10.1f %10s" % (
                case, tool.name, wall, size / MIB / wall, cpu,
                "%.2f" % bg if tool.name == "stubfetch" else "-", rss / MIB, ratio))
        inproc = [x[4] for x in results.get((case, "stubfetch"), []) if x[4] is not None]
        if inproc:
            print("%-10s %-10s %9.2f   (StubFetch's own count, without Wine's start-up)"
                  % (case, "  in-proc", statistics.median(inproc)))
    print()
    print("wall s: median of %d runs; MiB/s from it; CPU s: median user+sys of the tool's"
          " process tree;" % args.runs)
    print("+Wine s: median CPU of the wineserver and Wine's services during the run (not in"
          " CPU s); peak MiB: largest max RSS;")
    print("vs aria2c: wall time over aria2c's (above 1 is slower).")
    if failures:
        print("FAILED: " + ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
