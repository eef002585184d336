#!/usr/bin/env python3
"""End to end: quillmard as a separate process, quillmar and other
programs as its clients, the way a person uses them."""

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


class DefaultMachine(MachineCase):
    """The default machine: 0-1, 2-3, 4-5 null-modem, 6 loopback, 7 pty."""

    @classmethod
    def setUpClass(cls):
        cls.ns = fresh_namespace("default")
        cls.tmp = tempfile.mkdtemp()
        cls.link = os.path.join(cls.tmp, "ttyQ7")
        cls.daemon = Daemon(cls.ns, ["--board", "model=4,irq=5",
                                     "--line", "0.0=null-modem:0.1", "--line", "0.2=null-modem:0.3",
                                     "--line", "0.4=null-modem:0.5", "--line", "0.6=loopback",
                                     "--line", f"0.7=pty:{cls.link}"])

    def config(self, port, settings, *flags):
        r = self.q("config", str(port), settings, *flags)
        self.assertEqual(r.returncode, 0, r.stderr.decode())

    def test_send_and_recv_a_megabyte_with_rtscts(self):
        # Both rates at once, on two cable pairs.
        data = {}
        procs = []
        for tx, rx, rate in ((0, 1, "115200"), (2, 3, "921600")):
            self.config(tx, f"{rate},8N1", "--rtscts")
            self.config(rx, f"{rate},8N1", "--rtscts")
            src = os.path.join(self.tmp, f"src{tx}.bin")
            dst = os.path.join(self.tmp, f"dst{rx}.bin")
            # A megabyte at the top rate; at 115200 64 KiB prove as much.
            size = 1 << 20 if rate == "921600" else 64 << 10
            data[rx] = os.urandom(size)
            with open(src, "wb") as f:
                f.write(data[rx])
            recv = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "recv", str(rx), dst,
                                     "--bytes", str(size), "--timeout", "20000"],
                                    stderr=subprocess.PIPE)
            send = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "send", str(tx), src],
                                    stderr=subprocess.PIPE)
            procs.append((rate, send, recv, dst, rx))
        for rate, send, recv, dst, rx in procs:
            self.assertEqual(send.wait(timeout=300), 0, send.stderr.read().decode())
            self.assertEqual(recv.wait(timeout=300), 0, recv.stderr.read().decode())
            self.assertEqual(send.stderr.read(), b"", "quiet when not on a terminal")
            with open(dst, "rb") as f:
                self.assertTrue(f.read() == data[rx], f"file differs at {rate} bit/s")
            status = self.q("status", str(rx)).stdout.decode()
            self.assertIn("line errors since start: none", status)

    def test_send_returns_once_the_bytes_have_left_the_port(self):
        self.config(0, "9600,8N1")
        self.config(1, "9600,8N1")
        payload = os.urandom(1200)  # 1.25 s at 9600 bit/s
        src = os.path.join(self.tmp, "slow.bin")
        with open(src, "wb") as f:
            f.write(payload)
        recv = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "recv", "1", "-", "--bytes",
                                 str(len(payload)), "--timeout", "10000"], stdout=subprocess.PIPE)
        start = time.monotonic()
        sent = self.q("send", "0", src)
        self.assertEqual(sent.returncode, 0, sent.stderr.decode())
        self.assertGreater(time.monotonic() - start, 1.0, "returned before the line carried it")
        self.config(0, "9600,8N1")  # reconfiguring straight after cuts nothing off
        got = recv.communicate(timeout=20)[0]
        self.assertEqual(recv.returncode, 0)
        self.assertTrue(got == payload, f"{len(got)} of {len(payload)} bytes")

    def test_config_raises_dtr_and_rts_and_says_what_it_set(self):
        r = self.q("config", "4", "56700")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stdout.decode(), "4: 56700, DTR on, RTS on; 57600 bit/s (+1.59%)\n")
        self.assertIn("outputs: DTR on   RTS on", self.q("status", "4").stdout.decode())
        r = self.q("config", "4", "115200,8N1", "--lower-dtr", "--lower-rts")
        self.assertEqual(r.stdout.decode(), "4: 115200,8N1, DTR off, RTS off; exactly 115200 bit/s\n")
        self.assertIn("outputs: DTR off  RTS off", self.q("status", "4").stdout.decode())

    def test_watch_shows_each_change_of_the_lines(self):
        self.config(4, "115200,8N1")
        self.config(5, "115200,8N1")
        watch = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "watch", "5", "--seconds", "3"],
                                 stdout=subprocess.PIPE)
        time.sleep(0.5)
        self.assertEqual(self.q("rts", "4", "off").returncode, 0)
        time.sleep(0.5)
        self.assertEqual(self.q("dtr", "4", "off").returncode, 0)
        lines = watch.communicate(timeout=20)[0].decode().splitlines()
        self.assertEqual(watch.returncode, 0)
        self.assertGreaterEqual(len(lines), 3, lines)
        self.assertTrue(lines[0].startswith("CTS on  DSR on "), lines)
        self.assertTrue(any(l.startswith("CTS off DSR on ") for l in lines), lines)
        self.assertTrue(lines[-1].startswith("CTS off DSR off"), lines)

    def test_bench_reports_each_second_and_as_json(self):
        self.config(2, "921600,8N1", "--rtscts")
        self.config(3, "921600,8N1", "--rtscts")
        r = self.q("bench", "2", "3", "--seconds", "2")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        out = r.stdout.decode().splitlines()
        self.assertTrue(out[0].strip().startswith("1 s  2 -> 3:"), out)
        self.assertIn("lost 0 (in 0 gaps)", out[-3])
        r = self.q("bench", "2", "3", "--seconds", "1", "--json")
        import json
        result = json.loads(r.stdout)
        self.assertEqual([d["lost"] for d in result["directions"]], [0, 0])
        self.assertGreater(result["directions"][0]["kB_per_s"], 10)

    def test_pipe_carries_binary_both_ways(self):
        self.config(4, "921600,8N1", "--rtscts")
        self.config(5, "921600,8N1", "--rtscts")
        a = bytes(range(256)) * 64 + os.urandom(5000)
        b = os.urandom(20000) + b"\x00\x11\x13\xff"
        pa = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "pipe", "4", "--idle", "1500"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        pb = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "pipe", "5", "--idle", "1500"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        results = {}
        threads = [threading.Thread(target=lambda k=k, p=p, d=d: results.__setitem__(k, p.communicate(d, timeout=60)[0]))
                   for k, p, d in (("a", pa, a), ("b", pb, b))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        out_a, out_b = results["a"], results["b"]
        self.assertEqual(pa.returncode, 0)
        self.assertTrue(out_b == a, "port 5 did not receive what port 4 sent")
        self.assertTrue(out_a == b, "port 4 did not receive what port 5 sent")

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

    def term(self, *args, cwd=None):
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed")
        t = self.Tmux(QUILLMAR, "--namespace", self.ns, "term", *args, cwd=cwd)
        self.addCleanup(t.close)
        t.wait("Ctrl-A Ctrl-X leaves", "the terminal banner")
        return t

    def uart(self, port):
        out = self.q("status", str(port)).stdout.decode()
        return next((l.split(": ", 1)[1] for l in out.splitlines() if "UART set to" in l), "")

    def test_term_keys_work_as_in_picocom(self):
        log = os.path.join(self.tmp, "term.log")
        t = self.term("6", "-b", "57600", "-g", log, "--timestamps")
        wait_for(lambda: self.uart(6) == "57600,8N1", what="57600 on the UART")
        t.keys("hello loop", literal=True)
        t.wait("hello loop", "the echo from the loopback plug")
        t.keys("C-a", "C-u")
        t.wait("115200,8N1 flow none: exactly 115200 bit/s")
        t.keys("C-a", "C-b")
        t.keys("56000", literal=True)
        t.keys("Enter")
        t.wait("56000 bit/s cannot be made from the 14745600 Hz clock: nearest is 57600 (+2.9%)")
        t.keys("C-a", "C-y")
        t.keys("C-a", "C-f")
        t.keys("C-a", "C-i")
        t.wait("115200,5E1 flow rtscts")
        wait_for(lambda: self.uart(6) == "115200,5E1 rtscts", what="the session's settings on the UART")
        t.keys("C-a", "C-t")
        t.wait("DTR off")
        self.assertIn("outputs: DTR off  RTS on", self.q("status", "6").stdout.decode())
        t.keys("C-a", "C-\\")
        t.wait("break sent")
        t.keys("C-a", "C-h")
        t.wait("settings and lines")
        for key in ("C-x", "C-q", "C-b", "C-u", "C-d", "C-i", "C-j", "C-y", "C-f", "C-t", "C-g",
                    "C-p", "C-\\", "C-c", "C-w", "C-s", "C-r", "C-v", "C-h"):
            self.assertIn(key, t.screen(), "the help lists every key")
        t.keys("C-a", "C-x")
        wait_for(t.gone, what="the terminal to leave")
        # Leaving with C-x hangs up, as closing a tty does.
        self.assertIn("outputs: DTR off  RTS off", self.q("status", "6").stdout.decode())
        with open(log) as f:
            logged = f.read()
        self.assertRegex(logged, r"^\[\d\d:\d\d:\d\d\.\d{3}\] hello loop")
        self.assertNotIn("***", logged, "the log holds the port's text, not the messages")

    def test_term_maps_echo_and_hex(self):
        t = self.term("6", "-b", "115200", "--omap", "crlf", "--hex", "-c", "--status-line")
        t.wait("6 115200,8N1 none | DTR on RTS on | CTS on", "the status line")
        t.keys("AB", "Enter")
        # Typed CR went out as LF; the port's bytes come back as hex, the
        # local echo shows the keys as typed.
        t.wait("41 42 0a", "the loopback's bytes in hex")
        self.assertIn("AB", t.screen())
        t.keys("C-a", "C-c")
        t.wait("local echo off")
        t.keys("C-a", "C-w")
        t.keys("7e 7f", literal=True)
        t.keys("Enter")
        t.wait("7e 7f", "bytes sent in hex")
        t.wait("| in 5 out 5", "the status line's counts")
        t.keys("C-a", "C-v")
        t.wait("omap crlf")
        t.keys("C-a", "C-q")
        wait_for(t.gone, what="the terminal to leave")
        self.assertIn("outputs: DTR on   RTS on", self.q("status", "6").stdout.decode(),
                      "C-q leaves the lines as they are")

    def test_term_init_string_and_exit_after(self):
        # No terminal, no escape key, input that ends at once: the init
        # string goes out, the loopback brings it back, and the session ends
        # after 300 ms of quiet, not when the input ended.
        p = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "term", "6", "-b", "9600", "-t", "ping",
                              "-x", "300", "--escape", "none", "-q"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = p.communicate(timeout=20)
        self.assertEqual(p.returncode, 0, err.decode())
        self.assertEqual(out, b"ping")

    def test_term_sends_with_zmodem_and_receives_with_xmodem(self):
        if not (shutil.which("sz") and shutil.which("rz")):
            self.skipTest("lrzsz is not installed")
        payload = os.urandom(16 * 1024)
        src = os.path.join(self.tmp, "to-far-end.bin")
        with open(src, "wb") as f:
            f.write(payload)
        far = tempfile.mkdtemp(dir=self.tmp)
        fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, fd)
        tty.setraw(fd)
        here = tempfile.mkdtemp(dir=self.tmp)  # where the terminal's receiver puts files
        # C-s with the default sz; C-r with XMODEM's rx, whose receiver-led
        # handshake has no stale greeting for the other side to take.
        t = self.term("7", "-b", "115200", "-f", "h", "-v", "rx -vv", cwd=here)
        rz = subprocess.Popen(["rz", "-y"], stdin=fd, stdout=fd, stderr=subprocess.DEVNULL, cwd=far)
        t.wait("B0100", "rz's greeting on the screen")
        t.keys("C-a", "C-s")
        t.keys(src, literal=True)
        t.keys("Enter")
        self.assertEqual(rz.wait(timeout=60), 0)
        t.wait("ended with exit status 0", "sz to finish")
        with open(os.path.join(far, "to-far-end.bin"), "rb") as f:
            self.assertTrue(f.read() == payload, "bytes differ after C-s")
        back = os.path.join(far, "from-far-end.bin")
        with open(back, "wb") as f:
            f.write(payload[::-1])  # whole 128-byte blocks: XMODEM adds no padding
        sx = subprocess.Popen(["sx", back], stdin=fd, stdout=fd, stderr=subprocess.DEVNULL)
        t.keys("C-a", "C-r")
        t.keys("from-far-end.bin", literal=True)
        t.keys("Enter")
        self.assertEqual(sx.wait(timeout=60), 0)
        t.wait("rx -vv from-far-end.bin ended with exit status 0", "rx to finish")
        with open(os.path.join(here, "from-far-end.bin"), "rb") as f:
            self.assertTrue(f.read() == payload[::-1], "bytes differ after C-r")
        t.keys("C-a", "C-q")

    def test_pty_far_end_talks_to_the_port(self):
        self.config(7, "115200,8N1")
        fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(fd)
            os.write(fd, b"from the pty\n")
            r = self.q("recv", "7", "-", "--bytes", "13", "--timeout", "5000")
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertEqual(r.stdout, b"from the pty\n")
            r = self.q("pipe", "7", "--idle", "300", input=b"to the pty")
            got = b""
            deadline = time.monotonic() + 5
            while len(got) < 10 and time.monotonic() < deadline:
                got += os.read(fd, 100)
            self.assertEqual(got, b"to the pty")
        finally:
            os.close(fd)

    def test_a_late_pty_reader_loses_nothing_with_rtscts(self):
        # The pty's reader comes 2 s late: its far end pushes back with CTS,
        # the port's transmitter waits, and send waits with it.
        self.config(7, "921600,8N1", "--rtscts")
        payload = os.urandom(200 * 1024)
        src = os.path.join(self.tmp, "late.bin")
        with open(src, "wb") as f:
            f.write(payload)
        fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(fd)
            send = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "send", "7", src],
                                    stderr=subprocess.PIPE)
            time.sleep(2.0)  # the reader is late on purpose
            self.assertIsNone(send.poll(), "send waits for the far end")
            got = b""
            deadline = time.monotonic() + 30
            while len(got) < len(payload) and time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], 1.0)
                if ready:
                    got += os.read(fd, 65536)
            self.assertEqual(send.wait(timeout=30), 0, send.stderr.read().decode())
            send.stderr.close()
            self.assertEqual(len(got), len(payload))
            self.assertTrue(got == payload, "bytes differ")
        finally:
            os.close(fd)

    def test_failures_have_one_line_and_a_nonzero_code(self):
        cases = [
            (["config", "0", "56000,8N1"],
             "56000 bit/s cannot be made from the 14745600 Hz clock: nearest is 57600 (+2.9%)"),
            (["config", "0", "115200,9N1"], "is not a line setting"),
            (["config", "0", "300,5N2"], "5 data bits take 1 or 1.5 stop bits"),
            (["status", "12"], "12: no such port"),
            (["status", "Serial99"], "Serial99: no such port"),
            (["recv", "7", "-", "--timeout", "300"], "timed out"),
            (["send", "0", "/tmp"], "/tmp is a directory"),
            (["bench", "0", "1", "--seconds", "nan"], "--seconds nan: give a number of seconds above 0"),
            (["bench", "0", "1", "--seconds", "-1"], "--seconds -1: give a number of seconds above 0"),
            (["term", "6", "--escape", "12"], "--escape '12': give one letter"),
            (["term", "6", "--imap", "crlf,bogus"], "--imap: unknown map 'bogus'"),
            (["term", "6", "-b", "56000"], "56000 bit/s cannot be made from the 14745600 Hz clock"),
            (["term", "6", "-g", "/nonexistent/x.log"], "cannot write /nonexistent/x.log"),
        ]
        self.config(7, "9600,8N1")
        for args, text in cases:
            with self.subTest(args=args):
                r = self.q(*args)
                self.assertNotEqual(r.returncode, 0)
                err = r.stderr.decode()
                self.assertIn(text, err)
                self.assertEqual(err.count("\n"), 1, err)
        r = run(fresh_namespace("none"), "list")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no driver is running", r.stderr.decode())
        r = run("a b", "list")
        self.assertEqual(r.returncode, 1)
        self.assertIn("namespace 'a b' is not valid", r.stderr.decode())
        # A receiver that cannot write what it received stops at once.
        self.config(0, "115200,8N1")
        self.config(1, "115200,8N1")
        recv = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "recv", "1", "/dev/full", "--bytes", "3"],
                                stderr=subprocess.PIPE)
        self.assertEqual(self.q("pipe", "0", input=b"abc").returncode, 0)
        self.assertEqual(recv.wait(timeout=20), 1)
        err = recv.stderr.read().decode()
        recv.stderr.close()
        self.assertIn("cannot write /dev/full", err)
        self.assertEqual(err.count("\n"), 1, err)

    def test_unconfigured_port_says_how_to_configure_it(self):
        ns = fresh_namespace("fresh")
        d = Daemon(ns, ["--board", "model=3,irq=5"], ports=2)
        try:
            r = run(ns, "status", "1")
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr.decode(), "quillmar: 1 is not configured: run quillmar config 1\n")
            r = run(ns, "term", "1")
            self.assertEqual(r.returncode, 1)
            self.assertIn("give a rate (quillmar term 1 -b 115200)", r.stderr.decode())
            r = run(ns, "rts", "1", "on")
            self.assertIn("not configured", r.stderr.decode())
            self.assertEqual(run(ns, "config", "1", "9600").returncode, 0)
            self.assertEqual(run(ns, "rts", "1", "on").returncode, 0)
            self.assertIn("RTS on", run(ns, "status", "1").stdout.decode())
        finally:
            d.stop()

    def test_killed_clients_leave_the_port_usable(self):
        self.config(4, "115200,8N1")
        self.config(5, "115200,8N1")
        for i in range(15):
            p = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "recv", "4", "/dev/null",
                                  "--timeout", "10000"])
            time.sleep(0.01 + random.random() * 0.05)
            p.send_signal(signal.SIGKILL)
            p.wait()
            self.assertEqual(self.q("status", "5").returncode, 0)
        r = self.q("status", "4", timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        r = self.q("pipe", "5", "--idle", "200", input=b"still alive")
        got = self.q("recv", "4", "-", "--bytes", "11", "--timeout", "5000")
        self.assertEqual(got.stdout, b"still alive")


class DriverCommandLine(unittest.TestCase):
    def test_usage_and_option_messages(self):
        r = subprocess.run([QUILLMARD, "--namespace", fresh_namespace("h"), "--no-board", "--", "-h"],
                           capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode(), USAGE)
        r = subprocess.run([QUILLMARD, "--namespace", fresh_namespace("s"), "--", "-S", "2"],
                           capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode(), "IrqShare wrong value, should be 0 or 1\n")

    def test_scan_messages_then_stays_up_until_a_signal(self):
        for args, message in ((["--board", "model=4,irq=5"], "Supplied IRQ is not attached to any Quillmar board.\n"),
                              (["--no-board"], "There is no Quillmar board in the system.\n")):
            d = Daemon(fresh_namespace("scan"), args, driver_args=("-Q", "7"), ports=0)
            wait_for(lambda: message in d.output(), what=message)
            time.sleep(0.3)
            self.assertIsNone(d.proc.poll(), "the process parks, it does not end")
            self.assertEqual(d.stop(), 0)
            self.assertEqual(d.output(), message)

    def test_bad_wiring_is_refused_naming_the_option(self):
        cases = [(["--board", "model=3,irq=5", "--line", "0.5=loopback"], "--line 0.5=loopback"),
                 (["--board", "model=3,irq=5", "--line", "0.0=loopback", "--line", "0.0=none"], "wired twice"),
                 (["--board", "model=3,irq=5", "--line", "0.0=tcp:127.0.0.1"], "expected tcp:HOST:PORT"),
                 (["--board", "irq=5"], "--board irq=5"),
                 (["--board", "model=0,irq=5"], "bad value for model: '0' (1 to 16)"),
                 (["--board", "model=17,irq=5"], "bad value for model: '17' (1 to 16)"),
                 (["--line", "0.0=loopback"], "there is no board: give one with --board"),
                 (["--board", "model=4,irq=5", "--capture", "0.9=x.vcd"], "--capture 0.9=x.vcd: there is no port 0.9"),
                 (["--capture-limit", "0"], "--capture-limit 0: give a size"),
                 ]
        for args, text in cases:
            with self.subTest(args=args):
                r = subprocess.run([QUILLMARD, "--namespace", fresh_namespace("bad"), *args, "--", "-Q", "5"],
                                   capture_output=True, timeout=20)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(text, r.stderr.decode())
        for ns in ("n" * 300, "héllo"):
            r = subprocess.run([QUILLMARD, "--namespace", ns, "--", "-Q", "5"], capture_output=True, timeout=20)
            self.assertEqual(r.returncode, 2)
            self.assertIn("is not valid: use 1 to 64 letters", r.stderr.decode())

    def test_two_instances_two_boards_and_a_cable_between(self):
        ns = fresh_namespace("two")
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        a = Daemon(ns, ["--board", "model=3,irq=5", "--line", f"0.0=tcp-listen:{port}"],
                   driver_args=("-Q", "5", "-P", "0"), ports=2)
        try:
            b = Daemon(ns, ["--board", "model=3,irq=9", "--line", f"0.0=tcp:127.0.0.1:{port}"],
                       driver_args=("-Q", "9", "-P", "8"), ports=2)
            try:
                listing = run(ns, "list").stdout.decode()
                for n in ("Serial0", "Serial1", "Serial8", "Serial9"):
                    self.assertIn(n, listing)
                # The socket carries no modem lines, but the far end holds
                # back while the port's automatic RTS asks it to.
                for p in ("0", "8"):
                    self.assertEqual(run(ns, "config", p, "115200,8N1", "--rtscts").returncode, 0)
                payload = os.urandom(3000)
                r = run(ns, "pipe", "0", "--idle", "200", input=payload)
                self.assertEqual(r.returncode, 0)
                got = run(ns, "recv", "8", "-", "--bytes", str(len(payload)), "--timeout", "5000")
                self.assertEqual(got.returncode, 0, got.stderr.decode())
                self.assertTrue(got.stdout == payload)
                # A third instance with a -P already taken.
                # It serves none of its ports rather than some, and says so.
                c = Daemon(ns, ["--board", "model=3,irq=9"], driver_args=("-Q", "9", "-P", "8"), ports=0)
                self.assertEqual(c.proc.wait(timeout=20), 1)
                self.assertIn("Failed to register Quillmar driver (error=183).\n"
                              "Driver by this name is already loaded.\n", c.output())
                self.assertIn("none is served", c.output())
                got = run(ns, "status", "8")
                self.assertEqual(got.returncode, 0, "the first driver's port 8 still answers")
            finally:
                b.stop()
        finally:
            a.stop()

    def test_injected_line_trouble_shows_in_status(self):
        ns = fresh_namespace("noise")
        d = Daemon(ns, ["--board", "model=3,irq=5", "--inject", "0.1=parity:20", "--inject", "0.1=break:30"],
                   ports=2)
        try:
            self.assertEqual(run(ns, "config", "1", "9600,8N1").returncode, 0)
            wait_for(lambda: all(w in errors_line(run(ns, "status", "1").stdout.decode()) for w in ("parity", "break")),
                     what="the injected errors in the status")
        finally:
            d.stop()
        r = subprocess.run([QUILLMARD, "--namespace", ns, "--board", "model=3,irq=5", "--inject", "0.1=noise:5",
                            "--", "-Q", "5"], capture_output=True, timeout=20)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("--inject 0.1=noise:5", r.stderr.decode())

    def test_sigterm_then_immediate_restart_under_the_same_names(self):
        ns = fresh_namespace("restart")
        d = Daemon(ns, ["--board", "model=3,irq=5"], ports=2)
        self.assertEqual(d.stop(), 0)
        d = Daemon(ns, ["--board", "model=3,irq=5"], ports=2)
        try:
            self.assertNotIn("already loaded", d.output())
            self.assertEqual(run(ns, "config", "0", "9600").returncode, 0)
        finally:
            self.assertEqual(d.stop(), 0)
        leftovers = [n for n in os.listdir("/dev/shm") if ns in n]
        self.assertEqual(leftovers, [], "every named object released")


# A reader that must keep up with a line without flow control runs at a
# real-time priority where the tests may set one (root): a CPU hog must not
# turn into bytes it missed.
KEEP_UP = ["chrt", "-f", "10"] if os.geteuid() == 0 and shutil.which("chrt") else []


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FarEnds(unittest.TestCase):
    """No byte lost, or the sender held: a port sending to each kind of far
    end, at two rates, with RTS/CTS and a reader that comes late, or
    without flow control and a reader that is there."""

    @classmethod
    def setUpClass(cls):
        cls.ns = fresh_namespace("far")
        cls.tmp = tempfile.mkdtemp()
        cls.tcp = free_tcp_port()
        cls.link = os.path.join(cls.tmp, "ttyQ1")
        cls.daemon = Daemon(cls.ns, ["--board", "model=4,irq=5", "--line", "0.2=null-modem:0.3",
                                     "--line", f"0.1=pty:{cls.link}",
                                     "--line", f"0.0=tcp-listen:{cls.tcp}"])

    @classmethod
    def tearDownClass(cls):
        cls.daemon.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def open_far_end(self, kind):
        """A reader for the far end: returns (read(n, timeout) -> bytes, close)."""
        if kind == "pty":
            fd = os.open(self.link, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd, termios.TCSANOW)  # keep what already waits

            def read(timeout):
                r, _, _ = select.select([fd], [], [], timeout)
                return os.read(fd, 65536) if r else b""
            return read, lambda: os.close(fd)
        if kind == "tcp":
            sock = socket.create_connection(("127.0.0.1", self.tcp))

            def read(timeout):
                r, _, _ = select.select([sock], [], [], timeout)
                return sock.recv(65536) if r else b""
            return read, sock.close
        recv = subprocess.Popen([*KEEP_UP, QUILLMAR, "--namespace", self.ns, "recv", "3", "-", "--idle", "1500"],
                                stdout=subprocess.PIPE)
        os.set_blocking(recv.stdout.fileno(), False)

        def read(timeout):
            r, _, _ = select.select([recv.stdout], [], [], timeout)
            return (recv.stdout.read() or b"") if r else b""

        def close():
            recv.kill()
            recv.wait()
            recv.stdout.close()
        return read, close

    def test_no_byte_lost_or_the_sender_held(self):
        port = {"tcp": 0, "pty": 1, "null-modem": 2}
        cases = [  # far end, rate, flow control, reader's delay in seconds
            ("null-modem", 115200, "--rtscts", 1.0),
            ("null-modem", 921600, "--rtscts", 1.0),
            ("null-modem", 921600, None, 0),
            ("pty", 115200, "--rtscts", 1.0),
            ("pty", 921600, None, 0),
            ("tcp", 115200, "--rtscts", 1.0),
            ("tcp", 921600, "--rtscts", 1.0),
            ("tcp", 921600, None, 0),
        ]
        for kind, rate, flow, delay in cases:
            with self.subTest(far_end=kind, rate=rate, flow=flow, delay=delay):
                p = port[kind]
                for q in (p, 3) if kind == "null-modem" else (p,):
                    r = run(self.ns, "config", str(q), f"{rate},8N1", *([flow] if flow else []))
                    self.assertEqual(r.returncode, 0, r.stderr.decode())
                payload = os.urandom(rate // 10 * 2)  # two seconds of line
                src = os.path.join(self.tmp, "src.bin")
                with open(src, "wb") as f:
                    f.write(payload)
                reader = None
                if delay == 0:
                    reader = self.open_far_end(kind)
                    if kind == "tcp":
                        # Without flow control, bytes sent before the listener
                        # has taken its peer are dropped: wait until it has
                        # (the port's CTS comes on with the peer).
                        wait_for(lambda: "CTS on" in run(self.ns, "status", str(p)).stdout.decode(),
                                 what="the listener to take its peer")
                send = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "send", str(p), src,
                                         "--timeout", "30000"], stderr=subprocess.PIPE)
                if reader is None:
                    time.sleep(delay)  # the reader is late on purpose
                    reader = self.open_far_end(kind)
                read, close = reader
                got = b""
                deadline = time.monotonic() + 30
                # Without flow control nothing holds the sender: a reader that
                # "is there" must keep up even on a loaded machine.
                keep_up = flow is None and KEEP_UP
                if keep_up:
                    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
                try:
                    while len(got) < len(payload) and time.monotonic() < deadline:
                        got += read(1.0)
                finally:
                    if keep_up:
                        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))
                    close()
                self.assertEqual(send.wait(timeout=30), 0, send.stderr.read().decode())
                send.stderr.close()
                self.assertEqual(len(got), len(payload), "".join(
                    run(self.ns, "status", str(q)).stdout.decode() for q in (p, 3)) + run(self.ns, "list").stdout.decode())
                self.assertTrue(got == payload, "bytes differ")


NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class Waveforms(unittest.TestCase):
    """Captures as standard tools read them, and receivers that sample."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.ns = fresh_namespace("wave")
        self.vcd = os.path.join(self.tmp, "p0.vcd")
        self.daemon = Daemon(self.ns, ["--board", "model=4,irq=5", "--line", "0.0=null-modem:0.1",
                                       "--capture", f"0.0={self.vcd}"])

    def tearDown(self):
        self.daemon.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def q(self, *args, **kw):
        r = run(self.ns, *args, **kw)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r

    def test_a_capture_decodes_to_the_bytes_sent(self):
        for port in (0, 1):
            self.q("config", str(port), "921600,8N1", "--rtscts")
        data = b"Hello, world" + random.Random(11).randbytes(4096)
        src, dst = os.path.join(self.tmp, "src.bin"), os.path.join(self.tmp, "dst.bin")
        with open(src, "wb") as f:
            f.write(data)
        recv = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "recv", "1", dst, "--bytes", str(len(data))])
        self.q("send", "0", src)
        self.assertEqual(recv.wait(timeout=60), 0)
        self.assertEqual(self.daemon.stop(), 0)  # SIGTERM: the capture is finished on the way out
        with open(self.vcd, "rb") as f:
            text = f.read()
        self.assertTrue(text.endswith(b"\n") and b"$enddefinitions $end" in text)
        if not shutil.which("sigrok-cli"):
            self.skipTest("sigrok-cli is not installed")
        r = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", self.vcd, "-P", "uart:baudrate=921600:rx=tx",
                            "-A", "uart=rx-data"], capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        decoded = bytes(int(w, 16) for w in r.stdout.decode().split() if w != "uart-1:")
        self.assertEqual(decoded, data)

    def test_a_fast_sender_into_a_slow_receiver_gives_framing_errors(self):
        self.q("config", "0", "115200,8N1")
        self.q("config", "1", "9600,8N1")
        src, dst = os.path.join(self.tmp, "src.bin"), os.path.join(self.tmp, "dst.bin")
        with open(src, "wb") as f:
            f.write(random.Random(5).randbytes(2048))
        recv = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "recv", "1", dst, "--idle", "1000",
                                 "--timeout", "20000"])
        self.q("send", "0", src)
        recv.wait(timeout=60)
        got = os.path.getsize(dst)
        # A 9600 receiver takes about one character in every twelve sent.
        self.assertGreater(got, 2048 / 12 * 0.75)
        self.assertLess(got, 2048 / 12 * 1.25)
        self.assertIn("framing", errors_line(self.q("status", "1").stdout.decode()))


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


class Bridges(MachineCase):
    """Ports reached by software nobody here wrote: pyserial through
    quillmar serve (RFC 2217) and quillmar tty (a pty), lrzsz through the
    tty, and pyserial driving a far end that speaks RFC 2217."""

    @classmethod
    def setUpClass(cls):
        cls.fresh("bridges")
        cls.far_link = os.path.join(cls.tmp, "ttyFar4")
        cls.far_tcp = free_tcp_port()
        cls.daemon = Daemon(cls.ns, ["--board", "model=4,irq=5",
                                     "--line", "0.0=null-modem:0.1", "--line", "0.2=null-modem:0.3",
                                     "--line", f"0.4=pty:{cls.far_link}",
                                     "--line", f"0.6=rfc2217-listen:{cls.far_tcp}"])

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

    def tty(self, port):
        link = os.path.join(self.tmp, f"ttyQ{port}")
        p = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "tty", str(port), "--link", link],
                             stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.terminate(), p.wait()))
        self.bridge = p
        wait_for(lambda: os.path.exists(link), what="the tty's link")
        return link

    def read_all(self, s, n):
        got = bytearray()
        while len(got) < n:
            chunk = s.read(min(65536, n - len(got)))
            if not chunk:
                break
            got += chunk
        return bytes(got)

    def exchange(self, s, peer, size, bits=8, data=None):
        """size bytes (or data) from the client to the peer port and back."""
        if data is None:
            data = bytes(b & ((1 << bits) - 1) for b in os.urandom(size))
        size = len(data)
        path = os.path.join(self.tmp, f"x{peer}.bin")
        recv = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "recv", str(peer), path + ".out",
                                 "--bytes", str(size), "--timeout", "20000"])
        time.sleep(0.2)
        s.write(data)
        s.flush()
        self.assertEqual(recv.wait(timeout=120), 0)
        with open(path + ".out", "rb") as f:
            self.assertTrue(f.read() == data, "bytes differ, client to port")
        with open(path, "wb") as f:
            f.write(data[::-1])
        send = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "send", str(peer), path])
        got = self.read_all(s, size)
        self.assertEqual(send.wait(timeout=120), 0)
        self.assertEqual(len(got), size)
        self.assertTrue(got == data[::-1], "bytes differ, port to client")

    def test_serve_tcp_carries_every_byte_value_both_ways_through_socat(self):
        self.q("config", "1", "115200,8N1")
        p = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "serve", "0", "--tcp", "0",
                              "--settings", "115200,8N1"], stderr=subprocess.PIPE)
        self.addCleanup(lambda: (p.terminate(), p.wait(), p.stderr.close()))
        first = p.stderr.readline().decode()
        self.assertIn("tcp://127.0.0.1:", first)
        address = first.split("tcp://", 1)[1].strip()
        socat = subprocess.Popen(["socat", "-", f"TCP:{address}"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(lambda: (socat.kill(), socat.wait(), socat.stdin.close(), socat.stdout.close()))

        class Pipe:
            """socat's standard input and output, as the exchange uses a port."""
            def write(self, d):
                socat.stdin.write(d)

            def flush(self):
                socat.stdin.flush()

            def read(self, n):
                ready, _, _ = select.select([socat.stdout], [], [], 10)
                return os.read(socat.stdout.fileno(), n) if ready else b""

        # 0xFF and the Telnet commands it starts go through as bytes.
        self.exchange(Pipe(), 1, 0, data=bytes(range(256)) * 16)
        # A second client is told, not left hanging.
        with socket.create_connection(tuple(address.rsplit(":", 1)), timeout=5) as second:
            self.assertIn(b"in use by another client", second.recv(200))

    def test_tty_settings_come_before_the_bytes_written_after_them(self):
        """A program that opens the link at a new rate and writes at once is
        heard at that rate, every time."""
        self.q("config", "1", "9600,8N1")
        link = self.tty(0)
        for i in range(20):
            with serial.Serial(link, 115200):
                pass  # the port left at another rate
            data = bytes((i * 7 + k) & 0xFF for k in range(24))
            with serial.Serial(link, 9600) as s:
                s.write(data)
                s.flush()
            got = self.q("recv", "1", "-", "--bytes", "24", "--timeout", "5000").stdout
            self.assertEqual(got, data, f"round {i}")

    def test_tty_takes_custom_rates_and_writes_back_the_nearest_it_can_make(self):
        """A custom rate the clock makes is the port's; one it cannot make
        becomes the nearest it can, written back into the termios, as a
        Linux serial driver does."""
        link = self.tty(0)
        with serial.Serial(link, 76800):
            wait_for(lambda: "UART set to: 76800,8N1" in self.status(0), what="76800 on the port")
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        try:
            tcgets2, tcsets2, bother = 0x802C542A, 0x402C542B, 0o010000
            speeds = {230400: termios.B230400, 921600: termios.B921600}
            for asked, nearest in ((250000, 230400), (1234567, 921600)):
                with self.subTest(asked=asked):
                    t = array.array("I", [0] * 11)
                    fcntl.ioctl(fd, tcgets2, t, True)
                    t[2] = (t[2] & ~termios.CBAUD) | bother
                    t[9] = t[10] = asked  # no divisor of the 14745600 Hz clock makes it

                    fcntl.ioctl(fd, tcsets2, t)

                    def written_back():
                        fcntl.ioctl(fd, tcgets2, t, True)
                        return t[10] == nearest or (t[2] & termios.CBAUD) == speeds[nearest]

                    wait_for(written_back, what=f"{nearest} written back")
                    wait_for(lambda: f"UART set to: {nearest},8N1" in self.status(0), what=f"{nearest} on the port")
        finally:
            os.close(fd)

    def test_tty_open_raises_dtr_and_rts_whoever_left_them_down(self):
        """Every first open of the link raises DTR and RTS, as a serial
        port's open does: also after a program or tool left them down, and
        when the bridge reads a close and the next open at once."""
        self.q("config", "1", "9600,8N1")
        self.q("config", "0", "9600,8N1", "--lower-dtr", "--lower-rts")
        wait_for(lambda: re.search(r"CTS off +DSR off", self.status(1)), what="DTR and RTS down")
        link = self.tty(0)
        # Stopped, the bridge reads stty's open and close and the next open
        # together when it goes on.
        os.kill(self.bridge.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, self.bridge.pid, signal.SIGCONT)
        self.assertEqual(subprocess.run(["stty", "-F", link, "9600"]).returncode, 0)
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, fd)
        os.kill(self.bridge.pid, signal.SIGCONT)
        wait_for(lambda: re.search(r"CTS on +DSR on", self.status(1)), what="DTR and RTS up with the link open")

    def test_tty_each_program_starts_clean(self):
        """Bytes that came while no program had the link open are not
        handed to the next one; a last close with HUPCL drops DTR, and the
        next open raises it again."""
        self.q("config", "1", "9600,8N1")
        link = self.tty(0)
        with serial.Serial(link, 9600):
            wait_for(lambda: re.search(r"DSR on", self.status(1)), what="DTR up while open")
        wait_for(lambda: re.search(r"DSR off", self.status(1)), what="DTR down after the last close")
        stale = os.path.join(self.tmp, "stale.bin")
        with open(stale, "wb") as f:
            f.write(b"stale bytes")
        self.q("send", "1", stale)  # returns once they left port 1: they are in port 0's UART or beyond

        def taken():
            # Out of the UART first (LSR's data-ready clear), then out of the
            # ring: looked at in that order, nothing can be between the two.
            lsr = self.q("status", "0", "--lsr").stdout.decode()
            return not int(re.search(r"LSR: 0x([0-9A-F]{2})", lsr).group(1), 16) & 1 and \
                "bytes waiting: 0" in self.status(0)

        wait_for(taken, what="the link to take them")
        with serial.Serial(link, 9600, timeout=0.3) as s:
            wait_for(lambda: re.search(r"DSR on", self.status(1)), what="DTR up again")
            self.assertEqual(s.read(64), b"", "bytes from before the open")
            fresh = os.path.join(self.tmp, "fresh.bin")
            with open(fresh, "wb") as f:
                f.write(b"fresh")
            self.q("send", "1", fresh)
            s.timeout = 5
            self.assertEqual(s.read(5), b"fresh")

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

    def test_preload_carries_data_bits_parity_and_custom_rates(self):
        """7E1 at 76800 is refused by a bare pty; with the preload the port
        runs it, tcgetattr reports it, and the peer at 76800,7E1 gets the
        bytes intact."""
        self.q("config", "1", "76800,7E1")
        data = bytes(range(0x20, 0x7F)) * 4
        out = os.path.join(self.tmp, "7e1.out")
        recv = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "recv", "1", out,
                                 "--bytes", str(len(data)), "--timeout", "20000"])
        self.addCleanup(lambda: recv.poll() is None and recv.kill())
        time.sleep(0.2)
        self.run_preloaded(0, f"""
s = serial.Serial(LINK, 76800, bytesize=7, parity="E")
c = termios.tcgetattr(s.fd)[2]
assert c & termios.CSIZE == termios.CS7 and c & termios.PARENB and not c & termios.PARODD, hex(c)
s.write({data!r})
s.flush()
""")
        self.assertEqual(recv.wait(timeout=60), 0)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), data)
        wait_for(lambda: "UART set to: 76800,7E1" in self.status(0), what="76800,7E1 on the port")

    def test_preload_carries_modem_lines_waits_and_break(self):
        """DTR and RTS reach the peer, the peer's RTS and DTR reach the
        program (TIOCMGET, TIOCMIWAIT), and a break reaches the peer."""
        self.q("config", "1", "9600,8N1")
        self.assertNotIn("break", errors_line(self.status(1)))
        self.run_preloaded(0, """
s = serial.Serial(LINK, 9600)
s.dtr = False
until(lambda: "DSR off" in status(1), "DTR off at the peer")
s.dtr = True
s.rts = False
until(lambda: "DSR on" in status(1) and "CTS off" in status(1), "DTR on and RTS off at the peer")
s.rts = True
until(lambda: s.cts and s.dsr and s.cd, "the peer's RTS and DTR")
subprocess.run(Q + ["dtr", "1", "off"], check=True)
until(lambda: not s.dsr and not s.cd, "the peer's DTR off")
# TIOCMIWAIT ends when the peer's RTS changes; a helper changes it until it has.
done = threading.Event()
def toggle():
    on = False
    while not done.is_set():
        subprocess.run(Q + ["rts", "1", "on" if on else "off"], check=True)
        on = not on
        done.wait(0.1)
t = threading.Thread(target=toggle)
t.start()
fcntl.ioctl(s.fd, termios.TIOCMIWAIT, termios.TIOCM_CTS)
done.set()
t.join()
counts = fcntl.ioctl(s.fd, termios.TIOCGICOUNT, bytes(80))
assert int.from_bytes(counts[0:4], "little") >= 1, "TIOCGICOUNT counts no CTS change"
subprocess.run(Q + ["dtr", "1", "on"], check=True)
subprocess.run(Q + ["rts", "1", "on"], check=True)
s.send_break(0.25)
""")
        wait_for(lambda: "break" in errors_line(self.status(1)), what="the break at the peer")

    def test_preload_drain_waits_for_the_line(self):
        """flush() (tcdrain) at 9600 returns once the bytes have left, not
        when the bridge has read them."""
        self.q("config", "1", "9600,8N1")
        out = self.run_preloaded(0, """
s = serial.Serial(LINK, 9600)
t0 = time.monotonic()
s.write(b"x" * 1000)
s.flush()
print(time.monotonic() - t0)
""")
        self.assertGreaterEqual(float(out.strip()), 1000 * 10 / 9600 - 0.05)
        self.q("recv", "1", "-", "--bytes", "1000", "--timeout", "5000")

    @unittest.skipUnless(shutil.which("mbpoll"), "mbpoll is not installed")
    def test_modbus_masters_with_the_preload_poll_a_slave_on_a_pty_far_end(self):
        """mbpoll with its defaults (19200, 8E1) and a libmodbus master, on
        a tty link of port 4, poll a libmodbus slave on port 4's pty."""
        slave = subprocess.Popen([os.path.join(BIN, "bench_modbus"), "slave", self.far_link, "19200"],
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (slave.kill(), slave.wait()))
        link = os.path.join(self.tmp, "ttyM4")
        r = subprocess.run([QUILLMAR, "--namespace", self.ns, "tty", "4", "--link", link, "--run",
                            "mbpoll", "-1", "-a", "1", "-r", "1", "-c", "10", link],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        self.assertIn(b"19200-8E1", r.stdout)
        self.assertIn(b"[10]: \t1009", r.stdout)
        self.assertIn(b"19200,8E1", r.stderr, "the port ran mbpoll's framing")
        r = subprocess.run([QUILLMAR, "--namespace", self.ns, "tty", "4", "--link", link, "--run",
                            os.path.join(BIN, "bench_modbus"), "master", link, "19200", "50"],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())

    def test_serve_carries_256_kib_each_way_at_921600_with_rtscts(self):
        self.q("config", "1", "921600,8N1", "--rtscts")
        s = serial.serial_for_url(self.serve(0), 921600, rtscts=True, timeout=10)
        try:
            self.assertIn("UART set to: 921600,8N1 rtscts", self.status(0))
            self.exchange(s, 1, 256 * 1024)
        finally:
            s.close()

    def test_serve_settings_lines_and_break_from_pyserial(self):
        self.q("config", "3", "57600,7E1")
        s = serial.serial_for_url(self.serve(2), 57600, bytesize=7, parity="E", timeout=5)
        try:
            wait_for(lambda: "UART set to: 57600,7E1" in self.status(2), what="57600,7E1 on the port")
            self.exchange(s, 3, 2000, bits=7)
            # The far end's lines as pyserial sees them, and the other way.
            self.assertTrue(s.cts and s.dsr and s.cd)
            self.q("rts", "3", "off")
            wait_for(lambda: not s.cts, what="CTS off in pyserial")
            self.q("dtr", "3", "off")
            wait_for(lambda: not s.dsr and not s.cd, what="DSR and CD off in pyserial")
            self.q("rts", "3", "on")
            self.q("dtr", "3", "on")
            wait_for(lambda: s.cts and s.dsr, what="CTS and DSR back in pyserial")
            s.rts = False
            wait_for(lambda: "inputs:  CTS off" in self.status(3), what="the peer's CTS off")
            s.dtr = False
            wait_for(lambda: "DSR off" in self.status(3), what="the peer's DSR off")
            s.rts = True
            s.dtr = True
            s.send_break(0.1)
            wait_for(lambda: "break" in errors_line(self.status(3)), what="a break at the peer")
            # A rate the clock cannot make: answered with the rate in force.
            with self.assertRaises((serial.SerialException, ValueError)):
                s.baudrate = 56000
            self.assertIn("UART set to: 57600,7E1", self.status(2))
        finally:
            s.close()

    def test_serve_refuses_a_second_client_and_outlives_a_killed_one(self):
        self.q("config", "1", "115200,8N1")
        url = self.serve(0)
        s = serial.serial_for_url(url, 115200, timeout=2)
        try:
            with self.assertRaises((serial.SerialException, OSError)):
                serial.serial_for_url(url + "?timeout=1", 115200)
        finally:
            s.close()
        # A client killed in the middle of a transfer.
        code = ("import sys; sys.path.append('/usr/lib/python3/dist-packages'); import serial; "
                f"s = serial.serial_for_url('{url}', 115200); s.write(b'x' * 200000); "
                "import time; time.sleep(60)")
        victim = subprocess.Popen([sys.executable, "-c", code])
        time.sleep(1.5)
        victim.kill()
        victim.wait()
        def fresh_client():
            try:
                return serial.serial_for_url(url, 115200, timeout=5)
            except (serial.SerialException, OSError):
                return None
        s = None
        deadline = time.monotonic() + 10
        while s is None and time.monotonic() < deadline:
            s = fresh_client()
            if s is None:
                time.sleep(0.2)
        self.assertIsNotNone(s, "no client after a killed one")
        try:
            # Whatever the killed client left in flight drains; then data moves.
            self.q("recv", "1", "/dev/null", "--idle", "500", "--timeout", "20000")
            self.exchange(s, 1, 5000)
        finally:
            s.close()

    def test_one_serve_process_serves_several_ports(self):
        p = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "serve", "0", "2",
                              "--rfc2217", "0", "--rfc2217", "0"], stderr=subprocess.PIPE)
        self.addCleanup(lambda: (p.terminate(), p.wait(), p.stderr.close()))
        urls = [p.stderr.readline().decode().split(" on ", 1)[1].strip() for _ in range(2)]
        for url, peer in zip(urls, ("1", "3")):
            with self.subTest(url=url):
                self.q("config", peer, "115200,8N1")
                s = serial.serial_for_url(url, 115200, timeout=5)
                try:
                    self.exchange(s, int(peer), 3000)
                finally:
                    s.close()

    def test_tty_carries_pyserial_at_two_rates(self):
        # A pty carries no framing: the port's own (8N1 here) stays.
        self.q("config", "2", "9600,8N1")
        link = self.tty(2)
        for rate, rtscts, size in ((115200, False, 16 * 1024), (921600, True, 256 * 1024)):
            with self.subTest(rate=rate):
                self.q("config", "3", f"{rate},8N1", *(["--rtscts"] if rtscts else []))
                s = serial.Serial(link, rate, rtscts=rtscts, timeout=10)
                try:
                    want = f"UART set to: {rate},8N1" + (" rtscts" if rtscts else "")
                    wait_for(lambda: want in self.status(2), what=want)
                    self.exchange(s, 3, size)
                finally:
                    s.close()

    def test_picocom_on_the_tty(self):
        if not (shutil.which("picocom") and shutil.which("tmux")):
            self.skipTest("picocom or tmux is not installed")
        link = self.tty(0)
        self.q("config", "1", "57600,8N1")
        t = DefaultMachine.Tmux("picocom", "-b", "57600", "-q", link)
        self.addCleanup(t.close)
        wait_for(lambda: "UART set to: 57600,8N1" in self.status(0), what="picocom's rate on the port")
        recv = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "recv", "1", "-", "--bytes", "11",
                                 "--timeout", "10000"], stdout=subprocess.PIPE)
        time.sleep(0.2)
        t.keys("typed in it", literal=True)
        out, _ = recv.communicate(timeout=20)
        self.assertEqual(out, b"typed in it")
        self.q("pipe", "1", input=b"from the peer")
        t.wait("from the peer", "the peer's text in picocom")
        t.keys("C-a", "C-u")  # picocom's own rate key reaches the port through the pty
        wait_for(lambda: "UART set to: 115200,8N1" in self.status(0), what="picocom's new rate on the port")
        t.keys("C-a", "C-x")
        wait_for(t.gone, what="picocom to leave")

    def test_picocom_with_the_preload_drives_dtr_rts_and_break(self):
        """picocom's own keys for DTR, RTS and break reach the peer through
        the link (its own machine: the peer's line errors must start clean)."""
        if not (shutil.which("picocom") and shutil.which("tmux")):
            self.skipTest("picocom or tmux is not installed")
        ns = fresh_namespace("picocom")
        d = Daemon(ns, ["--board", "model=3,irq=5", "--line", "0.0=null-modem:0.1"], ports=2)
        self.addCleanup(d.stop)
        self.assertEqual(run(ns, "config", "1", "57600,8N1").returncode, 0)
        link = os.path.join(self.tmp, "ttyPico")
        t = DefaultMachine.Tmux(QUILLMAR, "--namespace", ns, "tty", "0", "--link", link,
                                "--run", "picocom", "-b", "57600", link)
        self.addCleanup(t.close)
        t.wait("Terminal ready", "picocom's banner")
        peer = lambda: run(ns, "status", "1").stdout.decode()
        wait_for(lambda: "DSR on" in peer() and "CTS on" in peer(), what="DTR and RTS up")
        t.keys("C-a", "C-t")
        wait_for(lambda: "DSR off" in peer(), what="picocom's DTR toggle at the peer")
        t.keys("C-a", "C-g")
        wait_for(lambda: "CTS off" in peer(), what="picocom's RTS toggle at the peer")
        self.assertNotIn("break", errors_line(peer()))
        t.keys("C-a", "C-\\")
        wait_for(lambda: "break" in errors_line(peer()), what="picocom's break at the peer")
        t.keys("C-a", "C-x")
        wait_for(t.gone, what="picocom and its link to leave")

    def test_tty_moves_files_with_zmodem_both_ways(self):
        if not (shutil.which("sz") and shutil.which("rz")):
            self.skipTest("lrzsz is not installed")
        link = self.tty(4)
        self.assertEqual(subprocess.run(["stty", "-F", link, "115200", "raw", "-echo", "crtscts"]).returncode, 0)
        wait_for(lambda: "UART set to: 115200,8N1 rtscts" in self.status(4), what="stty's settings on the port")
        far = os.open(self.far_link, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, far)
        tty.setraw(far)
        near = os.open(link, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, near)
        tty.setraw(near)
        for direction, (src_fd, dst_fd) in (("tty to far end", (near, far)), ("far end to tty", (far, near))):
            with self.subTest(direction=direction):
                # What the last session left in flight (a final ZFIN or
                # ZRINIT nobody read) must not open this one.
                time.sleep(0.5)
                for f in (near, far):
                    termios.tcflush(f, termios.TCIOFLUSH)
                d = tempfile.mkdtemp(dir=self.tmp)
                src = os.path.join(self.tmp, f"z-{src_fd}.bin")
                payload = os.urandom(48 * 1024)
                with open(src, "wb") as f:
                    f.write(payload)
                rz = subprocess.Popen(["rz", "-y"], stdin=dst_fd, stdout=dst_fd, stderr=subprocess.DEVNULL, cwd=d)
                time.sleep(0.3)
                sz = subprocess.Popen(["sz", src], stdin=src_fd, stdout=src_fd, stderr=subprocess.DEVNULL)
                self.assertEqual(sz.wait(timeout=60), 0, self.status(4))
                self.assertEqual(rz.wait(timeout=60), 0)
                with open(os.path.join(d, os.path.basename(src)), "rb") as f:
                    self.assertTrue(f.read() == payload, "bytes differ")

    def test_a_far_end_driven_over_rfc2217(self):
        self.q("config", "6", "9600,7E1")
        far = serial.serial_for_url(f"rfc2217://127.0.0.1:{self.far_tcp}", 9600, bytesize=7, parity="E",
                                    timeout=5)
        try:
            far.write(b"from the far end\n")
            r = self.q("recv", "6", "-", "--bytes", "17", "--timeout", "5000")
            self.assertEqual(r.stdout, b"from the far end\n")
            self.assertIn("line errors since start: none", self.status(6))
            self.q("pipe", "6", input=b"to it")
            self.assertEqual(far.read(5), b"to it")
            # Its RTS and DTR are the port's CTS and DSR; the port's its.
            far.rts = False
            wait_for(lambda: "inputs:  CTS off" in self.status(6), what="the port's CTS off")
            far.rts = True
            far.dtr = False
            wait_for(lambda: "DSR off" in self.status(6), what="the port's DSR off")
            far.dtr = True
            self.q("dtr", "6", "off")
            wait_for(lambda: not far.dsr, what="the far end's DSR off")
            self.q("dtr", "6", "on")
            # Its own framing: 8N1 into the port's 7E1 shows as line errors.
            far.bytesize, far.parity = 8, "N"
            far.write(b"\x80" * 8)  # its top bit lands where the port samples parity
            wait_for(lambda: "line errors since start: none" not in self.status(6),
                     what="errors from a framing mismatch")
            far.send_break(0.2)
            wait_for(lambda: "break" in errors_line(self.status(6)), what="the far end's break")
        finally:
            far.close()


