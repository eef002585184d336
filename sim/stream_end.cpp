/*
 * Connects a UART's far end to a host stream: a raw pty, a loopback TCP or Unix socket listener,
 * or an outgoing TCP or Unix connection. open sets up the stream, attaches the line to the UART
 * and registers it with the machine's IoThread. That thread, under the machine mutex, has each
 * line fill two poll entries (pollSet), polls with the mutex released, and then hands the results
 * back (pollDone). pollDone accepts peers, reads bytes into the UART and writes its outbox. wake
 * writes to a pipe so that new output or new input room cuts the wait short. Listeners serve one
 * peer at a time, admitted by the namespace's access policy; outgoing TCP lines reconnect with a
 * doubling delay.
 */
#include "sim/stream_end.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/output_file.h"
#include "net/peer.h"
#include "platform/host.h"
#include "platform/names.h"
#include "sim/machine.h"

namespace sim {

// If the namespace directory's policy cannot be read, this returns a default Policy, not the
// owner-only one built first.
peer::Policy NamespacePolicy() {
    peer::Policy policy;
    policy.owner = geteuid();
    if (!peer::PolicyOfDirectory(names::NamespaceDirectory(host::Namespace()), &policy, nullptr)) return {};
    return policy;
}

namespace {

bool OurSocket(const std::string& path) {
    struct stat st;
    // lstat does not follow a symlink, so only a socket file owned by the effective user counts.
    return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}


// 1 to 65535 written as digits only; 0 for anything else.
int TcpPort(const std::string& text) {
    // The five-digit limit keeps stoi in range; "080" gives 80, while "0", "65536" and "+80" all
    // give 0.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    int p = std::stoi(text);
    return p <= 65535 ? p : 0;
}

bool SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool UnixAddress(const std::string& path, sockaddr_un* a, std::string* error) {
    // sun_path must keep room for the terminating zero, which the zeroing below supplies.
    if (path.empty() || path.size() >= sizeof a->sun_path) {
        *error = "bad socket path '" + path + "'";
        return false;
    }
    *a = sockaddr_un{};
    a->sun_family = AF_UNIX;
    std::memcpy(a->sun_path, path.c_str(), path.size());
    return true;
}

}  // namespace

StreamEnd::~StreamEnd() {
    if (fd_ >= 0) close(fd_);
    if (listenFd_ >= 0) close(listenFd_);
    if (ptySlave_ >= 0) close(ptySlave_);
    removeFiles();
}

// Only what this line made, and only if it is still there as made.
void StreamEnd::removeFiles() {
    // Clearing both paths makes a second call do nothing.
    if (!link_.empty() && qm::OwnPtyLink(link_, ptyPath_)) unlink(link_.c_str());
    if (!unixPath_.empty() && listenFd_ >= 0 && OurSocket(unixPath_)) unlink(unixPath_.c_str());
    link_.clear();
    unixPath_.clear();
}

void StreamEnd::applyAccess() {
    // Reapplies the namespace's file mode to what this line exposes: the pty slave and a listening
    // socket file.
    if (ptySlave_ >= 0) peer::ApplyFileMode(ptySlave_, "", NamespacePolicy());
    if (!unixPath_.empty() && listenFd_ >= 0 && OurSocket(unixPath_)) {
        peer::ApplyFileMode(-1, unixPath_, NamespacePolicy());
    }
}

bool StreamEnd::open(StreamKind kind, const std::string& arg, const std::string& what, uint64_t now,
                     std::string* error) {
    bool ok = false;
    switch (kind) {
        case StreamKind::Pty: ok = openPty(arg, error); break;
        case StreamKind::TcpListen: ok = listenTcp(arg, error); break;
        case StreamKind::TcpConnect: ok = connectTcp(arg, error); break;
        case StreamKind::UnixListen: ok = listenUnix(arg, error); break;
        case StreamKind::UnixConnect: ok = connectUnix(arg, error); break;
    }
    // On failure the UART is left unconnected and the I/O thread never sees the line.
    if (!ok) return false;
    describe_ = what;
    u_->connect(this);
    readyChanged(now);
    m_->io().add(this);
    return true;
}

std::string StreamEnd::describe() const {
    return ptyPath_.empty() ? describe_ : describe_ + " " + ptyPath_;
}

void StreamEnd::outputPending() { m_->io().wake(); }  // the I/O thread writes the rest as it comes

void StreamEnd::inputRoom() { m_->io().wake(); }

void StreamEnd::pollSet(pollfd* pfd, pollfd* lpfd, uint64_t now) {
    // Runs under the machine mutex: a due reconnect starts here, and only accepted peers are timed
    // out for silence.
    if (fd_ < 0 && connectTo_ && now >= retryAt_) startConnect(now);
    if (accepted() && m_->peerIdleSeconds() > 0 &&
        std::chrono::steady_clock::now() - lastHeard_ >= std::chrono::seconds(m_->peerIdleSeconds())) {
        drop("it was silent too long", now);
    }
    pfd->fd = fd_;
    pfd->events = 0;
    // While a connect is pending, writability is the only event wanted, since it reports that the
    // connect has finished.
    if (connecting_) {
        pfd->events = POLLOUT;
    } else if (fd_ >= 0) {
        // A peer that left is seen even while nothing is read from it.
        pfd->events |= POLLRDHUP;
        // Input is not read while the UART cannot take it or the outbox is at its limit, which
        // holds the peer back.
        if (!inputFull() && outbox().size() < kBufferLimit) pfd->events |= POLLIN;
        if (!outbox().empty() && writable()) pfd->events |= POLLOUT;
    }
    // A listener fd of -1 makes poll skip the entry.
    lpfd->fd = listenFd_;
    lpfd->events = POLLIN;
}

void StreamEnd::pollDone(short revents, short lrevents, uint64_t now) {
    if (listenFd_ >= 0 && (lrevents & POLLIN)) {
        int c = accept(listenFd_, nullptr, nullptr);
        // Refused peers are closed before the busy check; neither case changes the current peer.
        if (c >= 0 && !admitted(c)) {
            close(c);
        } else if (c >= 0 && fd_ >= 0) {
            close(c);  // one peer at a time: a second is refused, not queued
        } else if (c >= 0) {
            SetNonBlocking(c);
            // Small messages (a reply, a NOTIFY) leave at once; on a Unix
            // socket the option does not apply and is refused.
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = c;
            lastHeard_ = std::chrono::steady_clock::now();
            // Output queued while no peer was connected is dropped here.
            clearOut(now);  // nothing meant for an earlier client
            peerArrived(now);
            readyChanged(now);
            m_->uartChangedLocked(u_);
        }
    }
    // With no stream, or nothing reported on it, only the listener mattered.
    if (fd_ < 0 || !revents) return;
    if (connecting_) {
        int err = 0;
        socklen_t len = sizeof err;
        // A non-blocking connect reports its result through SO_ERROR once the socket polls
        // writable.
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (revents & (POLLERR | POLLHUP))) {
            disconnect(now);
            return;
        }
        connected(now);
        return;
    }
    // A hangup with nothing left to read means the accepted peer is gone.
    if (accepted() && (revents & POLLRDHUP) && !(revents & POLLIN)) {
        disconnect(now);  // gone: what it sent and what waits for it go too
        return;
    }
    if (revents & POLLIN) {
        uint8_t buf[4096];
        // Reads never more than the UART input has room for.
        ssize_t n = read(fd_, buf, std::min(inRoom(), sizeof buf));
        if (n > 0) {
            lastHeard_ = std::chrono::steady_clock::now();
            bytesIn(buf, static_cast<size_t>(n), now);
            // bytesIn may disconnect the line, so fd_ is checked before going on.
            if (fd_ < 0) return;  // the far end dropped its peer
            m_->changedLocked();
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            disconnect(now);
            return;
        }
    }
    if ((revents & POLLOUT) && !outbox().empty() && writable()) {
        // A partial write is normal; sent() consumes the bytes written and the rest waits for the
        // next POLLOUT.
        ssize_t n = write(fd_, outbox().data(), outbox().size());
        if (n > 0) {
            sent(static_cast<size_t>(n), now);
            lastHeard_ = std::chrono::steady_clock::now();
        }
    }
    if (revents & (POLLHUP | POLLERR)) {
        // A pty line stays open on hangup, since this side holds the slave.
        if (ptySlave_ < 0) disconnect(now);
    }
}

