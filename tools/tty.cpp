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
#include "client/output_file.h"
#include "tools/tty.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "net/peer.h"
#include "platform/names.h"
#include "tools/port_line.h"
#include "tools/tty_speed.h"

namespace qmcli {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
void OnStop(int) { g_stop = true; }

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

// Writes the line the port runs at back, so the program sees it.
void WriteBack(int fd, const qm::LineSettings& settings) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return;
    qm::ToTermios(settings, &t);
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
    // Takes the events that came; returns how many programs have it open.
    int update() {
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while (fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < n;) {
                auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->mask & IN_OPEN) ++count_;
                if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && count_ > 0) --count_;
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

}  // namespace

void AddTtyOptions(CLI::App* tty, TtyOptions* o) {
    tty->add_option("PORT", o->port, "port")->required();
    tty->add_option("--link", o->link, "symlink to create to the pty (removed on exit)");
    tty->footer(
        "\nThe pty's termios settings (any rate the board makes, custom ones too; stop bits,\n"
        "CRTSCTS, IXON/IXOFF) become the port's. Data bits and parity do not cross a pty (the\n"
        "kernel keeps a pty at 8 bits, no parity), nor do modem-line ioctls and break: use\n"
        "quillmar config|rts|dtr|break, or quillmar serve, for those.\nExamples:\n"
        "  quillmar tty 0 --link ttyQ0 &\n  picocom -b 115200 ttyQ0\n"
        "  python3 -c \"import serial; s = serial.Serial('ttyQ0', 921600, rtscts=True)\"");
}

int Tty(const TtyOptions& o) {
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // A fresh Linux serial port: 9600 8N1, raw, DTR and RTS up.
    PortLine line(o.port, "9600,8N1");
    Pty pty(o.link);
    termios t;
    tcgetattr(pty.slave(), &t);
    cfmakeraw(&t);
    qm::ToTermios(line.settings(), &t);
    t.c_cflag |= HUPCL;  // as a serial port's termios starts (a pty's does not)
    tcsetattr(pty.slave(), TCSANOW, &t);
    Asked seen = ReadAsked(pty.slave());
    Users& users = pty.users();
    int open = users.update();
    uint64_t droppedWhileClosed = 0;
    bool hungUp = false;  // DTR and RTS dropped at a last close with HUPCL
    bool droppedByB0 = false;  // DTR dropped by a rate of 0
    fmt::print(stderr, "port {} is {}{}; {}\n", o.port, pty.path(),
               o.link.empty() ? "" : " (" + o.link + ")", line.describe());

    // What the program wrote before a change of settings leaves the port
    // first, at the settings it was written for.
    auto sendQueued = [&] {
        qm::Port& port = *line.target().port;
        for (int i = 0; i < 100000 && line.queued() > 0 && !g_stop; ++i) {
            qm::Port::Events e;
            bool published = port.events(&e);
            if (!line.pump(nullptr, 0) && published) port.waitEvents(e.sequence, 20);
        }
        std::string why;
        port.drain(5000, &why);
    };
    // A change of the program's settings reaches the port before any byte
    // it writes after it: looked at before every read from the pty.
    auto followSettings = [&] {
        Asked cur = ReadAsked(pty.slave());
        if (cur.same(seen)) return;
        qm::LineSettings want = qm::FromTermios(cur.t);
        if (cur.custom) want.baudRate = static_cast<int32_t>(cur.custom);
        sendQueued();
        if (cfgetospeed(&cur.t) == B0) {  // hang up: drop DTR
            line.setDtr(false);
            droppedByB0 = true;
        } else {
            if (droppedByB0) line.setDtr(true);
            droppedByB0 = false;
            if (!want.baudRate || !line.applyAll(want)) {
                fmt::print(stderr, "port {}: {}: it stays {}\n", o.port,
                           want.baudRate ? line.refused() : "a rate this port does not know",
                           line.describe());
                WriteBack(pty.slave(), line.settings());
                cur = ReadAsked(pty.slave());
            } else {
                fmt::print(stderr, "port {}: {}\n", o.port, line.describe());
            }
        }
        seen = cur;
    };
    // The last program closed the link: as a serial port at its last
    // close, and nothing left behind for the next program.
    auto lastClose = [&] {
        ioctl(pty.slave(), TIOCNXCL);
        tcflush(pty.slave(), TCIFLUSH);  // what it never read
        termios cur;
        if (tcgetattr(pty.slave(), &cur) == 0 && (cur.c_cflag & HUPCL)) {
            line.setDtr(false);
            line.setRts(false);
            hungUp = true;
        }
    };
    auto firstOpen = [&] {
        if (hungUp) {
            line.setDtr(true);
            line.setRts(true);
            hungUp = false;
        }
        if (droppedWhileClosed) {
            fmt::print(stderr, "port {}: dropped {} bytes that came while no program had the link open\n",
                       o.port, droppedWhileClosed);
            droppedWhileClosed = 0;
        }
    };

    std::vector<uint8_t> toPty;
    size_t toPtyAt = 0;
    auto lastCheck = Clock::now();
    int idleMs = 0;
    // Asleep until the program writes, the pty takes more, a program opens
    // or closes the link, or the driver reports something on the port: a
    // reply goes on at once.
    qm::EventWatch portEvents(*line.target().port);
    while (!g_stop) {
        pollfd ps[3] = {{pty.master(), 0, 0}, {portEvents.fd(), POLLIN, 0}, {users.fd(), POLLIN, 0}};
        pollfd& p = ps[0];
        if (line.queued() < 64 * 1024) p.events |= POLLIN;
        if (toPtyAt < toPty.size()) p.events |= POLLOUT;
        poll(ps, 3, idleMs);
        if (ps[1].revents & POLLIN) portEvents.clear();
        bool moved = false;
        if (ps[2].revents & POLLIN) {
            int now = users.update();
            if (open > 0 && now == 0) lastClose();
            if (open == 0 && now > 0) firstOpen();
            open = now;
        }
        if (p.revents & POLLIN) {
            followSettings();
            uint8_t buf[16384];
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
        }
        // The settings are looked at every 10 ms even on a quiet link.
        idleMs = moved ? 0 : std::min(idleMs + 1, 10);
    }
    return 0;
}

}  // namespace qmcli
