// libquillmar_tty.so: loaded into a program (LD_PRELOAD, or quillmar tty
// --run), it makes a tty link a whole serial port for that program. A pty
// keeps 8 bits without parity and has no modem lines, break or drain; for
// a descriptor on a link, the calls that need them go to the bridge
// serving the link, which does them on the port itself: data bits and
// parity in tcsetattr/tcgetattr and the TCGETS/TCSETS ioctls (termios2 and
// custom rates too), the modem-line ioctls (TIOCMGET/SET/BIS/BIC,
// TIOCMIWAIT, TIOCGICOUNT), break (tcsendbreak, TCSBRK, TCSBRKP,
// TIOCSBRK/CBRK), tcdrain and tcflush. Any other descriptor, and a link
// whose bridge has gone, gets the C library's own call unchanged.
//
// Loaded into programs nobody here wrote: nothing here throws, allocates
// on a hot path or keeps state between calls; one short-lived connection
// per request keeps it safe across threads and fork.
#include <dlfcn.h>
#include <fcntl.h>
#include <errno.h>
#include <linux/serial.h>
#include <poll.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "tools/tty/tty_control.h"

// The kernel's own termios records for the TCGETS and TCGETS2 ioctls (the
// C library's struct termios is laid out differently).
struct termios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
namespace {
struct KernelTermios {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
};

#ifndef BOTHER
constexpr tcflag_t BOTHER = 0010000;
#endif
constexpr tcflag_t kFrameBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
// Unix98 pty slaves.
constexpr unsigned kPtyMajorFirst = 136, kPtyMajorLast = 143;

template <typename F>
F Real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
using IoctlFn = int (*)(int, unsigned long, ...);
using GetAttrFn = int (*)(int, struct termios*);
using FlushFn = int (*)(int, int);

int RealIoctl(int fd, unsigned long request, void* arg) {
    static IoctlFn real = Real<IoctlFn>("ioctl");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, request, arg);
}

// A connection to the abstract socket `name` whose peer is the pty's
// owner or root, or -1.
int ConnectTo(const char* name, size_t length, uid_t owner) {
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (length > sizeof a.sun_path) length = sizeof a.sun_path;
    memcpy(a.sun_path, name, length);
    ucred peer{};
    socklen_t len = sizeof peer;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length)) != 0 ||
        getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || (peer.uid != 0 && peer.uid != owner)) {
        close(s);
        return -1;
    }
    return s;
}

// A connection to the bridge of the link fd is on, or -1 when fd is no
// link (or its bridge is not there, or is not the pty's owner's). The
// bridge's name has a random part: it is found among the abstract socket
// names in /proc/net/unix ("@quillmar-tty-RDEV-...").
int Connect(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
    unsigned maj = major(st.st_rdev);
    if (maj < kPtyMajorFirst || maj > kPtyMajorLast) return -1;
    std::string prefix = ttyctl::SocketPrefix(st.st_rdev);
    int table = open("/proc/net/unix", O_RDONLY | O_CLOEXEC);
    if (table < 0) return -1;
    // Read line by line through a fixed buffer: a line longer than it is
    // not one of ours.
    char buffer[4096];
    size_t have = 0;
    int found = -1;
    bool eof = false;
    while (found < 0 && !eof) {
        ssize_t n = read(table, buffer + have, sizeof buffer - have);
        if (n <= 0) eof = true;
        else have += static_cast<size_t>(n);
        size_t at = 0;
        for (;;) {
            char* nl = static_cast<char*>(memchr(buffer + at, '\n', have - at));
            if (!nl) break;
            *nl = 0;
            // The path is the last field; an abstract one starts with '@'.
            const char* path = strrchr(buffer + at, ' ');
            if (path && path[1] == '@' && strncmp(path + 2, prefix.data() + 1, prefix.size() - 1) == 0) {
                std::string name = std::string(1, '\0') + (path + 2);
                found = ConnectTo(name.data(), name.size(), st.st_uid);
                if (found >= 0) break;
            }
            at = static_cast<size_t>(nl - buffer) + 1;
        }
        if (at == 0 && have == sizeof buffer) have = 0;  // an overlong line
        memmove(buffer, buffer + at, have - at);
        have -= at;
    }
    close(table);
    return found;
}

