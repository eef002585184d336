#!/usr/bin/env python3
"""Throughput through the bridges against quillmar send/recv, measured in
the same run: ports 0 and 1 on a null-modem cable at 921600 bit/s with
RTS/CTS; each figure is one direction, from the first byte written to the
last byte read, with pyserial (Debian's python3-serial) as the client.

    bench/bridges.py [MEGABYTES]
"""

import os
import subprocess
import sys
import tempfile
import time

from benchlib import QUILLMAR, QUILLMARD, serial, wait_for
NS = f"bridges-{os.getpid()}"
RATE = 921600


def q(*args, **kw):
    return subprocess.run([QUILLMAR, "--namespace", NS, *args], check=True, capture_output=True, **kw)



def read_all(s, n):
    got = bytearray()
    while len(got) < n:
        chunk = s.read(min(65536, n - len(got)))
        if not chunk:
            raise RuntimeError(f"stalled after {len(got)} bytes")
        got += chunk
    return bytes(got)


def baseline(data, path):
    """quillmar send 0 -> quillmar recv 1."""
    out = path + ".out"
    recv = subprocess.Popen([QUILLMAR, "--namespace", NS, "recv", "1", out, "--bytes", str(len(data))])
    t = time.monotonic()
    q("send", "0", path)
    recv.wait()
    dt = time.monotonic() - t
    assert open(out, "rb").read() == data
    return len(data) / dt


def through(s, data, path):
    """pyserial writes -> recv 1, then send 1 -> pyserial reads."""
    out = path + ".out"
    recv = subprocess.Popen([QUILLMAR, "--namespace", NS, "recv", "1", out, "--bytes", str(len(data))])
    time.sleep(0.2)  # recv attached
    t = time.monotonic()
    s.write(data)
    s.flush()
    recv.wait()
    up = len(data) / (time.monotonic() - t)
    assert open(out, "rb").read() == data
    s.reset_input_buffer()
    send = subprocess.Popen([QUILLMAR, "--namespace", NS, "send", "1", path])
    t = time.monotonic()
    got = read_all(s, len(data))
    down = len(data) / (time.monotonic() - t)
    send.wait()
    assert got == data
    return up, down


def main():
    mb = float(sys.argv[1]) if len(sys.argv) > 1 else 1
    data = os.urandom(int(mb * 1024 * 1024))
    tmp = tempfile.mkdtemp()
    path = os.path.join(tmp, "data.bin")
    with open(path, "wb") as f:
        f.write(data)
    d = subprocess.Popen([QUILLMARD, "--namespace", NS, "--board", "model=4,irq=5",
                          "--line", "0.0=null-modem:0.1", "--", "-Q", "5"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    helpers = []
    try:
        wait_for(lambda: subprocess.run([QUILLMAR, "--namespace", NS, "list"], capture_output=True).returncode == 0)
        for p in ("0", "1"):
            q("config", p, f"{RATE},8N1", "--rtscts")
        line = RATE / 10 / 1000
        base = baseline(data, path)
        print(f"{len(data)} bytes each way at {RATE} bit/s 8N1 with RTS/CTS (the line carries {line:.2f} kB/s)")
        print(f"quillmar send -> recv:   {base / 1000:6.2f} kB/s")

        serve = subprocess.Popen([QUILLMAR, "--namespace", NS, "serve", "0", "--rfc2217", "0"],
                                 stderr=subprocess.PIPE)
        helpers.append(serve)
        # Port 0 asks the kernel for a free TCP port: read it back.
        first = serve.stderr.readline().decode()
        port = int(first.rsplit(":", 1)[1])
        s = serial.serial_for_url(f"rfc2217://127.0.0.1:{port}", RATE, rtscts=True, timeout=5)
        up, down = through(s, data, path)
        s.close()
        print(f"serve (RFC 2217) -> port: {up / 1000:6.2f} kB/s  ({100 * up / base:5.1f} % of send/recv)")
        print(f"port -> serve (RFC 2217): {down / 1000:6.2f} kB/s  ({100 * down / base:5.1f} % of send/recv)")
        serve.terminate()
        serve.wait()

        link = os.path.join(tmp, "ttyQ0")
        tty = subprocess.Popen([QUILLMAR, "--namespace", NS, "tty", "0", "--link", link],
                               stderr=subprocess.DEVNULL)
        helpers.append(tty)
        wait_for(lambda: os.path.exists(link))
        s = serial.Serial(link, RATE, rtscts=True, timeout=5)
        up, down = through(s, data, path)
        s.close()
        print(f"tty (pty) -> port:        {up / 1000:6.2f} kB/s  ({100 * up / base:5.1f} % of send/recv)")
        print(f"port -> tty (pty):        {down / 1000:6.2f} kB/s  ({100 * down / base:5.1f} % of send/recv)")
    finally:
        for h in helpers:
            if h.poll() is None:
                h.terminate()
                h.wait()
        d.terminate()
        d.wait()


if __name__ == "__main__":
    main()
