// quillmar tty: a pty whose slave is the port for ordinary serial
// software. The data goes both ways; the termios settings a program puts
// on the slave (rate, custom rates too, stop bits, CRTSCTS, IXON/IXOFF)
// become the port's line settings before any byte it writes after them,
// and only once the bytes it wrote before have left; a rate the board's
// clock cannot make is written back as the rate the port keeps, as a
// Linux serial driver writes back the rate it really set. Each program
// that opens the link finds it as a serial port is at open: nothing that
// came while nobody had it open, no exclusive mode left by the last one,
// DTR and RTS raised again after a close with HUPCL dropped them.
#include "common/output_file.h"
#include "tools/tty/tty.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "net/peer.h"
#include "platform/names.h"
#include "tools/port_line.h"
#include "tools/tty/tty_control.h"
#include "tools/tty/tty_speed.h"
#include "tools/quillmar/subcommands.h"
#include "tools/stop_signals.h"

namespace qmcli {

namespace {

constexpr const char* kPreloadName = "libquillmar_tty.so";

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_childExited{false};
void OnChild(int) { g_childExited = true; }

// What a program asked of the line: its termios and, with BOTHER, the
// custom rate (which the termios alone does not show).
struct Asked {
    termios t{};
    uint32_t custom = 0;
    bool same(const Asked& o) const {
        return t.c_cflag == o.t.c_cflag && t.c_iflag == o.t.c_iflag && cfgetospeed(&t) == cfgetospeed(&o.t) &&
               custom == o.custom;
    }
};

Asked ReadAsked(int fd) {
    Asked a;
    if (tcgetattr(fd, &a.t) != 0) return a;
    CustomRate(fd, &a.custom);  // 0 unless the rate is a custom one
    return a;
}

// What a pty keeps of a frame: 8 bits, no parity (it refuses the rest).
void PtyFrame(termios* t) {
    t->c_cflag = (t->c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR)) | CS8;
}

// Writes the line the port runs at back, so the program sees it.
void WriteBack(int fd, const qm::LineSettings& settings) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return;
    settings.toTermios(&t);
    PtyFrame(&t);
    tcsetattr(fd, TCSANOW, &t);
    speed_t code;
    if (!qm::SpeedCode(static_cast<uint32_t>(settings.baudRate), &code)) {
        SetCustomRate(fd, static_cast<uint32_t>(settings.baudRate));
    }
}

// Counts the programs that have the pty open (its opens and last closes,
// from inotify; our own descriptor was opened before the watch).
class Users {
public:
    explicit Users(const std::string& path) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Users() {
        if (fd_ >= 0) close(fd_);
    }
    Users(const Users&) = delete;
    Users& operator=(const Users&) = delete;
    // -1 when they cannot be counted (then the link is taken as always open).
    int fd() const { return fd_; }
    // Takes the events that came, one by one in their order: changed(true)
    // when the first program opened it, changed(false) when the last one
    // closed it, so that a close and an open read together are both seen.
    // Returns how many programs have it open.
    template <typename Changed>
    int update(Changed&& changed) {
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while (fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < n;) {
                auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if ((e->mask & IN_OPEN) && count_++ == 0) changed(true);
                if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && count_ > 0 && --count_ == 0) changed(false);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return fd_ >= 0 ? count_ : 1;
    }

private:
    int fd_ = -1;
    int count_ = 0;
};

