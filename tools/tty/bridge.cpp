#include "tools/tty/bridge.h"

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

const char* const kPreloadName = "libquillmar_tty.so";

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_childExited{false};
void OnChild(int) { g_childExited = true; }

// What comes before the port is taken: the process's timer slack and
// signals, and the preload library (its path) when a program is to run.
std::string Prepare(const TtyOptions& o) {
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
    return preload;
}

}  // namespace

// The port as it is, as a serial device keeps its settings from one
// program to the next; a port nobody set up starts as a fresh Linux
// serial port: 9600 8N1, raw, DTR and RTS up.
Bridge::Bridge(const TtyOptions& o)
    : o_(o), preload_(Prepare(o)), line_(o.port, "9600,8N1", true, true), port_(*line_.target().port), pty_(o.link) {
    termios t;
    tcgetattr(pty_.slave(), &t);
    cfmakeraw(&t);
    t.c_cflag |= HUPCL;  // as a serial port's termios starts (a pty's does not)
    tcsetattr(pty_.slave(), TCSANOW, &t);
    WriteBack(pty_.slave(), line_.settings());
    seen_ = ReadAsked(pty_.slave());
    {
        qm::LineSettings now;
        port_.settings(&now, &settingsVersion_);
    }
    open_ = pty_.users().fd() < 0 ? 1 : 0;
    peer::Policy policy;
    {
        std::string why;
        if (!peer::PolicyOfDirectory(names::NamespaceDirectory(g_namespace), &policy, &why)) policy = {};
    }
    struct stat slaveStat {};
    fstat(pty_.slave(), &slaveStat);
    control_ = std::make_unique<Control>(slaveStat.st_rdev, policy);
    if (!control_->error().empty()) {
        // Without it the preload library cannot reach the port: a program
        // run for it would get errors for what it asks of the line.
        if (!o_.run.empty()) Fail(fmt::format("cannot make the link's request socket: {}", control_->error()));
        fmt::print(stderr, "quillmar: programs with the preload library cannot reach this link: {}\n", control_->error());
    }
    fmt::print(stderr, "port {} is {}{}; {}\n", o_.port, pty_.path(),
               o_.link.empty() ? "" : " (" + o_.link + ")", line_.describe());

    // The program to run, with the library, once everything is ready. Its
    // Ctrl-C is its own (it shares our terminal); the link ends when it
    // does.
    if (!o_.run.empty()) {
        child_ = fork();
        if (child_ == 0) {
            const char* old = getenv("LD_PRELOAD");
            std::string libs = preload_ + (old && *old ? std::string(" ") + old : "");
            setenv("LD_PRELOAD", libs.c_str(), 1);
            setenv("QUILLMAR_TTY", (o_.link.empty() ? pty_.path() : o_.link).c_str(), 1);
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaction(sig, &dfl, nullptr);
            std::vector<char*> argv;
            for (const std::string& a : o_.run) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            fmt::print(stderr, "quillmar: cannot run {}: {}\n", o_.run[0], std::strerror(errno));
            _exit(127);
        }
        if (child_ < 0) Fail(fmt::format("cannot run {}: {}", o_.run[0], std::strerror(errno)));
        // From now on Ctrl-C goes to the program; SIGTERM still ends us.
        signal(SIGINT, SIG_IGN);
    }
}

// Everything the program wrote so far: it waits for our answer, so all
// of it came before whatever it asks now. A read that finds nothing
// waits for the pty's own queue to be handed over first, which a
// count of what is readable does not.
void Bridge::takeWritten() {
    uint8_t buf[16384];
    for (;;) {
        ssize_t n = read(pty_.master(), buf, sizeof buf);
        if (n <= 0) return;
        line_.queue(buf, static_cast<size_t>(n));
    }
}

// The program's termios as port settings. What a pty cannot keep (data
// bits, parity) is the port's unless the program said it (the
// preload library sends the whole termios: `whole`).
qm::LineSettings Bridge::wanted(const Asked& cur, bool whole) {
    qm::LineSettings want = LineSettings::fromTermios(cur.t);
    if (cur.custom) want.baudRate = static_cast<int32_t>(cur.custom);
    if (!whole) {
        // The port's framing as it is now, even if set a moment ago.
        qm::LineSettings framing = line_.settings();
        if (!line_.pending()) port_.settings(&framing);
        want.dataBits = framing.dataBits;
        want.parity = framing.parity;
        if (want.dataBits == 5 && want.stopBits == 2) want.stopBits = 3;
    }
    want.xonChar = line_.settings().xonChar;
    want.xoffChar = line_.settings().xoffChar;
    return want;
}

