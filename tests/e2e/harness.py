"""What the end-to-end tests share: quillmard as a separate process in a
namespace of its own, quillmar and other programs as its clients, and
waits on conditions (never on a guessed time)."""

import array
import errno
import fcntl
import grp
import json
import importlib.util
import os
import random
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty
import unittest

try:
    import serial  # pyserial, the RFC 2217 and tty client nobody here wrote
except ImportError:
    # A Python of its own (pyenv, a venv) next to Debian's python3-serial.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import serial
    except ImportError:
        serial = None


BIN = os.environ.get("QM_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
QUILLMARD = os.path.join(BIN, "quillmard")
QUILLMAR = os.path.join(BIN, "quillmar")

USAGE = ("Usage: \n-Q IRQ of the Quillmar Board\n-S Sharable IRQ in RTX, 1 for TRUE, 0 for FALSE\n"
         "-P Port index for naming, read ReadMe.txt for multi-board naming scheme.\n-h help")

_serial = 0


def fresh_namespace(tag):
    global _serial
    _serial += 1
    return f"e2e{os.getpid()}-{tag}-{_serial}"


def read_exactly(read, n):
    """n bytes from read(max) (a file's read, a socket's recv), fewer only at
    its end."""
    got = bytearray()
    while len(got) < n:
        chunk = read(min(65536, n - len(got)))
        if not chunk:
            break
        got += chunk
    return bytes(got)


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


class Daemon:
    """A quillmard in its own namespace, ended with SIGTERM."""

    def __init__(self, ns, machine_args=(), driver_args=("-Q", "5"), ports=8, full_pause=False):
        self.ns = ns
        self.out = tempfile.TemporaryFile()
        # The tear-down's 3-second pause only where a test looks at it.
        pause = [] if full_pause else ["--teardown-pause", "100"]
        self.proc = subprocess.Popen([QUILLMARD, "--namespace", ns, *pause, *machine_args, "--", *driver_args],
                                     stdout=self.out, stderr=subprocess.STDOUT)
        if ports:
            wait_for(lambda: self.output().count("driver loaded") >= ports or self.proc.poll() is not None,
                     what="the driver to load its ports")
            wait_for(lambda: run(ns, "list").returncode == 0, what="quillmard to publish its ports")

    def output(self):
        self.out.seek(0)
        return self.out.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=20)
        return self.proc.returncode

    def __del__(self):
        self.out.close()


def errors_line(status):
    """The "line errors since start" line of quillmar status (its counts
    further down name the kinds too)."""
    return next((l for l in status.splitlines() if "line errors since start" in l), "")


def run(ns, *args, input=None, timeout=120):
    return subprocess.run([QUILLMAR, "--namespace", ns, *args], input=input, capture_output=True,
                          timeout=timeout)