class Pty {
public:
    explicit Pty(const std::string& link) {
        char name[256];
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
            Fail(fmt::format("cannot open a pty: {}", std::strerror(errno)));
        }
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        fcntl(master_, F_SETFL, O_NONBLOCK);
        path_ = name;
        // For whom the namespace's access policy lets in (by default the
        // driver's user alone), whatever the pty file system hands out.
        peer::Policy policy;
        std::string why;
        if (!peer::PolicyOfDirectory(names::NamespaceDirectory(g_namespace), &policy, &why)) policy = {};
        peer::ApplyFileMode(slave_, "", policy);
        // Counting the programs that open it starts before anyone can.
        users_ = std::make_unique<Users>(path_);
        if (!link.empty()) {
            struct stat st;
            if (lstat(link.c_str(), &st) == 0) {
                // Only a link of ours to a pty (an earlier run's) is replaced.
                if (!qm::OwnPtyLink(link, "")) {
                    Fail(fmt::format("--link {}: exists already: remove it or give a new path", link));
                }
                unlink(link.c_str());
            }
            if (symlink(name, link.c_str()) != 0) {
                Fail(fmt::format("cannot create symlink {}: {}", link, std::strerror(errno)));
            }
            link_ = link;
        }
    }
    ~Pty() {
        if (!link_.empty() && qm::OwnPtyLink(link_, path_)) unlink(link_.c_str());
        close(master_);
        close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    int master() const { return master_; }
    // Held open by us, so the pty outlives the programs that use it and
    // its termios can be read at any time.
    int slave() const { return slave_; }
    const std::string& path() const { return path_; }
    Users& users() { return *users_; }

private:
    int master_ = -1, slave_ = -1;
    std::string path_, link_;
    std::unique_ptr<Users> users_;
};

// Where the preload library's requests come in: a seqpacket socket in the
// abstract namespace named after the pty, for the users the namespace's
// policy admits. Connections are kept until their request has come, its
// reply is sent, and (for a wait on the modem lines) its event happened;
// a client that connects and says nothing never holds the bridge up.
class Control {
public:
    Control(dev_t rdev, const peer::Policy& policy) : policy_(policy) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        std::string name = ttyctl::SocketPrefix(rdev);
        unsigned char random[16];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            close(fd_);
            fd_ = -1;
        }
        for (unsigned char b : random) name += fmt::format("{:02x}", b);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name.data(), name.size());
        if (fd_ < 0 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) != 0 ||
            listen(fd_, 16) != 0) {
            error_ = std::strerror(errno);
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
        }
    }
    // Why the socket could not be made ("" when it was).
    const std::string& error() const { return error_; }
    ~Control() {
        for (const Client& c : clients_) close(c.fd);
        if (fd_ >= 0) close(fd_);
    }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    struct Client {
        int fd = -1;
        bool asked = false;        // its request came
        bool waiting = false;      // a modem wait, from `base` on
        bool started = false;      // its operation is queued as `op`
        uint64_t op = 0;
        std::chrono::steady_clock::time_point since{};  // connected
        ttyctl::Request request;
        qm::Port::Events base;     // the counts when the wait began
        short revents = 0;
    };
    // The descriptors to poll: the listener, then each client.
    void addPolls(std::vector<pollfd>* ps) {
        ps->push_back({fd_, static_cast<short>(fd_ >= 0 ? POLLIN : 0), 0});
        for (const Client& c : clients_) ps->push_back({c.fd, POLLIN | POLLRDHUP, 0});
        polled_ = clients_.size();
    }
    // After the poll (ps as addPolls made them): takes new connections and
    // the requests that came; `serve` answers a request (false: not yet,
    // as a modem wait with nothing changed) and is asked again each pass.
    template <typename Serve>
    void service(const pollfd* ps, Serve&& serve) {
        for (size_t i = 0; i < polled_ && i < clients_.size(); ++i) clients_[i].revents = ps[i + 1].revents;
        if (ps[0].revents & POLLIN) accept_();
        for (size_t i = 0; i < clients_.size();) {
            Client& c = clients_[i];
            bool done = false;
            if (!c.asked && (c.revents & POLLIN)) {
                ttyctl::Request r;
                ssize_t n = recv(c.fd, &r, sizeof r, MSG_DONTWAIT);
                if (n == static_cast<ssize_t>(sizeof r)) {
                    c.request = r;
                    c.asked = true;
                } else if (n >= 0 || (errno != EAGAIN && errno != EINTR)) {
                    done = true;  // not a request of ours
                }
            } else if (c.revents & (POLLHUP | POLLRDHUP | POLLERR)) {
                done = true;  // gone, or gave up waiting (a signal)
            } else if (!c.asked && std::chrono::steady_clock::now() - c.since > kSilentClient) {
                done = true;  // connected and said nothing: its place goes to others
            }
            c.revents = 0;
            if (!done && c.asked) {
                ttyctl::Reply reply;
                if (serve(c, &reply)) {
                    send(c.fd, &reply, sizeof reply, MSG_DONTWAIT | MSG_NOSIGNAL);
                    done = true;
                }
            }
            if (done) {
                close(c.fd);
                clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        polled_ = 0;
    }

private:
    void accept_() {
        for (;;) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) return;
            auto uid = peer::UnixPeerUid(c);
            if (!uid || !peer::Admits(policy_, *uid) || clients_.size() >= kMaxClients) {
                close(c);
                continue;
            }
            clients_.push_back({c, false, false, false, 0, std::chrono::steady_clock::now(), {}, {}, 0});
        }
    }
    static constexpr size_t kMaxClients = 64;
    static constexpr auto kSilentClient = std::chrono::seconds(2);
    int fd_ = -1;
    std::string error_;
    peer::Policy policy_;
    std::vector<Client> clients_;
    size_t polled_ = 0;  // clients that had a pollfd in the last poll
};

}  // namespace