class WaysIn(MachineCase):
    """What a program sees of a port, whichever way it comes in (a tty link
    with and without the preload library, serve, the RFC 2217 far end), as
    a serial port would show it: one set of settings, bytes and breaks in
    the order written, drains and flushes that reach the UART."""

    @classmethod
    def setUpClass(cls):
        cls.fresh("waysin")
        cls.far_tcp = free_tcp_port()
        cls.daemon = Daemon(cls.ns, ["--board", "model=4,irq=5",
                                     "--line", "0.0=null-modem:0.1", "--line", "0.2=null-modem:0.3",
                                     "--line", f"0.4=rfc2217-listen:{cls.far_tcp}",
                                     "--line", "0.6=loopback"])

    status = Bridges.status
    serve = Bridges.serve
    tty = Bridges.tty
    run_preloaded = Bridges.run_preloaded

    def recv(self, port, size, idle=None):
        args = [QUILLMAR, "--namespace", self.ns, "recv", str(port), "-", "--timeout", "20000"]
        args += ["--bytes", str(size)] if idle is None else ["--idle", str(idle)]
        p = subprocess.Popen(args, stdout=subprocess.PIPE)
        wait_for(lambda: "bytes waiting: 0" in self.status(port) or p.poll() is not None, what="recv")
        return p

    def test_a_plain_link_takes_the_ports_settings_and_programs_it_on_every_open(self):
        """A port left at 115200 by quillmar config, then pyserial opening
        the link at 9600 and writing at once: the bytes leave at 9600, ten
        times of ten; the link shows the port's rate and keeps its parity."""
        self.q("config", "1", "9600,8N1")
        link = self.tty(0)
        data = bytes(range(256))
        for i in range(10):
            self.q("config", "0", "115200,8N1")
            wait_for(lambda: termios.tcgetattr(os.open(link, os.O_RDWR | os.O_NOCTTY))[5] == termios.B115200,
                     what="the link showing 115200")
            recv = self.recv(1, len(data))
            s = serial.Serial(link, 9600)
            s.write(data)
            s.flush()
            s.close()
            self.assertEqual(recv.communicate(timeout=30)[0], data, f"run {i}")
        # Framing a pty cannot carry stays the port's.
        self.q("config", "0", "9600,7E1")
        wait_for(lambda: "UART set to: 9600,7E1" in self.status(0), what="7E1")
        s = serial.Serial(link, 19200)
        s.close()
        wait_for(lambda: "UART set to: 19200,7E1" in self.status(0), what="19200 with the parity kept")

    def test_a_program_that_writes_and_exits_gets_every_byte_across(self):
        self.q("config", "1", "115200,8N1")
        for run_no in range(2):
            recv = self.recv(1, 26000)
            self.run_preloaded(0, """
s = serial.Serial(LINK, 115200)
s.write(bytes(range(250)) * 104)
os._exit(0)
""")
            self.assertEqual(recv.communicate(timeout=30)[0], bytes(range(250)) * 104, f"run {run_no}")

    def test_a_drain_returns_when_the_last_byte_has_left(self):
        """46 kB at 115200, then tcdrain: it returns as the peer gets the
        last byte (a pty would let it return seconds early)."""
        self.q("config", "1", "115200,8N1")
        recv = subprocess.Popen([sys.executable, "-c", f"""
import subprocess, time, sys
p = subprocess.Popen({[QUILLMAR, "--namespace", self.ns, "recv", "1", "-", "--bytes", "46000", "--timeout", "20000"]!r},
                     stdout=subprocess.PIPE)
got = p.stdout.read()
print(len(got), time.monotonic())
"""], stdout=subprocess.PIPE, text=True)
        wait_for(lambda: "bytes waiting: 0" in self.status(1), what="recv")
        out = self.run_preloaded(0, """
s = serial.Serial(LINK, 115200)
s.write(os.urandom(46000))
s.flush()
print(time.monotonic())
""")
        drained = float(out.strip())
        size, got_last = recv.communicate(timeout=30)[0].split()
        self.assertEqual(int(size), 46000)
        # The peer reads the last bytes after its FIFO's time-out (4
        # characters) and a read: within a few milliseconds after the drain.
        self.assertLess(abs(float(got_last) - drained), 0.05, "drain against the peer's last byte")

    def test_a_break_follows_the_bytes_written_before_it(self):
        """AB, a break, CD arrive as AB, the break's NUL, CD: through serve
        (RFC 2217), the preload library and the RFC 2217 far end."""
        for port in (0, 1, 4):
            self.q("config", str(port), "9600,8N1")
        url = self.serve(0)
        ways = [("serve --rfc2217", 1, lambda: serial.serial_for_url(url, 9600)),
                ("rfc2217 far end", 4, lambda: serial.serial_for_url(f"rfc2217://127.0.0.1:{self.far_tcp}", 9600))]
        for way, peer, opened in ways:
            with self.subTest(way=way):
                recv = self.recv(peer, 103)
                s = opened()
                try:
                    s.write(b"AB" * 50)  # 100 ms of line at 9600
                    s.send_break(0.1)
                    s.write(b"CD")
                    self.assertEqual(recv.communicate(timeout=30)[0][-5:], b"AB\x00CD")
                finally:
                    s.close()
        for port in (2, 3):
            self.q("config", str(port), "9600,8N1")
        out = os.path.join(self.tmp, "break.out")
        recv = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "recv", "3", out, "--bytes", "103",
                                 "--timeout", "20000"])
        time.sleep(0.3)
        self.run_preloaded(2, """
s = serial.Serial(LINK, 9600)
s.write(b"AB" * 50)
s.send_break(0.1)
s.write(b"CD")
s.flush()
""")
        self.assertEqual(recv.wait(timeout=30), 0)
        with open(out, "rb") as f:
            self.assertEqual(f.read()[-5:], b"AB\x00CD")

    def test_a_far_end_at_another_rate_gives_the_errors_a_cable_gives(self):
        """220 characters at 115200 into a port at 9600: through the RFC 2217
        far end the port gets what the null-modem cable gives it, about as
        many characters, most with line errors."""
        for port, settings in ((0, "115200,8N1"), (1, "9600,8N1"), (4, "9600,8N1")):
            self.q("config", str(port), settings)
        data = os.path.join(self.tmp, "fast.bin")
        with open(data, "wb") as f:
            f.write(b"U" * 220)
        def seen(port, send):
            before = json.loads(self.q("stats", str(port), "--json").stdout)[0]
            send()
            got = self.q("recv", str(port), "-", "--idle", "300", "--timeout", "5000").stdout
            after = json.loads(self.q("stats", str(port), "--json").stdout)[0]
            return got, {k: after[k] - before[k] for k in ("framing", "break", "parity")}
        cable = seen(1, lambda: self.q("send", "0", data))
        def far():
            s = serial.serial_for_url(f"rfc2217://127.0.0.1:{self.far_tcp}", 115200)
            s.write(b"U" * 220)
            s.flush()
            time.sleep(0.2)
            s.close()
        far_end = seen(4, far)
        # 220 characters at 115200 last as long as 18.3 at 9600. A cable
        # whose sender paused (a busy host) shifts the sampling, so the
        # two agree in kind and number, not always byte for byte.
        for got, errors in (cable, far_end):
            self.assertIn(len(got), range(17, 21), got)
            self.assertGreaterEqual(sum(errors.values()), len(got) // 2, errors)
        self.assertLessEqual(abs(len(far_end[0]) - len(cable[0])), 1)

    def test_counts_as_linux_keeps_them_through_the_preload(self):
        """TIOCGICOUNT carries the driver's counts; a break is a break only."""
        self.q("config", "1", "9600,8N1")
        out = self.run_preloaded(0, """
import array
s = serial.Serial(LINK, 9600)
def counts():
    buf = array.array('i', [0] * 20)
    fcntl.ioctl(s.fileno(), 0x545D, buf)  # TIOCGICOUNT
    return dict(zip(["cts", "dsr", "rng", "dcd", "rx", "tx", "frame", "overrun", "parity", "brk", "buf_overrun"], buf))
before = counts()
subprocess.run(Q + ["break", "1", "on"], check=True)
subprocess.run(Q + ["break", "1", "off"], check=True)
until(lambda: counts()["brk"] == before["brk"] + 1 and counts()["rx"] > before["rx"], "the break and its NUL counted")
after = counts()
print(after["brk"] - before["brk"], after["frame"] - before["frame"], after["rx"] - before["rx"])
""")
        self.assertEqual(out.split(), ["1", "0", "1"])

    def test_the_preload_leaves_other_descriptors_alone(self):
        """TIOCMSET with a null pointer on /dev/null: ENOTTY, preload or not."""
        script = ("import fcntl, termios, errno\n"
                  "fd = open('/dev/null', 'rb')\n"
                  "try:\n    fcntl.ioctl(fd, termios.TIOCMSET, 0)\nexcept OSError as e:\n    print(errno.errorcode[e.errno])\n")
        preload = os.path.join(BIN, "libquillmar_tty.so")
        plain = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True)
        loaded = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True,
                                env=dict(os.environ, LD_PRELOAD=preload))
        self.assertEqual((loaded.returncode, loaded.stdout), (plain.returncode, plain.stdout))
        self.assertEqual(plain.stdout.strip(), "ENOTTY")

    def test_a_flush_discards_all_the_way_to_the_uart(self):
        """1 KB queued at 300 bit/s, then tcflush(TCOFLUSH): a drain right
        after returns at once, and the peer gets a few bytes at most."""
        self.q("config", "1", "300,8N1")
        recv = self.recv(1, 0, idle=1500)
        out = self.run_preloaded(0, """
s = serial.Serial(LINK, 300)
s.write(b"z" * 1024)
time.sleep(0.2)
s.reset_output_buffer()
t = time.monotonic()
s.flush()
print(time.monotonic() - t)
""")
        self.assertLess(float(out.strip()), 0.05)
        self.assertLess(len(recv.communicate(timeout=30)[0]), 64)

    def test_a_held_transmitter_ends_in_the_closing_wait_and_sigterm_ends_at_once(self):
        """A program that sends XOFF through a loopback plug with XON/XOFF on
        holds its own transmitter; after it exits, tty gives up after the
        closing wait, saying what it discarded. SIGTERM ends tty at once."""
        link = os.path.join(self.tmp, "ttyHeld")
        script = ("import serial, os, time\n"
                  "s = serial.Serial(os.environ['QUILLMAR_TTY'], 9600, xonxoff=True)\n"
                  "s.write(b'\\x13' + b'q' * 113)\n"
                  "time.sleep(0.5)\n")
        t = time.monotonic()
        r = subprocess.run([QUILLMAR, "--namespace", self.ns, "tty", "6", "--link", link, "--closing-wait", "2",
                            "--run", "/usr/bin/python3", "-c", script], capture_output=True, timeout=30)
        self.assertLess(time.monotonic() - t, 10)
        self.assertIn("discarded", r.stderr.decode())
        p = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "tty", "6", "--link", link, "--run",
                              "/usr/bin/python3", "-c", "import time; time.sleep(100)"], stderr=subprocess.PIPE)
        wait_for(lambda: os.path.exists(link), what="the link")
        p.send_signal(signal.SIGTERM)
        t = time.monotonic()
        p.wait(timeout=10)
        p.stderr.close()
        self.assertLess(time.monotonic() - t, 2)

    def test_a_port_is_for_one_tool_at_a_time_unless_shared(self):
        """A second tool on a port a tty holds gets one line naming it and
        changes nothing; --share lets it in on purpose."""
        self.q("config", "2", "57600,7E1")
        link = self.tty(2)
        wait_for(lambda: os.path.exists(link), what="the link")
        for args in (["serve", "2", "--rfc2217", "0"], ["send", "2", "/dev/null"], ["term", "2", "-b", "9600"]):
            with self.subTest(tool=args[0]):
                r = self.q(*args, timeout=20)
                self.assertEqual(r.returncode, 1)
                err = r.stderr.decode()
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("in use by quillmar tty (pid", err)
        self.assertIn("UART set to: 57600,7E1", self.status(2))
        r = self.q("--share", "send", "2", "/dev/null")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        # term's -l, as picocom's: the lock is left alone.
        r = self.q("term", "2", "-l", "--noinit", "-X", timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertIn("UART set to: 57600,7E1", self.status(2))

    def test_a_link_whose_driver_went_away_hangs_up(self):
        """The driver stopped under a link: the program reads end of file
        and its writes fail, as on a device that went away; tty ends."""
        ns = fresh_namespace("gone")
        d = Daemon(ns, ["--board", "model=4,irq=5"])
        self.addCleanup(d.stop)
        self.assertEqual(run(ns, "config", "0", "9600,8N1").returncode, 0)
        link = os.path.join(self.tmp, "ttyGone")
        p = subprocess.Popen([QUILLMAR, "--namespace", ns, "tty", "0", "--link", link], stderr=subprocess.PIPE)
        wait_for(lambda: os.path.exists(link), what="the link")
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        try:
            d.stop()
            self.assertEqual(p.wait(timeout=10), 1)
            self.assertIn(b"the driver has gone away", p.stderr.read())
            try:
                self.assertEqual(os.read(fd, 10), b"")  # end of file, or EIO as a hung-up tty gives
            except OSError as e:
                self.assertEqual(e.errno, errno.EIO)
            with self.assertRaises(OSError) as e:
                for _ in range(100):
                    os.write(fd, b"x" * 100)
            self.assertEqual(e.exception.errno, errno.EIO)
        finally:
            os.close(fd)
            p.stderr.close()

    def test_serve_hands_a_burst_over_in_one_segment(self):
        """HELLO looped back at 9600 reaches a raw client in one piece."""
        self.q("config", "6", "9600,8N1")
        url = self.serve(6)
        host, port = url.split("//", 1)[1].rsplit(":", 1)
        c = socket.create_connection((host, int(port)))
        try:
            c.settimeout(0.5)
            try:
                while c.recv(4096):  # the server's option negotiation
                    pass
            except socket.timeout:
                pass
            c.settimeout(5)
            c.sendall(b"HELLO")
            chunks = []
            while sum(len(x) for x in chunks) < 5:
                chunk = c.recv(4096)
                chunk = re.sub(rb"\xff\xfa.*?\xff\xf0|\xff[\xfb-\xfe].|\xff\xf1", b"", chunk, flags=re.S)
                if chunk:
                    chunks.append(chunk)
            self.assertEqual(chunks, [b"HELLO"])
        finally:
            c.close()


class Security(unittest.TestCase):
    """Who gets in, and what a client can do to the driver."""

    def test_sigterm_with_every_mutex_held_is_quick_and_leaves_nothing(self):
        ns = fresh_namespace("held")
        d = Daemon(ns, ["--board", "model=4,irq=5"], full_pause=True)
        paths = [object_path(ns, f"\\RtDevice\\Quillmar\\Serial{n}") for n in range(8)]
        holder = subprocess.Popen(["python3", "-c", HOLD_MUTEXES, *paths], stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            start = time.monotonic()
            self.assertEqual(d.stop(), 0)
            self.assertLess(time.monotonic() - start, 5.0)
        finally:
            holder.kill()
            holder.wait()
            holder.stdout.close()
        self.assertEqual([n for n in os.listdir("/dev/shm") if ns in n], [], "nothing left behind")

    def test_sigterm_with_every_far_end_and_device_kind_leaves_nothing(self):
        """One quillmard wired with every kind of far end and device, with
        a peer on each socket and a program on each pty: SIGTERM ends it
        in a few seconds, exit 0, with no object, socket or link left."""
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp, True)
        ns = fresh_namespace("kinds")
        tcp, rfc, target = free_tcp_port(), free_tcp_port(), free_tcp_port()
        sink = socket.socket()
        sink.bind(("127.0.0.1", target))
        sink.listen(1)
        self.addCleanup(sink.close)
        ux, ux_target = os.path.join(tmp, "far.sock"), os.path.join(tmp, "target.sock")
        uxsink = socket.socket(socket.AF_UNIX)
        uxsink.bind(ux_target)
        uxsink.listen(1)
        self.addCleanup(uxsink.close)
        links = [os.path.join(tmp, n) for n in ("far.pty", "drop.pty")]
        # (null-modem cables are in every other test's machine)
        wiring = ["--board", "model=4,irq=5",
                  "--line", "0.0=loopback", "--line", "0.1=rs485:plant", "--line", f"0.2=pty:{links[0]}",
                  "--line", f"0.3=tcp-listen:{tcp}", "--line", f"0.4=rfc2217-listen:{rfc}",
                  "--line", f"0.5=tcp:127.0.0.1:{target}", "--line", f"0.6=unix-listen:{ux}",
                  "--line", f"0.7=unix:{ux_target}",
                  "--device", "plant=modbus:17", "--device", f"plant=pty:{links[1]}"]
        d = Daemon(ns, wiring)
        peers = [socket.create_connection(("127.0.0.1", p)) for p in (tcp, rfc)]
        u = socket.socket(socket.AF_UNIX)
        u.connect(ux)
        peers.append(u)
        ptys = [os.open(l, os.O_RDWR | os.O_NOCTTY) for l in links]
        try:
            start = time.monotonic()
            self.assertEqual(d.stop(), 0, d.output())
            self.assertLess(time.monotonic() - start, 6.0)
        finally:
            for p in peers:
                p.close()
            for fd in ptys:
                os.close(fd)
        self.assertEqual([n for n in os.listdir("/dev/shm") if ns in n], [], "nothing left behind")
        for path in links + [ux]:
            self.assertFalse(os.path.lexists(path), path)

    def test_truncated_object_takes_down_one_port_only(self):
        ns = fresh_namespace("cut")
        d = Daemon(ns, ["--board", "model=4,irq=5", "--line", "0.2=null-modem:0.3"])
        try:
            for port in (0, 2, 3):
                self.assertEqual(run(ns, "config", str(port), "115200,8N1").returncode, 0)
            os.truncate(object_path(ns, "\\RtDevice\\Quillmar\\Serial0.sm"), 0)
            r = run(ns, "status", "0")
            self.assertEqual(r.returncode, 1)
            r = run(ns, "rts", "0", "on")
            self.assertNotEqual(r.returncode, 0)
            got = subprocess.Popen([QUILLMAR, "--namespace", ns, "recv", "3", "-", "--bytes", "4"],
                                   stdout=subprocess.PIPE)
            self.assertEqual(run(ns, "pipe", "2", input=b"ping", timeout=20).returncode, 0)
            self.assertEqual(got.communicate(timeout=20)[0], b"ping")
            self.assertIsNone(d.proc.poll(), "the driver is still up")
        finally:
            self.assertEqual(d.stop(), 0)
        self.assertEqual([n for n in os.listdir("/dev/shm") if ns in n], [], "nothing left behind")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_another_user_is_kept_out_unless_let_in(self):
        ns = fresh_namespace("private")
        d = Daemon(ns, ["--board", "model=3,irq=5"], ports=2)
        try:
            for cmd in (["status", "0"], ["list"]):
                r = subprocess.run(NOBODY + [QUILLMAR, "--namespace", ns, *cmd], capture_output=True)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith(b"quillmar: permission denied: "), r.stderr)
        finally:
            d.stop()
        d = Daemon(ns, ["--access", "all", "--board", "model=3,irq=5"], ports=2)
        try:
            self.assertIn("warning: --access all", d.output())
            r = subprocess.run(NOBODY + [QUILLMAR, "--namespace", ns, "config", "0", "9600"],
                               capture_output=True)
            self.assertEqual(r.returncode, 0, r.stderr)
        finally:
            d.stop()

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_a_namespace_squatted_by_another_user_is_refused(self):
        ns = fresh_namespace("squat")
        directory = f"/dev/shm/quillmar.{ns}"
        subprocess.run(NOBODY + ["mkdir", "-m", "777", directory], check=True)
        try:
            r = subprocess.run([QUILLMARD, "--namespace", ns, "--board", "model=3,irq=5", "--", "-Q", "5"],
                               capture_output=True, timeout=20)
            self.assertEqual(r.returncode, 1)
            self.assertIn(b"belongs to nobody", r.stderr)
            self.assertNotIn(b"driver loaded", r.stdout)
        finally:
            os.rmdir(directory)

    def serve_on(self, ns, port, *extra):
        """quillmar serve PORT on a free TCP port in ns: (tcp port, process, log file)."""
        log = tempfile.TemporaryFile()
        p = subprocess.Popen([QUILLMAR, "--namespace", ns, "serve", str(port), "--rfc2217", "0", *extra],
                             stderr=log)
        self.addCleanup(lambda: (p.terminate(), p.wait(), log.close()))
        wait_for(lambda: log.seek(0) == 0 and b"serving port" in log.read(), what="serve to listen")
        log.seek(0)
        where = log.read().decode().split(" on ", 1)[1].split()[0]
        return int(where.rsplit(":", 1)[1]), p, log

    @staticmethod
    def log_text(log):
        log.seek(0)
        return log.read().decode(errors="replace")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_metrics_are_for_the_namespaces_users_only(self):
        """metrics --listen serves its scrapers as serve serves clients: the
        namespace's users, not another local user; beyond localhost only
        with --allow."""
        ns = fresh_namespace("metrics")
        d = Daemon(ns, ["--board", "model=4,irq=5"])
        self.addCleanup(d.stop)
        r = run(ns, "metrics", "--listen", "0.0.0.0:9")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("--allow", r.stderr.decode())
        port = free_tcp_port()
        log = tempfile.TemporaryFile()
        p = subprocess.Popen([QUILLMAR, "--namespace", ns, "metrics", "--listen", str(port)], stderr=log)
        self.addCleanup(lambda: (p.terminate(), p.wait(), log.close()))
        wait_for(lambda: log.seek(0) == 0 and b"serving metrics" in log.read(), what="metrics to listen")
        scrape = ("import urllib.request, urllib.error, sys\n"
                  "try:\n"
                  f"    r = urllib.request.urlopen('http://127.0.0.1:{port}/metrics', timeout=5)\n"
                  "    print(r.status, 'quillmar_receive_bytes_total' in r.read().decode())\n"
                  "except urllib.error.HTTPError as e:\n"
                  "    print(e.code)\n")
        mine = subprocess.run(["/usr/bin/python3", "-c", scrape], capture_output=True, text=True)
        theirs = subprocess.run(NOBODY + ["/usr/bin/python3", "-c", scrape], capture_output=True, text=True)
        self.assertEqual(mine.stdout.split(), ["200", "True"])
        self.assertEqual(theirs.stdout.split(), ["403"])
        self.assertIn("refused", self.log_text(log))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_files_another_user_planted_are_never_written(self):
        """Every tool that writes a file, against what another user put at
        its path in a shared directory first: a link to the victim's file,
        a FIFO, a file of theirs (and, for the replaced ones, PATH.new).
        Each is refused in one line without waiting, and nothing of the
        victim's or the planter's changes."""
        ns = fresh_namespace("planted")
        d = Daemon(ns, ["--board", "model=4,irq=5", "--line", "0.0=null-modem:0.1"])
        self.addCleanup(d.stop)
        run(ns, "config", "0", "9600,8N1")
        shared = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, shared, True)
        os.chmod(shared, 0o1777)
        victim = os.path.join(shared, "victim")
        with open(victim, "w") as f:
            f.write("precious")
        os.chmod(victim, 0o600)

        def plant(kind, path):
            code = {"link": f"os.symlink({victim!r}, {path!r})",
                    "fifo": f"os.mkfifo({path!r}, 0o666)",
                    "file": f"open({path!r}, 'w').write('theirs'); os.chmod({path!r}, 0o666)"}[kind]
            subprocess.run(NOBODY + ["/usr/bin/python3", "-c", f"import os; {code}; open({path!r} + '.new', 'w').write('new')"],
                           check=True)

        tools = {
            "recv": lambda path: [QUILLMAR, "--namespace", ns, "recv", "0", path, "--timeout", "300"],
            "trace -o": lambda path: [QUILLMAR, "--namespace", ns, "trace", "0", "-o", path],
            "metrics --textfile": lambda path: [QUILLMAR, "--namespace", ns, "metrics", "--textfile", path],
            "quillmard --capture": lambda path: [QUILLMARD, "--namespace", ns + "c", "--board", "model=4,irq=5",
                                                 "--capture", f"0.0={path}", "--", "-Q", "5"],
        }
        for tool, command in tools.items():
            for kind in ("link", "fifo", "file"):
                with self.subTest(tool=tool, planted=kind):
                    path = os.path.join(shared, f"{tool.split()[0]}-{kind}")
                    plant(kind, path)
                    before = os.lstat(path)
                    p = subprocess.Popen(command(path), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    try:
                        err = p.communicate(timeout=10)[1].decode()
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.communicate()
                        self.fail(f"{tool} waited on a planted {kind}")
                    self.assertNotEqual(p.returncode, 0, err)
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
                    after = os.lstat(path)
                    self.assertEqual((after.st_ino, after.st_mode, after.st_uid), (before.st_ino, before.st_mode, before.st_uid))
                    if kind == "file":
                        with open(path) as f:
                            self.assertEqual(f.read(), "theirs")
                    with open(path + ".new") as f:
                        self.assertEqual(f.read(), "new")
                    with open(victim) as f:
                        self.assertEqual(f.read(), "precious")
        # A device is written to, never replaced; a write that fails fails.
        r = run(ns, "metrics", "--textfile", "/dev/full")
        self.assertNotEqual(r.returncode, 0)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))
        # The stats baseline: no HOME is refused, and nothing is made.
        env = {k: v for k, v in os.environ.items() if k not in ("HOME", "XDG_STATE_HOME")}
        r = subprocess.run([QUILLMAR, "--namespace", ns, "stats", "--reset"], capture_output=True, env=env, cwd=shared)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(len(r.stderr.decode().strip().splitlines()), 1, r.stderr)
        self.assertFalse(os.path.exists("/tmp/.local/state/quillmar"))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_a_peer_that_closes_at_once_cannot_pass_for_another(self):
        """Another user connects, sends, and closes at once, again and
        again, with the kernel's table full of closed connections (whose
        rows have no owner): to serve --tcp, serve --rfc2217 and the
        tcp-listen and rfc2217-listen far ends, over loopback and over one
        of this machine's own other addresses. No byte reaches a port and
        no setting changes."""
        ns = fresh_namespace("race")
        rfc, tcp = free_tcp_port(), free_tcp_port()
        d = Daemon(ns, ["--board", "model=4,irq=5", "--line", f"0.0=rfc2217-listen:{rfc}",
                        "--line", f"0.1=tcp-listen:{tcp}", "--line", "0.2=null-modem:0.3",
                        "--line", "0.4=null-modem:0.5"])
        self.addCleanup(d.stop)
        for port in range(6):
            self.assertEqual(run(ns, "config", str(port), "115200,8N1").returncode, 0)
        hosts = ["127.0.0.1"]
        try:  # one of this machine's own addresses that is not loopback
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.connect(("192.0.2.1", 9))
                own = u.getsockname()[0]
            if not own.startswith("127."):
                hosts.append(own)
        except OSError:
            pass
        listeners = []
        for kind, port in (("--tcp", 2), ("--rfc2217", 4)):
            log = tempfile.TemporaryFile()
            args = [QUILLMAR, "--namespace", ns, "serve", str(port), kind, "0.0.0.0:0", "--allow", "192.0.2.0/24"]
            p = subprocess.Popen(args, stderr=log)
            self.addCleanup(lambda p=p, log=log: (p.terminate(), p.wait(), log.close()))
            wait_for(lambda: log.seek(0) == 0 and b"serving port" in log.read(), what="serve to listen")
            log.seek(0)
            listeners.append(int(log.read().decode().split(" on ", 1)[1].split()[0].rsplit(":", 1)[1]))
        listeners += [rfc, tcp]
        script = r"""
import socket, sys
hosts, ports, rounds = sys.argv[1].split(","), [int(x) for x in sys.argv[2].split(",")], int(sys.argv[3])
# Closed connections first: their rows stay as TIME-WAIT with no owner.
for i in range(rounds):
    for h in hosts:
        for p in ports:
            try:
                s = socket.create_connection((h, p), timeout=2)
                s.sendall(b"\xff\xfa\x2c\x01\x00\x00\x04\xb0\xff\xf0" + b"INJECTED")
                s.close()
            except OSError:
                pass
"""
        r = subprocess.run(NOBODY + ["/usr/bin/python3", "-c", script, ",".join(hosts),
                                     ",".join(map(str, listeners)), "150"], capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        for port in (0, 1, 3, 5):
            got = run(ns, "recv", str(port), "-", "--timeout", "300").stdout
            self.assertEqual(got, b"", f"port {port} received {got!r}")
        for port in (2, 4):
            self.assertIn("115200,8N1", run(ns, "status", str(port)).stdout.decode())

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_no_listener_opens_a_port_to_another_user(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp, True)
        os.chmod(tmp, 0o755)
        ns = fresh_namespace("ways")
        rfc, tcp, sock = free_tcp_port(), free_tcp_port(), os.path.join(tmp, "far.sock")
        d = Daemon(ns, ["--board", "model=4,irq=5", "--line", f"0.0=rfc2217-listen:{rfc}",
                        "--line", f"0.1=tcp-listen:{tcp}", "--line", f"0.2=unix-listen:{sock}",
                        "--line", "0.3=pty:" + os.path.join(tmp, "far.pty"), "--line", "0.4=null-modem:0.5"])
        self.addCleanup(d.stop)
        for port in range(6):
            self.assertEqual(run(ns, "config", str(port), "115200,8N1").returncode, 0)
        served, _, log = self.serve_on(ns, 4)
        secret = os.path.join(tmp, "secret")
        with open(secret, "wb") as f:
            f.write(b"secret")
        self.assertEqual(run(ns, "send", "5", secret).returncode, 0)  # waits in port 4 for its reader
        attempts = [("tcp", served), ("tcp", rfc), ("tcp", tcp), ("unix", sock)]
        for kind, where in attempts:
            with self.subTest(way=f"{kind}:{where}"):
                r = subprocess.run(NOBODY + ["/usr/bin/python3", "-c", PEER, kind, str(where)],
                                   capture_output=True, timeout=30)
                out = r.stdout.decode()
                self.assertTrue("permission denied" in out or "refused" in out, out + r.stderr.decode())
                self.assertNotIn("secret", out)
        r = subprocess.run(NOBODY + ["/usr/bin/python3", "-c",
                                     "import os,sys; os.open(os.path.realpath(sys.argv[1]), os.O_RDWR)",
                                     os.path.join(tmp, "far.pty")], capture_output=True)
        self.assertNotEqual(r.returncode, 0, "the pty is not another user's to open")
        # Nothing they sent reached a port, nothing was changed.
        for port in (0, 1, 2, 5):
            got = run(ns, "recv", str(port), "-", "--timeout", "300").stdout
            self.assertEqual(got, b"", f"port {port} received {got!r}")
        # serve holds port 4: its own user shares it on purpose.
        self.assertEqual(run(ns, "--share", "recv", "4", "-", "--timeout", "2000", "--bytes", "6").stdout, b"secret",
                         "nobody took what waited for the port's own user")
        self.assertIn("115200,8N1", run(ns, "status", "4").stdout.decode())
        self.assertIn("refused 127.0.0.1", self.log_text(log))
        self.assertIn("user nobody", self.log_text(log))
        wait_for(lambda: d.output().count("refused user nobody") >= 2, what="the far ends' refusals logged")
        # The driver's own user gets in.
        with socket.create_connection(("127.0.0.1", tcp)) as c:
            c.sendall(b"mine")
            got = b""
            deadline = time.monotonic() + 10
            while len(got) < 4 and time.monotonic() < deadline:
                got += run(ns, "recv", "1", "-", "--timeout", "500", "--bytes", str(4 - len(got))).stdout
            self.assertEqual(got, b"mine")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_a_group_policy_lets_in_its_members_only(self):
        ns = fresh_namespace("group")
        d = Daemon(ns, ["--access", "group:nogroup", "--board", "model=3,irq=5"], ports=2)
        self.addCleanup(d.stop)
        served, _, log = self.serve_on(ns, 0)
        member = subprocess.run(NOBODY + ["/usr/bin/python3", "-c", PEER, "tcp", str(served)],
                                capture_output=True, timeout=30).stdout.decode()
        self.assertNotIn("permission denied", member)
        stranger = subprocess.run(["setpriv", "--reuid=65533", "--regid=65533", "--clear-groups",
                                   "/usr/bin/python3", "-c", PEER, "tcp", str(served)],
                                  capture_output=True, timeout=30).stdout.decode()
        self.assertIn("permission denied", stranger)
        self.assertIn("refused 127.0.0.1", self.log_text(log))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give a group")
    def test_ptys_get_the_policys_group_and_mode(self):
        """A pty far end and a tty link are for whom the policy names: its
        group, not the group devpts hands out."""
        ns = fresh_namespace("ptygroup")
        tmp = tempfile.mkdtemp()
        far = os.path.join(tmp, "far")
        d = Daemon(ns, ["--access", "group:nogroup", "--board", "model=3,irq=5", "--line", f"0.0=pty:{far}"],
                   ports=2)
        self.addCleanup(d.stop)
        link = os.path.join(tmp, "ttyQ1")
        p = subprocess.Popen([QUILLMAR, "--namespace", ns, "tty", "1", "--link", link], stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.terminate(), p.wait()))
        wait_for(lambda: os.path.exists(link), what="the tty's link")
        nogroup = grp.getgrnam("nogroup").gr_gid
        for path in (far, link):
            st = os.stat(path)
            self.assertEqual((oct(stat.S_IMODE(st.st_mode)), st.st_gid), (oct(0o660), nogroup), path)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_a_tty_links_exclusive_mode_ends_with_the_program_that_set_it(self):
        """As screen leaves it: TIOCEXCL set, then closed. The next user's
        open is not refused for it."""
        ns = fresh_namespace("excl")
        d = Daemon(ns, ["--access", "group:nogroup", "--board", "model=3,irq=5"], ports=2)
        self.addCleanup(d.stop)
        link = os.path.join(tempfile.mkdtemp(), "ttyQ0")
        p = subprocess.Popen([QUILLMAR, "--namespace", ns, "tty", "0", "--link", link], stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.terminate(), p.wait()))
        wait_for(lambda: os.path.exists(link), what="the tty's link")
        member = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                  f"import os; os.close(os.open({os.path.realpath(link)!r}, os.O_RDWR | os.O_NOCTTY))"]
        self.assertEqual(subprocess.run(member, capture_output=True).returncode, 0, "a member opens it")
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        fcntl.ioctl(fd, termios.TIOCEXCL)
        self.assertNotEqual(subprocess.run(member, capture_output=True).returncode, 0, "exclusive while open")
        os.close(fd)
        wait_for(lambda: subprocess.run(member, capture_output=True).returncode == 0,
                 what="a member's open once the exclusive program closed it")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_a_tty_links_requests_are_for_the_namespaces_users_only(self):
        """Another user who finds the link's request socket (its name is
        public) is closed without an answer, and the port's lines stay."""
        ns = fresh_namespace("ttyctl")
        d = Daemon(ns, ["--board", "model=3,irq=5", "--line", "0.0=null-modem:0.1"], ports=2)
        self.addCleanup(d.stop)
        self.assertEqual(run(ns, "config", "1", "9600,8N1").returncode, 0)
        link = os.path.join(tempfile.mkdtemp(), "ttyQ0")
        p = subprocess.Popen([QUILLMAR, "--namespace", ns, "tty", "0", "--link", link], stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.terminate(), p.wait()))
        wait_for(lambda: os.path.exists(link), what="the tty's link")
        prefix = "@quillmar-tty-%x-" % os.stat(link).st_rdev
        def names():
            with open("/proc/net/unix") as f:
                return [l.split()[-1] for l in f if l.split()[-1].startswith(prefix)]
        wait_for(lambda: names(), what="the link's request socket")
        name = b"\0" + names()[0][1:].encode()
        # DTR and RTS off (TIOCMSET with nothing set), as the preload would ask.
        ask = ("import socket, struct, sys\n"
               "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
               f"s.connect({name!r})\n"
               "s.settimeout(5)\n"
               "try:\n"
               "    s.send(struct.pack('<II4I32sI', 4, 0, 0, 0, 0, 0, b'', 0))\n"
               "    got = s.recv(64)\n"
               "except (ConnectionResetError, BrokenPipeError):\n"
               "    got = b''\n"
               "sys.exit(3 if got else 0)\n")
        r = subprocess.run(NOBODY + ["/usr/bin/python3", "-c", ask], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, "nobody was answered: " + r.stderr.decode())
        status = run(ns, "status", "1").stdout.decode()
        self.assertIn("DSR on", status)
        self.assertIn("CTS on", status)
        # The same request from the namespace's own user is done.
        r = subprocess.run(["/usr/bin/python3", "-c", ask.replace("3 if", "0 if")], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        wait_for(lambda: "DSR off" in run(ns, "status", "1").stdout.decode(), what="DTR off for the owner")
        # Another user's socket under a name of the same form, and 64 idle
        # connections of the owner's: the preload library still reaches the
        # link's own bridge (it talks only to the pty's owner, and a client
        # that says nothing is let go).
        squat = ("import socket, time\n"
                 f"s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); s.bind(b'\\0' + {prefix[1:]!r}.encode() + b'0' * 32)\n"
                 "s.listen(64); print('bound', flush=True); time.sleep(60)\n")
        squatter = subprocess.Popen(NOBODY + ["/usr/bin/python3", "-c", squat], stdout=subprocess.PIPE)
        self.addCleanup(lambda: (squatter.kill(), squatter.wait(), squatter.stdout.close()))
        self.assertEqual(squatter.stdout.readline(), b"bound\n")
        idle = []
        for _ in range(64):
            c = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            c.connect(name)
            idle.append(c)
        self.addCleanup(lambda: [c.close() for c in idle])
        time.sleep(2.5)
        preload = os.path.join(BIN, "libquillmar_tty.so")
        ask = ("import fcntl, termios, struct, os, sys\n"
               "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)\n"
               "fcntl.ioctl(fd, termios.TIOCMBIS, struct.pack('i', termios.TIOCM_DTR))\n"
               "print(struct.unpack('i', fcntl.ioctl(fd, termios.TIOCMGET, struct.pack('i', 0)))[0] & termios.TIOCM_DTR)\n")
        r = subprocess.run(["/usr/bin/python3", "-c", ask, link], capture_output=True, text=True, timeout=30,
                           env=dict(os.environ, LD_PRELOAD=preload))
        self.assertEqual(r.stdout.strip(), str(termios.TIOCM_DTR), r.stderr)

    def test_a_peer_that_never_reads_costs_bounded_memory_and_no_bytes_elsewhere(self):
        ns = fresh_namespace("flood")
        rfc = free_tcp_port()
        d = Daemon(ns, ["--board", "model=4,irq=5", "--line", f"0.0=rfc2217-listen:{rfc}",
                        "--line", "0.2=null-modem:0.3"])
        self.addCleanup(d.stop)
        for port in (0, 1, 2, 3):
            self.assertEqual(run(ns, "config", str(port), "921600,8N1", "--rtscts").returncode, 0)
        served, serve, log = self.serve_on(ns, 1)
        request = b"\xff\xfa\x2c\x01\x00\x00\x00\x00\xff\xf0" * 1000  # "which rate?", unread answers
        floods = []
        for where in (served, rfc):
            c = socket.create_connection(("127.0.0.1", where))
            c.setblocking(False)
            floods.append(c)
        bench = subprocess.Popen([QUILLMAR, "--namespace", ns, "bench", "2", "3", "--seconds", "4", "--json"],
                                 stdout=subprocess.PIPE)
        sent = 0
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            for c in floods:
                try:
                    sent += c.send(request)
                except (BlockingIOError, ConnectionError):
                    pass
            time.sleep(0.001)
        import json
        result = json.loads(bench.communicate(timeout=60)[0])
        self.assertEqual([x["lost"] for x in result["directions"]], [0, 0])
        for pid in (serve.pid, d.proc.pid):
            with open(f"/proc/{pid}/status") as f:
                rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            self.assertLess(rss, 64 * 1024, f"pid {pid} holds {rss} kB")
        for c in floods:
            c.close()

    def test_a_silent_peer_is_timed_out_and_the_next_one_served(self):
        ns = fresh_namespace("idle")
        tcp = free_tcp_port()
        d = Daemon(ns, ["--board", "model=3,irq=5", "--line", f"0.1=tcp-listen:{tcp}", "--peer-idle", "1"],
                   ports=2)
        self.addCleanup(d.stop)
        served, _, log = self.serve_on(ns, 0, "--idle", "1")
        for where, seen in ((served, lambda: self.log_text(log)), (tcp, d.output)):
            with self.subTest(where=where):
                silent = socket.create_connection(("127.0.0.1", where))
                wait_for(lambda: "silent too long" in seen(), timeout=10, what="the silent peer dropped")
                with socket.create_connection(("127.0.0.1", where)) as nxt:
                    nxt.settimeout(1)
                    try:
                        first = nxt.recv(200)
                    except socket.timeout:
                        first = b""
                    self.assertNotIn(b"in use", first)
                    self.assertNotIn(b"denied", first)
                silent.close()

    def test_paths_given_are_never_followed_or_replaced(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp, True)
        victim = os.path.join(tmp, "victim")
        ns = fresh_namespace("paths")
        d = Daemon(ns, ["--board", "model=3,irq=5", "--line", "0.0=loopback"], ports=2)
        self.addCleanup(d.stop)
        self.assertEqual(run(ns, "config", "0", "115200,8N1").returncode, 0)
        cases = [
            ("--capture", [QUILLMARD, "--namespace", ns + "x", "--board", "model=3,irq=5", "--capture", "0.0={}",
                           "--", "-Q", "5"]),
            ("pty:", [QUILLMARD, "--namespace", ns + "y", "--board", "model=3,irq=5", "--line", "0.0=pty:{}",
                      "--", "-Q", "5"]),
            ("unix-listen:", [QUILLMARD, "--namespace", ns + "z", "--board", "model=3,irq=5", "--line",
                              "0.0=unix-listen:{}", "--", "-Q", "5"]),
            ("recv", [QUILLMAR, "--namespace", ns, "recv", "0", "{}", "--timeout", "200"]),
            ("term -g", [QUILLMAR, "--namespace", ns, "term", "0", "-g", "{}", "--exit-after", "100"]),
            ("tty --link", [QUILLMAR, "--namespace", ns, "tty", "0", "--link", "{}"]),
        ]
        for what, argv in cases:
            for planted in ("link", "file"):
                with self.subTest(option=what, planted=planted):
                    with open(victim, "w") as f:
                        f.write("keep")
                    path = os.path.join(tmp, "given")
                    if planted == "link":
                        os.symlink(victim, path)
                    else:
                        shutil.copy(victim, path)
                    if what in ("pty:", "unix-listen:", "tty --link") or planted == "link":
                        r = subprocess.run([a.replace("{}", path) for a in argv], capture_output=True, timeout=20,
                                           stdin=subprocess.DEVNULL)
                        self.assertNotEqual(r.returncode, 0, (what, r.stderr))
                        self.assertEqual(len(r.stderr.decode().strip().splitlines()), 1, r.stderr)
                        with open(victim) as f:
                            self.assertEqual(f.read(), "keep")
                        self.assertEqual(os.path.islink(path), planted == "link", "left as it was")
                    os.unlink(path)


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

class Rs485(MachineCase):
    """Ports on an RS-485 pair with Modbus RTU devices, driven by the Modbus
    tools people use: pymodbus and mbpoll through quillmar tty, and a
    libmodbus slave as a program on a pty drop."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.ns = fresh_namespace("rs485")
        cls.drop = os.path.join(cls.tmp, "ttyDrop")
        cls.daemon = Daemon(cls.ns, ["--board", "model=4,irq=5",
                                     "--line", "0.0=rs485:plant", "--line", "0.1=rs485:plant",
                                     "--line", "0.2=rs485:field",
                                     "--device", "plant=modbus:17:19200,8N1",
                                     "--device", "plant=modbus:18:19200,8N1:3",
                                     "--device", f"plant=pty:{cls.drop}:19200,8N1",
                                     "--device", "field=modbus:17"])

    def tty_link(self, port, name):
        link = os.path.join(self.tmp, name)
        p = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "tty", str(port), "--link", link],
                             stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (p.terminate(), p.wait()))
        wait_for(lambda: os.path.exists(link), what="the tty's link")
        return link

    def pymodbus(self, link, script):
        if importlib.util.find_spec("pymodbus") is None:
            self.skipTest("pymodbus (python3-pymodbus) is not installed")
        r = subprocess.run(["/usr/bin/python3", "-c",
                            "import sys\nfrom pymodbus.client import ModbusSerialClient\n"
                            f"c = ModbusSerialClient(port={link!r}, baudrate=19200, bytesize=8, parity='N', "
                            "stopbits=1, timeout=1)\nassert c.connect()\n" + script],
                           capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        return r.stdout.decode()

    def test_a_pymodbus_master_reads_and_writes_a_device_200_times(self):
        out = self.q("config", "0", "19200,8N1", "--rs485").stdout.decode()
        self.assertIn("RS-485 (two-wire", out)
        self.assertIn("interface: RS-485", self.q("status", "0").stdout.decode())
        self.assertIn("[RS-485", self.q("list").stdout.decode())
        self.pymodbus(self.tty_link(0, "ttyMaster"), """
bad = 0
for i in range(200):
    w = c.write_register(300 + i % 40, 1000 + i, slave=17)
    r = c.read_holding_registers(300 + i % 40, 1, slave=17)
    if w.isError() or r.isError() or r.registers != [1000 + i]:
        bad += 1
        print(i, w, r)
sys.exit(1 if bad else 0)
""")

    def test_two_devices_and_a_program_on_a_pty_drop_answer_on_one_pair(self):
        """Slave 17, slave 18 (with a 3 ms reply delay) and a libmodbus slave
        (address 1) on the pty drop, polled in turn by one pymodbus master."""
        slave = subprocess.Popen([os.path.join(BIN, "bench_modbus"), "slave", self.drop, "19200"],
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (slave.kill(), slave.wait()))
        self.q("config", "0", "19200,8N1", "--rs485")
        self.pymodbus(self.tty_link(0, "ttyPoll"), """
bad = 0
for i in range(10):
    for unit, want in ((17, [3, 4]), (18, [3, 4]), (1, [1003, 1004])):
        r = c.read_holding_registers(3, 2, slave=unit)
        if r.isError() or r.registers != want:
            bad += 1
            print(unit, r)
sys.exit(1 if bad else 0)
""")

    @unittest.skipUnless(shutil.which("mbpoll"), "mbpoll is not installed")
    def test_mbpoll_with_its_defaults_polls_a_device_at_8e1(self):
        """mbpoll's defaults (19200, 8E1) through the tty link with the
        preload, to the device on the pair "field" at the Modbus default."""
        self.q("config", "2", "19200,8E1", "--rs485")
        link = os.path.join(self.tmp, "ttyField")
        r = subprocess.run([QUILLMAR, "--namespace", self.ns, "tty", "2", "--link", link, "--run",
                            "mbpoll", "-1", "-a", "17", "-r", "1", "-c", "10", link],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        self.assertIn(b"[10]: \t9", r.stdout)

    def test_a_port_hears_itself_only_with_its_receiver_on(self):
        for flag, heard in (("--rs485-echo", b"me"), ("--rs485", b"")):
            self.q("config", "1", "19200,8N1", flag)
            self.q("recv", "1", "-", "--idle", "100", "--timeout", "200")  # empty its ring
            path = os.path.join(self.tmp, "me.txt")
            with open(path, "wb") as f:
                f.write(b"me")
            self.q("send", "1", path)
            got = self.q("recv", "1", "-", "--bytes", "2", "--timeout", "500").stdout
            self.assertEqual(got, heard, flag)

    def test_sigrok_reads_a_capture_back_to_the_request_and_the_reply(self):
        """The port's pins on the pair: tx the request, rx the slave's reply,
        rts (the direction enable) up for the request alone."""
        if not shutil.which("sigrok-cli"):
            self.skipTest("sigrok-cli is not installed")
        ns = fresh_namespace("cap485")
        vcd = os.path.join(self.tmp, "pair.vcd")
        d = Daemon(ns, ["--board", "model=4,irq=5", "--line", "0.0=rs485:cap",
                        "--device", "cap=modbus:17:19200,8N1", "--capture", f"0.0={vcd}"])
        self.addCleanup(d.stop)
        self.assertEqual(run(ns, "config", "0", "19200,8N1", "--rs485").returncode, 0)
        request = bytes.fromhex("110300c80002")  # read 2 registers at 200
        crc = 0xFFFF
        for b in request:
            crc ^= b
            for _ in range(8):
                crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        request += bytes([crc & 0xFF, crc >> 8])
        path = os.path.join(self.tmp, "request.bin")
        with open(path, "wb") as f:
            f.write(request)
        self.assertEqual(run(ns, "send", "0", path).returncode, 0)
        reply = run(ns, "recv", "0", "-", "--bytes", "9", "--timeout", "5000").stdout
        self.assertEqual(reply[:7], bytes.fromhex("11030400c800c9"))
        self.assertEqual(d.stop(), 0)

        def decode(pin):
            r = subprocess.run(["sigrok-cli", "-I", "vcd", "-i", vcd, "-P", f"uart:baudrate=19200:rx={pin}",
                                "-A", "uart=rx-data"], capture_output=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            return bytes(int(w, 16) for w in r.stdout.decode().split() if not w.endswith(":"))

        self.assertEqual(decode("tx"), request)
        self.assertEqual(decode("rx"), reply)
        with open(vcd) as f:
            text = f.read()
        rts = next(l.split()[3] for l in text.splitlines() if l.startswith("$var") and l.split()[4] == "rts")
        self.assertEqual(len(re.findall(rf"^1{re.escape(rts)}$", text, re.M)), 1, "the driver enabled once")

    def test_bad_rs485_input_is_refused_in_one_line(self):
        cases = [
            ["--line", "0.0=rs485:p", "--device", "p=modbus:0"],
            ["--line", "0.0=rs485:p", "--device", "p=modbus:248"],
            ["--line", "0.0=rs485:p", "--device", "p=modbus:5", "--device", "p=modbus:5"],
            ["--line", "0.0=rs485:p", "--device", "q=modbus:5"],
            ["--line", "0.0=rs485:p", "--device", "p=relay:5"],
            ["--line", "0.0=rs485:"],
        ]
        for args in cases:
            r = subprocess.run([QUILLMARD, "--namespace", fresh_namespace("bad485"), "--board", "model=4,irq=5",
                                *args, "--", "-Q", "5"], capture_output=True, timeout=30)
            err = r.stderr.decode().strip()
            self.assertNotEqual(r.returncode, 0, args)
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertTrue(err.startswith("quillmard: "), err)
        # A board whose UARTs cannot drive a transceiver says so.
        ns = fresh_namespace("kind3")
        d = Daemon(ns, ["--board", "model=3,irq=5"], ports=2)
        self.addCleanup(d.stop)
        r = run(ns, "config", "0", "19200,8N1", "--rs485")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"no RS-485 direction control", r.stderr)
        self.assertNotIn(b"RS-485", run(ns, "status", "0").stdout)


class Counters(unittest.TestCase):
    """What the driver counts per port, against traffic and trouble of known
    size, and the same counts as a monitoring system reads them."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def daemon(self, *args):
        ns = fresh_namespace("counts")
        d = Daemon(ns, ["--board", "model=4,irq=5", *args])
        self.addCleanup(d.stop)
        return ns, d

    def q(self, ns, *args):
        r = run(ns, *args)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        return r.stdout.decode()

    def stats(self, ns, port):
        return json.loads(self.q(ns, "stats", str(port), "--json"))[0]

    def send(self, ns, port, data):
        path = os.path.join(self.tmp, f"send{port}.bin")
        with open(path, "wb") as f:
            f.write(data)
        self.q(ns, "send", str(port), path)

    def test_bytes_breaks_input_changes_and_ring_overflow_are_counted_exactly(self):
        ns, _ = self.daemon("--line", "0.0=null-modem:0.1")
        for port in (0, 1):
            self.q(ns, "config", str(port), "115200,8N1", "--rtscts")
        a, b = os.urandom(5000), os.urandom(3000)
        recv = subprocess.Popen([QUILLMAR, "--namespace", ns, "recv", "1", "-", "--bytes", str(len(a))],
                                stdout=subprocess.PIPE)
        self.send(ns, 0, a)
        self.assertEqual(recv.communicate(timeout=60)[0], a)
        recv = subprocess.Popen([QUILLMAR, "--namespace", ns, "recv", "0", "-", "--bytes", str(len(b))],
                                stdout=subprocess.PIPE)
        self.send(ns, 1, b)
        self.assertEqual(recv.communicate(timeout=60)[0], b)
        s0, s1 = self.stats(ns, 0), self.stats(ns, 1)
        self.assertEqual((s0["tx_bytes"], s0["rx_bytes"], s1["tx_bytes"], s1["rx_bytes"]), (5000, 3000, 3000, 5000))
        # CTS at port 0 follows port 1's RTS: k toggles, 2k changes.
        before = self.stats(ns, 0)["cts_changes"]
        for _ in range(3):
            self.q(ns, "rts", "1", "off")
            self.q(ns, "rts", "1", "on")
        wait_for(lambda: self.stats(ns, 0)["cts_changes"] - before == 6, what="six CTS changes counted")
        # One break is one character with the break bit, counted as a break
        # only (the UART flags it as a framing error too).
        self.q(ns, "break", "0", "on")
        self.q(ns, "break", "0", "off")
        wait_for(lambda: self.stats(ns, 1)["break"] == 1, what="the break counted")
        self.assertEqual((self.stats(ns, 1)["break"], self.stats(ns, 1)["framing"]), (1, 0))
        # Without flow control and nobody reading, what the ring cannot take
        # is lost and counted: 10000 bytes into a ring of 8192.
        for port in (0, 1):
            self.q(ns, "config", str(port), "115200,8N1")
        run(ns, "recv", "1", "-", "--idle", "100", "--timeout", "300")  # empty it (a break left a byte)
        base = self.stats(ns, 1)
        self.send(ns, 0, bytes(10000))
        def settled():
            s = self.stats(ns, 1)
            return s["rx_bytes"] - base["rx_bytes"] + s["ring_overflow_bytes"] - base["ring_overflow_bytes"] == 10000
        wait_for(settled, what="every byte counted, in the ring or lost")
        s = self.stats(ns, 1)
        self.assertEqual(s["ring_overflow_bytes"] - base["ring_overflow_bytes"], 10000 - 8192)
        self.assertIn("ERRORS", self.q(ns, "list"))
        self.assertIn("lost to a full ring 1808", self.q(ns, "status", "1"))

    def test_since_reset_subtracts_every_count(self):
        """After --reset, --since-reset starts every count from 0 (the
        machine's holds and far-end drops too), then counts what came."""
        ns, _ = self.daemon("--line", "0.0=null-modem:0.1")
        env = dict(os.environ, XDG_STATE_HOME=self.tmp)
        def since():
            r = subprocess.run([QUILLMAR, "--namespace", ns, "stats", "0", "--json", "--since-reset"],
                               capture_output=True, env=env)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            return json.loads(r.stdout)[0]
        for port in (0, 1):
            self.q(ns, "config", str(port), "921600,8N1", "--rtscts")
        recv = subprocess.Popen([QUILLMAR, "--namespace", ns, "recv", "0", "-", "--bytes", "100000"],
                                stdout=subprocess.DEVNULL)
        self.send(ns, 1, os.urandom(100000))
        recv.wait(timeout=60)
        subprocess.run([QUILLMAR, "--namespace", ns, "stats", "--reset"], check=True, env=env, capture_output=True)
        counts = {k: v for k, v in since().items() if type(v) is int and k != "port"}
        self.assertTrue(counts and all(v == 0 for v in counts.values()), counts)
        self.send(ns, 0, bytes(1000))
        wait_for(lambda: since()["tx_bytes"] == 1000, what="the new bytes counted")

    def test_injected_parity_errors_are_counted_one_each(self):
        ns, d = self.daemon("--line", "0.0=null-modem:0.1", "--inject", "0.1=parity:700")
        self.q(ns, "config", "1", "115200,8N1")
        wait_for(lambda: self.stats(ns, 1)["parity"] >= 4, timeout=30, what="four injections counted")
        counted = self.stats(ns, 1)["parity"]
        self.assertEqual(d.stop(), 0)
        made = int(re.search(r"injected (\d+) parity errors into port 0.1", d.output()).group(1))
        self.assertTrue(made - 1 <= counted <= made, (counted, made))

    def tracer(self, ns, port, path):
        p = subprocess.Popen([QUILLMAR, "--namespace", ns, "trace", str(port), "-o", path])
        self.addCleanup(lambda: p.poll() is None and (p.terminate(), p.wait()))
        time.sleep(0.3)  # it traces from the moment it looks
        return p

    @staticmethod
    def traced(path):
        """(direction, bytes, marks) per line of a trace."""
        out = []
        with open(path) as f:
            for line in f:
                m = re.match(r"\s*[\d.:]+ (TX|RX)\s+(\d+) ((?:[0-9A-F]{2} ?)+) \|.*\|(.*)$", line)
                if m:
                    out.append((m.group(1), bytes.fromhex(m.group(3)), m.group(4)))
        return out

    def test_a_trace_shows_a_tty_or_serve_session_both_ways_and_the_break(self):
        """Whoever drives the port (pyserial through the tty link, or over
        RFC 2217 through serve), the trace holds its bytes in order both
        ways, and the break the peer sent between two answers."""
        if serial is None:
            self.skipTest("pyserial (python3-serial) is not installed")
        for bridge in ("tty", "serve"):
            with self.subTest(bridge):
                ns, _ = self.daemon("--line", "0.0=null-modem:0.1")
                self.q(ns, "config", "1", "115200,8N1")
                log = os.path.join(self.tmp, f"trace-{bridge}.log")
                tr = subprocess.Popen([QUILLMAR, "--namespace", ns, "trace", "0", "-o", log, "--timestamps"])
                self.addCleanup(lambda tr=tr: tr.poll() is None and (tr.terminate(), tr.wait()))
                time.sleep(0.3)  # it traces from the moment it looks
                if bridge == "tty":
                    link = os.path.join(self.tmp, "ttyT0")
                    p = subprocess.Popen([QUILLMAR, "--namespace", ns, "tty", "0", "--link", link],
                                         stderr=subprocess.DEVNULL)
                    wait_for(lambda: os.path.exists(link), what="the tty's link")
                    s = serial.Serial(link, 115200, timeout=10)
                else:
                    p = subprocess.Popen([QUILLMAR, "--namespace", ns, "serve", "0", "--rfc2217", "0"],
                                         stderr=subprocess.PIPE)
                    url = p.stderr.readline().decode().split(" on ", 1)[1].strip()
                    s = serial.serial_for_url(url, 115200, timeout=10)
                self.addCleanup(lambda p=p: (p.terminate(), p.wait()))
                out, back1, back2 = os.urandom(3000), b"first answer", b"second answer"
                with s:
                    recv = subprocess.Popen([QUILLMAR, "--namespace", ns, "recv", "1", "-", "--bytes", str(len(out))],
                                            stdout=subprocess.PIPE)
                    s.write(out)
                    self.assertEqual(recv.communicate(timeout=60)[0], out)
                    self.send(ns, 1, back1)
                    self.assertEqual(s.read(len(back1)), back1)
                    self.q(ns, "break", "1", "on")
                    self.q(ns, "break", "1", "off")
                    self.send(ns, 1, back2)
                    got = b""
                    while not got.endswith(back2):
                        chunk = s.read(1)
                        self.assertTrue(chunk, "the second answer never came")
                        got += chunk
                wait_for(lambda: sum(len(b) for d, b, _ in self.traced(log) if d == "RX") >= len(back1) + 1 + len(back2),
                         what="the answers traced")
                tr.terminate()
                tr.wait()
                lines = self.traced(log)
                self.assertEqual(b"".join(b for d, b, _ in lines if d == "TX"), out)
                rx = [(b, m) for d, b, m in lines if d == "RX"]
                self.assertEqual(b"".join(b for b, _ in rx), back1 + b"\x00" + back2)
                marked = [i for i, (b, m) in enumerate(rx) if "<break>" in m]
                self.assertEqual(len(marked), 1)
                self.assertEqual(b"".join(b for b, _ in rx[:marked[0]]), back1, "the break where it came")
                with open(log) as f:
                    self.assertRegex(f.readline(), r"^\d\d:\d\d:\d\d\.\d{6} (TX|RX) ")

    def test_a_tracer_that_falls_behind_says_what_it_missed(self):
        ns, _ = self.daemon("--line", "0.0=null-modem:0.1")
        for port in (0, 1):
            self.q(ns, "config", str(port), "921600,8N1", "--rtscts")
        log = os.path.join(self.tmp, "behind.log")
        tr = self.tracer(ns, 0, log)
        data = os.urandom(400 * 1024)
        recv = subprocess.Popen([QUILLMAR, "--namespace", ns, "recv", "1", "-", "--bytes", str(len(data))],
                                stdout=subprocess.DEVNULL)
        path = os.path.join(self.tmp, "big.bin")
        with open(path, "wb") as f:
            f.write(data)
        send = subprocess.Popen([QUILLMAR, "--namespace", ns, "send", "0", path])
        time.sleep(0.5)
        tr.send_signal(signal.SIGSTOP)
        time.sleep(1.5)  # some 130 kB go by: more than the ring's 64 kB
        tr.send_signal(signal.SIGCONT)
        self.assertEqual(send.wait(timeout=60), 0)
        self.assertEqual(recv.wait(timeout=60), 0)
        time.sleep(0.5)
        tr.terminate()
        tr.wait()
        with open(log) as f:
            text = f.read()
        missed = sum(int(n) for n in re.findall(r"\(missed (\d+) bytes", text))
        self.assertGreater(missed, 0)
        seen = sum(len(b) for d, b, _ in self.traced(log) if d == "TX")
        self.assertEqual(seen + missed, len(data), "every byte either traced or counted as missed")

    def test_metrics_pass_promtool_over_http_and_in_a_text_file(self):
        ns, _ = self.daemon("--line", "0.0=null-modem:0.1")
        self.q(ns, "config", "0", "115200,8N1")
        text = self.q(ns, "metrics")
        self.assertIn('quillmar_port_info{port="0"', text)
        if shutil.which("promtool"):
            r = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True)
            self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        port = free_tcp_port()
        p = subprocess.Popen([QUILLMAR, "--namespace", ns, "metrics", "--listen", str(port)],
                             stderr=subprocess.PIPE)
        self.addCleanup(lambda: (p.terminate(), p.wait(), p.stderr.close()))
        self.assertIn(b"serving metrics", p.stderr.readline())
        import urllib.request
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as resp:
            body = resp.read().decode()
        self.assertIn("quillmar_receive_bytes_total", body)
        r = run(ns, "metrics", "--listen", str(port))
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"in use", r.stderr)
        path = os.path.join(self.tmp, "q.prom")
        self.q(ns, "metrics", "--textfile", path)
        with open(path) as f:
            self.assertIn("quillmar_line_errors_total", f.read())
        self.assertNotEqual(run(ns, "metrics", "--textfile", "/proc/nope/q.prom").returncode, 0)
        r = run(ns, "stats", "9")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"no such port", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
