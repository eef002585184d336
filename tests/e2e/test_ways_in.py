#!/usr/bin/env python3
from harness import *  # noqa: F401,F403 (the tests' shared set-up and the modules they use)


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
        recv = start_ready(self.ns, "recv", "3", out, "--bytes", "103", "--timeout", "20000")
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


if __name__ == "__main__":
    main()
