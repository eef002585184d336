#!/usr/bin/env python3
from harness import *  # noqa: F401,F403 (the tests' shared set-up and the modules they use)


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
        p = start_ready(ns, "trace", str(port), "-o", path)
        self.addCleanup(lambda: p.poll() is None and (p.terminate(), p.wait()))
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
                tr = start_ready(ns, "trace", "0", "-o", log, "--timestamps")
                self.addCleanup(lambda tr=tr: tr.poll() is None and (tr.terminate(), tr.wait()))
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
        wait_for(lambda: counted(ns, 0, "tx_bytes") > 0, what="the transfer under way")
        tr.send_signal(signal.SIGSTOP)
        # More than the trace ring holds (2048 records of up to 32 bytes)
        # goes by while the tracer is stopped.
        stopped_at = counted(ns, 0, "tx_bytes")
        wait_for(lambda: counted(ns, 0, "tx_bytes") - stopped_at > 130 * 1024, timeout=30,
                 what="130 kB past the stopped tracer")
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
    main()