std::vector<std::string> g_ttyRun;

std::function<int()> AddTty(CLI::App* tty) {
    auto o = std::make_shared<TtyOptions>();
    tty->add_option("PORT", o->port, "port")->required();
    tty->add_option("--link", o->link, "symlink to create to the pty (removed on exit)");
    tty->add_option("--closing-wait", o->closingWait,
                    "seconds the bytes a --run program wrote may take to leave after it ended (then "
                    "they are discarded)")
        ->capture_default_str();
    tty->add_flag("--run", o->runFlag, "PROGRAM ARGS...: run a program with the whole serial port (last option)");
    tty->footer(
        "\nThe pty's termios settings (any rate the board makes, custom ones too; stop bits,\n"
        "CRTSCTS, IXON/IXOFF) become the port's. A pty keeps 8 bits without parity and has no\n"
        "modem lines, break or drain; a program run with --run (or with LD_PRELOAD=" + std::string(kPreloadName) + ")\n"
        "gets those too: data bits, parity, DTR/RTS/CTS/DSR/CD/RI, break, tcdrain.\nExamples:\n"
        "  quillmar tty 0 --link ttyQ0 &\n  picocom -b 115200 ttyQ0\n"
        "  quillmar tty 0 --link ttyQ0 --run mbpoll -a 1 -r 1 -c 10 -b 19200 ttyQ0\n"
        "  python3 -c \"import serial; s = serial.Serial('ttyQ0', 921600, rtscts=True)\"");
    return [o] {
        o->run = g_ttyRun;
        return Tty(*o);
    };
}

std::string PreloadPath() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return kPreloadName;
    std::string dir(exe, static_cast<size_t>(n));
    return dir.substr(0, dir.rfind('/') + 1) + kPreloadName;
}

