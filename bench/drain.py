#!/usr/bin/env python3
"""How exact a drain is through a tty link with the preload library: a
program writes SIZE bytes at RATE and calls tcdrain (pyserial's flush());
the peer port's trace says when the last byte arrived. The last stop bit
left the sender a receive FIFO time-out (four characters) before the
peer's interrupt service took the byte, so the drain's lateness is

    drain returned - (last byte traced at the peer - 4 characters)

in character times, over RUNS runs (negative: it returned early).

    bench/drain.py [--size 46000] [--rate 115200] [--runs 5]
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from benchlib import QUILLMAR, QUILLMARD, wait_for

PROGRAM = """
import os, sys, time, serial
s = serial.Serial(os.environ['QUILLMAR_TTY'], int(sys.argv[1]))
s.write(os.urandom(int(sys.argv[2])))
s.flush()
print(time.time())
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=46000)
    ap.add_argument("--rate", type=int, default=115200)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    ns = f"bench-drain-{os.getpid()}"
    tmp = tempfile.mkdtemp()
    q = [QUILLMAR, "--namespace", ns]
    d = subprocess.Popen([QUILLMARD, "--namespace", ns, "--board", "model=4,irq=5",
                          "--line", "0.0=null-modem:0.1", "--", "-Q", "5"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    char_s = 10 / args.rate
    try:
        wait_for(lambda: subprocess.run(q + ["list"], capture_output=True).returncode == 0)
        for port in (0, 1):
            subprocess.run(q + ["config", str(port), f"{args.rate},8N1"], check=True, capture_output=True)
        print(f"tcdrain after {args.size} bytes at {args.rate} bit/s, through quillmar tty with the preload")
        late = []
        for run in range(args.runs):
            trace = os.path.join(tmp, f"trace{run}.txt")
            tracer = subprocess.Popen(q + ["trace", "1", "--timestamps", "--hex", "-o", trace])
            recv = subprocess.Popen(q + ["recv", "1", "/dev/null", "--bytes", str(args.size)])
            time.sleep(0.3)  # both attached before the first byte
            out = subprocess.run(q + ["tty", "0", "--run", sys.executable, "-c", PROGRAM, str(args.rate),
                                      str(args.size)], capture_output=True, text=True, check=True).stdout
            drained = float(out.split()[-1])
            recv.wait(timeout=60)
            time.sleep(0.2)
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=10)
            last = None
            with open(trace) as f:
                for line in f:
                    m = re.match(r"(\d\d):(\d\d):(\d\d\.\d+)\s+RX", line)
                    if m:
                        last = m
            if not last:
                print(f"run {run}: no receive traced")
                continue
            day = time.strftime("%Y-%m-%d", time.localtime(drained))
            midnight = time.mktime(time.strptime(day, "%Y-%m-%d"))
            traced = midnight + int(last.group(1)) * 3600 + int(last.group(2)) * 60 + float(last.group(3))
            late.append((drained - (traced - 4 * char_s)) / char_s)
            print(f"run {run}: drain returned {late[-1]:+.1f} characters after the last stop bit")
        if late:
            print(f"over {len(late)} runs: {min(late):+.1f} .. {max(late):+.1f} characters "
                  f"({char_s * 1e6:.0f} us each)")
    finally:
        d.send_signal(signal.SIGTERM)
        d.wait(timeout=30)


if __name__ == "__main__":
    main()