class MachineCase(unittest.TestCase):
    """Tests against one quillmard (cls.daemon) in cls.ns, with cls.tmp."""

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def fresh(cls, tag):
        """A namespace and a folder of the class's own, for a class whose
        clients are pyserial (skipped without it)."""
        if serial is None:
            raise unittest.SkipTest("pyserial (python3-serial) is not installed")
        cls.ns = fresh_namespace(tag)
        cls.tmp = tempfile.mkdtemp()

    def q(self, *args, **kw):
        return run(self.ns, *args, **kw)

    def status(self, port):
        return self.q("status", str(port)).stdout.decode()

    def serve(self, port):
        """quillmar serve PORT on a free TCP port: returns the URL."""
        p = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "serve", str(port), "--rfc2217", "0"],
                             stderr=subprocess.PIPE)
        self.addCleanup(lambda: (p.terminate(), p.wait(), p.stderr.close()))
        first = p.stderr.readline().decode()
        self.assertIn("serving port", first)
        return first.split(" on ", 1)[1].strip()

    def tty(self, port, name=None):
        """quillmar tty PORT on a link in the class's folder (ttyQPORT
        unless named); the bridge is self.bridge."""
        link = os.path.join(self.tmp, name or f"ttyQ{port}")
        p = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "tty", str(port), "--link", link],
                             stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.terminate(), p.wait()))
        self.bridge = p
        wait_for(lambda: os.path.exists(link), what="the tty's link")
        return link

    def mbpoll(self, port, address, name):
        """mbpoll with its defaults (19200, 8E1) on a tty link of PORT run
        with the preload library: ten registers of slave ADDRESS, once."""
        link = os.path.join(self.tmp, name)
        r = subprocess.run([QUILLMAR, "--namespace", self.ns, "tty", str(port), "--link", link, "--run",
                            "mbpoll", "-1", "-a", str(address), "-r", "1", "-c", "10", link],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        return r

    def run_preloaded(self, port, script, timeout=60):
        """A Python program on a tty link of PORT with the preload library
        (quillmar tty --run); it finds the link in QUILLMAR_TTY and the
        quillmar command line in Q."""
        link = os.path.join(self.tmp, f"ttyP{port}")
        prelude = (f"import os, sys, time, subprocess, fcntl, termios, threading, serial\n"
                   f"Q = [{QUILLMAR!r}, '--namespace', {self.ns!r}]\n"
                   f"LINK = os.environ['QUILLMAR_TTY']\n"
                   f"def status(p): return subprocess.run(Q + ['status', str(p)], capture_output=True, text=True).stdout\n"
                   f"def until(cond, what):\n"
                   f"    end = time.monotonic() + 20\n"
                   f"    while not cond():\n"
                   f"        assert time.monotonic() < end, 'never: ' + what\n"
                   f"        time.sleep(0.02)\n")
        r = subprocess.run([QUILLMAR, "--namespace", self.ns, "tty", str(port), "--link", link, "--run",
                            "/usr/bin/python3", "-c", prelude + script], capture_output=True, timeout=timeout)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r.stdout.decode()


# A reader that must keep up with a line without flow control runs at a
# real-time priority where the tests may set one (root): a CPU hog must not
# turn into bytes it missed.
KEEP_UP = ["chrt", "-f", "10"] if os.geteuid() == 0 and shutil.which("chrt") else []


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def object_path(ns, name):
    escaped = "".join(c if c.isalnum() or c in ".-" else "_%02X" % ord(c) for c in name)
    return f"/dev/shm/quillmar.{ns}/{escaped}"


HOLD_MUTEXES = r"""
import ctypes, mmap, os, sys, time
libc = ctypes.CDLL("libc.so.6")
maps = []
for path in sys.argv[1:]:
    fd = os.open(path, os.O_RDWR)
    m = mmap.mmap(fd, os.fstat(fd).st_size)
    maps.append(m)
    address = ctypes.addressof(ctypes.c_char.from_buffer(m)) + 64
    assert libc.pthread_mutex_lock(ctypes.c_void_p(address)) == 0
print("held", flush=True)
time.sleep(600)
"""


PEER = r"""
import socket, sys, time
kind, where = sys.argv[1], sys.argv[2]
try:
    if kind == "unix":
        s = socket.socket(socket.AF_UNIX)
        s.connect(where)
    else:
        s = socket.create_connection(("127.0.0.1", int(where)))
except OSError as e:
    print("refused:", e.strerror)
    sys.exit(0)
s.settimeout(2)
try:
    # COM-PORT: SET-BAUDRATE 1200, DTR off, a break; then data.
    s.sendall(b"\xff\xfb\x2c\xff\xfa\x2c\x01\x00\x00\x04\xb0\xff\xf0\xff\xfa\x2c\x05\x09\xff\xf0"
              b"\xff\xfa\x2c\x05\x05\xff\xf0injected")
except OSError:
    pass
got = b""
deadline = time.monotonic() + 3
try:
    while time.monotonic() < deadline:
        d = s.recv(4096)
        if not d:
            break
        got += d
except (socket.timeout, OSError):
    pass
print(repr(got))
"""


class Tmux:
    """A program in a detached tmux session, driven with keys."""

    def __init__(self, *argv, cwd=None):
        self.name = f"qm{os.getpid()}-{time.monotonic_ns()}"
        subprocess.run(["tmux", "new-session", "-d", "-s", self.name, "-x", "120", "-y", "30",
                        "-c", cwd or os.getcwd(), *argv], check=True)

    def screen(self):
        return subprocess.run(["tmux", "capture-pane", "-p", "-S", "-200", "-t", self.name],
                              capture_output=True).stdout.decode()

    def keys(self, *keys, literal=False):
        subprocess.run(["tmux", "send-keys", "-t", self.name, *(["-l"] if literal else []), *keys],
                       check=True)

    def wait(self, text, what=None):
        wait_for(lambda: text in self.screen(), what=what or repr(text))

    def gone(self):
        return subprocess.run(["tmux", "has-session", "-t", self.name],
                              capture_output=True).returncode != 0

    def close(self):
        subprocess.run(["tmux", "kill-session", "-t", self.name], capture_output=True)


def start_ready(ns, *args, **kw):
    """quillmar ARGS --ready in the background, once it says it is ready:
    it has the port and sees what comes from then on."""
    p = subprocess.Popen([QUILLMAR, "--namespace", ns, *args, "--ready"], stderr=subprocess.PIPE, **kw)
    line = p.stderr.readline()
    if line != b"ready\n":
        p.kill()
        raise AssertionError(f"quillmar {' '.join(args)} did not get ready: {line!r}")
    return p


def counted(ns, port, name):
    """One of the driver's counts of a port (quillmar stats --json)."""
    return json.loads(run(ns, "stats", str(port), "--json").stdout)[0][name]


class _Timed(unittest.TextTestResult):
    """Each test's time after it, so that slow ones show."""

    def startTest(self, test):
        self._started = time.monotonic()
        super().startTest(test)

    def stopTest(self, test):
        super().stopTest(test)
        self.stream.write(f"    {time.monotonic() - self._started:6.2f} s  {test.id().split('.', 1)[-1]}\n")
        self.stream.flush()


def main():
    unittest.main(module="__main__", testRunner=unittest.TextTestRunner(verbosity=2, resultclass=_Timed))