int Tty(const TtyOptions& o) {
    // Its short sleeps (half a character while a drain waits for the last
    // stop bit) are meant as given, not rounded up by the timer's slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    CatchStopSignals({SIGINT, SIGTERM, SIGHUP});
    signal(SIGPIPE, SIG_IGN);
    std::string preload;
    if (!o.run.empty()) {
        preload = PreloadPath();
        if (access(preload.c_str(), R_OK) != 0) {
            Fail(fmt::format("--run: {} is missing: build it (make) or install it beside quillmar", preload));
        }
        struct sigaction sc {};
        sc.sa_handler = OnChild;
        sigaction(SIGCHLD, &sc, nullptr);
    }

    // The port as it is, as a serial device keeps its settings from one
    // program to the next; a port nobody set up starts as a fresh Linux
    // serial port: 9600 8N1, raw, DTR and RTS up.
    PortLine line(o.port, "9600,8N1", true, true);
    qm::Port& port = *line.target().port;
    Pty pty(o.link);
    termios t;
    tcgetattr(pty.slave(), &t);
    cfmakeraw(&t);
    t.c_cflag |= HUPCL;  // as a serial port's termios starts (a pty's does not)
    tcsetattr(pty.slave(), TCSANOW, &t);
    WriteBack(pty.slave(), line.settings());
    Asked seen = ReadAsked(pty.slave());
    uint32_t settingsVersion = 0;
    {
        qm::LineSettings now;
        port.settings(&now, &settingsVersion);
    }
    Users& users = pty.users();
    // Programs with the link open (counted from the events the loop reads;
    // taken as always one when they cannot be counted).
    int open = users.fd() < 0 ? 1 : 0;
    uint64_t droppedWhileClosed = 0;
    bool droppedByB0 = false;  // DTR dropped by a rate of 0
    peer::Policy policy;
    {
        std::string why;
        if (!peer::PolicyOfDirectory(names::NamespaceDirectory(g_namespace), &policy, &why)) policy = {};
    }
    struct stat slaveStat {};
    fstat(pty.slave(), &slaveStat);
    Control control(slaveStat.st_rdev, policy);
    if (!control.error().empty()) {
        // Without it the preload library cannot reach the port: a program
        // run for it would get errors for what it asks of the line.
        if (!o.run.empty()) Fail(fmt::format("cannot make the link's request socket: {}", control.error()));
        fmt::print(stderr, "quillmar: programs with the preload library cannot reach this link: {}\n", control.error());
    }
    fmt::print(stderr, "port {} is {}{}; {}\n", o.port, pty.path(),
               o.link.empty() ? "" : " (" + o.link + ")", line.describe());

    // Everything the program wrote so far: it waits for our answer, so all
    // of it came before whatever it asks now. A read that finds nothing
    // waits for the pty's own queue to be handed over first, which a
    // count of what is readable does not.
    auto takeWritten = [&] {
        uint8_t buf[16384];
        for (;;) {
            ssize_t n = read(pty.master(), buf, sizeof buf);
            if (n <= 0) return;
            line.queue(buf, static_cast<size_t>(n));
        }
    };
    // The program's termios as port settings. What a pty cannot keep (data
    // bits, parity) is the port's unless the program said it (the
    // preload library sends the whole termios: `whole`).
    auto wanted = [&](const Asked& cur, bool whole) {
        qm::LineSettings want = LineSettings::fromTermios(cur.t);
        if (cur.custom) want.baudRate = static_cast<int32_t>(cur.custom);
        if (!whole) {
            // The port's framing as it is now, even if set a moment ago.
            qm::LineSettings framing = line.settings();
            if (!line.pending()) port.settings(&framing);
            want.dataBits = framing.dataBits;
            want.parity = framing.parity;
            if (want.dataBits == 5 && want.stopBits == 2) want.stopBits = 3;
        }
        want.xonChar = line.settings().xonChar;
        want.xoffChar = line.settings().xoffChar;
        return want;
    };
    // Makes `cur` the port's settings once what was written before has
    // left. `id` is what to wait for, 0 when the port keeps its own (the
    // rate was written back to the pty); `nearest` when the rate asked for
    // became the nearest the clock makes (the pty is to show it).
    struct Applied {
        uint64_t id = 0;
        bool nearest = false;
    };
    auto apply = [&](const Asked& cur, bool whole) -> Applied {
        if (cfgetospeed(&cur.t) == B0 && !cur.custom) {  // hang up: drop DTR
            line.setDtr(false);
            droppedByB0 = true;
            return {line.mark(), false};
        }
        if (droppedByB0) line.setDtr(true);
        droppedByB0 = false;
        qm::LineSettings want = wanted(cur, whole);
        // A rate the clock cannot make becomes the nearest it can, as a
        // Linux serial driver picks the nearest divisor and writes the
        // rate it set back into the termios.
        std::string why;
        bool nearest = false;
        if (line.clockHz() && want.baudRate > 0 && !qm::CheckRate(line.clockHz(), want.baudRate, &why)) {
            if (int64_t rate = qm::NearestRate(line.clockHz(), want.baudRate)) {
                fmt::print(stderr, "port {}: {}: using {}\n", o.port, why, rate);
                want.baudRate = static_cast<int32_t>(rate);
                nearest = true;
            }
        }
        bool changes = !want.sameLine(line.settings());
        uint64_t id = want.baudRate ? line.applyInOrder(want) : 0;
        if (!id) {
            fmt::print(stderr, "port {}: {}: it stays {}\n", o.port,
                       want.baudRate ? line.refused() : "a rate this port does not know", line.describe());
            WriteBack(pty.slave(), line.settings());
            return {};
        }
        if (changes) fmt::print(stderr, "port {}: {}\n", o.port, line.describe());
        return {id, nearest};
    };
    // A change of the program's settings on the pty (a program without the
    // preload library) reaches the port before any byte it writes after
    // it: looked at before every read from the pty.
    auto followSettings = [&] {
        Asked cur = ReadAsked(pty.slave());
        if (cur.same(seen)) return;
        // What was applied is what was seen: a change the program makes
        // meanwhile is the next one.
        Applied a = apply(cur, false);
        if (a.nearest) WriteBack(pty.slave(), line.settings());
        seen = a.id && !a.nearest ? cur : ReadAsked(pty.slave());
    };
    // A change made elsewhere (quillmar config, another client) shows in
    // the link's termios, as a second opener of a serial port sees it.
    auto followPort = [&] {
        qm::LineSettings now;
        uint32_t version = 0;
        if (line.pending() || !port.settings(&now, &version) || version == settingsVersion) return;
        // Not over a change the program is making right now (the next pass
        // looks again).
        if (!ReadAsked(pty.slave()).same(seen)) return;
        settingsVersion = version;
        if (now.sameLine(line.settings()) && now.xonChar == line.settings().xonChar &&
            now.xoffChar == line.settings().xoffChar) {
            return;
        }
        line.adopt(now);
        WriteBack(pty.slave(), now);
        seen = ReadAsked(pty.slave());
    };
    // The last program closed the link: as a serial port at its last
    // close, and nothing left behind for the next program. What it wrote
    // still goes out.
    auto lastClose = [&] {
        ioctl(pty.slave(), TIOCNXCL);
        tcflush(pty.slave(), TCIFLUSH);  // what it never read
        termios cur;
        if (tcgetattr(pty.slave(), &cur) == 0 && (cur.c_cflag & HUPCL)) {
            line.setDtr(false);
            line.setRts(false);
        }
    };
    // A program opened it: DTR and RTS rise, as a serial port's open raises
    // them (unless its rate is 0), whoever left them down.
    auto firstOpen = [&] {
        if (!droppedByB0) {
            line.setDtr(true);
            line.setRts(true);
        }
        if (droppedWhileClosed) {
            fmt::print(stderr, "port {}: dropped {} bytes that came while no program had the link open\n",
                       o.port, droppedWhileClosed);
            droppedWhileClosed = 0;
        }
    };

    std::vector<uint8_t> toPty;
    size_t toPtyAt = 0;
    // A request from the preload library in a program on the link: true
    // once answered in *r. Requests that follow the program's bytes
    // (settings, breaks, drains) are queued with them and answered when
    // carried out; the bridge goes on moving data meanwhile.
    auto serve = [&](Control::Client& c, ttyctl::Reply* r) -> bool {
        const ttyctl::Request& q = c.request;
        qm::Port::Events e;
        bool published = port.events(&e);
        auto frame = [&] {
            termios f{};
            line.settings().toTermios(&f);
            r->cflag = f.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
            r->rate = static_cast<uint32_t>(line.settings().baudRate);
        };
        // The first pass queues the operation; the others wait for it.
        auto inOrder = [&](auto&& queueIt) {
            if (!c.started) {
                c.started = true;
                takeWritten();
                c.op = queueIt();
            }
            return line.done(c.op);
        };
        switch (q.op) {
            case ttyctl::kGet:
                frame();
                return true;
            case ttyctl::kSet: {
                if (!c.started) {
                    Asked want;
                    if (tcgetattr(pty.slave(), &want.t) != 0) {
                        r->error = EIO;
                        return true;
                    }
                    want.t.c_iflag = q.iflag;
                    want.t.c_oflag = q.oflag;
                    want.t.c_cflag = q.cflag;
                    want.t.c_lflag = q.lflag;
                    static_assert(sizeof want.t.c_cc <= sizeof q.cc);
                    std::memcpy(want.t.c_cc, q.cc, sizeof want.t.c_cc);
                    want.custom = q.rate;
                    // A custom rate through the old termios (no rate field)
                    // is the custom rate in force, as the kernel has it.
                    constexpr tcflag_t kOther = 0010000;
                    if ((q.cflag & CBAUD) == kOther && !q.rate) {
                        want.custom = static_cast<uint32_t>(line.settings().baudRate);
                    }
                    c.started = true;
                    takeWritten();
                    Applied a = apply(want, true);
                    c.op = a.id;
                    // The pty takes the rest of the program's termios, with
                    // the frame it can keep and the rate the port runs.
                    termios onPty = want.t;
                    if (!a.id || a.nearest) line.settings().toTermios(&onPty);
                    PtyFrame(&onPty);
                    tcsetattr(pty.slave(), TCSANOW, &onPty);
                    speed_t code;
                    uint32_t rate = static_cast<uint32_t>(line.settings().baudRate);
                    if (!droppedByB0 && !qm::SpeedCode(rate, &code)) SetCustomRate(pty.slave(), rate);
                    seen = ReadAsked(pty.slave());
                }
                if (!line.done(c.op)) return false;
                frame();
                return true;
            }
            case ttyctl::kModemGet: {
                uint8_t msr = 0;
                if (port.modemStatus(&msr) != qm::Status::Ok) {
                    r->error = EIO;
                    return true;
                }
                r->value = (line.dtr() ? TIOCM_DTR : 0) | (line.rts() ? TIOCM_RTS : 0) |
                           (msr & kMsrCts ? TIOCM_CTS : 0) | (msr & kMsrDsr ? TIOCM_DSR : 0) |
                           (msr & kMsrDcd ? TIOCM_CAR : 0) | (msr & kMsrRi ? TIOCM_RNG : 0);
                return true;
            }
            case ttyctl::kModemSet:
            case ttyctl::kModemBis:
            case ttyctl::kModemBic:
                for (uint32_t bit : {static_cast<uint32_t>(TIOCM_DTR), static_cast<uint32_t>(TIOCM_RTS)}) {
                    bool on = bit == TIOCM_DTR ? line.dtr() : line.rts();
                    bool want = q.op == ttyctl::kModemSet ? (q.arg & bit) != 0
                                : (q.arg & bit)           ? q.op == ttyctl::kModemBis
                                                          : on;
                    if (want == on) continue;
                    if (bit == TIOCM_DTR) line.setDtr(want);
                    else line.setRts(want);
                }
                return true;
            case ttyctl::kModemWait: {
                if (!published) {
                    r->error = EIO;
                    return true;
                }
                if (!c.waiting) {
                    c.base = e;
                    c.waiting = true;
                    return false;
                }
                bool changed = ((q.arg & TIOCM_CTS) && e.ctsChanges != c.base.ctsChanges) ||
                               ((q.arg & TIOCM_DSR) && e.dsrChanges != c.base.dsrChanges) ||
                               ((q.arg & TIOCM_RNG) && e.riTrailing != c.base.riTrailing) ||
                               ((q.arg & TIOCM_CD) && e.dcdChanges != c.base.dcdChanges);
                return changed;
            }
            case ttyctl::kCounts: {
                // The driver's counts, as Linux keeps them for TIOCGICOUNT.
                qm::Port::Counters n;
                if (!port.counters(&n)) {
                    r->error = EIO;
                    return true;
                }
                r->counts[0] = static_cast<uint32_t>(n.ctsChanges);
                r->counts[1] = static_cast<uint32_t>(n.dsrChanges);
                r->counts[2] = static_cast<uint32_t>(n.riTrailing);
                r->counts[3] = static_cast<uint32_t>(n.dcdChanges);
                r->counts[4] = static_cast<uint32_t>(n.rxBytes);
                r->counts[5] = static_cast<uint32_t>(n.txBytes);
                r->counts[6] = static_cast<uint32_t>(n.framingErrors);
                r->counts[7] = static_cast<uint32_t>(n.overruns);
                r->counts[8] = static_cast<uint32_t>(n.parityErrors);
                r->counts[9] = static_cast<uint32_t>(n.breaks);
                r->counts[10] = static_cast<uint32_t>(n.ringOverflows);
                return true;
            }
            case ttyctl::kBreak:
                return inOrder([&] { return line.breakFor(std::min<uint32_t>(q.arg, 10000)); });
            case ttyctl::kBreakOn:
                return inOrder([&] { return line.breakInOrder(true); });
            case ttyctl::kBreakOff:
                return inOrder([&] { return line.breakInOrder(false); });
            case ttyctl::kDrain:
                return inOrder([&] { return line.mark(); });
            case ttyctl::kFlush:
                if (q.arg == TCIFLUSH || q.arg == TCIOFLUSH) {
                    toPty.clear();
                    toPtyAt = 0;
                    line.purge(true, false);
                }
                if (q.arg == TCOFLUSH || q.arg == TCIOFLUSH) {
                    // What the program wrote so far goes, all the way to the UART.
                    takeWritten();
                    line.purge(false, true);
                }
                return true;
            default:
                r->error = EINVAL;
                return true;
        }
    };

    // The program to run, with the library, once everything is ready. Its
    // Ctrl-C is its own (it shares our terminal); the link ends when it
    // does.
    pid_t child = -1;
    if (!o.run.empty()) {
        child = fork();
        if (child == 0) {
            const char* old = getenv("LD_PRELOAD");
            std::string libs = preload + (old && *old ? std::string(" ") + old : "");
            setenv("LD_PRELOAD", libs.c_str(), 1);
            setenv("QUILLMAR_TTY", (o.link.empty() ? pty.path() : o.link).c_str(), 1);
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaction(sig, &dfl, nullptr);
            std::vector<char*> argv;
            for (const std::string& a : o.run) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            fmt::print(stderr, "quillmar: cannot run {}: {}\n", o.run[0], std::strerror(errno));
            _exit(127);
        }
        if (child < 0) Fail(fmt::format("cannot run {}: {}", o.run[0], std::strerror(errno)));
        // From now on Ctrl-C goes to the program; SIGTERM still ends us.
        signal(SIGINT, SIG_IGN);
    }
    int exitCode = 0;
    auto childDone = [&] {
        if (child <= 0 || !g_childExited) return false;
        int status = 0;
        if (waitpid(child, &status, WNOHANG) != child) return false;
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        child = -1;
        return true;
    };

    // After the program ran: what it wrote leaves, for as long as a serial
    // port's close waits (closing_wait), then what is held is discarded.
    const auto kClosingWait = std::chrono::seconds(o.closingWait);
    bool closing = false, closingSaid = false;
    uint64_t closingMark = 0;
    auto closingDeadline = Clock::now();

    auto lastCheck = Clock::now(), lastAlive = Clock::now();
    int idleMs = 0;
    // Asleep until the program writes, the pty takes more, a program opens
    // or closes the link, the library asks something, or the driver
    // reports something on the port: a reply goes on at once.
    qm::EventWatch portEvents(port);
    std::vector<pollfd> ps;
    while (!g_stop) {
        if (!closing && childDone()) {
            takeWritten();
            closing = true;
            closingMark = line.mark();
            closingDeadline = Clock::now() + kClosingWait;
            // The program is gone: Ctrl-C is ours again, and ends the wait.
            CatchStopSignals({SIGINT});
        }
        if (closing) {
            if (line.done(closingMark)) break;
            if (!closingSaid && Clock::now() >= closingDeadline - kClosingWait + std::chrono::seconds(1)) {
                closingSaid = true;
                qm::Port::Events e;
                uint64_t held = line.queued() + (port.events(&e) ? e.txWaiting : 0);
                fmt::print(stderr, "port {}: waiting up to {} s for {} bytes to leave ({}); Ctrl-C discards them\n",
                           o.port, kClosingWait.count(), held, port.holdReason());
            }
            if (Clock::now() >= closingDeadline) {
                qm::Port::Events e;
                uint64_t held = line.queued() + (port.events(&e) ? e.txWaiting : 0);
                line.purge(false, true);
                fmt::print(stderr, "port {}: discarded {} bytes the line did not take within {} s ({})\n", o.port,
                           held, kClosingWait.count(), port.holdReason());
                break;
            }
        }
        ps.assign({{pty.master(), 0, 0}, {portEvents.fd(), POLLIN, 0}, {users.fd(), POLLIN, 0}});
        control.addPolls(&ps);
        // From the program only what the port's ring takes now: the rest
        // stays in the pty, so the program's writes wait for the line.
        if (line.queued() == 0 && !line.pending()) ps[0].events |= POLLIN;
        if (toPtyAt < toPty.size()) ps[0].events |= POLLOUT;
        auto wait = std::min<std::chrono::microseconds>(std::chrono::milliseconds(idleMs), line.wakeIn());
        PollFor(ps.data(), ps.size(), wait);
        if (ps[1].revents & POLLIN) portEvents.clear();
        bool moved = false;
        if (ps[2].revents & POLLIN) {
            open = users.update([&](bool opened) { opened ? firstOpen() : lastClose(); });
        }
        control.service(&ps[3], serve);
        if (ps[0].revents & POLLIN) {
            followSettings();
            uint8_t buf[4096];
            ssize_t n = read(pty.master(), buf, sizeof buf);
            if (n > 0) {
                line.queue(buf, static_cast<size_t>(n));
                moved = true;
            }
        }
        if (toPtyAt < toPty.size()) {
            ssize_t n = write(pty.master(), toPty.data() + toPtyAt, toPty.size() - toPtyAt);
            if (n > 0) {
                toPtyAt += static_cast<size_t>(n);
                moved = true;
            }
            if (toPtyAt == toPty.size()) {
                toPty.clear();
                toPtyAt = 0;
            }
        }
        // From the port only once the pty took the last batch: a slow
        // reader leaves the bytes in the driver, where flow control holds.
        // While no program has the link open, what comes is dropped (and
        // counted): the next program starts clean.
        if (line.pump(&toPty, toPty.empty() ? 8192 : 0)) moved = true;
        if (open == 0 && !toPty.empty()) {
            droppedWhileClosed += toPty.size() - toPtyAt;
            toPty.clear();
            toPtyAt = 0;
        }
        auto now = Clock::now();
        if (now - lastCheck >= std::chrono::milliseconds(10)) {
            lastCheck = now;
            followSettings();
            followPort();
        }
        // A driver that went away hangs the link up, as a device that goes
        // away does: the program reads end of file and its writes fail.
        if (now - lastAlive >= std::chrono::milliseconds(100)) {
            lastAlive = now;
            if (!port.alive()) {
                fmt::print(stderr, "port {}: the driver has gone away: the link hangs up\n", o.port);
                exitCode = 1;
                break;
            }
        }
        // The settings are looked at every 10 ms even on a quiet link.
        idleMs = moved ? 0 : std::min(idleMs + 1, 10);
    }
    if (child > 0) {
        // Stopped before the program ended: it loses its line.
        kill(child, SIGHUP);
    }
    if (closing && g_stop && !line.done(closingMark)) {
        qm::Port::Events e;
        uint64_t held = line.queued() + (port.events(&e) ? e.txWaiting : 0);
        line.purge(false, true);
        fmt::print(stderr, "port {}: discarded {} bytes the line had not taken\n", o.port, held);
    }
    return exitCode;
}

}  // namespace qmcli
