#include "sim/lines.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>

#include "client/output_file.h"
#include "net/peer.h"
#include "net/rfc2217.h"
#include "platform/host.h"
#include "platform/names.h"
#include "sim/machine.h"

namespace sim {

namespace {

class NoLine : public Backend, public LineEnd {
public:
    NoLine(Uart* u, uint64_t now) {
        u->connect(this);
        u->setModemInputs(now, false, false, false, false);
    }
    void charOut(uint64_t, const LineChar&) override {}
    void modemOut(uint64_t, bool, bool) override {}
    std::string describe() const override { return "none"; }
};

class Loopback : public Backend, public LineEnd {
public:
    Loopback(Uart* u, uint64_t now) : u_(u) {
        u->connect(this);
        u->setFeeder(u);
        modemOut(now, u->rtsOut(), u->dtrOut());
    }
    void frameStart(uint64_t s, uint64_t e, const LineChar& c) override { u_->lineFrameStart(s, e, c); }
    void charOut(uint64_t t, const LineChar& c) override { u_->lineFrameEnd(t, c); }
    void lineBreak(uint64_t t, bool on) override { u_->lineBreak(t, on); }
    void modemOut(uint64_t t, bool rts, bool dtr) override {
        u_->setModemInputs(t, rts, dtr, dtr, dtr);
    }
    bool canAccept() override { return u_->rxHasRoom(); }
    const Uart* receiverUart() const override { return u_; }
    std::string describe() const override { return "loopback"; }

private:
    Uart* u_;
};

class NullModem : public Backend {
public:
    NullModem(Uart* a, Uart* b, std::string aName, std::string bName, uint64_t now)
        : ab_(b), ba_(a), aName_(std::move(aName)), bName_(std::move(bName)) {
        a->connect(&ab_);
        b->connect(&ba_);
        a->setFeeder(b);
        b->setFeeder(a);
        ab_.modemOut(now, a->rtsOut(), a->dtrOut());
        ba_.modemOut(now, b->rtsOut(), b->dtrOut());
    }
    std::string describe() const override { return "null-modem:" + aName_ + "-" + bName_; }

private:
    // One direction of the cable: what leaves one UART reaches the other.
    struct End : LineEnd {
        explicit End(Uart* to) : to(to) {}
        void frameStart(uint64_t s, uint64_t e, const LineChar& c) override {
            to->lineFrameStart(s, e, c);
        }
        void charOut(uint64_t t, const LineChar& c) override { to->lineFrameEnd(t, c); }
        void lineBreak(uint64_t t, bool on) override { to->lineBreak(t, on); }
        void modemOut(uint64_t t, bool rts, bool dtr) override {
            to->setModemInputs(t, rts, dtr, false, dtr);
        }
        bool canAccept() override { return to->rxHasRoom(); }
        const Uart* receiverUart() const override { return to; }
        Uart* to;
    };
    End ab_, ba_;
    std::string aName_, bName_;
};

constexpr size_t kBufferLimit = 64 * 1024;
// Bytes waiting for a far end's reader at which its CTS goes off, and at
// which it comes back.
constexpr size_t kPushBackHigh = 16 * 1024;
constexpr size_t kPushBackLow = 4 * 1024;

bool OurSocket(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

// The mode the namespace's access policy gives what a line makes for its
// users (a pty, a socket).
mode_t PolicyMode() {
    peer::Policy policy;
    if (!peer::PolicyOfDirectory(names::NamespaceDirectory(host::Namespace()), &policy, nullptr)) return 0600;
    return peer::FileMode(policy);
}

// 1 to 65535 written as digits only; 0 for anything else.
int TcpPort(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    int p = std::stoi(text);
    return p <= 65535 ? p : 0;
}

bool SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// A line whose far end is a file descriptor: a pty master or a socket.
class FdLine : public Backend, public LineEnd {
public:
    FdLine(Machine* m, Uart* u) : m_(m), u_(u) {}
    ~FdLine() override {
        if (fd_ >= 0) close(fd_);
        if (listenFd_ >= 0) close(listenFd_);
        if (ptySlave_ >= 0) close(ptySlave_);
        removeFiles();
    }
    // Only what this line made, and only if it is still there as made.
    void removeFiles() override {
        if (!link_.empty() && qm::OwnPtyLink(link_, ptyPath_)) unlink(link_.c_str());
        if (!unixPath_.empty() && listenFd_ >= 0 && OurSocket(unixPath_)) unlink(unixPath_.c_str());
        link_.clear();
        unixPath_.clear();
    }

    bool open(FdKind kind, const std::string& arg, const std::string& what, uint64_t now, std::string* error) {
        bool ok = false;
        switch (kind) {
            case FdKind::Pty: ok = openPty(arg, error); break;
            case FdKind::TcpListen: ok = listenTcp(arg, error); break;
            case FdKind::Rfc2217Listen: ok = (rfc_ = true, listenTcp(arg, error)); break;
            case FdKind::TcpConnect: ok = connectTcp(arg, error); break;
            case FdKind::UnixListen: ok = listenUnix(arg, error); break;
            case FdKind::UnixConnect: ok = connectUnix(arg, error); break;
        }
        if (!ok) return false;
        describe_ = what;
        u_->connect(this);
        farReady(now);
        return true;
    }

    const std::string& ptyPath() const { return ptyPath_; }

    // LineEnd: what the UART sends.
    void charOut(uint64_t t, const LineChar& c) override {
        if (fd_ < 0 || connecting_ || outbox_.size() >= kBufferLimit) {
            ++dropped_;  // as a wire into nobody, or into a reader that never reads
            return;
        }
        bool wasEmpty = outbox_.empty();
        if (session_) {
            if (!farCharIn(t, c)) return;
        } else {
            outbox_.push_back(static_cast<char>(c.value));
        }
        // A far end that does not keep up pushes back the way a modem
        // would: CTS goes off, and with RTS/CTS the port's sender waits.
        if (outbox_.size() >= kPushBackHigh && !pushingBack_) {
            pushingBack_ = true;
            farReady(t);
        }
        if (wasEmpty) m_->io().wake();  // the I/O thread writes the rest as it comes
    }
    void modemOut(uint64_t t, bool rts, bool dtr) override {
        if (nextDeliver_ < t) nextDeliver_ = t;
        if (session_) {
            // Null-modem wiring: our RTS is its CTS, our DTR its DSR and DCD.
            bool wasEmpty = outbox_.empty();
            session_->modemState(static_cast<uint8_t>((rts ? rfc2217::kModemCts : 0) |
                                                      (dtr ? rfc2217::kModemDsr | rfc2217::kModemDcd : 0)));
            if (wasEmpty && !outbox_.empty()) m_->io().wake();
        }
    }
    void lineBreak(uint64_t t, bool on) override {
        (void)t;
        if (session_ && on) {
            session_->lineErrors(rfc2217::kLineBreak);
            m_->io().wake();
        }
    }
    // Backend: paced delivery of received bytes to the UART.
    bool hasEvents() const override { return true; }
    uint64_t nextEvent() const override {
        if (inbox_.empty() || heldByRts() || farHeld()) return kNever;
        if (m_->fast() && !u_->rxHasRoom()) return kNever;
        // The port's full FIFO holds the line until its service comes.
        if (u_->holdsInput()) {
            u_->noteHold();
            held_ = true;
            return kNever;  // until the service reads, or the hold runs out
        }
        return nextDeliver_;
    }
    uint64_t nextSignificant() const override {
        uint64_t t = nextEvent();
        if (t == kNever || m_->fast()) return t;
        int have = u_->rxLevel(), at = u_->rxTrigger();
        uint64_t k = have < at ? static_cast<uint64_t>(at - have) : 1;
        k = std::min<uint64_t>(k, inbox_.size());
        double charNs = farSetup_ ? farCharNs() : u_->charNs();
        return t + (k - 1) * static_cast<uint64_t>(std::llround(charNs));
    }
    bool step(uint64_t now) override {
        if (nextEvent() > now) return false;
        uint64_t t = nextDeliver_;
        // After a hold the line goes on from when the service touched the
        // port (or the hold ran out), never from before.
        if (held_) {
            uint64_t resumed = u_->inputHoldEnd() != kNever ? u_->inputHoldEnd() : u_->lastAccess();
            t = std::min(now, std::max(t, resumed));
            held_ = false;
        }
        LineChar c = farSetup_ ? farFrame(inbox_.front()) : u_->frameFor(inbox_.front());
        if (!farSetup_) c.value = inbox_.front();
        inbox_.pop_front();
        u_->receive(t, c);
        double charNs = farSetup_ ? farCharNs() : u_->charNs();
        nextDeliver_ = t + (m_->fast() ? 0 : static_cast<uint64_t>(std::llround(charNs)));
        if (inbox_.size() < kBufferLimit / 2) m_->io().wake();
        return true;
    }
    std::string describe() const override {
        return ptyPath_.empty() ? describe_ : describe_ + " " + ptyPath_;
    }
    uint64_t dropped() const override { return dropped_; }

    // IoThread side; called with the machine's lock held.
    void pollSet(pollfd* pfd, pollfd* lpfd, uint64_t now) {
        if (fd_ < 0 && connectTo_ && now >= retryAt_) startConnect(now);
        if (accepted() && m_->peerIdleSeconds() > 0 &&
            std::chrono::steady_clock::now() - lastHeard_ >= std::chrono::seconds(m_->peerIdleSeconds())) {
            drop("it was silent too long", now);
        }
        pfd->fd = fd_;
        pfd->events = 0;
        if (connecting_) {
            pfd->events = POLLOUT;
        } else if (fd_ >= 0) {
            // A peer that left is seen even while nothing is read from it.
            pfd->events |= POLLRDHUP;
            if (inbox_.size() < kBufferLimit && outbox_.size() < kBufferLimit) pfd->events |= POLLIN;
            if (!outbox_.empty() && !(session_ && session_->suspended())) pfd->events |= POLLOUT;
        }
        lpfd->fd = listenFd_;
        lpfd->events = POLLIN;
    }
    void pollDone(short revents, short lrevents, uint64_t now) {
        if (listenFd_ >= 0 && (lrevents & POLLIN)) {
            int c = accept(listenFd_, nullptr, nullptr);
            if (c >= 0 && !admitted(c)) {
                close(c);
            } else if (c >= 0 && fd_ >= 0) {
                close(c);  // one peer at a time: a second is refused, not queued
            } else if (c >= 0) {
                SetNonBlocking(c);
                // Small messages (a reply, a NOTIFY) leave at once; on a
                // Unix socket the option does not apply and is refused.
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                fd_ = c;
                lastHeard_ = std::chrono::steady_clock::now();
                outbox_.clear();  // nothing meant for an earlier client
                if (rfc_) startSession(now);
                farReady(now);
                m_->uartChangedLocked(u_);
            }
        }
        if (fd_ < 0 || !revents) return;
        if (connecting_) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || (revents & (POLLERR | POLLHUP))) {
                disconnect(now);
                return;
            }
            connecting_ = false;
            backoffNs_ = kFirstRetryNs;
            outbox_.clear();
            farReady(now);
            m_->uartChangedLocked(u_);
            return;
        }
        if (accepted() && (revents & POLLRDHUP) && !(revents & POLLIN)) {
            disconnect(now);  // gone: what it sent and what waits for it go too
            return;
        }
        if (revents & POLLIN) {
            char buf[4096];
            size_t room = kBufferLimit - inbox_.size();
            ssize_t n = read(fd_, buf, std::min(room, sizeof buf));
            if (n > 0) {
                if (inbox_.empty() && nextDeliver_ < now) nextDeliver_ = now;
                lastHeard_ = std::chrono::steady_clock::now();
                if (session_) {
                    now_ = now;
                    session_->received(buf, static_cast<size_t>(n));
                    if (session_->failed()) {
                        disconnect(now);
                        return;
                    }
                    if (outbox_.size() > kPeerOutLimit) {
                        drop("it did not read what it was sent", now);
                        return;
                    }
                } else {
                    inbox_.insert(inbox_.end(), buf, buf + n);
                }
                m_->changedLocked();
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                disconnect(now);
                return;
            }
        }
        if ((revents & POLLOUT) && !outbox_.empty() && !(session_ && session_->suspended())) {
            ssize_t n = write(fd_, outbox_.data(), outbox_.size());
            if (n > 0) {
                outbox_.erase(0, static_cast<size_t>(n));
                lastHeard_ = std::chrono::steady_clock::now();
            }
        }
        if (pushingBack_ && outbox_.size() <= kPushBackLow) {
            pushingBack_ = false;
            farReady(now);
            m_->uartChangedLocked(u_);  // a transmitter held by CTS goes on
        }
        if (revents & (POLLHUP | POLLERR)) {
            if (ptySlave_ < 0) disconnect(now);
        }
    }

private:
    // Until a client chooses its own flow control, the far end waits while
    // the port's automatic RTS holds RTS low; after that, as it chose.
    bool heldByRts() const {
        if (session_ && farFlowSet_) return farFlow_ == rfc2217::Flow::Hardware && !u_->rtsOut();
        return u_->autoRts() && !u_->rtsOut();
    }
    bool farHeld() const { return session_ && farFlow_ == rfc2217::Flow::XonXoff && farXoff_; }