// The bridge of the link a descriptor is on, connected once for one
// request (the bridge answers one request per connection). A descriptor
// that is no link (or whose bridge has gone) has none: its call goes to
// the C library, with its arguments untouched.
class Bridge {
public:
    explicit Bridge(int fd) {
        int saved = errno;
        s_ = Connect(fd);
        errno = saved;
    }
    ~Bridge() {
        int saved = errno;
        if (s_ >= 0) close(s_);
        errno = saved;
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    explicit operator bool() const { return s_ >= 0; }

    // One request: true once answered in *reply; false with errno saying
    // why (EINTR when a signal came while waiting).
    bool ask(const ttyctl::Request& request, ttyctl::Reply* reply) {
        // What waits for the line (a drain, new settings after the bytes
        // before them, a break, a modem wait) takes as long as it takes, as
        // in the kernel; anything else is answered at once, or the bridge
        // is stuck and the call fails.
        bool waits = request.op == ttyctl::kSet || request.op == ttyctl::kDrain || request.op == ttyctl::kBreak ||
                     request.op == ttyctl::kBreakOn || request.op == ttyctl::kBreakOff ||
                     request.op == ttyctl::kModemWait;
        if (!waits) {
            timeval limit{10, 0};
            setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
        if (send(s_, &request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
            errno = EIO;
            return false;
        }
        ssize_t n = recv(s_, reply, sizeof *reply, 0);
        if (n == static_cast<ssize_t>(sizeof *reply)) {
            if (reply->error == 0) return true;
            errno = reply->error;
        } else if (n >= 0 || errno != EINTR) {
            errno = EIO;  // the bridge went away mid-request, or did not answer
        }
        return false;
    }
    bool simple(uint32_t op, uint32_t arg, ttyctl::Reply* reply = nullptr) {
        ttyctl::Request r;
        r.op = op;
        r.arg = arg;
        ttyctl::Reply local;
        return ask(r, reply ? reply : &local);
    }
    // The frame the port runs, over what the pty reports.
    void overlay(tcflag_t* cflag) {
        ttyctl::Reply reply;
        if (simple(ttyctl::kGet, 0, &reply)) *cflag = (*cflag & ~kFrameBits) | (reply.cflag & kFrameBits);
    }
    bool setAll(tcflag_t iflag, tcflag_t oflag, tcflag_t cflag, tcflag_t lflag, const cc_t* cc, size_t ccCount,
                uint32_t customRate) {
        ttyctl::Request r;
        r.op = ttyctl::kSet;
        r.iflag = iflag;
        r.oflag = oflag;
        r.cflag = cflag;
        r.lflag = lflag;
        memcpy(r.cc, cc, ccCount < sizeof r.cc ? ccCount : sizeof r.cc);
        r.rate = customRate;
        ttyctl::Reply reply;
        return ask(r, &reply);
    }

private:
    int s_ = -1;
};

int Result(bool answered) { return answered ? 0 : -1; }

uint32_t BreakMs(int deciseconds) { return deciseconds <= 0 ? 250 : static_cast<uint32_t>(deciseconds) * 100; }

// Linux's TIOCM bits and the port's modem lines are the same words.
constexpr uint32_t kModemBits = TIOCM_DTR | TIOCM_RTS;

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    uintptr_t value = reinterpret_cast<uintptr_t>(arg);
    switch (request) {
        case TIOCMGET: case TIOCMSET: case TIOCMBIS: case TIOCMBIC: case TIOCMIWAIT: case TIOCGICOUNT:
        case TCSBRK: case TCSBRKP: case TIOCSBRK: case TIOCCBRK: case TCGETS: case TCGETS2:
        case TCSETS: case TCSETSW: case TCSETSF: case TCSETS2: case TCSETSW2: case TCSETSF2: case TCFLSH:
            break;
        default:
            return RealIoctl(fd, request, arg);
    }
    Bridge bridge(fd);
    if (!bridge) return RealIoctl(fd, request, arg);
    // A link's calls: a pointer argument the kernel would refuse is
    // refused the same way, never followed.
    switch (request) {
        case TIOCMGET: case TIOCMSET: case TIOCMBIS: case TIOCMBIC: case TIOCGICOUNT:
        case TCSETS: case TCSETSW: case TCSETSF: case TCSETS2: case TCSETSW2: case TCSETSF2:
            if (!arg) {
                errno = EFAULT;
                return -1;
            }
            break;
        default:
            break;
    }
    ttyctl::Reply reply;
    bool answered = false;
    switch (request) {
        case TIOCMGET:
            answered = bridge.simple(ttyctl::kModemGet, 0, &reply);
            if (answered) *static_cast<int*>(arg) = static_cast<int>(reply.value);
            break;
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC: {
            uint32_t bits = static_cast<uint32_t>(*static_cast<const int*>(arg)) & kModemBits;
            uint32_t op = request == TIOCMSET ? ttyctl::kModemSet : request == TIOCMBIS ? ttyctl::kModemBis : ttyctl::kModemBic;
            answered = bridge.simple(op, bits);
            break;
        }
        case TIOCMIWAIT:
            answered = bridge.simple(ttyctl::kModemWait, static_cast<uint32_t>(value));
            break;
        case TIOCGICOUNT:
            answered = bridge.simple(ttyctl::kCounts, 0, &reply);
            if (answered) {
                serial_icounter_struct c{};
                c.cts = static_cast<int>(reply.counts[0]);
                c.dsr = static_cast<int>(reply.counts[1]);
                c.rng = static_cast<int>(reply.counts[2]);
                c.dcd = static_cast<int>(reply.counts[3]);
                c.rx = static_cast<int>(reply.counts[4]);
                c.tx = static_cast<int>(reply.counts[5]);
                c.frame = static_cast<int>(reply.counts[6]);
                c.overrun = static_cast<int>(reply.counts[7]);
                c.parity = static_cast<int>(reply.counts[8]);
                c.brk = static_cast<int>(reply.counts[9]);
                c.buf_overrun = static_cast<int>(reply.counts[10]);
                memcpy(arg, &c, sizeof c);
            }
            break;
        case TCSBRK:  // 0: a break; otherwise what tcdrain does
            answered = value == 0 ? bridge.simple(ttyctl::kBreak, 250) : bridge.simple(ttyctl::kDrain, 0);
            break;
        case TCSBRKP:
            answered = bridge.simple(ttyctl::kBreak, BreakMs(static_cast<int>(value)));
            break;
        case TIOCSBRK:
            answered = bridge.simple(ttyctl::kBreakOn, 0);
            break;
        case TIOCCBRK:
            answered = bridge.simple(ttyctl::kBreakOff, 0);
            break;
        case TCGETS: {
            int rc = RealIoctl(fd, request, arg);
            if (rc == 0) bridge.overlay(&static_cast<KernelTermios*>(arg)->c_cflag);
            return rc;
        }
        case TCGETS2: {
            int rc = RealIoctl(fd, request, arg);
            if (rc == 0) bridge.overlay(&static_cast<termios2*>(arg)->c_cflag);
            return rc;
        }
        case TCSETS:
        case TCSETSW:
        case TCSETSF: {
            auto* t = static_cast<const KernelTermios*>(arg);
            answered = bridge.setAll(t->c_iflag, t->c_oflag, t->c_cflag, t->c_lflag, t->c_cc, sizeof t->c_cc, 0);
            if (answered && request == TCSETSF) RealIoctl(fd, TCFLSH, reinterpret_cast<void*>(TCIFLUSH));
            break;
        }
        case TCSETS2:
        case TCSETSW2:
        case TCSETSF2: {
            auto* t = static_cast<const termios2*>(arg);
            uint32_t rate = (t->c_cflag & CBAUD) == BOTHER ? t->c_ospeed : 0;
            answered = bridge.setAll(t->c_iflag, t->c_oflag, t->c_cflag, t->c_lflag, t->c_cc, sizeof t->c_cc, rate);
            if (answered && request == TCSETSF2) RealIoctl(fd, TCFLSH, reinterpret_cast<void*>(TCIFLUSH));
            break;
        }
        case TCFLSH: {
            int rc = RealIoctl(fd, request, arg);
            if (rc == 0) bridge.simple(ttyctl::kFlush, static_cast<uint32_t>(value));
            return rc;
        }
        default:
            break;
    }
    return Result(answered);
}

int tcgetattr(int fd, struct termios* t) noexcept {
    static GetAttrFn real = Real<GetAttrFn>("tcgetattr");
    int rc = real ? real(fd, t) : -1;
    if (rc == 0) {
        Bridge bridge(fd);
        if (bridge) bridge.overlay(&t->c_cflag);
    }
    return rc;
}

int tcsetattr(int fd, int action, const struct termios* t) noexcept {
    using SetAttrFn = int (*)(int, int, const struct termios*);
    static SetAttrFn real = Real<SetAttrFn>("tcsetattr");
    Bridge bridge(fd);
    if (!t || !bridge) return real ? real(fd, action, t) : -1;
    bool answered = bridge.setAll(t->c_iflag, t->c_oflag, t->c_cflag, t->c_lflag, t->c_cc, sizeof t->c_cc, 0);
    if (answered && action == TCSAFLUSH) RealIoctl(fd, TCFLSH, reinterpret_cast<void*>(TCIFLUSH));
    return Result(answered);
}

int tcsendbreak(int fd, int duration) noexcept {
    using BreakFn = int (*)(int, int);
    static BreakFn real = Real<BreakFn>("tcsendbreak");
    Bridge bridge(fd);
    if (!bridge) return real ? real(fd, duration) : -1;
    // As the C library: a duration in milliseconds, rounded up to tenths.
    return Result(bridge.simple(ttyctl::kBreak, BreakMs(duration <= 0 ? 0 : (duration + 99) / 100)));
}

int tcdrain(int fd) {
    using DrainFn = int (*)(int);
    static DrainFn real = Real<DrainFn>("tcdrain");
    Bridge bridge(fd);
    if (!bridge) return real ? real(fd) : -1;
    return Result(bridge.simple(ttyctl::kDrain, 0));
}

int tcflush(int fd, int queue) noexcept {
    static FlushFn real = Real<FlushFn>("tcflush");
    int rc = real ? real(fd, queue) : -1;
    if (rc == 0) {
        Bridge bridge(fd);
        if (bridge) bridge.simple(ttyctl::kFlush, static_cast<uint32_t>(queue));
    }
    return rc;
}

}  // extern "C"