// A peer the namespace's access policy does not let in is told in one
// line, closed and logged; the port's objects are private, and this line
// must not open them to every user of the machine.
bool StreamEnd::admitted(int c) {
    // Without the namespace's directory (a machine with no driver
    // yet), the line is this user's alone.
    peer::Policy policy;
    policy.owner = geteuid();
    // Its result is ignored, so a missing namespace directory leaves the owner-only policy.
    peer::PolicyOfDirectory(names::NamespaceDirectory(host::Namespace()), &policy, nullptr);
    std::string who;
    if (peer::Let(c, policy, {}, &who)) return true;
    static const char kRefusal[] = "quillmard: permission denied: this line is not served to you\r\n";
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE, and MSG_DONTWAIT
    // keeps the I/O thread from blocking.
    ssize_t n = send(c, kRefusal, sizeof kRefusal - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
    std::fprintf(stderr, "quillmard: line %s: refused %s\n", describe_.c_str(), who.c_str());
    return false;
}

void StreamEnd::drop(const char* why, uint64_t now) {
    std::fprintf(stderr, "quillmard: line %s: dropped its peer: %s\n", describe_.c_str(), why);
    disconnect(now);
}

void StreamEnd::disconnect(uint64_t now) {
    // Read before fd_ is reset below.
    bool peerLeft = accepted();
    close(fd_);
    fd_ = -1;
    connecting_ = false;
    clearOut(now);
    // A peer that leaves takes its unsent bytes with it: the next one is
    // served at once, not after them.
    if (peerLeft) clearIn();
    this->peerLeft(now);
    readyChanged(now);
    m_->uartChangedLocked(u_);
    if (connectTo_) {  // a lost or refused connection is tried again, backing off
        // Each failure doubles the wait up to kLastRetryNs; connected() puts it back to
        // kFirstRetryNs.
        retryAt_ = now + backoffNs_;
        backoffNs_ = std::min(backoffNs_ * 2, kLastRetryNs);
    }
}

void StreamEnd::connected(uint64_t now) {
    connecting_ = false;
    backoffNs_ = kFirstRetryNs;
    clearOut(now);
    readyChanged(now);
    m_->uartChangedLocked(u_);
}

// A non-blocking connect; its outcome comes through poll.
void StreamEnd::startConnect(uint64_t now) {
    // The address comes from getaddrinfo limited to IPv4, so the socket is IPv4 too.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        // Without a socket, the longest delay passes before the next try.
        retryAt_ = now + kLastRetryNs;
        return;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = s;
    int rc = connect(s, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
    // A connect may finish at once, as it can on loopback, with no poll round.
    if (rc == 0) {
        connected(now);
    } else if (errno == EINPROGRESS) {
        connecting_ = true;
    } else {
        disconnect(now);
    }
}

bool OpenLinkedPty(const std::string& link, LinkedPty* out, std::string* error) {
    int master = -1, slave = -1;
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        *error = std::string("cannot open a pty: ") + strerror(errno);
        return false;
    }
    termios tio;
    tcgetattr(slave, &tio);
    // Raw mode passes bytes through unchanged: no echo, line editing or newline translation.
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    SetNonBlocking(master);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    // The pty is for the namespace's users only, whatever devpts gives.
    peer::ApplyFileMode(slave, "", NamespacePolicy());
    // Every failure from here on closes both pty ends.
    auto fail = [&](const std::string& why) {
        close(master);
        close(slave);
        *error = why;
        return false;
    };
    if (!link.empty()) {
        struct stat st;
        if (lstat(link.c_str(), &st) == 0) {
            // An earlier run's link is replaced; anything else stays.
            if (!qm::OwnPtyLink(link, "")) return fail(link + " exists already: remove it or give another path");
            unlink(link.c_str());
        }
        // The link points at the pty's slave device name.
        if (symlink(name, link.c_str()) != 0) return fail("cannot create symlink " + link + ": " + strerror(errno));
    }
    *out = {master, slave, name, link};
    return true;
}

bool StreamEnd::openPty(const std::string& link, std::string* error) {
    LinkedPty pty;
    if (!OpenLinkedPty(link, &pty, error)) return false;
    fd_ = pty.master;
    // Kept open so that a program closing the slave does not hang up the master.
    ptySlave_ = pty.slave;  // held open so the line outlives the programs using it
    ptyPath_ = pty.path;
    link_ = pty.link;
    return true;
}

bool StreamEnd::listenTcp(const std::string& port, std::string* error) {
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
    // SO_REUSEADDR lets a restarted line rebind the port while old connections linger.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    // Listens on loopback only, with a backlog of one.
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
bool StreamEnd::connectTcp(const std::string& hostPort, std::string* error) {
    // The last colon separates the port from the host.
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
    // Only the first resolved address is used.
    std::memcpy(&target_, res->ai_addr, sizeof target_);
    freeaddrinfo(res);
    connectTo_ = true;
    // A retry time of 0 makes the next pollSet connect at once; open itself does not connect.
    retryAt_ = 0;
    return true;
}

bool StreamEnd::listenUnix(const std::string& path, std::string* error) {
    sockaddr_un a;
    if (!UnixAddress(path, &a, error)) return false;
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
    // The socket file is created with mode 0600 at most; the namespace mode is applied after bind.
    mode_t old = umask(0177);  // nobody else reaches it, not even for a moment
    int bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    umask(old);
    if (bound == 0) peer::ApplyFileMode(-1, path, NamespacePolicy());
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

bool StreamEnd::connectUnix(const std::string& path, std::string* error) {
    sockaddr_un a;
    if (!UnixAddress(path, &a, error)) return false;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = std::string("cannot make a socket: ") + strerror(errno);
        return false;
    }
    // A blocking connect, tried once: open fails if nobody listens yet.
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        *error = "cannot connect to " + path + ": " + strerror(errno);
        close(s);
        return false;
    }
    SetNonBlocking(s);
    fd_ = s;
    return true;
}

std::unique_ptr<Backend> MakeStreamEnd(Machine* m, Uart* u, StreamKind kind, const std::string& arg,
                                       const std::string& what, uint64_t now, std::string* error) {
    auto line = std::make_unique<StreamEnd>(m, u);
    if (!line->open(kind, arg, what, now, error)) return nullptr;
    return line;
}

IoThread::IoThread(Machine* m) : machine_(m) {
    // Without the pipe, wake does nothing and poll's 50 ms timeout paces the loop.
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
}

IoThread::~IoThread() {
    stop();
    if (wakePipe_[0] >= 0) close(wakePipe_[0]);
    if (wakePipe_[1] >= 0) close(wakePipe_[1]);
}

void IoThread::add(StreamEnd* line) { lines_.push_back(line); }

void IoThread::start() {
    // Starts nothing when there are no lines.
    if (running_ || lines_.empty()) return;
    running_ = true;
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "far-ends");
        loop();
    });
}

void IoThread::stop() {
    if (!running_) return;
    // running_ is cleared under no lock; the wake makes poll return so the loop sees it at its
    // next lock.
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
            // The mutex is held only to build and dispatch the poll set, never during the wait
            // itself.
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
            // The pipe is non-blocking, so draining stops when it is empty.
            while (read(wakePipe_[0], buf, sizeof buf) > 0) {
            }
        }
        std::lock_guard<std::mutex> lock(machine_->mutex());
        if (!running_) return;
        uint64_t now = machine_->now();
        for (size_t i = 0; i < lines_.size(); ++i) {
            // Results for entries polled with fd -1 are ignored.
            short data = fds[2 * i].fd >= 0 ? fds[2 * i].revents : 0;
            short listener = fds[2 * i + 1].fd >= 0 ? fds[2 * i + 1].revents : 0;
            if (data || listener) lines_[i]->pollDone(data, listener, now);
        }
    }
}

}  // namespace sim
