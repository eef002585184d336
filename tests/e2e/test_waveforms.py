#!/usr/bin/env python3
from harness import *  # noqa: F401,F403 (the tests' shared set-up and the modules they use)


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


if __name__ == "__main__":
    main()