// Makes `cur` the port's settings once what was written before has
// left. `id` is what to wait for, 0 when the port keeps its own (the
// rate was written back to the pty); `nearest` when the rate asked for
// became the nearest the clock makes (the pty is to show it).
Bridge::Applied Bridge::apply(const Asked& cur, bool whole) {
    if (cfgetospeed(&cur.t) == B0 && !cur.custom) {  // hang up: drop DTR
        line_.setDtr(false);
        droppedByB0_ = true;
        return {line_.mark(), false};
    }
    if (droppedByB0_) line_.setDtr(true);
    droppedByB0_ = false;
    qm::LineSettings want = wanted(cur, whole);
    // A rate the clock cannot make becomes the nearest it can, as a
    // Linux serial driver picks the nearest divisor and writes the
    // rate it set back into the termios.
    std::string why;
    bool nearest = false;
    if (line_.clockHz() && want.baudRate > 0 && !qm::CheckRate(line_.clockHz(), want.baudRate, &why)) {
        if (int64_t rate = qm::NearestRate(line_.clockHz(), want.baudRate)) {
            fmt::print(stderr, "port {}: {}: using {}\n", o_.port, why, rate);
            want.baudRate = static_cast<int32_t>(rate);
            nearest = true;
        }
    }
    bool changes = !want.sameLine(line_.settings());
    uint64_t id = want.baudRate ? line_.applyInOrder(want) : 0;
    if (!id) {
        fmt::print(stderr, "port {}: {}: it stays {}\n", o_.port,
                   want.baudRate ? line_.refused() : "a rate this port does not know", line_.describe());
        WriteBack(pty_.slave(), line_.settings());
        return {};
    }
    if (changes) fmt::print(stderr, "port {}: {}\n", o_.port, line_.describe());
    return {id, nearest};
}

// A change of the program's settings on the pty (a program without the
// preload library) reaches the port before any byte it writes after
// it: looked at before every read from the pty.
void Bridge::followSettings() {
    Asked cur = ReadAsked(pty_.slave());
    if (cur.same(seen_)) return;
    // What was applied is what was seen: a change the program makes
    // meanwhile is the next one.
    Applied a = apply(cur, false);
    if (a.nearest) WriteBack(pty_.slave(), line_.settings());
    seen_ = a.id && !a.nearest ? cur : ReadAsked(pty_.slave());
}

// A change made elsewhere (quillmar config, another client) shows in
// the link's termios, as a second opener of a serial port sees it.
void Bridge::followPort() {
    qm::LineSettings now;
    uint32_t version = 0;
    if (line_.pending() || !port_.settings(&now, &version) || version == settingsVersion_) return;
    // Not over a change the program is making right now (the next pass
    // looks again).
    if (!ReadAsked(pty_.slave()).same(seen_)) return;
    settingsVersion_ = version;
    if (now.sameLine(line_.settings()) && now.xonChar == line_.settings().xonChar &&
        now.xoffChar == line_.settings().xoffChar) {
        return;
    }
    line_.adopt(now);
    WriteBack(pty_.slave(), now);
    seen_ = ReadAsked(pty_.slave());
}

// The last program closed the link: as a serial port at its last
// close, and nothing left behind for the next program. What it wrote
// still goes out. Exclusive mode ends with it, unless the next program
// has opened the link already: then the mode is that program's to set.
void Bridge::lastClose(bool reopened) {
    if (!reopened) ioctl(pty_.slave(), TIOCNXCL);
    tcflush(pty_.slave(), TCIFLUSH);  // what it never read
    termios cur;
    if (tcgetattr(pty_.slave(), &cur) == 0 && (cur.c_cflag & HUPCL)) {
        line_.setDtr(false);
        line_.setRts(false);
    }
}

// A program opened it: DTR and RTS rise, as a serial port's open raises
// them (unless its rate is 0), whoever left them down.
void Bridge::firstOpen() {
    if (!droppedByB0_) {
        line_.setDtr(true);
        line_.setRts(true);
    }
    if (droppedWhileClosed_) {
        fmt::print(stderr, "port {}: dropped {} bytes that came while no program had the link open\n",
                   o_.port, droppedWhileClosed_);
        droppedWhileClosed_ = 0;
    }
}