    // Only a listening line has peers that come and go on their own.
    bool accepted() const { return listenFd_ >= 0 && fd_ >= 0; }

    // A peer the namespace's access policy does not let in is told in one
    // line, closed and logged; the port's objects are private, and this
    // line must not open them to every user of the machine.
    bool admitted(int c) {
        // Without the namespace's directory (a machine with no driver
        // yet), the line is this user's alone.
        peer::Policy policy;
        policy.owner = geteuid();
        peer::PolicyOfDirectory(names::NamespaceDirectory(host::Namespace()), &policy, nullptr);
        std::string who;
        if (peer::Let(c, policy, {}, &who)) return true;
        static const char kRefusal[] = "quillmard: permission denied: this line is not served to you\r\n";
        ssize_t n = send(c, kRefusal, sizeof kRefusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
        std::fprintf(stderr, "quillmard: line %s: refused %s\n", describe_.c_str(), who.c_str());
        return false;
    }

    void drop(const char* why, uint64_t now) {
        std::fprintf(stderr, "quillmard: line %s: dropped its peer: %s\n", describe_.c_str(), why);
        ++peersDropped_;
        disconnect(now);
    }

    void disconnect(uint64_t now) {
        bool peerLeft = accepted();
        close(fd_);
        fd_ = -1;
        endSession(now);
        connecting_ = false;
        outbox_.clear();
        // A peer that leaves takes its unsent bytes with it: the next one
        // is served at once, not after them.
        if (peerLeft) inbox_.clear();
        pushingBack_ = false;
        farReady(now);
        m_->uartChangedLocked(u_);
        if (connectTo_) {  // a lost or refused connection is tried again, backing off
            retryAt_ = now + backoffNs_;
            backoffNs_ = std::min(backoffNs_ * 2, kLastRetryNs);
        }
    }

    // A non-blocking connect; its outcome comes through poll.
    void startConnect(uint64_t now) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0) {
            retryAt_ = now + kLastRetryNs;
            return;
        }
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = s;
        int rc = connect(s, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
        if (rc == 0) {
            connecting_ = false;
            backoffNs_ = kFirstRetryNs;
            farReady(now);
            m_->uartChangedLocked(u_);
        } else if (errno == EINPROGRESS) {
            connecting_ = true;
        } else {
            disconnect(now);
        }
    }

