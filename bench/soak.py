#!/usr/bin/env python3
"""A soak: four boards (one quillmard each) at line rate for a long time
while everything around them comes and goes, as on a production line.

Each board: ports 0-1, 2-3 and 4-5 on null-modem cables streaming both ways
at 921600 bit/s with RTS/CTS (`quillmar bench`, in rounds), port 6 served
as raw TCP to peers that connect, send and vanish, and port 7 on a tty link
read by a program. At random moments: a tracer starts on a port and is
killed later (SIGTERM or SIGKILL), a bench client is killed mid-round, a
serve peer connects and drops, the tty bridge is stopped (SIGSTOP) for a
few seconds; once in the run a driver is killed (SIGKILL) and started
again. It reports the bytes lost by every bench round (0 is the rule with
flow control, except for a round whose client or driver was killed), the
drivers' memory and descriptors over time, and every client's exit line.

    bench/soak.py                 an hour
    bench/soak.py --minutes 10    a shorter look
"""

import argparse
import collections
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time

from benchlib import QUILLMAR, QUILLMARD, wait_for

BOARDS = 4
PAIRS = ((0, 1), (2, 3), (4, 5))
ROUND_S = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Board:
    def __init__(self, index, tmp):
        self.index = index
        self.ns = f"soak-{os.getpid()}-{index}"
        self.q = [QUILLMAR, "--namespace", self.ns]
        self.tmp = tmp
        self.link = os.path.join(tmp, f"tty{index}")
        self.driver = None
        self.serve = self.serve_port = self.tty = self.reader = None
        self.benches = {}
        self.restarts = 0

    def start(self):
        self.driver = subprocess.Popen([QUILLMARD, "--namespace", self.ns, "--teardown-pause", "100",
                                        "--board", "model=4,irq=5", "--line", "0.0=null-modem:0.1",
                                        "--line", "0.2=null-modem:0.3", "--line", "0.4=null-modem:0.5",
                                        "--line", "0.6=null-modem:0.7", "--", "-Q", "5"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: subprocess.run(self.q + ["list"], capture_output=True).returncode == 0, timeout=20)
        for p in range(8):
            subprocess.run(self.q + ["config", str(p), "921600,8N1", "--rtscts"], capture_output=True, check=True)
        self.serve_port = free_port()
        self.serve = subprocess.Popen(self.q + ["serve", "6", "--tcp", str(self.serve_port), "--settings",
                                                "921600,8N1"], stderr=subprocess.PIPE, text=True)
        self.tty = subprocess.Popen(self.q + ["tty", "7", "--link", self.link], stderr=subprocess.PIPE, text=True)
        wait_for(lambda: os.path.exists(self.link), timeout=20)
        self.reader = subprocess.Popen(["cat", self.link], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       text=True)

    def helpers(self):
        return [p for p in (self.serve, self.tty, self.reader) if p]


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    tmp = tempfile.mkdtemp()
    boards = [Board(i, tmp) for i in range(BOARDS)]
    exits = collections.Counter()
    rounds = []  # (board, pair, lost, disturbed)
    samples = collections.defaultdict(list)  # board -> [(minute, rss kB, fds)]
    tracers = []  # (process, kill at)
    end = time.monotonic() + args.minutes * 60
    restart_at = time.monotonic() + args.minutes * 60 / 2
    restarted = False
    print(f"soak: {BOARDS} boards, {args.minutes:g} min, seed {seed}", flush=True)

    def note_exit(what, p):
        out = ""
        if p.stderr:
            out = p.stderr.read().strip().splitlines()
            out = out[-1] if out else ""
        exits[f"{what}: exit {p.returncode}" + (f": {out}" if out and p.returncode else "")] += 1

    def start_round(b, pair):
        p = subprocess.Popen(b.q + ["bench", str(pair[0]), str(pair[1]), "--seconds", str(ROUND_S), "--json"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        b.benches[pair] = (p, False)

    try:
        for b in boards:
            b.start()
            for pair in PAIRS:
                start_round(b, pair)
        start = time.monotonic()
        next_sample = start
        while time.monotonic() < end:
            now = time.monotonic()
            # Rounds that ended: their losses; the next round at once.
            for b in boards:
                for pair, (p, disturbed) in list(b.benches.items()):
                    if p.poll() is None:
                        continue
                    out = p.stdout.read()
                    try:
                        lost = sum(d["lost"] for d in json.loads(out)["directions"]) if p.returncode == 0 else None
                    except (ValueError, KeyError, TypeError):
                        lost = None
                    rounds.append((b.index, pair, lost, disturbed))
                    note_exit("bench", p)
                    start_round(b, pair)
            # Random disturbances, about one a second.
            b = rng.choice(boards)
            what = rng.random()
            if what < 0.25:
                t = subprocess.Popen(b.q + ["trace", str(rng.randrange(8)), "-o", "/dev/null"],
                                     stderr=subprocess.PIPE, text=True)
                tracers.append((t, now + rng.uniform(1, 15)))
            elif what < 0.35 and b.benches:
                pair = rng.choice(list(b.benches))
                p, _ = b.benches[pair]
                if p.poll() is None:
                    p.send_signal(rng.choice([signal.SIGTERM, signal.SIGKILL]))
                    b.benches[pair] = (p, True)
            elif what < 0.65:
                try:
                    c = socket.create_connection(("127.0.0.1", b.serve_port), timeout=2)
                    c.sendall(os.urandom(rng.randrange(1, 4096)))
                    if rng.random() < 0.5:  # vanish without a goodbye
                        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    c.close()
                except OSError:
                    exits["serve peer: refused or busy"] += 1
            elif what < 0.7 and b.tty and b.tty.poll() is None:
                b.tty.send_signal(signal.SIGSTOP)
                time.sleep(rng.uniform(1, 4))
                b.tty.send_signal(signal.SIGCONT)
            for t, at in list(tracers):
                if now >= at or t.poll() is not None:
                    if t.poll() is None:
                        t.send_signal(rng.choice([signal.SIGTERM, signal.SIGKILL]))
                    t.wait()
                    note_exit("trace", t)
                    tracers.remove((t, at))
            # Once: a driver killed outright and started again.
            if not restarted and now >= restart_at:
                restarted = True
                b = rng.choice(boards)
                b.driver.send_signal(signal.SIGKILL)
                b.driver.wait()
                for pair, (p, _) in b.benches.items():
                    b.benches[pair] = (p, True)
                for p in b.helpers():
                    p.wait(timeout=30)
                    note_exit({b.serve: "serve", b.tty: "tty", b.reader: "tty reader"}[p], p)
                for pair, (p, _) in list(b.benches.items()):
                    p.wait(timeout=30)
                    rounds.append((b.index, pair, None, True))
                    note_exit("bench (driver killed)", p)
                b.benches.clear()
                b.restarts += 1
                b.start()
                for pair in PAIRS:
                    start_round(b, pair)
                print(f"minute {(now - start) / 60:.1f}: board {b.index}'s driver killed and started again",
                      flush=True)
            if now >= next_sample:
                next_sample = now + 10
                for b in boards:
                    samples[b.index].append(((now - start) / 60, rss_kb(b.driver.pid), fds(b.driver.pid)))
            time.sleep(rng.uniform(0.5, 1.5))
    finally:
        for t, _ in tracers:
            t.kill()
            t.wait()
        for b in boards:
            for p, _ in b.benches.values():
                p.kill()
                p.wait()
            for p in b.helpers():
                p.terminate()
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
            if b.driver:
                b.driver.send_signal(signal.SIGTERM)
                b.driver.wait(timeout=30)

    clean = [r for r in rounds if not r[3]]
    lost = [r for r in clean if r[2]]
    failed = [r for r in clean if r[2] is None]
    print(f"\nbench rounds of {ROUND_S} s: {len(rounds)}, undisturbed {len(clean)}; "
          f"bytes lost in undisturbed rounds: {sum(r[2] or 0 for r in clean)} "
          f"({len(lost)} rounds with a loss, {len(failed)} that failed)")
    for r in lost + failed:
        print(f"  board {r[0]} ports {r[1]}: lost {r[2]}")
    print("drivers' memory and descriptors (first, largest and last sample):")
    for i, s in sorted(samples.items()):
        if not s:
            continue
        big = max(s, key=lambda x: x[1])
        print(f"  board {i}: RSS {s[0][1]} -> max {big[1]} -> {s[-1][1]} kB; descriptors {s[0][2]} -> "
              f"max {max(x[2] for x in s)} -> {s[-1][2]} (restarts {boards[i].restarts})")
    print("client exit lines:")
    for line, n in sorted(exits.items(), key=lambda x: -x[1]):
        print(f"  {n:6d}  {line}")
    sys.exit(1 if lost or failed else 0)


if __name__ == "__main__":
    main()
