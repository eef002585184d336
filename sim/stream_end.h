// Far ends that are a byte stream on a file descriptor: a pty, a TCP or a
// Unix socket, listening or connecting.
//
// A pty is there from the start and outlives the programs that use it. A
// listening socket takes one peer at a time (the namespace's access policy
// decides who) and serves the next once it leaves; a connecting one keeps
// trying, backing off, while its far end is not there. The port's CTS, DSR
// and DCD read active while somebody is there (a pty always). Bytes move as
// a PacedEnd moves them; one I/O thread polls every stream of a machine.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/peer.h"
#include "sim/paced_end.h"

namespace sim {

// What the namespace's access policy gives what a line makes for its users
// (a pty, a socket); without the namespace's directory, this user alone.
peer::Policy NamespacePolicy();

// A raw, non-blocking pty for the namespace's users: the master, the slave
// (held open by the caller, so the line outlives the programs using it),
// its path, and `link` made a symlink to it ("" for none; an earlier run's
// link is replaced, anything else refused). False, with *error, when it
// cannot be made (nothing is left open then).
struct LinkedPty {
    int master = -1, slave = -1;
    std::string path, link;
};
bool OpenLinkedPty(const std::string& link, LinkedPty* out, std::string* error);

enum class StreamKind { Pty, TcpListen, TcpConnect, UnixListen, UnixConnect };

class StreamEnd : public PacedEnd {
public:
    StreamEnd(Machine* m, Uart* u) : PacedEnd(m, u) {}
    ~StreamEnd() override;
    // Opens the stream and joins the machine's I/O thread; false, with the
    // reason in *error, when it cannot. `what` is how it describes itself
    // ("tcp-listen:7000").
    bool open(StreamKind kind, const std::string& arg, const std::string& what, uint64_t now,
              std::string* error);
    void removeFiles() override;
    void applyAccess() override;
    std::string describe() const override;

    // The I/O thread's side; called with the machine's lock held.
    void pollSet(pollfd* pfd, pollfd* lpfd, uint64_t now);
    void pollDone(short revents, short lrevents, uint64_t now);

protected:
    // A peer connected, or left (the queues are already cleared).
    virtual void peerArrived(uint64_t now) { (void)now; }
    virtual void peerLeft(uint64_t now) { (void)now; }
    // Bytes the peer sent. A far end that drops its peer here says so
    // through drop() or disconnect().
    virtual void bytesIn(const uint8_t* data, size_t n, uint64_t now) { queueIn(data, n, now); }
    // Whether what waits for the peer may be written now.
    virtual bool writable() const { return true; }

    void drop(const char* why, uint64_t now);
    void disconnect(uint64_t now);

    // PacedEnd
    bool readerThere() const override { return fd_ >= 0 && !connecting_; }
    bool present() const override { return (fd_ >= 0 && !connecting_) || ptySlave_ >= 0; }
    void outputPending() override;
    void inputRoom() override;

private:
    bool accepted() const { return listenFd_ >= 0 && fd_ >= 0; }
    bool admitted(int c);
    void startConnect(uint64_t now);
    void connected(uint64_t now);
    bool openPty(const std::string& link, std::string* error);
    bool listenTcp(const std::string& port, std::string* error);
    bool connectTcp(const std::string& hostPort, std::string* error);
    bool listenUnix(const std::string& path, std::string* error);
    bool connectUnix(const std::string& path, std::string* error);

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
    // The accepted peer: when it last sent or took anything.
    std::chrono::steady_clock::time_point lastHeard_{};
};

// A stream far end of the given kind, joined to the machine's I/O thread;
// null, with the reason in *error, when it cannot open.
std::unique_ptr<Backend> MakeStreamEnd(Machine* m, Uart* u, StreamKind kind, const std::string& arg,
                                       const std::string& what, uint64_t now, std::string* error);

// Polls the descriptors of a machine's stream far ends and moves their
// bytes.
class IoThread {
public:
    explicit IoThread(Machine* m);
    ~IoThread();
    void add(StreamEnd* line);
    void start();
    void stop();
    void wake();

private:
    void loop();
    Machine* machine_;
    std::vector<StreamEnd*> lines_;
    int wakePipe_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> running_{false};
};

}  // namespace sim
