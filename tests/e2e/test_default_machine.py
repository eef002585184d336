#!/usr/bin/env python3
from harness import *  # noqa: F401,F403 (the tests' shared set-up and the modules they use)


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
        watch = start_ready(self.ns, "watch", "5", "--seconds", "5", stdout=subprocess.PIPE)
        lines = [watch.stdout.readline().decode().rstrip("\n")]
        self.assertEqual(self.q("rts", "4", "off").returncode, 0)
        while not lines[-1].startswith("CTS off") and lines[-1]:  # each change a line of its own
            lines.append(watch.stdout.readline().decode().rstrip("\n"))
        self.assertEqual(self.q("dtr", "4", "off").returncode, 0)
        lines += watch.communicate(timeout=20)[0].decode().splitlines()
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

    def term(self, *args, cwd=None):
        if not shutil.which("tmux"):
            self.skipTest("tmux is not installed")
        t = Tmux(QUILLMAR, "--namespace", self.ns, "term", *args, cwd=cwd)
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


if __name__ == "__main__":
    main()
