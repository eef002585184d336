#!/usr/bin/env python3
from harness import *  # noqa: F401,F403 (the tests' shared set-up and the modules they use)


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

    def test_hardware_scans_this_machines_own_bus(self):
        """--hardware: the driver on this machine's PCI bus as sysfs shows
        it (none of the family's boards here); without the privilege for
        port I/O, one line that says so; the simulated machine's options
        refused with it."""
        r = subprocess.run([QUILLMARD, "--namespace", fresh_namespace("hw"), "--hardware", "--board", "model=4,irq=5",
                            "--", "-Q", "5"], capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(len(r.stderr.decode().splitlines()), 1, r.stderr)
        self.assertIn("--hardware drives the machine's own bus", r.stderr.decode())
        d = Daemon(fresh_namespace("hw"), ["--hardware"], driver_args=("-Q", "7"), ports=0)
        self.addCleanup(d.stop)
        wait_for(lambda: d.output() or d.proc.poll() is not None, what="quillmard --hardware to speak")
        if d.proc.poll() is not None and "port I/O" in d.output():
            self.assertEqual(d.proc.returncode, 1)
            self.assertEqual(len(d.output().splitlines()), 1, d.output())
            self.skipTest("no port I/O here: " + d.output().strip())
        message = "There is no Quillmar board in the system.\n"
        wait_for(lambda: message in d.output(), what=message)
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


if __name__ == "__main__":
    main()
