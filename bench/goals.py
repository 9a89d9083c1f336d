#!/usr/bin/env python3
"""Prints the engine's goals against what bench/run measured.

    goals.py RESULTS.json [CRASH.txt]
    goals.py --wan LINK.json...          (bench/wan: one summary per link)

RESULTS.json is measure.py's summary; CRASH.txt the output of
tests/crash/crash_resume.py for the crash case. A goal whose case was not
run is shown as not measured. Exit code 0 whatever the outcome: the table is
the report.
"""

import json
import re
import sys

MIB = 1024 * 1024


def main(argv):
    with open(argv[1]) as f:
        r = json.load(f)
    crash = open(argv[2]).read() if len(argv) > 2 else ""
    rows = []

    def get(case, tool, key):
        return r.get(case, {}).get(tool, {}).get(key)

    def row(goal, measured, target, met):
        rows.append((goal, measured, target, "-" if met is None else ("yes" if met else "NO")))

    # 200 MiB, 2 MiB/s per connection: against the ideal and against aria2c.
    own = get("200MiB-2m", "stubfetch", "own")
    size = get("200MiB-2m", "stubfetch", "size")
    if own and size:
        ideal = size / (5 * 2 * MIB)
        row("200 MiB, 2 MiB/s per connection: own time / ideal",
            "%.2f s / %.2f s = %.3f" % (own, ideal, own / ideal), "<= 1.03", own / ideal <= 1.03)
    wall, ref = get("200MiB-2m", "stubfetch", "wall"), get("200MiB-2m", "aria2c", "wall")
    if wall and ref:
        row("200 MiB, 2 MiB/s per connection: wall / aria2c -x5",
            "%.2f s / %.2f s = %.3f" % (wall, ref, wall / ref), "<= 0.9", wall / ref <= 0.9)
    else:
        row("200 MiB, 2 MiB/s per connection", "not measured", "", None)

    # 200 MiB through the 25 ms relay.
    wall, ref = get("200MiB-relay", "stubfetch", "wall"), get("200MiB-relay", "aria2c", "wall")
    if wall and ref:
        row("200 MiB, relay 25 ms each way: wall / aria2c -x5",
            "%.2f s / %.2f s = %.3f" % (wall, ref, wall / ref), "<= 1.0", wall / ref <= 1.0)
        loop = get("200MiB-relay", "winhttp5", "wall")
        if loop:
            row("  (same relay: wall / bare WinHTTP loop, 5 connections)",
                "%.2f s / %.2f s = %.3f" % (wall, loop, wall / loop), "", None)
    else:
        row("200 MiB, relay 25 ms each way", "not measured", "", None)

    # 1 GiB uncapped: against the stack's own limit.
    mine, limit = get("1GiB", "stubfetch", "mibps"), get("1GiB", "winhttp5", "mibps")
    if mine and limit:
        row("1 GiB loopback: MiB/s / bare WinHTTP loop (5 conn.)",
            "%.1f / %.1f = %.0f %%" % (mine, limit, 100 * mine / limit), ">= 90 %", mine >= 0.9 * limit)
        for tool in ("winhttp1", "aria2c", "curl"):
            wall = get("1GiB", tool, "wall")
            if wall:
                row("  (1 GiB: %s)" % tool, "%.1f MiB/s, wall %.2f s"
                    % (get("1GiB", tool, "mibps"), wall), "", None)
    else:
        row("1 GiB loopback", "not measured", "", None)

    # 256 MiB over HTTPS: against the bare WinHTTP TLS loop, memory as over HTTP.
    mine, limit = get("256MiB-https", "stubfetch", "mibps"), get("256MiB-https", "winhttp5", "mibps")
    if mine and limit:
        row("256 MiB HTTPS loopback: MiB/s / bare WinHTTP TLS loop (5 conn.)",
            "%.1f / %.1f = %.0f %%" % (mine, limit, 100 * mine / limit), ">= 80 %", mine >= 0.8 * limit)
        plain = get("256MiB-http", "stubfetch", "mibps")
        if plain:
            row("  (same file over HTTP: StubFetch, bare loop)", "%.1f MiB/s, %.1f MiB/s"
                % (plain, get("256MiB-http", "winhttp5", "mibps") or 0), "", None)
        rss, plain_rss = get("256MiB-https", "stubfetch", "rss"), get("256MiB-http", "stubfetch", "rss")
        if rss and plain_rss:
            row("peak memory, 256 MiB HTTPS / HTTP", "%.1f MiB / %.1f MiB" % (rss / MIB, plain_rss / MIB),
                "<= HTTP + 8 MiB", rss <= plain_rss + 8 * MIB)
    else:
        row("256 MiB HTTPS loopback", "not measured", "", None)

    # 100 KiB: done soon after the engine starts.
    wall, start = get("100KiB", "stubfetch", "wall"), get("100KiB", "winestart", "wall")
    if wall and start:
        row("100 KiB: wall less Wine's start of StubFetch",
            "%.2f s - %.2f s = %.3f s (own %.3f s)" % (wall, start, wall - start,
                                                       get("100KiB", "stubfetch", "own") or 0),
            "<= 0.3 s", wall - start <= 0.3)
    else:
        row("100 KiB", "not measured", "", None)

    # Peak memory.
    for case in ("1GiB", "5GiB"):
        rss = get(case, "stubfetch", "rss")
        row("peak memory, %s" % case, "%.1f MiB" % (rss / MIB) if rss else "not measured",
            "<= 64 MiB", rss <= 64 * MIB if rss else None)

    # SIGKILL at 50 %, then resume.
    m = re.search(r"fetched twice\s+([\d,]+) bytes \(([\d.]+) % of the file\)", crash)
    if m:
        share = float(m.group(2))
        row("SIGKILL at ~50 % of 200 MiB, then resume: fetched twice",
            "%s bytes = %.2f %%" % (m.group(1), share), "<= 1 %", share <= 1.0)
    else:
        row("SIGKILL at ~50 % of 200 MiB, then resume", "not measured", "", None)

    print_rows(rows)
    return 0


