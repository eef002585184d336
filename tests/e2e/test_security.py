#!/usr/bin/env python3
from harness import *  # noqa: F401,F403 (the tests' shared set-up and the modules they use)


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


if __name__ == "__main__":
    main()
