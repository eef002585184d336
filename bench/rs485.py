#!/usr/bin/env python3
"""Modbus RTU on an RS-485 pair, through the client library: transactions a
second (read 10 holding registers of a simulated slave, 8E1) at 9600, 19200
and 115200 bit/s against the wire's floor, measured in the same run; then
the transceiver's direction enable (the port's RTS with automatic direction
control) against its own frames, from a capture of the 19200 port.

    bench/rs485.py [--polls N] [--delay MS]
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile

from benchlib import BIN, QUILLMAR, QUILLMARD, wait_for

RATES = (9600, 19200, 115200)


def vcd_edges(path):
    """{signal name: [(time_ns, level), ...]} from one of our captures."""
    ids, edges, scale, t = {}, {}, 1, 0
    with open(path) as f:
        for line in f:
            line = line.strip()
            m = re.match(r"\$timescale\s+(\d+)\s*(ns|us|ps)", line)
            if m:
                scale = int(m.group(1)) * {"ps": 0.001, "ns": 1, "us": 1000}[m.group(2)]
            m = re.match(r"\$var\s+wire\s+1\s+(\S+)\s+(\S+)", line)
            if m:
                ids[m.group(1)] = m.group(2)
                edges[m.group(2)] = []
            elif line.startswith("#"):
                t = int(line[1:]) * scale
            elif line[:1] in "01" and line[1:] in ids:
                edges[ids[line[1:]]].append((t, int(line[0])))
    return edges


def direction_timing(path, rate, request_bytes=8):
    """Lead of the direction enable before each request's first start bit,
    and its lag after the request's last stop bit (ns): lists."""
    e = vcd_edges(path)
    tx_falls = [t for t, v in e.get("tx", []) if v == 0]
    frame_ns = request_bytes * 11 * 1e9 / rate
    leads, lags = [], []
    rises = [t for t, v in e.get("rts", []) if v == 1]
    falls = [t for t, v in e.get("rts", []) if v == 0]
    for r in rises:
        start = next((t for t in tx_falls if t >= r), None)
        fall = next((t for t in falls if t > r), None)
        if start is None or fall is None:
            continue
        leads.append(start - r)
        lags.append(fall - (start + frame_ns))
    return leads, lags


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--polls", type=int, default=300)
    ap.add_argument("--delay", type=float, default=0, help="the slaves' reply delay, ms")
    args = ap.parse_args()
    ns = f"bench-rs485-{os.getpid()}"
    tmp = tempfile.mkdtemp()
    capture = os.path.join(tmp, "p1.vcd")
    cmd = [QUILLMARD, "--namespace", ns, "--board", "model=4,irq=5", "--capture", f"0.1={capture}"]
    for i, rate in enumerate(RATES):
        cmd += ["--line", f"0.{i}=rs485:pair{rate}", "--device", f"pair{rate}=modbus:17:{rate},8E1:{args.delay:g}"]
    d = subprocess.Popen(cmd + ["--", "-Q", "5"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: subprocess.run([QUILLMAR, "--namespace", ns, "list"], capture_output=True).returncode == 0)
        print(f"Modbus RTU, read 10 holding registers, 8E1, {args.polls} polls, reply delay {args.delay:g} ms")
        print(f"{'rate':<8} {'ms/poll':>9} {'floor ms':>9} {'polls/s':>8} {'floor/s':>8} {'of floor':>7} {'errors':>7}")
        for i, rate in enumerate(RATES):
            r = subprocess.run([os.path.join(BIN, "bench_rs485"), ns, str(i), str(rate), str(args.polls),
                                f"{args.delay:g}"], capture_output=True, text=True, timeout=600)
            sys.stdout.write(r.stdout or r.stderr)
    finally:
        d.send_signal(signal.SIGTERM)
        d.wait(timeout=30)
    leads, lags = direction_timing(capture, RATES[1])
    if leads:
        print(f"direction enable at 19200 (from a capture, {len(leads)} requests): "
              f"on {min(leads):.0f}..{max(leads):.0f} ns before the first start bit, "
              f"off {min(lags):.0f}..{max(lags):.0f} ns after the last stop bit")
    else:
        print("direction enable: no request found in the capture")


if __name__ == "__main__":
    main()
