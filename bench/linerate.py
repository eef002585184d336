#!/usr/bin/env python3
"""Line rate under sustained load: one null-modem pair, then all 8 ports of
a model-4 board as four pairs, at 921600 bit/s 8N1 with RTS/CTS, full
duplex, a `quillmar bench` client per pair. For each run it prints every
direction as % of what the line carries, bytes lost, quillmard's CPU (% of
one core), the clients' CPU, and quillmard's context switches per second
(all its threads, from /proc).

    bench/linerate.py [--seconds S] [--bin DIR] [--compare DIR] [--tracers N] [--json]

--compare DIR runs the build in DIR (say, one of an older commit) the same
way first and prints its figures beside this build's, measured on the same
machine in the same run:

    git worktree add /tmp/before COMMIT
    cmake -S /tmp/before -B /tmp/before/build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build /tmp/before/build
    bench/linerate.py --compare /tmp/before/build/bin
"""

import argparse
import glob
import json
import os
import subprocess
import sys
import time

RATE = 921600
LINE = RATE / 10  # bytes per second an 8N1 line carries


def task_switches(pid):
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended while we looked
    return total


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_board(binary, ns, pairs):
    """Starts quillmard in namespace `ns` with a model-4 board whose ports 2p
    and 2p+1 share a cable, p < pairs. Returns the process and the quillmar
    command line for it."""
    lines = []
    for p in range(pairs):
        lines += ["--line", f"0.{2 * p}=null-modem:0.{2 * p + 1}"]
    d = subprocess.Popen([os.path.join(binary, "quillmard"), "--namespace", ns, "--board", "model=4,irq=5", *lines,
                          "--", "-Q", "5"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return d, [os.path.join(binary, "quillmar"), "--namespace", ns]


def configure_board(d, q, pairs):
    """Waits until the driver serves, then sets every port to RATE 8N1 with RTS/CTS."""
    deadline = time.monotonic() + 15
    while subprocess.run(q + ["list"], capture_output=True).returncode != 0:
        if time.monotonic() > deadline or d.poll() is not None:
            raise RuntimeError("quillmard did not start")
        time.sleep(0.05)
    for port in range(2 * pairs):
        subprocess.run(q + ["config", str(port), f"{RATE},8N1", "--rtscts"], check=True, capture_output=True)


def start_benches(q, pairs, seconds):
    return [subprocess.Popen(q + ["bench", str(2 * p), str(2 * p + 1), "--seconds", str(seconds), "--json"],
                             stdout=subprocess.PIPE) for p in range(pairs)]


def collect(clients):
    """Each bench client's result, and the CPU seconds they used together."""
    results, client_cpu = [], 0.0
    for c in clients:
        out = c.stdout.read()
        _, status, usage = os.wait4(c.pid, 0)
        c.returncode = os.waitstatus_to_exitcode(status)
        if c.returncode != 0:
            raise RuntimeError(f"quillmar bench exited with {c.returncode}")
        client_cpu += usage.ru_utime + usage.ru_stime
        results.append(json.loads(out))
    return results, client_cpu


def add_common_args(ap, doc_dir):
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--bin", default=os.path.join(doc_dir, "../build/bin"))
    ap.add_argument("--compare", metavar="DIR", help="another build's bin directory, run first")
    ap.add_argument("--label", default="this build")
    ap.add_argument("--json", action="store_true")


def run(binary, pairs, seconds, tracers=0):
    d, q = start_board(binary, f"linerate-{os.getpid()}-{pairs}", pairs)
    try:
        configure_board(d, q, pairs)
        # Tracers following port 0 (both its directions) all along.
        traces = [subprocess.Popen(q + ["trace", "0", "-o", "/dev/null"]) for _ in range(tracers)]
        cpu0, sw0, t0 = cpu_seconds(d.pid), task_switches(d.pid), time.monotonic()
        results, client_cpu = collect(start_benches(q, pairs, seconds))
        cpu1, sw1, t1 = cpu_seconds(d.pid), task_switches(d.pid), time.monotonic()
    finally:
        for t in locals().get("traces", []):
            t.terminate()
            t.wait()
        d.terminate()
        d.wait()
    wall = t1 - t0
    directions = [x for r in results for x in r["directions"]]
    return {
        "pairs": pairs,
        "seconds": round(wall, 2),
        "directions": [{"from": x["from"], "to": x["to"], "percent": round(100 * x["kB_per_s"] * 1000 / LINE, 2),
                        "lost": x["lost"], "gaps": x["gaps"]} for x in directions],
        "quillmard_cpu_percent": round(100 * (cpu1 - cpu0) / wall, 1),
        "clients_cpu_percent": round(100 * client_cpu / wall, 1),
        "quillmard_switches_per_s": round((sw1 - sw0) / wall),
    }


def show(label, r, before=None):
    worst = min(x["percent"] for x in r["directions"])
    lost = sum(x["lost"] for x in r["directions"])
    print(f"{label}: {r['pairs']} pair{'s' if r['pairs'] > 1 else ''}, {2 * r['pairs']} directions "
          f"at {RATE} bit/s 8N1 with RTS/CTS, {r['seconds']} s")
    print("  % of line rate: " + "  ".join(f"{x['from']}->{x['to']} {x['percent']:.1f}" for x in r["directions"]))
    print(f"  lowest {worst:.1f} %, lost {lost} bytes, quillmard CPU {r['quillmard_cpu_percent']:.1f} % of a core, "
          f"clients {r['clients_cpu_percent']:.1f} %, quillmard context switches {r['quillmard_switches_per_s']}/s")
    if before:
        b_worst = min(x["percent"] for x in before["directions"])
        b_lost = sum(x["lost"] for x in before["directions"])
        print(f"  before: lowest {b_worst:.1f} %, lost {b_lost} bytes, quillmard CPU "
              f"{before['quillmard_cpu_percent']:.1f} %, clients {before['clients_cpu_percent']:.1f} %, "
              f"quillmard context switches {before['quillmard_switches_per_s']}/s")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_common_args(ap, os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--tracers", type=int, default=0, help="quillmar trace processes following port 0 throughout")
    a = ap.parse_args()
    before = [run(a.compare, pairs, a.seconds, a.tracers) for pairs in (1, 4)] if a.compare else [None, None]
    runs = [run(a.bin, pairs, a.seconds, a.tracers) for pairs in (1, 4)]
    if a.json:
        print(json.dumps({"label": a.label, "runs": runs, "before": before if a.compare else None}))
        return
    for r, b in zip(runs, before):
        show(a.label, r, b)


if __name__ == "__main__":
    sys.exit(main())
