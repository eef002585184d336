#!/usr/bin/env python3
"""Modbus RTU masters nobody here wrote, through a tty link, against the
wire's floor and against the same master on a bare pty pair (what the
master and the slave cost by themselves, with no line at all), measured in
the same run: libmodbus (bench_modbus) on a plain link and with the preload
library, and pymodbus with the preload library. The slave is libmodbus on
the port's pty far end; 10 holding registers, 8N1.

The floor is the wire's: an 8-byte request and a 25-byte reply, each
followed by a 3.5-character silence.

    bench/modbus_tty.py [--rate 115200] [--polls 300]
"""

import argparse
import os
import pty
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty

from benchlib import BIN, QUILLMAR, QUILLMARD, wait_for

MODBUS = os.path.join(BIN, "bench_modbus")

PYMODBUS = """
import os, sys, time
sys.path.append("/usr/lib/python3/dist-packages")
from pymodbus.client import ModbusSerialClient
rate, polls = int(sys.argv[1]), int(sys.argv[2])
c = ModbusSerialClient(port=os.environ["QUILLMAR_TTY"], baudrate=rate, timeout=1)
c.connect()
c.read_holding_registers(0, 10, slave=1)
t = time.monotonic()
bad = sum(c.read_holding_registers(0, 10, slave=1).isError() for _ in range(polls))
print((time.monotonic() - t) / polls * 1000, bad)
"""


def libmodbus(device, rate, polls, wrap=()):
    out = subprocess.run([*wrap, MODBUS, "master", device, str(rate), str(polls)], capture_output=True,
                         text=True).stdout
    fields = [l for l in out.splitlines() if l.strip() and not l.startswith("port ")][-1].split()
    return float(fields[1]), int(fields[-1])


def pymodbus(device, rate, polls, wrap=()):
    env = dict(os.environ, QUILLMAR_TTY=device)
    out = subprocess.run([*wrap, "/usr/bin/python3", "-c", PYMODBUS, str(rate), str(polls)], capture_output=True,
                         text=True, env=env).stdout
    ms, bad = out.split()[-2:]
    return float(ms), int(bad)


class PtyPair:
    """Two ptys joined by a relay: a line with no wire at all."""

    def __init__(self):
        self.m1, s1 = pty.openpty()
        self.m2, s2 = pty.openpty()
        for fd in (s1, s2):
            tty.setraw(fd)
        self.a, self.b = os.ttyname(s1), os.ttyname(s2)
        self.keep = (s1, s2)
        for x, y in ((self.m1, self.m2), (self.m2, self.m1)):
            threading.Thread(target=self.relay, args=(x, y), daemon=True).start()

    @staticmethod
    def relay(a, b):
        while True:
            try:
                data = os.read(a, 4096)
            except OSError:
                return
            os.write(b, data)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rate", type=int, default=115200)
    ap.add_argument("--polls", type=int, default=300)
    args = ap.parse_args()
    if not os.path.exists(MODBUS):
        sys.exit("bench_modbus is not built: install libmodbus-dev")
    ns = f"bench-modbus-tty-{os.getpid()}"
    tmp = tempfile.mkdtemp()
    far, link = os.path.join(tmp, "far0"), os.path.join(tmp, "ttyQ0")
    q = [QUILLMAR, "--namespace", ns]
    floor_ms = (8 + 25 + 2 * 3.5) * 10 * 1000 / args.rate
    d = subprocess.Popen([QUILLMARD, "--namespace", ns, "--board", "model=4,irq=5", "--line", f"0.0=pty:{far}",
                          "--", "-Q", "5"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    helpers = []
    try:
        wait_for(lambda: subprocess.run(q + ["list"], capture_output=True).returncode == 0)
        subprocess.run(q + ["config", "0", f"{args.rate},8N1"], check=True, capture_output=True)
        pair = PtyPair()
        for dev in (far, pair.b):
            helpers.append(subprocess.Popen([MODBUS, "slave", dev, str(args.rate)]))
        time.sleep(0.3)
        print(f"Modbus RTU, read 10 holding registers, 8N1, {args.rate} bit/s, {args.polls} polls; "
              f"the wire's floor {floor_ms:.2f} ms")
        print(f"{'master, way in':<34} {'ms/poll':>8} {'of floor':>9} {'bare pty':>9} {'added':>7} {'errors':>7}")
        preload = (QUILLMAR, "--namespace", ns, "tty", "0", "--link", link, "--run")
        rows = []
        bare_lib = libmodbus(pair.a, args.rate, args.polls)
        bare_py = pymodbus(pair.a, args.rate, args.polls)
        plain = subprocess.Popen(q + ["tty", "0", "--link", link], stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(link))
        rows.append(("libmodbus, plain link", libmodbus(link, args.rate, args.polls), bare_lib))
        plain.send_signal(signal.SIGTERM)
        plain.wait()
        rows.append(("libmodbus, link with the preload", libmodbus(link, args.rate, args.polls, preload), bare_lib))
        rows.append(("pymodbus, link with the preload", pymodbus(link, args.rate, args.polls, preload), bare_py))
        for name, (ms, bad), (bare, _) in rows:
            # What the link and the line add to what the programs cost by
            # themselves, against the wire.
            print(f"{name:<34} {ms:8.2f} {100 * floor_ms / ms:8.0f}% {bare:9.2f} {ms - bare - floor_ms:+7.2f} {bad:7d}")
        print("(added: ms/poll less the bare pty's and the floor: what the link and the port cost beyond the wire)")
    finally:
        for h in helpers:
            h.terminate()
            h.wait()
        d.send_signal(signal.SIGTERM)
        d.wait(timeout=30)


if __name__ == "__main__":
    main()