// A request from the preload library in a program on the link: true
// once answered in *r. Requests that follow the program's bytes
// (settings, breaks, drains) are queued with them and answered when
// carried out; the bridge goes on moving data meanwhile.
bool Bridge::serve(Control::Client& c, ttyctl::Reply* r) {
    const ttyctl::Request& q = c.request;
    qm::Port::Events e;
    bool published = port_.events(&e);
    auto frame = [&] {
        termios f{};
        line_.settings().toTermios(&f);
        r->cflag = f.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
        r->rate = static_cast<uint32_t>(line_.settings().baudRate);
    };
    // The first pass queues the operation; the others wait for it.
    auto inOrder = [&](auto&& queueIt) {
        if (!c.started) {
            c.started = true;
            takeWritten();
            c.op = queueIt();
        }
        return line_.done(c.op);
    };
    switch (q.op) {
        case ttyctl::kGet:
            frame();
            return true;
        case ttyctl::kSet: {
            if (!c.started) {
                Asked want;
                if (tcgetattr(pty_.slave(), &want.t) != 0) {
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
                    want.custom = static_cast<uint32_t>(line_.settings().baudRate);
                }
                c.started = true;
                takeWritten();
                Applied a = apply(want, true);
                c.op = a.id;
                // The pty takes the rest of the program's termios, with
                // the frame it can keep and the rate the port runs.
                termios onPty = want.t;
                if (!a.id || a.nearest) line_.settings().toTermios(&onPty);
                PtyFrame(&onPty);
                tcsetattr(pty_.slave(), TCSANOW, &onPty);
                speed_t code;
                uint32_t rate = static_cast<uint32_t>(line_.settings().baudRate);
                if (!droppedByB0_ && !qm::SpeedCode(rate, &code)) SetCustomRate(pty_.slave(), rate);
                seen_ = ReadAsked(pty_.slave());
            }
            if (!line_.done(c.op)) return false;
            frame();
            return true;
        }
        case ttyctl::kModemGet: {
            uint8_t msr = 0;
            if (port_.modemStatus(&msr) != qm::Status::Ok) {
                r->error = EIO;
                return true;
            }
            r->value = (line_.dtr() ? TIOCM_DTR : 0) | (line_.rts() ? TIOCM_RTS : 0) |
                       (msr & kMsrCts ? TIOCM_CTS : 0) | (msr & kMsrDsr ? TIOCM_DSR : 0) |
                       (msr & kMsrDcd ? TIOCM_CAR : 0) | (msr & kMsrRi ? TIOCM_RNG : 0);
            return true;
        }
        case ttyctl::kModemSet:
        case ttyctl::kModemBis:
        case ttyctl::kModemBic:
            for (uint32_t bit : {static_cast<uint32_t>(TIOCM_DTR), static_cast<uint32_t>(TIOCM_RTS)}) {
                bool on = bit == TIOCM_DTR ? line_.dtr() : line_.rts();
                bool want = q.op == ttyctl::kModemSet ? (q.arg & bit) != 0
                            : (q.arg & bit)           ? q.op == ttyctl::kModemBis
                                                      : on;
                if (want == on) continue;
                if (bit == TIOCM_DTR) line_.setDtr(want);
                else line_.setRts(want);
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
            if (!port_.counters(&n)) {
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
            return inOrder([&] { return line_.breakFor(std::min<uint32_t>(q.arg, 10000)); });
        case ttyctl::kBreakOn:
            return inOrder([&] { return line_.breakInOrder(true); });
        case ttyctl::kBreakOff:
            return inOrder([&] { return line_.breakInOrder(false); });
        case ttyctl::kDrain:
            return inOrder([&] { return line_.mark(); });
        case ttyctl::kFlush:
            if (q.arg == TCIFLUSH || q.arg == TCIOFLUSH) {
                toPty_.clear();
                toPtyAt_ = 0;
                line_.purge(true, false);
            }
            if (q.arg == TCOFLUSH || q.arg == TCIOFLUSH) {
                // What the program wrote so far goes, all the way to the UART.
                takeWritten();
                line_.purge(false, true);
            }
            return true;
        default:
            r->error = EINVAL;
            return true;
    }
}

bool Bridge::childDone() {
    if (child_ <= 0 || !g_childExited) return false;
    int status = 0;
    if (waitpid(child_, &status, WNOHANG) != child_) return false;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    child_ = -1;
    return true;
}

int Bridge::run() {
    // After the program ran: what it wrote leaves, for as long as a serial
    // port's close waits (closing_wait), then what is held is discarded.
    const auto kClosingWait = std::chrono::seconds(o_.closingWait);
    bool closing = false, closingSaid = false;
    uint64_t closingMark = 0;
    auto closingDeadline = Clock::now();

    auto lastCheck = Clock::now(), lastAlive = Clock::now();
    int idleMs = 0;
    // Asleep until the program writes, the pty takes more, a program opens
    // or closes the link, the library asks something, or the driver
    // reports something on the port: a reply goes on at once.
    qm::EventWatch portEvents(port_);
    std::vector<pollfd> ps;
    while (!g_stop) {
        if (!closing && childDone()) {
            takeWritten();
            closing = true;
            closingMark = line_.mark();
            closingDeadline = Clock::now() + kClosingWait;
            // The program is gone: Ctrl-C is ours again, and ends the wait.
            CatchStopSignals({SIGINT});
        }
        if (closing) {
            if (line_.done(closingMark)) break;
            if (!closingSaid && Clock::now() >= closingDeadline - kClosingWait + std::chrono::seconds(1)) {
                closingSaid = true;
                qm::Port::Events e;
                uint64_t held = line_.queued() + (port_.events(&e) ? e.txWaiting : 0);
                fmt::print(stderr, "port {}: waiting up to {} s for {} bytes to leave ({}); Ctrl-C discards them\n",
                           o_.port, kClosingWait.count(), held, port_.holdReason());
            }
            if (Clock::now() >= closingDeadline) {
                qm::Port::Events e;
                uint64_t held = line_.queued() + (port_.events(&e) ? e.txWaiting : 0);
                line_.purge(false, true);
                fmt::print(stderr, "port {}: discarded {} bytes the line did not take within {} s ({})\n", o_.port,
                           held, kClosingWait.count(), port_.holdReason());
                break;
            }
        }
        ps.assign({{pty_.master(), 0, 0}, {portEvents.fd(), POLLIN, 0}, {pty_.users().fd(), POLLIN, 0}});
        control_->addPolls(&ps);
        // From the program only what the port's ring takes now: the rest
        // stays in the pty, so the program's writes wait for the line.
        if (line_.queued() == 0 && !line_.pending()) ps[0].events |= POLLIN;
        if (toPtyAt_ < toPty_.size()) ps[0].events |= POLLOUT;
        auto wait = std::min<std::chrono::microseconds>(std::chrono::milliseconds(idleMs), line_.wakeIn());
        PollFor(ps.data(), ps.size(), wait);
        if (ps[1].revents & POLLIN) portEvents.clear();
        bool moved = false;
        if (ps[2].revents & POLLIN) {
            open_ = pty_.users().update([&](bool opened, bool reopened) { opened ? firstOpen() : lastClose(reopened); });
        }
        control_->service(&ps[3], [this](Control::Client& c, ttyctl::Reply* r) { return serve(c, r); });
        if (ps[0].revents & POLLIN) {
            followSettings();
            uint8_t buf[4096];
            ssize_t n = read(pty_.master(), buf, sizeof buf);
            if (n > 0) {
                line_.queue(buf, static_cast<size_t>(n));
                moved = true;
            }
        }
        if (toPtyAt_ < toPty_.size()) {
            ssize_t n = write(pty_.master(), toPty_.data() + toPtyAt_, toPty_.size() - toPtyAt_);
            if (n > 0) {
                toPtyAt_ += static_cast<size_t>(n);
                moved = true;
            }
            if (toPtyAt_ == toPty_.size()) {
                toPty_.clear();
                toPtyAt_ = 0;
            }
        }
        // From the port only once the pty took the last batch: a slow
        // reader leaves the bytes in the driver, where flow control holds.
        // While no program has the link open, what comes is dropped (and
        // counted): the next program starts clean.
        if (line_.pump(&toPty_, toPty_.empty() ? 8192 : 0)) moved = true;
        if (open_ == 0 && !toPty_.empty()) {
            droppedWhileClosed_ += toPty_.size() - toPtyAt_;
            toPty_.clear();
            toPtyAt_ = 0;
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
            if (!port_.alive()) {
                fmt::print(stderr, "port {}: the driver has gone away: the link hangs up\n", o_.port);
                exitCode_ = 1;
                break;
            }
        }
        // The settings are looked at every 10 ms even on a quiet link.
        idleMs = moved ? 0 : std::min(idleMs + 1, 10);
    }
    if (child_ > 0) {
        // Stopped before the program ended: it loses its line.
        kill(child_, SIGHUP);
    }
    if (closing && g_stop && !line_.done(closingMark)) {
        qm::Port::Events e;
        uint64_t held = line_.queued() + (port_.events(&e) ? e.txWaiting : 0);
        line_.purge(false, true);
        fmt::print(stderr, "port {}: discarded {} bytes the line had not taken\n", o_.port, held);
    }
    return exitCode_;
}

std::string PreloadPath() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return kPreloadName;
    std::string dir(exe, static_cast<size_t>(n));
    return dir.substr(0, dir.rfind('/') + 1) + kPreloadName;
}

}  // namespace qmcli
