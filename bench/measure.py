#!/usr/bin/env python3
"""Runs the download tools side by side and prints the table; called by
bench/run, which prepares nginx, the relay, the files and Wine.

    measure.py --runs N --workdir DIR --stubfetch EXE --winhttp EXE --json OUT
               --case NAME URL SOURCE TOOLS [--case ...]

TOOLS is a comma list of stubfetch, aria2c, curl, winhttp1, winhttp5 (the
bare WinHTTP read loop, one and five connections) and, for StubFetch's start
alone, winestart. For every case and round each tool downloads URL once (the
tools take turns, so a slow minute of the machine hits all of them alike);
the output is checked against SOURCE and deleted. The medians go to --json
for bench/goals.py.
"""

import argparse
import json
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
    # Each line with when it came, for the ramp of a tool that prints progress.
    lines = []
    for line in proc.stdout:
        lines.append((time.monotonic() - start, line))
    out = b"".join(line for _, line in lines)
    _, status, ru = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stdout.close()
    log.write("$ %s\n" % " ".join(cmd))
    log.write(out.decode("utf-8", "replace"))
    log.write("-> exit %d, %.2f s\n" % (proc.returncode, wall))
    log.flush()
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss * 1024, proc.returncode, out, lines


def ramp(lines):
    """From StubFetch's progress lines (read every 100 ms, printed at most
    every 250 ms): (seconds from the process start to the first bytes, MiB
    in the first and in the second second after them), or None."""
    seen = []
    for t, line in lines:
        m = re.match(rb"\d+% (\d+)/\d+", line)
        if m:
            seen.append((t, int(m.group(1))))
    first = next((t for t, done in seen if done > 0), None)
    if first is None:
        return None

    def at(when):
        done = 0
        for t, d in seen:
            if t <= when:
                done = d
        return done
    return first, at(first + 1.0) / MIB, (at(first + 2.0) - at(first + 1.0)) / MIB


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


WINE_TOOLS = ("stubfetch", "winhttp1", "winhttp5", "winestart")


