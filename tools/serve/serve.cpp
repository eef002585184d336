// quillmar serve: driver ports to the network over RFC 2217 or as raw
// TCP, one client at a time per port, a thread per port.
#include "tools/serve/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "net/peer.h"
#include "net/rfc2217.h"
#include "platform/names.h"
#include "tools/port_line.h"
#include "tools/quillmar/subcommands.h"
#include "tools/stop_signals.h"

namespace qmcli {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> driverGone{false};

// Owns a descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A Unix socket at PATH, made new: a file someone else put there (or a
// link) is never replaced; only a socket of our own left by an earlier run
// is. Its mode follows the namespace's policy; each peer is still checked.
Fd ListenUnix(const std::string& path, const peer::Policy& policy, const char* option) {
    sockaddr_un a{};
    if (path.empty() || path.size() >= sizeof a.sun_path) {
        Fail(fmt::format("{} unix:{}: give a socket path of 1 to {} characters", option, path, sizeof a.sun_path - 1));
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
            Fail(fmt::format("{} unix:{}: something else is there already: remove it or give another path", option, path));
        }
        unlink(path.c_str());  // our own socket from a run that ended without removing it
    }
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size());
    Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    mode_t old = umask(0177);  // never reachable by others, not even for a moment
    int rc = s.get() < 0 ? -1 : bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    umask(old);
    if (rc != 0 || listen(s.get(), 4) != 0) Fail(fmt::format("cannot listen on {}: {}", path, std::strerror(errno)));
    peer::ApplyFileMode(-1, path, policy);
    fcntl(s.get(), F_SETFL, O_NONBLOCK);
    return s;
}

// [HOST:]PORT, localhost unless a host is given; unix:PATH.
Fd Listen(const std::string& where, const peer::Policy& policy, bool allowList, const char* option) {
    if (where.rfind("unix:", 0) == 0) return ListenUnix(where.substr(5), policy, option);
    std::string host = "127.0.0.1", port = where;
    auto colon = where.rfind(':');
    if (colon != std::string::npos) {
        host = where.substr(0, colon);
        port = where.substr(colon + 1);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host.empty() || host == "*") host = "0.0.0.0";
    }
    char* end = nullptr;
    long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end || p < 0 || p > 65535) {
        Fail(fmt::format("{} {}: give a TCP port (1 to 65535, 0 for any free one), optionally "
                         "HOST:PORT, or unix:PATH",
                         option, where));
    }
    if (!peer::LoopbackHost(host) && !allowList) {
        Fail(fmt::format("{} {}: listening beyond this machine lets in clients nobody can "
                         "check: name them with --allow ADDRESS[/BITS]",
                         option, where));
    }
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
        Fail(fmt::format("{} {}: cannot resolve {}", option, where, host));
    }
    Fd s(socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = s.get() < 0 ? -1 : bind(s.get(), res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (rc != 0 || listen(s.get(), 4) != 0) {
        Fail(fmt::format("cannot listen on {}:{}: {}", host, port, std::strerror(errno)));
    }
    fcntl(s.get(), F_SETFL, O_NONBLOCK);
    return s;
}

std::string Address(int fd, bool peer) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (rc == 0) {
        getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV);
    }
    // Numeric, so that a client can use it as it is on a machine without
    // an /etc/hosts.
    std::string h = host;
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return fmt::format("{}:{}", h, serv);
}

std::string Peer(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.ss_family == AF_UNIX) {
        auto uid = peer::UnixPeerUid(fd);
        return uid ? "a local client of " + peer::UserName(*uid) : "a local client";
    }
    return Address(fd, true);
}

// What one client may cost: replies and port data waiting for it, and how
// long it may stay silent.
constexpr size_t kOutLimit = 1 << 20;      // dropped beyond this
constexpr size_t kOutReadPause = 64 << 10;  // its requests wait while this is queued
// A burst from the port is handed over whole up to this size or this wait.
constexpr size_t kHoldBytes = 4096;
constexpr auto kHoldAtMost = std::chrono::milliseconds(100);

class Server {
public:
    Server(qm::Port* held, std::string port, std::string where, bool raw, std::string settings, peer::Policy policy,
           std::vector<peer::Network> allowed, unsigned idleSeconds)
        : held_(held), port_(std::move(port)), where_(std::move(where)), raw_(raw), settings_(std::move(settings)),
          policy_(policy), allowed_(std::move(allowed)), idle_(std::chrono::seconds(idleSeconds)),
          listener_(Listen(where_, policy_, !allowed_.empty(), raw ? "--tcp" : "--rfc2217")) {
        if (where_.rfind("unix:", 0) == 0) unixPath_ = where_.substr(5);
    }
    ~Server() {
        if (!unixPath_.empty()) unlink(unixPath_.c_str());
    }

