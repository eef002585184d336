"""The driver on a PCI serial board nobody here wrote: a QEMU guest with a
4-port PCI 16550A board, bound to uio_pci_generic, quillmard --hardware on
it, and the host's programs on the other ends of its ports' sockets."""

import glob
import gzip
import hashlib
import os
import queue
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BIN, QUILLMAR, QUILLMARD, main, read_exactly  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PORTS = 4
RELAY_BYTES = 65536
DUPLEX_BYTES = 262144
MISSING = ("the guest test needs qemu-system-x86, linux-image-amd64 and busybox-static: "
           "run scripts/install-deps.sh")


def kernel():
    """The newest installed kernel with its uio modules."""
    for image in sorted(glob.glob("/boot/vmlinuz-*"), reverse=True):
        version = image[len("/boot/vmlinuz-"):]
        uio = f"/lib/modules/{version}/kernel/drivers/uio"
        if os.path.exists(f"{uio}/uio.ko") and os.path.exists(f"{uio}/uio_pci_generic.ko"):
            return image, uio
    return None, None


class Cpio:
    """An initramfs: the kernel's "newc" cpio format, written as we go."""

    def __init__(self):
        self.out = bytearray()
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, data=b""):
        name_bytes = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0]
        self.ino += 1
        self.out += b"070701" + b"".join(b"%08X" % f for f in fields) + name_bytes
        self.out += b"\0" * (-len(self.out) % 4)
        self.out += data
        self.out += b"\0" * (-len(self.out) % 4)

    def directory(self, path):
        parts = path.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d and d not in self.dirs:
                self.dirs.add(d)
                self._entry(d, stat.S_IFDIR | 0o755)

    def file(self, path, data, mode=0o755):
        self.directory(os.path.dirname(path))
        self._entry(path.strip("/"), stat.S_IFREG | mode, data)

    def symlink(self, path, target):
        self.directory(os.path.dirname(path))
        self._entry(path.strip("/"), stat.S_IFLNK | 0o777, target.encode())

    def copy(self, host_path, guest_path=None):
        with open(host_path, "rb") as f:
            self.file(guest_path or host_path, f.read(), stat.S_IMODE(os.stat(host_path).st_mode))

    def finish(self):
        self._entry("TRAILER!!!", 0)
        return bytes(self.out)


def shared_libraries(binaries):
    """Every library the binaries load, and the loader, as real paths."""
    found = set()
    for b in binaries:
        # A static program (busybox-static) has none: ldd says so and fails.
        for line in subprocess.run(["ldd", b], capture_output=True, text=True).stdout.splitlines():
            for word in line.split():
                if word.startswith("/"):
                    found.add(word)
    return sorted(found)


def build_initramfs(path, uio):
    image = Cpio()
    image.copy("/bin/busybox", "/bin/busybox")
    with open(os.path.join(HERE, "guest_init.sh"), "rb") as f:
        image.file("/init", f.read())
    for name in ("quillmard", "quillmar"):
        image.copy(os.path.join(BIN, name), f"/bin/{name}")
    for lib in shared_libraries([QUILLMARD, QUILLMAR, "/bin/busybox"]):
        # ldd names the loader by its symlinked path: the file behind it
        # goes in under both names.
        image.copy(os.path.realpath(lib), lib)
    for module in ("uio.ko", "uio_pci_generic.ko"):
        image.copy(os.path.join(uio, module), f"/{module}")
    for d in ("proc", "sys", "dev", "tmp"):
        image.directory(d)
    with open(path, "wb") as f:
        f.write(gzip.compress(image.finish(), compresslevel=1))