    // The port's modem inputs from this far end: a pty is always there; a
    // socket only while connected (CTS, DSR and DCD off without a peer);
    // CTS also off while the far end's reader lags.
    void farReady(uint64_t now) {
        bool present = (fd_ >= 0 && !connecting_) || ptySlave_ >= 0;
        if (session_) {  // the client's own RTS and DTR
            u_->setModemInputs(now, present && farRts_ && !pushingBack_, present && farDtr_, false,
                               present && farDtr_);
            return;
        }
        u_->setModemInputs(now, present && !pushingBack_, present, false, present);
    }

    // ---- rfc2217-listen: the far end is a serial device a network client
    // drives. Until the client sets its line, it follows the port's.
    class Far : public rfc2217::SerialSide {
    public:
        explicit Far(FdLine* l) : l_(l) {}
        rfc2217::Setup setup() override { return l_->farSetup_ ? *l_->farSetup_ : l_->portSetup(); }
        rfc2217::Setup apply(const rfc2217::Setup& want) override {
            if (want.baud >= 50 && want.baud <= 4'000'000) l_->farSetup_ = want;
            return setup();
        }
        rfc2217::Flow flow() override { return l_->farFlow_; }
        rfc2217::Flow setFlow(rfc2217::Flow f) override {
            l_->farFlow_ = f;
            l_->farFlowSet_ = true;
            l_->farXoff_ = false;
            l_->m_->uartChangedLocked(l_->u_);
            return f;
        }
        bool dtr() override { return l_->farDtr_; }
        bool rts() override { return l_->farRts_; }
        bool breakOn() override { return l_->farBreak_; }
        void setDtr(bool on) override {
            l_->farDtr_ = on;
            l_->linesChanged();
        }
        void setRts(bool on) override {
            l_->farRts_ = on;
            l_->linesChanged();
        }
        void setBreak(bool on) override {
            if (on == l_->farBreak_) return;
            l_->farBreak_ = on;
            l_->u_->lineBreak(l_->now_, on);
            l_->m_->uartChangedLocked(l_->u_);
        }
        void purge(bool received, bool toLine) override {
            if (received) l_->outbox_.clear();
            if (toLine) l_->inbox_.clear();
        }

