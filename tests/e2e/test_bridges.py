#!/usr/bin/env python3
from harness import *  # noqa: F401,F403 (the tests' shared set-up and the modules they use)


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

    def exchange(self, s, peer, size, bits=8, data=None):
        """size bytes (or data) from the client to the peer port and back."""
        if data is None:
            data = bytes(b & ((1 << bits) - 1) for b in os.urandom(size))
        size = len(data)
        path = os.path.join(self.tmp, f"x{peer}.bin")
        recv = start_ready(self.ns, "recv", str(peer), path + ".out", "--bytes", str(size), "--timeout", "20000")
        s.write(data)
        s.flush()
        self.assertEqual(recv.wait(timeout=120), 0)
        with open(path + ".out", "rb") as f:
            self.assertTrue(f.read() == data, "bytes differ, client to port")
        with open(path, "wb") as f:
            f.write(data[::-1])
        send = subprocess.Popen([QUILLMAR, "--namespace", self.ns, "send", str(peer), path])
        got = read_exactly(s.read, size)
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

    def test_preload_carries_data_bits_parity_and_custom_rates(self):
        """7E1 at 76800 is refused by a bare pty; with the preload the port
        runs it, tcgetattr reports it, and the peer at 76800,7E1 gets the
        bytes intact."""
        self.q("config", "1", "76800,7E1")
        data = bytes(range(0x20, 0x7F)) * 4
        out = os.path.join(self.tmp, "7e1.out")
        recv = start_ready(self.ns, "recv", "1", out, "--bytes", str(len(data)), "--timeout", "20000")
        self.addCleanup(lambda: recv.poll() is None and recv.kill())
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
        r = self.mbpoll(4, 1, "ttyM4")
        self.assertIn(b"19200-8E1", r.stdout)
        self.assertIn(b"[10]: \t1009", r.stdout)
        self.assertIn(b"19200,8E1", r.stderr, "the port ran mbpoll's framing")
        link = os.path.join(self.tmp, "ttyM4")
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
        before = counted(self.ns, 0, "tx_bytes")
        victim = subprocess.Popen([sys.executable, "-c", code])
        self.addCleanup(lambda: victim.poll() is None and victim.kill())
        wait_for(lambda: counted(self.ns, 0, "tx_bytes") > before, what="the transfer under way")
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
        t = Tmux("picocom", "-b", "57600", "-q", link)
        self.addCleanup(t.close)
        wait_for(lambda: "UART set to: 57600,8N1" in self.status(0), what="picocom's rate on the port")
        recv = start_ready(self.ns, "recv", "1", "-", "--bytes", "11", "--timeout", "10000", stdout=subprocess.PIPE)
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
        t = Tmux(QUILLMAR, "--namespace", ns, "tty", "0", "--link", link,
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


if __name__ == "__main__":
    main()
