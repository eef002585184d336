// The link's request socket, where the preload library in a program on
// the link asks for what a pty cannot do (modem lines, breaks, drains).
#pragma once

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "client/client.h"
#include "net/peer.h"
#include "tools/tty/tty_control.h"

namespace qmcli {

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

}  // namespace qmcli
