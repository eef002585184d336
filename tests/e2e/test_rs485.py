#!/usr/bin/env python3
from harness import *  # noqa: F401,F403 (the tests' shared set-up and the modules they use)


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
        self.pymodbus(self.tty(0, "ttyMaster"), """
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
        self.pymodbus(self.tty(0, "ttyPoll"), """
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
        r = self.mbpoll(2, 17, "ttyField")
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


if __name__ == "__main__":
    main()
