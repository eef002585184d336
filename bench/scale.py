#!/usr/bin/env python3
"""How many ports the simulated machine carries: 1, 2, 4 and 8 boards, one
quillmard each (model 4, ports wired as four null-modem pairs), every
direction full duplex at 921600 bit/s 8N1 with RTS/CTS, a `quillmar bench`
client per pair. For each count it prints the CPU of each quillmard (% of
one core) and per port, the clients' CPU apart, the slowest direction (% of
what the line carries) and the bytes lost; beside them the host's own timer
lateness, measured in the same run (a 1 ms sleep, how late it wakes).

    bench/scale.py [--seconds S] [--boards 1,2,4,8] [--bin DIR] [--compare DIR] [--json]

--compare DIR runs the build in DIR (say, main's) the same way, count by
count, just before this one, so that the two are measured on the same host
in the same hour.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linerate import (LINE, add_common_args, collect, configure_board, cpu_seconds,  # noqa: E402
                      start_benches, start_board)

PAIRS = 4  # per board


def timer_lateness(seconds=1.0):
    """How late a 1 ms sleep wakes on this host now: median and 99th percentile, in µs."""
    late = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        time.sleep(0.001)
        late.append((time.monotonic() - t0 - 0.001) * 1e6)
    late.sort()
    return round(late[len(late) // 2]), round(late[int(len(late) * 0.99)])


def run(binary, boards, seconds):
    started = []
    try:
        for b in range(boards):
            started.append(start_board(binary, f"scale-{os.getpid()}-{boards}-{b}", PAIRS))
        for d, q in started:
            configure_board(d, q, PAIRS)
        daemons = [d for d, _ in started]
        cpu0, t0 = [cpu_seconds(d.pid) for d in daemons], time.monotonic()
        results, client_cpu = collect([c for _, q in started for c in start_benches(q, PAIRS, seconds)])
        cpu1, t1 = [cpu_seconds(d.pid) for d in daemons], time.monotonic()
    finally:
        for d, _ in started:
            d.terminate()
        for d, _ in started:
            d.wait()
    wall = t1 - t0
    per_board = [100 * (b - a) / wall for a, b in zip(cpu0, cpu1)]
    directions = [x for r in results for x in r["directions"]]
    percents = [100 * x["kB_per_s"] * 1000 / LINE for x in directions]
    return {
        "boards": boards,
        "ports": boards * 2 * PAIRS,
        "seconds": round(wall, 2),
        "quillmard_cpu_percent_each": round(sum(per_board) / boards, 1),
        "quillmard_cpu_percent_max": round(max(per_board), 1),
        "cpu_percent_per_port": round(sum(per_board) / (boards * 2 * PAIRS), 2),
        "clients_cpu_percent": round(100 * client_cpu / wall, 1),
        "slowest_percent": round(min(percents), 2),
        "directions_below_97": sum(1 for p in percents if p < 97),
        "lost": sum(x["lost"] for x in directions),
    }


def row(label, r, late):
    return (f"{label:<12} {r['boards']:>6} {r['ports']:>5} {r['quillmard_cpu_percent_each']:>9.1f} "
            f"{r['quillmard_cpu_percent_max']:>8.1f} {r['cpu_percent_per_port']:>8.2f} {r['clients_cpu_percent']:>8.1f} "
            f"{r['slowest_percent']:>8.1f} {r['directions_below_97']:>6} {r['lost']:>6}   {late[0]}/{late[1]}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_common_args(ap, os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--boards", default="1,2,4,8")
    a = ap.parse_args()
    counts = [int(x) for x in a.boards.split(",")]
    out = []
    if not a.json:
        print(f"{time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores; {a.seconds:g} s per run, "
              f"921600 bit/s 8N1 RTS/CTS, full duplex")
        print(f"{'build':<12} {'boards':>6} {'ports':>5} {'cpu/board':>9} {'max':>8} {'cpu/port':>8} "
              f"{'clients':>8} {'slowest':>8} {'<97%':>6} {'lost':>6}   timer late µs p50/p99")
    for n in counts:
        for label, binary in ([("before", a.compare)] if a.compare else []) + [(a.label, a.bin)]:
            late = timer_lateness()
            r = run(binary, n, a.seconds)
            r.update(label=label, timer_late_us_p50=late[0], timer_late_us_p99=late[1])
            out.append(r)
            if not a.json:
                print(row(label, r, late), flush=True)
    if a.json:
        print(json.dumps(out))


if __name__ == "__main__":
    sys.exit(main())