    private:
        FdLine* l_;
    };

    void startSession(uint64_t now) {
        farSetup_.reset();
        farFlow_ = rfc2217::Flow::None;
        farFlowSet_ = farXoff_ = farBreak_ = false;
        farDtr_ = farRts_ = true;
        now_ = now;
        far_ = std::make_unique<Far>(this);
        session_ = std::make_unique<rfc2217::Session>(
            far_.get(), [this](const char* d, size_t n) { outbox_.append(d, n); },
            [this](const uint8_t* d, size_t n) {
                size_t room = kBufferLimit - std::min(kBufferLimit, inbox_.size());
                inbox_.insert(inbox_.end(), d, d + std::min(n, room));
                dropped_ += n - std::min(n, room);
            });
        session_->modemState(static_cast<uint8_t>(
            (u_->rtsOut() ? rfc2217::kModemCts : 0) |
            (u_->dtrOut() ? rfc2217::kModemDsr | rfc2217::kModemDcd : 0)));
        session_->start();
    }

    void endSession(uint64_t now) {
        if (!session_) return;
        if (farBreak_) u_->lineBreak(now, false);  // a client gone mid-break ends it
        session_.reset();
        far_.reset();
        farSetup_.reset();
        farFlowSet_ = farBreak_ = farXoff_ = false;
    }