    std::string address() const {
        if (!unixPath_.empty()) return "unix:" + unixPath_;
        return (raw_ ? "tcp://" : "rfc2217://") + Address(listener_.get(), false);
    }

    // A peer the namespace's policy (or the allow-list) does not let in:
    // told in one line, closed, and logged.
    bool admitted(int fd) {
        std::string who;
        if (peer::Let(fd, policy_, allowed_, &who)) return true;
        std::string msg = fmt::format("quillmar: permission denied: port {} is not served to you\r\n", port_);
        ssize_t n = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
        fmt::print(stderr, "serve {}: refused {} ({})\n", port_, Peer(fd), who);
        return false;
    }

    void run() {
        Fd next;
        while (!g_stop) {
            Fd c = std::move(next);
            if (c.get() < 0) {
                pollfd p{listener_.get(), POLLIN, 0};
                if (poll(&p, 1, 200) <= 0) {
                    // A driver that went away takes its ports with it: a
                    // server left listening would take clients it cannot serve.
                    if (!held_->alive()) {
                        fmt::print(stderr, "serve {}: the driver has gone away: no longer serving\n", port_);
                        driverGone = true;
                        g_stop = true;
                    }
                    continue;
                }
                c = Fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (c.get() < 0) continue;
            }
            if (!admitted(c.get())) continue;
            std::string peer = Peer(c.get());
            try {
                next = serveClient(std::move(c), peer);
            } catch (const Failure& f) {
                fmt::print(stderr, "quillmar: serve {}: {}\n", port_, f.message);
            }
        }
    }

private:
    // A second client while one is served: told why, then closed.
    void refuseOthers() {
        for (;;) {
            Fd c(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (c.get() < 0) return;
            if (!admitted(c.get())) continue;
            std::string msg = fmt::format("quillmar: port {} is in use by another client\r\n", port_);
            ssize_t n = ::send(c.get(), msg.data(), msg.size(), MSG_NOSIGNAL);
            (void)n;
            fmt::print(stderr, "serve {}: refused {} (one client at a time)\n", port_, Peer(c.get()));
        }
    }

    // Serves one client until it leaves. What it sent before leaving still
    // goes to the port, unless another client is waiting: then the rest is
    // dropped and the waiting one (returned) is served next.
    Fd serveClient(Fd c, const std::string& peer) {
        int fd = c.get();
        fcntl(fd, F_SETFL, O_NONBLOCK);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Opened and set up anew for each client, and left so after it.
        PortLine line(port_, settings_);
        std::string out;
        // Received bytes held until their burst ends.
        std::vector<uint8_t> held;
        Clock::time_point heldSince{}, heldUntil{};
        auto quiet = [&line] {
            return std::chrono::microseconds(std::clamp<int64_t>(2 * line.settings().characterMicros(), 100, 70000));
        };
        // Raw TCP: the bytes as they are, both ways; the line stays as set.
        std::unique_ptr<rfc2217::Session> session;
        if (!raw_) {
            session = std::make_unique<rfc2217::Session>(
                &line, [&](const char* d, size_t n) { out.append(d, n); },
                [&](const uint8_t* d, size_t n) { line.queue(d, n); });
        }
        fmt::print(stderr, "serve {}: {} connected; {}\n", port_, peer, line.describe());
        uint8_t msr = 0, fresh = 0;
        line.lines(&msr, &fresh);
        if (session) {
            session->modemState(msr);
            session->start();
        }
        // Idle is measured on traffic: what the client sends, and the port's
        // data it is given (the keep-alive below is neither).
        auto lastLines = Clock::now(), lastSent = Clock::now(), lastHeard = Clock::now(), lastData = Clock::now();
        const char* dropped = nullptr;  // why the client was let go
        int idleMs = 0;
        bool closing = false;  // the client has shut its side
        bool ended = false;    // nothing more can be read from it
        bool dead = false;     // nothing more can be sent to it
        Fd waiting;
        // Asleep until the client, a new one, or the driver's events on the
        // port: replies and modem changes go out at once.
        qm::EventWatch portEvents(*line.target().port);
        uint32_t modemSeen = 0, errorsSeen = 0;
        qm::Port::Events ev;
        bool published = line.target().port->events(&ev);
        if (published) modemSeen = ev.modem, errorsSeen = ev.lineError;
        while (!g_stop && !(session && session->failed())) {
            pollfd p[3] = {{fd, POLLRDHUP, 0}, {listener_.get(), POLLIN, 0}, {portEvents.fd(), POLLIN, 0}};
            // Reading from the client stops while the port has not taken
            // what came: TCP then holds the client back.
            // Nor while its replies pile up unread.
            if (!ended && line.queued() < 64 * 1024 && out.size() < kOutReadPause) p[0].events |= POLLIN;
            if (!out.empty() && !dead) p[0].events |= POLLOUT;
            auto wait = std::min<std::chrono::microseconds>(std::chrono::milliseconds(idleMs), line.wakeIn());
            if (!held.empty()) {
                auto left = std::chrono::duration_cast<std::chrono::microseconds>(heldUntil - Clock::now());
                wait = std::clamp(left, std::chrono::microseconds(0), wait);
            }
            PollFor(p, 3, wait);
            if (p[2].revents & POLLIN) portEvents.clear();
            if (p[0].revents & POLLRDHUP) closing = true;
            if (p[0].revents & POLLIN) {
                char buf[16384];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n > 0) {
                    if (session) {
                        session->received(buf, static_cast<size_t>(n));
                    } else {
                        line.queue(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
                    }
                    lastHeard = Clock::now();
                }
                else if (n == 0) ended = closing = true;
                else if (errno != EAGAIN && errno != EINTR) ended = closing = dead = true;
            }
            if (p[0].revents & (POLLHUP | POLLERR)) closing = dead = true;
            if (p[1].revents & POLLIN) {
                if (closing) {
                    waiting = Fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                    if (waiting.get() >= 0) break;
                } else {
                    refuseOthers();
                }
            }
            if (closing && (ended || dead) && line.queued() == 0 && !line.pending()) break;
            bool sent = !dead && flush(fd, &out, &dead);
            bool moved = sent;
            if (dead) out.clear();
            // From the port only while the client takes it (and has not
            // asked for a pause): the ring and flow control hold the rest.
            size_t want = !dead && !(session && session->suspended()) && out.size() < 32 * 1024 && held.size() < 8192
                              ? 8192 - held.size()
                              : 0;
            size_t before = held.size();
            if (line.pump(&held, want)) moved = true;
            auto now = Clock::now();
            // A burst goes to the client whole, as one segment: what came is
            // held until the line has been quiet for about two characters
            // (or enough has come, or it has waited long enough).
            if (held.size() > before) {
                if (before == 0) heldSince = now;
                heldUntil = std::min(now + quiet(), heldSince + kHoldAtMost);
            }
            if (!held.empty() && (now >= heldUntil || held.size() >= kHoldBytes || dead)) {
                if (session) {
                    session->send(held.data(), held.size());
                } else {
                    out.append(reinterpret_cast<const char*>(held.data()), held.size());
                }
                held.clear();
                lastData = now;
                if (flush(fd, &out, &dead)) sent = moved = true;
            }
            if (sent) lastSent = now;
            if (out.size() > kOutLimit) {
                dropped = "it did not read what it was sent";
                break;
            }
            if (idle_.count() > 0 && now - lastHeard >= idle_ && now - lastData >= idle_) {
                dropped = "it was silent too long";
                break;
            }
            // A client that was killed while it sent more than the port
            // could take never closes its side (its kernel still holds the
            // data): a NOP after a quiet second draws the reset that shows it.
            if (session && !dead && out.empty() && now - lastSent >= std::chrono::seconds(1)) {
                session->nop();
                lastSent = now;
            }
            // Modem lines and line errors: at once when the driver reports
            // a change, and every 20 ms regardless.
            bool linesChanged = false;
            if (published && line.target().port->events(&ev)) {
                linesChanged = ev.modem != modemSeen || ev.lineError != errorsSeen;
                modemSeen = ev.modem;
                errorsSeen = ev.lineError;
            }
            if (session && !dead && (linesChanged || now - lastLines >= std::chrono::milliseconds(20))) {
                lastLines = now;
                line.lines(&msr, &fresh);
                session->modemState(msr);
                if (fresh) session->lineErrors(fresh);
            }
            idleMs = moved ? 0 : std::min(idleMs + 1, 20);
        }
        if (dropped) {
            fmt::print(stderr, "serve {}: dropped {}: {}\n", port_, peer, dropped);
            line.discard();  // what it sent goes with it: the next client starts clean
        }
        fmt::print(stderr, "serve {}: {} left; the port stays {}{}\n", port_, peer, line.describe(),
                   waiting.get() >= 0 && line.queued()
                       ? fmt::format(" ({} bytes it sent dropped for the next client)", line.queued())
                       : "");
        return waiting;
    }

    bool flush(int fd, std::string* out, bool* dead) {
        if (out->empty() || *dead) return false;
        ssize_t n = ::send(fd, out->data(), out->size(), MSG_NOSIGNAL);
        if (n > 0) {
            out->erase(0, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) *dead = true;
        return false;
    }

    qm::Port* held_;
    std::string port_, where_;
    bool raw_;
    std::string settings_;
    peer::Policy policy_;
    std::vector<peer::Network> allowed_;
    Clock::duration idle_;
    std::string unixPath_;
    Fd listener_;
};


}  // namespace

std::function<int()> AddServe(CLI::App* serve) {
    auto o = std::make_shared<ServeOptions>();
    serve->add_option("PORT", o->ports, "port(s) to serve")->required();
    serve->add_option("--rfc2217", o->listen,
                      "[HOST:]TCPPORT or unix:PATH to serve a port on over RFC 2217, once per port "
                      "in order (localhost unless a host is given)");
    serve->add_option("--tcp", o->raw,
                      "[HOST:]TCPPORT or unix:PATH to serve a port on as raw TCP (bytes as they are; "
                      "the line keeps --settings), for the ports after the --rfc2217 ones");
    serve->add_option("--allow", o->allow,
                      "ADDRESS[/BITS] of clients beyond this machine to let in (needed to listen "
                      "beyond localhost; they are not authenticated)");
    serve->add_option("--idle", o->idleSeconds, "seconds a silent client is kept (0: for ever)")
        ->capture_default_str();
    serve->add_option("--settings", o->settings, "line settings each client starts with")
        ->capture_default_str();
    serve->footer(
        "\nRFC 2217 (Telnet COM-PORT-OPTION): pyserial's rfc2217:// URLs and other clients set the\n"
        "rate, framing, flow control, DTR, RTS and break, and see CTS, DSR, RI and DCD.\n"
        "Raw TCP (--tcp): the bytes as they are, both ways (socat, netcat, network serial\n"
        "software that speaks raw); the line keeps --settings, and no modem lines travel.\n"
        "Local clients are let in as the namespace's --access policy lets their user in (by\n"
        "default only the driver's user and root). Neither protocol has authentication: beyond\n"
        "localhost only the --allow addresses get in, unchecked; prefer an SSH tunnel.\nExamples:\n"
        "  quillmar serve 0 --rfc2217 7000\n"
        "  quillmar serve 0 1 --rfc2217 7000 --rfc2217 7001\n"
        "  quillmar serve 0 --rfc2217 unix:/run/user/1000/port0\n"
        "  quillmar serve 3 --tcp 7003 --settings 115200,8N1   (socat, netcat, raw network clients)\n"
        "  quillmar serve 2 --rfc2217 0.0.0.0:7002 --allow 192.168.1.0/24");
    return [o] { return Serve(*o); };
}

int Serve(const ServeOptions& o) {
    if (o.ports.size() != o.listen.size() + o.raw.size()) {
        Fail(fmt::format("{} ports and {} addresses (--rfc2217, then --tcp): give one address per port",
                         o.ports.size(), o.listen.size() + o.raw.size()));
    }
    std::string why;
    if (!qm::ParseLineSettings(o.settings, &why)) Fail("--settings: " + why);
    std::vector<peer::Network> allowed;
    for (const std::string& a : o.allow) {
        peer::Network n;
        if (!peer::ParseNetwork(a, &n, &why)) Fail("--allow " + why);
        allowed.push_back(n);
    }
    std::vector<std::unique_ptr<Server>> servers;
    // Each port is this server's for as long as it runs: no other tool
    // resets it under a client. A wrong port is an error now, not at the
    // first client.
    std::vector<Target> held;
    for (size_t i = 0; i < o.ports.size(); ++i) {
        for (const Target& h : held) {
            if (qm::Port::DevicePath(o.ports[i]) == qm::Port::DevicePath(h.spelled)) {
                Fail(fmt::format("port {} is given twice: serve each port once", o.ports[i]));
            }
        }
        held.push_back(AttachPort(o.ports[i]));
        TakePort(held.back());
        // Local peers are let in by the policy of the namespace they reach.
        peer::Policy policy;
        if (!peer::PolicyOfDirectory(names::NamespaceDirectory(g_namespace), &policy, &why)) Fail(why);
        bool raw = i >= o.listen.size();
        servers.push_back(std::make_unique<Server>(held.back().port.get(), o.ports[i], raw ? o.raw[i - o.listen.size()] : o.listen[i], raw,
                                                   o.settings, policy, allowed, o.idleSeconds));
        fmt::print(stderr, "serving port {} on {}\n", o.ports[i], servers.back()->address());
    }
    if (!allowed.empty()) {
        std::string list;
        for (const auto& n : allowed) list += (list.empty() ? "" : ", ") + peer::FormatNetwork(n);
        fmt::print(stderr, "serve: clients from {} are let in without authentication\n", list);
    }
    CatchStopSignals({SIGINT, SIGTERM, SIGHUP});
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::thread> threads;
    // The bursts' holds and the waits for a last stop bit are short sleeps,
    // meant as given (threads take the slack of the one that made them).
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    for (auto& s : servers) threads.emplace_back([&s] { s->run(); });
    for (auto& t : threads) t.join();
    return driverGone ? 1 : 0;
}

}  // namespace qmcli
