// quillmar tty: a pty whose slave is the port for ordinary serial
// software. The data goes both ways; the termios settings a program puts
// on the slave (rate, size, parity, stop bits, CRTSCTS, IXON/IXOFF) are
// watched and become the port's line settings, and a rate the board's
// clock cannot make is written back as the rate the port keeps, as a
// Linux serial driver writes back the rate it really set.
#include "client/output_file.h"
#include "tools/tty.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "net/peer.h"
#include "platform/names.h"
#include "tools/port_line.h"

namespace qmcli {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
void OnStop(int) { g_stop = true; }

bool Same(const termios& a, const termios& b) {
    return a.c_cflag == b.c_cflag && a.c_iflag == b.c_iflag && cfgetospeed(&a) == cfgetospeed(&b);
}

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

private:
    int master_ = -1, slave_ = -1;
    std::string path_, link_;
};

}  // namespace

void AddTtyOptions(CLI::App* tty, TtyOptions* o) {
    tty->add_option("PORT", o->port, "port")->required();
    tty->add_option("--link", o->link, "symlink to create to the pty (removed on exit)");
    tty->footer(
        "\nThe pty's termios settings (rate, size, parity, stop bits, CRTSCTS, IXON/IXOFF) become\n"
        "the port's; modem-line ioctls and break do not cross a pty: use quillmar rts|dtr|break\n"
        "or quillmar serve for those.\nExamples:\n"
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
    tcsetattr(pty.slave(), TCSANOW, &t);
    termios seen = t;
    fmt::print(stderr, "port {} is {}{}; {}\n", o.port, pty.path(),
               o.link.empty() ? "" : " (" + o.link + ")", line.describe());

    std::vector<uint8_t> toPty;
    size_t toPtyAt = 0;
    auto lastCheck = Clock::now();
    int idleMs = 0;
    // Asleep until the program writes, the pty takes more, or the driver
    // reports something on the port: a reply goes on at once.
    qm::EventWatch portEvents(*line.target().port);
    while (!g_stop) {
        pollfd ps[2] = {{pty.master(), 0, 0}, {portEvents.fd(), POLLIN, 0}};
        pollfd& p = ps[0];
        if (line.queued() < 64 * 1024) p.events |= POLLIN;
        if (toPtyAt < toPty.size()) p.events |= POLLOUT;
        poll(ps, 2, idleMs);
        if (ps[1].revents & POLLIN) portEvents.clear();
        bool moved = false;
        if (p.revents & POLLIN) {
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
        if (line.pump(&toPty, toPty.empty() ? 8192 : 0)) moved = true;
        auto now = Clock::now();
        if (now - lastCheck >= std::chrono::milliseconds(10)) {
            lastCheck = now;
            termios cur;
            if (tcgetattr(pty.slave(), &cur) == 0 && !Same(cur, seen)) {
                qm::LineSettings want = qm::FromTermios(cur);
                if (cfgetospeed(&cur) == B0) {  // hang up: drop DTR
                    line.setDtr(false);
                } else {
                    if (!line.dtr()) line.setDtr(true);
                    if (!want.baudRate || !line.applyAll(want)) {
                        fmt::print(stderr, "port {}: {}: it stays {}\n", o.port,
                                   want.baudRate ? line.refused() : "a rate this port does not know",
                                   line.describe());
                        // Written back, so the program sees what the port runs at.
                        qm::ToTermios(line.settings(), &cur);
                        tcsetattr(pty.slave(), TCSANOW, &cur);
                        tcgetattr(pty.slave(), &cur);
                    } else {
                        fmt::print(stderr, "port {}: {}\n", o.port, line.describe());
                    }
                }
                seen = cur;
            }
        }
        // The settings are looked at every 10 ms even on a quiet link.
        idleMs = moved ? 0 : std::min(idleMs + 1, 10);
    }
    return 0;
}

}  // namespace qmcli