    void linesChanged() {
        farReady(now_);
        m_->uartChangedLocked(u_);
    }

    rfc2217::Setup portSetup() const {
        LineChar f = u_->frameFor(0);
        rfc2217::Setup s;
        s.baud = static_cast<uint32_t>(std::lround(1e9 / u_->bitNs()));
        s.dataBits = f.dataBits;
        uint8_t p = f.parity;
        s.parity = !(p & kFrameParityEnable) ? rfc2217::kParityNone
                   : (p & kFrameParityStick) ? ((p & kFrameParityEven) ? rfc2217::kParitySpace : rfc2217::kParityMark)
                   : (p & kFrameParityEven) ? rfc2217::kParityEven : rfc2217::kParityOdd;
        s.stopSize = f.stopBits == 1 ? rfc2217::kStopOne
                     : s.dataBits == 5 ? rfc2217::kStopOneAndHalf : rfc2217::kStopTwo;
        return s;
    }
    static uint8_t LcrParity(uint8_t parity) {
        switch (parity) {
            case rfc2217::kParityOdd: return kFrameParityEnable;
            case rfc2217::kParityEven: return kFrameParityEnable | kFrameParityEven;
            case rfc2217::kParityMark: return kFrameParityEnable | kFrameParityStick;
            case rfc2217::kParitySpace: return kFrameParityEnable | kFrameParityEven | kFrameParityStick;
            default: return 0;
        }
    }
    // A character the far end sends, with its own framing and bit time.
    LineChar farFrame(uint8_t value) const {
        LineChar c;
        c.dataBits = farSetup_->dataBits;
        c.value = static_cast<uint8_t>(value & ((1u << c.dataBits) - 1));
        c.parity = LcrParity(farSetup_->parity);
        c.stopBits = farSetup_->stopSize == rfc2217::kStopOne ? 1 : 2;
        c.bitNs = 1e9 / farSetup_->baud;
        return c;
    }
    double farCharNs() const {
        int bits = 1 + farSetup_->dataBits + (farSetup_->parity != rfc2217::kParityNone) +
                   (farSetup_->stopSize == rfc2217::kStopOne ? 1 : 2);
        return bits * 1e9 / farSetup_->baud;
    }
    // What the far end's receiver makes of a character from the port;
    // false when nothing goes to the client (a flow character it obeys).
    bool farCharIn(uint64_t t, const LineChar& c) {
        (void)t;
        uint8_t value = c.value;
        if (farSetup_) {
            Decoded d = DecodeChar(c, farSetup_->dataBits, LcrParity(farSetup_->parity), 1e9 / farSetup_->baud);
            uint8_t errors = static_cast<uint8_t>((d.parityError ? rfc2217::kLineParity : 0) |
                                                  (d.framingError ? rfc2217::kLineFraming : 0) |
                                                  (d.breakInterrupt ? rfc2217::kLineBreak : 0));
            if (errors) session_->lineErrors(errors);
            value = d.value;
        }
        if (farFlow_ == rfc2217::Flow::XonXoff && (value == 0x11 || value == 0x13)) {
            farXoff_ = value == 0x13;
            m_->uartChangedLocked(u_);
            return false;
        }
        session_->send(&value, 1);
        return true;
    }

