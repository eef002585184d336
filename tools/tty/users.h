// Who has the bridge's pty open: its opens and last closes, from inotify
// (the bridge's own descriptor was opened before the watch).
#pragma once

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qmcli {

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
    // Takes the events that came, one by one in their order:
    // changed(true, false) when the first program opened it, and
    // changed(false, reopened) when the last one closed it, so that a close
    // and an open read together are both seen. `reopened`: a program opened
    // it again after that close, so what it has set on the tty since
    // (exclusive mode, say) is its own. Every event queued is read before
    // any is acted on. Returns how many programs have it open.
    //
    // inotify folds an event into the one before it when they are the
    // same: two opens with no close between, read late, count as one.
    template <typename Changed>
    int update(Changed&& changed) {
        std::vector<uint32_t> masks;
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while (fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < n;) {
                auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                masks.push_back(e->mask);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        for (size_t k = 0; k < masks.size(); ++k) {
            if ((masks[k] & IN_OPEN) && count_++ == 0) changed(true, false);
            if ((masks[k] & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && count_ > 0 && --count_ == 0) {
                // An event come since the read can only be the next open.
                int pending = 0;
                bool reopened = ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0;
                for (size_t j = k + 1; j < masks.size() && !reopened; ++j) reopened = (masks[j] & IN_OPEN) != 0;
                changed(false, reopened);
            }
        }
        return fd_ >= 0 ? count_ : 1;
    }

private:
    int fd_ = -1;
    int count_ = 0;
};

}  // namespace qmcli