class Tool:
    def __init__(self, name, args):
        self.name = name
        self.args = args

    def command(self, url, out, label):
        d, n = os.path.split(out)
        if self.name == "stubfetch":
            return [self.args.wine, self.args.stubfetch, url, wine_path(out), "--job", label] + \
                ([] if self.args.ramp else ["--quiet"]) + \
                ["--folder", wine_path(os.path.join(self.args.workdir, "engine"))]
        if self.name == "winestart":
            return [self.args.wine, self.args.stubfetch]  # the usage text: Wine's start and the exe's load
        if self.name in ("winhttp1", "winhttp5"):
            return [self.args.wine, self.args.winhttp, url, wine_path(out), self.name[-1], "256"]
        if self.name == "aria2c":
            return ["aria2c", "-x5", "-s5", "--allow-overwrite=true", "--auto-file-renaming=false",
                    "--console-log-level=warn", "--summary-interval=0", "--download-result=hide",
                    "-d", d, "-o", n, url]
        if self.name == "curl":
            return ["curl", "-sS", "--fail", "-o", out, url]
        raise ValueError(self.name)

    def in_process_seconds(self, output):
        """The tool's own count of the transfer, without its process start."""
        if self.name == "stubfetch":
            m = re.search(rb"done: \d+ bytes in ([0-9.]+) s", output)
        elif self.name in ("winhttp1", "winhttp5"):
            m = re.search(rb"^\d+ ([0-9.]+)\s*$", output, re.M)
        else:
            return None
        return float(m.group(1)) if m else None


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--workdir", required=True)
    p.add_argument("--stubfetch")
    p.add_argument("--winhttp")
    p.add_argument("--wine", default="wine")
    p.add_argument("--json")
    p.add_argument("--ramp", action="store_true",
                   help="StubFetch prints its progress; each run's first two seconds of data are shown")
    p.add_argument("--case", nargs=4, action="append", metavar=("NAME", "URL", "SOURCE", "TOOLS"), required=True)
    args = p.parse_args(argv)

    os.makedirs(os.path.join(args.workdir, "engine"), exist_ok=True)
    log = open(os.path.join(args.workdir, "bench.log"), "a")
    results = {}  # (case, tool) -> list of dicts
    failures = []
    for case, url, source, tool_list in args.case:
        tools = [Tool(t, args) for t in tool_list.split(",") if t]
        size = os.path.getsize(source)
        for r in range(args.runs):
            for tool in tools:
                out = os.path.join(args.workdir, "dl", "%s-%s.bin" % (tool.name, case))
                os.makedirs(os.path.dirname(out), exist_ok=True)
                for leftover in (out, out + ".bak", out + ".aria2"):
                    if os.path.exists(leftover):
                        os.unlink(leftover)
                label = "bench-%s-%d-%d" % (case, r, os.getpid())
                wine = tool.name in WINE_TOOLS
                before = prefix_processes() if wine else {}
                wall, cpu, rss, rc, output, lines = run_measured(tool.command(url, out, label), log)
                after = prefix_processes() if wine else {}
                background = sum(max(0.0, after[q] - before[q]) for q in before if q in after)
                if tool.name == "winestart":
                    ok = rc == 1  # the usage exit
                else:
                    ok = rc == 0 and os.path.exists(out) and os.path.getsize(out) == size
                    if ok and tool.name != "curl" and tool.name != "aria2c":
                        ok = same_bytes(out, source)
                status = "ok" if ok else "FAILED (exit %d)" % rc
                print("  %-12s %-9s run %d: %7.2f s  cpu %6.2f s (+%.2f s Wine)  rss %6.1f MiB  %s"
                      % (case, tool.name, r + 1, wall, cpu, background, rss / MIB, status), flush=True)
                shape = ramp(lines) if args.ramp and tool.name == "stubfetch" else None
                if shape:
                    print("  %-12s %-9s run %d: first bytes at %.2f s, then %.1f MiB in the 1st s, %.1f MiB in the 2nd"
                          % (case, tool.name, r + 1, shape[0], shape[1], shape[2]), flush=True)
                if not ok:
                    failures.append("%s %s run %d" % (case, tool.name, r + 1))
                else:
                    results.setdefault((case, tool.name), []).append(
                        {"wall": wall, "cpu": cpu, "rss": rss, "wine": background,
                         "inproc": tool.in_process_seconds(output)})
                if os.path.exists(out):
                    os.unlink(out)

    print()
    head = "%-12s %-10s %9s %9s %8s %8s %8s %9s %10s" % (
        "case", "tool", "wall s", "own s", "MiB/s", "CPU s", "+Wine s", "peak MiB", "vs aria2c")
    print(head)
    print("-" * len(head))
    summary = {}
    for case, url, source, tool_list in args.case:
        size = os.path.getsize(source)
        ref = results.get((case, "aria2c"))
        ref_wall = statistics.median(x["wall"] for x in ref) if ref else None
        for name in [t for t in tool_list.split(",") if t]:
            rows = results.get((case, name))
            if not rows:
                print("%-12s %-10s %9s" % (case, name, "failed"))
                continue
            wall = statistics.median(x["wall"] for x in rows)
            own = [x["inproc"] for x in rows if x["inproc"] is not None]
            own = statistics.median(own) if own else None
            moved = own if own else wall
            entry = {"wall": wall, "own": own, "cpu": statistics.median(x["cpu"] for x in rows),
                     "wine": statistics.median(x["wine"] for x in rows),
                     "rss": max(x["rss"] for x in rows), "size": size,
                     "mibps": size / MIB / moved if moved else None}
            summary.setdefault(case, {})[name] = entry
            ratio = "%.2fx" % (wall / ref_wall) if ref_wall and name != "aria2c" else "-"
            print("%-12s %-10s %9.2f %9s %8s %8.2f %8s %9.1f %10s" % (
                case, name, wall, "%.2f" % own if own is not None else "-",
                "%.1f" % entry["mibps"] if name != "winestart" else "-", entry["cpu"],
                "%.2f" % entry["wine"] if name in WINE_TOOLS else "-", entry["rss"] / MIB, ratio))
    print()
    print("wall s: median of %d runs of the whole process; own s: the tool's own count of the transfer"
          % args.runs)
    print("(StubFetch: from the job's start to the file in place; winhttp: from its first request);")
    print("MiB/s from own s where there is one; CPU s: user+sys of the process tree; +Wine s: CPU")
    print("of the wineserver and Wine's services meanwhile; peak MiB: largest max RSS; vs aria2c:")
    print("wall time over aria2c's (above 1 is slower); winestart: Wine's start of StubFetch alone.")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=1)
    if failures:
        print("FAILED: " + ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