    bool openPty(const std::string& link, std::string* error) {
        int master = -1, slave = -1;
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            *error = std::string("cannot open a pty: ") + strerror(errno);
            return false;
        }
        termios tio;
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        SetNonBlocking(master);
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        fd_ = master;
        ptySlave_ = slave;  // held open so the line outlives the programs using it
        ptyPath_ = name;
        // The pty is for the namespace's users only, whatever devpts gives.
        fchmod(slave, PolicyMode());
        if (!link.empty()) {
            struct stat st;
            if (lstat(link.c_str(), &st) == 0) {
                // An earlier run's link is replaced; anything else stays.
                if (!qm::OwnPtyLink(link, "")) {
                    *error = link + " exists already: remove it or give another path";
                    return false;
                }
                unlink(link.c_str());
            }
            if (symlink(name, link.c_str()) != 0) {
                *error = "cannot create symlink " + link + ": " + strerror(errno);
                return false;
            }
            link_ = link;
        }
        return true;
    }

    bool listenTcp(const std::string& port, std::string* error) {
        int p = TcpPort(port);
        if (p <= 0) {
            *error = "bad TCP port '" + port + "': give 1 to 65535";
            return false;
        }
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            *error = std::string("cannot make a socket: ") + strerror(errno);
            return false;
        }
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
            *error = "cannot listen on 127.0.0.1:" + port + ": " + strerror(errno);
            close(s);
            return false;
        }
        SetNonBlocking(s);
        listenFd_ = s;
        return true;
    }

    // The far end may not be there yet, or may go away: the line keeps
    // trying, with the port's CTS, DSR and DCD off meanwhile.
    bool connectTcp(const std::string& hostPort, std::string* error) {
        auto colon = hostPort.rfind(':');
        if (colon == std::string::npos) {
            *error = "expected tcp:HOST:PORT";
            return false;
        }
        if (TcpPort(hostPort.substr(colon + 1)) <= 0) {
            *error = "bad TCP port '" + hostPort.substr(colon + 1) + "': give 1 to 65535";
            return false;
        }
        addrinfo hints{}, *res = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(hostPort.substr(0, colon).c_str(), hostPort.substr(colon + 1).c_str(),
                        &hints, &res) != 0 || !res) {
            *error = "cannot resolve " + hostPort;
            return false;
        }
        std::memcpy(&target_, res->ai_addr, sizeof target_);
        freeaddrinfo(res);
        connectTo_ = true;
        retryAt_ = 0;
        return true;
    }

    bool unixAddress(const std::string& path, sockaddr_un* a, std::string* error) {
        if (path.empty() || path.size() >= sizeof a->sun_path) {
            *error = "bad socket path '" + path + "'";
            return false;
        }
        *a = sockaddr_un{};
        a->sun_family = AF_UNIX;
        std::memcpy(a->sun_path, path.c_str(), path.size());
        return true;
    }

    bool listenUnix(const std::string& path, std::string* error) {
        sockaddr_un a;
        if (!unixAddress(path, &a, error)) return false;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            // An earlier run's socket is replaced; anything else stays.
            if (!OurSocket(path)) {
                *error = path + " exists already: remove it or give another path";
                return false;
            }
            unlink(path.c_str());
        }
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            *error = std::string("cannot make a socket: ") + strerror(errno);
            return false;
        }
        mode_t old = umask(0177);  // nobody else reaches it, not even for a moment
        int bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        umask(old);
        if (bound == 0) chmod(path.c_str(), PolicyMode());
        if (bound != 0 || listen(s, 1) != 0) {
            *error = "cannot listen on " + path + ": " + strerror(errno);
            close(s);
            return false;
        }
        SetNonBlocking(s);
        listenFd_ = s;
        unixPath_ = path;
        return true;
    }

    bool connectUnix(const std::string& path, std::string* error) {
        sockaddr_un a;
        if (!unixAddress(path, &a, error)) return false;
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            *error = std::string("cannot make a socket: ") + strerror(errno);
            return false;
        }
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            *error = "cannot connect to " + path + ": " + strerror(errno);
            close(s);
            return false;
        }
        SetNonBlocking(s);
        fd_ = s;
        return true;
    }

    Machine* m_;
    Uart* u_;
    int fd_ = -1;
    int listenFd_ = -1;
    // tcp:HOST:PORT: where to connect, and when to try again.
    static constexpr uint64_t kFirstRetryNs = 50'000'000;
    static constexpr uint64_t kLastRetryNs = 1'000'000'000;
    bool connectTo_ = false;
    bool connecting_ = false;
    sockaddr_in target_{};
    uint64_t retryAt_ = 0;
    uint64_t backoffNs_ = kFirstRetryNs;
    int ptySlave_ = -1;
    std::string ptyPath_, link_, unixPath_, describe_;
    std::deque<uint8_t> inbox_;
    std::string outbox_;
    uint64_t nextDeliver_ = 0;
    uint64_t dropped_ = 0;
    bool pushingBack_ = false;
    mutable bool held_ = false;
    // rfc2217-listen
    bool rfc_ = false;
    std::unique_ptr<Far> far_;
    std::unique_ptr<rfc2217::Session> session_;
    std::optional<rfc2217::Setup> farSetup_;
    rfc2217::Flow farFlow_ = rfc2217::Flow::None;
    bool farFlowSet_ = false, farXoff_ = false, farBreak_ = false, farDtr_ = true, farRts_ = true;
    uint64_t now_ = 0;
    // The accepted peer: when it last sent or took anything.
    std::chrono::steady_clock::time_point lastHeard_{};
    uint64_t peersDropped_ = 0;
    // Replies a peer may leave unread before it is dropped.
    static constexpr size_t kPeerOutLimit = 4 * kBufferLimit;
};