class Console:
    """The guest's console lines, as they come, with a bounded wait for the next step."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.log = []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode(errors="replace").rstrip("\r\n")
            self.log.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def step(self, name, timeout):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the guest did not reach '{name}' in {timeout} s:\n" + self.tail())
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"the guest ended before '{name}':\n" + self.tail())
            if line.startswith("QMG fail"):
                raise AssertionError(f"the guest failed: {line}\n" + self.tail())
            if line.startswith(f"QMG {name}"):
                return line[len(f"QMG {name}"):].split()

    def tail(self, n=40):
        return "\n".join(self.log[-n:])


def receive(sock, n, timeout):
    sock.settimeout(timeout)
    return read_exactly(sock.recv, n)


def md5(data):
    return hashlib.md5(data).hexdigest()


class Guest(unittest.TestCase):
    results = {}

    @classmethod
    def setUpClass(cls):
        qemu = shutil.which("qemu-system-x86_64")
        image, uio = kernel()
        if not qemu or not image or not os.path.exists("/bin/busybox"):
            raise AssertionError(MISSING)
        cls.dir = tempfile.mkdtemp(prefix="qm-guest-")
        started = time.monotonic()
        try:
            cls._session(qemu, image, uio)
        finally:
            cls.results["seconds"] = time.monotonic() - started
            shutil.rmtree(cls.dir, ignore_errors=True)
            sys.stderr.write(f"guest session: {cls.results['seconds']:.1f} s\n")

    @classmethod
    def _session(cls, qemu, image, uio):
        initrd = os.path.join(cls.dir, "initrd.gz")
        build_initramfs(initrd, uio)
        paths = [os.path.join(cls.dir, f"port{p}") for p in range(PORTS)]
        args = [qemu, "-accel", "tcg", "-m", "256", "-display", "none", "-no-reboot", "-nodefaults",
                "-serial", "stdio", "-kernel", image, "-initrd", initrd,
                "-append", "console=ttyS0 panic=-1 quiet loglevel=3"]
        for p, path in enumerate(paths):
            args += ["-chardev", f"socket,id=c{p},path={path},server=on,wait=off"]
        args += ["-device", "pci-serial-4x," + ",".join(f"chardev{p + 1}=c{p}" for p in range(PORTS))]
        vm = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        socks = []
        try:
            console = Console(vm.stdout)
            deadline = time.monotonic() + 10
            while not all(os.path.exists(p) for p in paths):
                if time.monotonic() > deadline or vm.poll() is not None:
                    raise AssertionError("QEMU did not make the ports' sockets:\n" + console.tail())
                time.sleep(0.02)
            for path in paths:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                socks.append(s)
            cls.results["wrong-irq"] = console.step("wrong-irq", 60)
            console.step("up", 60)

            # 64 KiB in on port 0; quillmar in the guest sends them out on port 1.
            relay = os.urandom(RELAY_BYTES)
            console.step("relay-ready", 30)
            socks[0].sendall(relay)
            back = receive(socks[1], RELAY_BYTES, 60)
            guest_sum = console.step("relay-sent", 60)
            cls.results["relay"] = (relay, back, guest_sum)

            # All four ports both ways at once.
            sent = [os.urandom(DUPLEX_BYTES) for _ in range(PORTS)]
            got = [b""] * PORTS
            guest_out = console.step("duplex-ready", 60)

            def port_io(p):
                writer = threading.Thread(target=socks[p].sendall, args=(sent[p],))
                writer.start()
                got[p] = receive(socks[p], DUPLEX_BYTES, 60)
                writer.join()

            workers = [threading.Thread(target=port_io, args=(p,)) for p in range(PORTS)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
            guest_in = console.step("duplex-done", 120)
            cls.results["duplex"] = (sent, got, guest_out, guest_in)

            cls.results["term"] = console.step("term", 30)
            console.step("end", 30)
            cls.results["log"] = [l[len("QMG log "):] for l in console.log if l.startswith("QMG log ")]
            vm.wait(timeout=30)
        finally:
            for s in socks:
                s.close()
            if vm.poll() is None:
                vm.kill()
                vm.wait()

    def test_64k_in_on_one_port_and_out_on_another(self):
        relay, back, guest_sum = self.results["relay"]
        self.assertEqual(guest_sum[0], md5(relay), "port 0's bytes did not arrive intact in the guest")
        self.assertEqual(len(back), len(relay))
        self.assertTrue(back == relay, "port 1 did not send them back intact")

    def test_four_ports_full_duplex_at_once(self):
        sent, got, guest_out, guest_in = self.results["duplex"]
        for p in range(PORTS):
            with self.subTest(port=p):
                self.assertEqual(guest_in[p], md5(sent[p]), "host to guest")
                self.assertEqual(len(got[p]), DUPLEX_BYTES)
                self.assertEqual(md5(got[p]), guest_out[p], "guest to host")

    def test_sigterm_ends_the_driver_within_4_s_leaving_nothing(self):
        t0, t1, _, rc, _, *left = self.results["term"]
        sys.stderr.write(f"SIGTERM to exit: {float(t1) - float(t0):.2f} s\n")
        self.assertEqual(rc, "0", "\n".join(self.results["log"]))
        self.assertLess(float(t1) - float(t0), 4.0)
        self.assertEqual(" ".join(left), "[]", "shared objects left behind")

    def test_a_line_no_board_is_on_gets_one_line_and_status_1(self):
        _, rc, _, *rest = self.results["wrong-irq"]
        text = " ".join(rest)
        self.assertNotEqual(rc, "0", text)
        self.assertTrue(text.startswith("[] "), "shared objects left behind: " + text)
        self.assertIn("Supplied IRQ is not attached to any Quillmar board.", text)


if __name__ == "__main__":
    main()
