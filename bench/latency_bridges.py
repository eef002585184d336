#!/usr/bin/env python3
"""A request and its reply through the ways programs reach a port, each
against its floor, measured in the same run:

  - the host's own floor: an echo through a bare Linux pty pair;
  - pyserial through `quillmar tty`, against an echo on the port's pty far
    end, and the same against an echo through the RFC 2217 far end (a
    pyserial rfc2217:// client at the far side);
  - Modbus RTU (libmodbus both ends, 10 holding registers, 8N1) through
    `quillmar tty` against a slave on the pty far end: transactions a
    second against the wire's.

The floor of an echo of N bytes is its 2N characters on the line plus the
receive FIFO's four-character time-out. Figures are p50 and p99 over it.

    bench/latency_bridges.py [ROUNDS]
"""

import os
import pty
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty

from benchlib import BIN, QUILLMAR, QUILLMARD, serial, wait_for

MODBUS = os.path.join(BIN, "bench_modbus")
NS = f"latency-bridges-{os.getpid()}"



def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Echo(threading.Thread):
    """Sends back whatever a file descriptor or a pyserial port reads."""

    def __init__(self, read, write):
        super().__init__(daemon=True)
        self.read, self.write, self.stop = read, write, False

    def run(self):
        try:
            while not self.stop:
                data = self.read()
                if data:
                    self.write(data)
        except (OSError, serial.SerialException):
            pass  # its far side went away: the run is over


def fd_echo(fd):
    tty.setraw(fd)
    os.set_blocking(fd, True)
    return Echo(lambda: os.read(fd, 4096), lambda d: os.write(fd, d))


def settle(s):
    """Until an echo comes back whole: the link has applied the program's
    settings (a pty tells them only when asked), and both ends run the same
    line."""
    timeout, s.timeout = s.timeout, 0.5
    for _ in range(20):
        s.reset_input_buffer()
        s.write(b"?")
        if s.read(1) == b"?":
            break
    time.sleep(0.1)  # an earlier try's bytes still on their way
    s.reset_input_buffer()
    s.timeout = timeout


def percentiles(samples):
    samples = sorted(samples)
    return samples[len(samples) // 2], samples[min(len(samples) - 1, len(samples) * 99 // 100)]


def round_trips(write, read, n, rounds):
    times = []
    for i in range(rounds):
        out = bytes((i + k) & 0xFF for k in range(n))
        t = time.perf_counter()
        write(out)
        got = b""
        while len(got) < n:
            chunk = read(n - len(got))
            if not chunk:
                raise RuntimeError(f"echo of {n} bytes stalled after {len(got)}")
            got += chunk
        times.append((time.perf_counter() - t) * 1e6)
        if got != out:
            raise RuntimeError("echo corrupted")
    return times


def show(label, rate, n, times):
    floor = (2 * n + 4) * 10 * 1e6 / rate if rate else 0
    p50, p99 = percentiles([t - floor for t in times])
    print(f"{label:<28} {rate or '-':>7} {n:>5} {floor:>9.0f} {p50:>9.0f} {p99:>9.0f}")
    return p50


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    tmp = tempfile.mkdtemp()
    print(f"{'echo through':<28} {'rate':>7} {'bytes':>5} {'floor us':>9} {'p50 over':>9} {'p99 over':>9}")

    # The host's floor: a pty pair, no driver.
    master, slave = pty.openpty()
    tty.setraw(slave)
    echo = fd_echo(master)
    echo.start()
    for n in (1, 8):
        show("a bare Linux pty", 0, n, round_trips(lambda d: os.write(slave, d), lambda k: os.read(slave, k), n, rounds))

    far0 = os.path.join(tmp, "far0")
    rfc = free_port()
    d = subprocess.Popen([QUILLMARD, "--namespace", NS, "--teardown-pause", "100", "--board", "model=4,irq=5",
                          "--line", f"0.0=pty:{far0}", "--line", f"0.1=rfc2217-listen:{rfc}", "--", "-Q", "5"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    helpers = []
    try:
        wait_for(lambda: os.path.exists(far0))
        links = []
        for p in ("0", "1"):
            link = os.path.join(tmp, f"ttyQ{p}")
            helpers.append(subprocess.Popen([QUILLMAR, "--namespace", NS, "tty", p, "--link", link],
                                            stderr=subprocess.DEVNULL))
            links.append(link)
        for link in links:
            wait_for(lambda: os.path.exists(link))

        fd = os.open(far0, os.O_RDWR | os.O_NOCTTY)
        echo = fd_echo(fd)
        echo.start()
        pty_p50 = {}
        for rate in (921600, 115200):
            with serial.Serial(links[0], rate, timeout=2) as s:
                settle(s)
                for n in (1, 8):
                    pty_p50[rate, n] = show("tty, pty far end", rate, n, round_trips(s.write, s.read, n, rounds))
        echo.stop = True

        for rate in (921600, 115200):
            # The port's rate first (through the link), then the far end's own.
            with serial.Serial(links[1], rate, timeout=2) as s:
                far = serial.serial_for_url(f"rfc2217://127.0.0.1:{rfc}", rate, timeout=0.2)
                remote = Echo(lambda: far.read(far.in_waiting or 1), far.write)
                remote.start()
                settle(s)
                p50 = show("tty, RFC 2217 far end", rate, 8, round_trips(s.write, s.read, 8, rounds))
                remote.stop = True
                remote.join()
                far.close()
            print(f"{'':<28} RFC 2217 far end vs pty far end: {p50 - pty_p50[rate, 8]:+.0f} us")

        if os.path.exists(MODBUS):
            os.close(fd)
            print(f"\nModbus RTU through quillmar tty (libmodbus, 10 registers, 8N1)")
            print(f"{'rate':<8} {'ms/poll':>8} {'polls/s':>8} {'wire/s':>8} {'of wire':>8} {'errors':>7}")
            for rate in (9600, 19200, 115200):
                slave = subprocess.Popen([MODBUS, "slave", far0, str(rate)])
                try:
                    polls = 40 if rate < 100000 else 300
                    subprocess.run([MODBUS, "master", links[0], str(rate), str(polls)])
                finally:
                    slave.terminate()
                    slave.wait()
        else:
            print("(bench_modbus not built: install libmodbus-dev for the Modbus figures)")
    finally:
        for h in helpers:
            h.terminate()
            h.wait()
        d.terminate()
        d.wait()


if __name__ == "__main__":
    main()
