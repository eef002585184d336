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
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linerate import LINE, RATE, cpu_seconds  # noqa: E402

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


def wait_listed(q, d):
    deadline = time.monotonic() + 15
    while subprocess.run(q + ["list"], capture_output=True).returncode != 0:
        if time.monotonic() > deadline or d.poll() is not None:
            raise RuntimeError("quillmard did not start")
        time.sleep(0.05)


def run(binary, boards, seconds):
    quillmard, quillmar = os.path.join(binary, "quillmard"), os.path.join(binary, "quillmar")
    lines = []
    for p in range(PAIRS):
        lines += ["--line", f"0.{2 * p}=null-modem:0.{2 * p + 1}"]
    daemons, spaces = [], []
    try:
        for b in range(boards):
            ns = f"scale-{os.getpid()}-{boards}-{b}"
            spaces.append(ns)
            daemons.append(subprocess.Popen([quillmard, "--namespace", ns, "--board", "model=4,irq=5", *lines,
                                             "--", "-Q", "5"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for ns, d in zip(spaces, daemons):
            q = [quillmar, "--namespace", ns]
            wait_listed(q, d)
            for port in range(2 * PAIRS):
                subprocess.run(q + ["config", str(port), f"{RATE},8N1", "--rtscts"], check=True, capture_output=True)
        cpu0, t0 = [cpu_seconds(d.pid) for d in daemons], time.monotonic()
        clients = [subprocess.Popen([quillmar, "--namespace", ns, "bench", str(2 * p), str(2 * p + 1),
                                     "--seconds", str(seconds), "--json"], stdout=subprocess.PIPE)
                   for ns in spaces for p in range(PAIRS)]
        results, client_cpu = [], 0.0
        for c in clients:
            out = c.stdout.read()
            _, status, usage = os.wait4(c.pid, 0)
            if os.waitstatus_to_exitcode(status) != 0:
                raise RuntimeError("quillmar bench failed")
            client_cpu += usage.ru_utime + usage.ru_stime
            results.append(json.loads(out))
        cpu1, t1 = [cpu_seconds(d.pid) for d in daemons], time.monotonic()
    finally:
        for d in daemons:
            d.terminate()
        for d in daemons:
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
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--boards", default="1,2,4,8")
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "../build/bin"))
    ap.add_argument("--compare", metavar="DIR", help="another build's bin directory, run just before this one")
    ap.add_argument("--label", default="this build")
    ap.add_argument("--json", action="store_true")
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