std::unique_ptr<Backend> MakeNoLine(Uart* u, uint64_t now) {
    return std::make_unique<NoLine>(u, now);
}

std::unique_ptr<Backend> MakeLoopback(Uart* u, uint64_t now) {
    return std::make_unique<Loopback>(u, now);
}

std::unique_ptr<Backend> MakeNullModem(Uart* a, Uart* b, const std::string& aName,
                                       const std::string& bName, uint64_t now) {
    return std::make_unique<NullModem>(a, b, aName, bName, now);
}

std::unique_ptr<Backend> MakeFdLine(Machine* m, Uart* u, FdKind kind, const std::string& arg,
                                    const std::string& what, uint64_t now, std::string* error) {
    auto line = std::make_unique<FdLine>(m, u);
    if (!line->open(kind, arg, what, now, error)) return nullptr;
    m->io().add(line.get());
    return line;
}

IoThread::IoThread(Machine* m) : machine_(m) {
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
}

IoThread::~IoThread() {
    stop();
    if (wakePipe_[0] >= 0) close(wakePipe_[0]);
    if (wakePipe_[1] >= 0) close(wakePipe_[1]);
}

void IoThread::add(FdLine* line) { lines_.push_back(line); }

void IoThread::start() {
    if (running_ || lines_.empty()) return;
    running_ = true;
    thread_ = std::thread([this] { loop(); });
}

