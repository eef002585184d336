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

#include "tools/port_line.h"

namespace qmcli {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
void OnStop(int) { g_stop = true; }

struct Speed {
    speed_t code;
    uint32_t baud;
};
constexpr Speed kSpeeds[] = {
    {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
    {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
    {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
    {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000},
    {B1500000, 1500000}, {B2000000, 2000000},
};

uint32_t BaudOf(speed_t code) {
    for (const Speed& s : kSpeeds) {
        if (s.code == code) return s.baud;
    }
    return 0;
}

speed_t CodeOf(uint32_t baud) {
    for (const Speed& s : kSpeeds) {
        if (s.baud == baud) return s.code;
    }
    return B9600;
}

// What a termios asks of the line.
struct Wanted {
    rfc2217::Setup setup;
    rfc2217::Flow flow = rfc2217::Flow::None;
    bool hangup = false;  // B0: drop DTR
};

Wanted FromTermios(const termios& t) {
    Wanted w;
    speed_t code = cfgetospeed(&t);
    w.hangup = code == B0;
    w.setup.baud = BaudOf(code);
    switch (t.c_cflag & CSIZE) {
        case CS5: w.setup.dataBits = 5; break;
        case CS6: w.setup.dataBits = 6; break;
        case CS7: w.setup.dataBits = 7; break;
        default: w.setup.dataBits = 8; break;
    }
    if (!(t.c_cflag & PARENB)) w.setup.parity = rfc2217::kParityNone;
    else if (t.c_cflag & CMSPAR) w.setup.parity = (t.c_cflag & PARODD) ? rfc2217::kParityMark : rfc2217::kParitySpace;
    else w.setup.parity = (t.c_cflag & PARODD) ? rfc2217::kParityOdd : rfc2217::kParityEven;
    if (t.c_cflag & CSTOPB) w.setup.stopSize = w.setup.dataBits == 5 ? rfc2217::kStopOneAndHalf : rfc2217::kStopTwo;
    else w.setup.stopSize = rfc2217::kStopOne;
    if (t.c_cflag & CRTSCTS) w.flow = rfc2217::Flow::Hardware;
    else if (t.c_iflag & (IXON | IXOFF)) w.flow = rfc2217::Flow::XonXoff;
    return w;
}

void ToTermios(const rfc2217::Setup& s, rfc2217::Flow flow, termios* t) {
    cfsetspeed(t, CodeOf(s.baud));
    t->c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t->c_cflag |= s.dataBits == 5 ? CS5 : s.dataBits == 6 ? CS6 : s.dataBits == 7 ? CS7 : CS8;
    if (s.parity != rfc2217::kParityNone) t->c_cflag |= PARENB;
    if (s.parity == rfc2217::kParityOdd || s.parity == rfc2217::kParityMark) t->c_cflag |= PARODD;
    if (s.parity == rfc2217::kParityMark || s.parity == rfc2217::kParitySpace) t->c_cflag |= CMSPAR;
    if (s.stopSize != rfc2217::kStopOne) t->c_cflag |= CSTOPB;
    if (flow == rfc2217::Flow::Hardware) t->c_cflag |= CRTSCTS;
}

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
        // Yours alone, whatever mode the pty file system hands out.
        fchmod(slave_, 0600);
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
    PortLine line(o.port, "9600,8N1", rfc2217::Flow::None);
    Pty pty(o.link);
    termios t;
    tcgetattr(pty.slave(), &t);
    cfmakeraw(&t);
    ToTermios(line.setup(), line.flow(), &t);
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
                Wanted w = FromTermios(cur);
                if (w.hangup) {
                    line.setDtr(false);
                } else {
                    if (!line.dtr()) line.setDtr(true);
                    if (!w.setup.baud || !line.applyAll(w.setup, w.flow)) {
                        fmt::print(stderr, "port {}: {}: it stays {}\n", o.port,
                                   w.setup.baud ? line.refused() : "a rate this port does not know",
                                   line.describe());
                        // Written back, so the program sees what the port runs at.
                        ToTermios(line.setup(), line.flow(), &cur);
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