def print_rows(rows):
    width = max(len(x[0]) for x in rows)
    mwidth = max(len(x[1]) for x in rows)
    print("%-*s  %-*s  %-8s  %s" % (width, "goal", mwidth, "measured", "target", "met"))
    print("-" * (width + mwidth + 20))
    for goal, measured, target, met in rows:
        print("%-*s  %-*s  %-8s  %s" % (width, goal, mwidth, measured, target, met))


def wan(paths):
    """Each line: StubFetch's start to complete (its whole process, Wine's
    start included) against curl's and aria2c's, measured in the same run."""
    rows = []
    for path in paths:
        try:
            with open(path) as f:
                r = json.load(f)
        except (OSError, ValueError):
            rows.append((path, "not measured", "", "-"))
            continue
        for link, tools in r.items():
            mine, curl, aria = (tools.get(t, {}).get("wall") for t in ("stubfetch", "curl", "aria2c"))
            if not (mine and curl and aria):
                rows.append(("%s: StubFetch" % link, "not measured (a tool failed)", "", "-"))
                continue
            rows.append(("%s: StubFetch / curl" % link, "%.2f s / %.2f s = %.3f" % (mine, curl, mine / curl),
                         "<= 0.95", "yes" if mine <= 0.95 * curl else "NO"))
            rows.append(("%s: StubFetch / aria2c -x5" % link, "%.2f s / %.2f s = %.3f" % (mine, aria, mine / aria),
                         "<= 1.0", "yes" if mine <= aria else "NO"))
            own = tools["stubfetch"].get("own")
            if own:
                rows.append(("  (%s: StubFetch's own time, job start to file in place)" % link, "%.2f s" % own,
                             "", "-"))
    print_rows(rows)
    return 0


if __name__ == "__main__":
    sys.exit(wan(sys.argv[2:]) if sys.argv[1:2] == ["--wan"] else main(sys.argv))