void IoThread::stop() {
    if (!running_) return;
    running_ = false;
    wake();
    if (thread_.joinable()) thread_.join();
}

void IoThread::wake() {
    if (wakePipe_[1] >= 0) {
        char c = 1;
        ssize_t n = write(wakePipe_[1], &c, 1);
        (void)n;
    }
}

void IoThread::loop() {
    // Two entries a line (its stream, its listener), then the wake pipe.
    std::vector<pollfd> fds(2 * lines_.size() + 1);
    while (true) {
        {
            std::lock_guard<std::mutex> lock(machine_->mutex());
            if (!running_) return;
            uint64_t now = machine_->now();
            for (size_t i = 0; i < lines_.size(); ++i) {
                lines_[i]->pollSet(&fds[2 * i], &fds[2 * i + 1], now);
            }
        }
        fds.back() = {wakePipe_[0], POLLIN, 0};
        // Short enough for a connection's retries to keep their pace.
        if (poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) return;
        if (fds.back().revents & POLLIN) {
            char buf[256];
            while (read(wakePipe_[0], buf, sizeof buf) > 0) {
            }
        }
        std::lock_guard<std::mutex> lock(machine_->mutex());
        if (!running_) return;
        uint64_t now = machine_->now();
        for (size_t i = 0; i < lines_.size(); ++i) {
            short data = fds[2 * i].fd >= 0 ? fds[2 * i].revents : 0;
            short listener = fds[2 * i + 1].fd >= 0 ? fds[2 * i + 1].revents : 0;
            if (data || listener) lines_[i]->pollDone(data, listener, now);
        }
    }
}

}  // namespace sim
