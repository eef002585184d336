// The bridge's pty: the slave a program opens as its serial port, the
// termios it asks for, and who has it open.
#pragma once

#include <fcntl.h>
#include <fmt/core.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "client/client.h"
#include "common/line_settings.h"
#include "common/output_file.h"
#include "net/peer.h"
#include "platform/names.h"
#include "tools/cli.h"
#include "tools/tty/tty_speed.h"
#include "tools/tty/users.h"

namespace qmcli {

// What a program asked of the line: its termios and, with BOTHER, the
// custom rate (which the termios alone does not show).
struct Asked {
    termios t{};
    uint32_t custom = 0;
    bool same(const Asked& o) const {
        return t.c_cflag == o.t.c_cflag && t.c_iflag == o.t.c_iflag && cfgetospeed(&t) == cfgetospeed(&o.t) &&
               custom == o.custom;
    }
};

inline Asked ReadAsked(int fd) {
    Asked a;
    if (tcgetattr(fd, &a.t) != 0) return a;
    CustomRate(fd, &a.custom);  // 0 unless the rate is a custom one
    return a;
}

// What a pty keeps of a frame: 8 bits, no parity (it refuses the rest).
inline void PtyFrame(termios* t) {
    t->c_cflag = (t->c_cflag & ~(CSIZE | PARENB | PARODD | CMSPAR)) | CS8;
}

// Writes the line the port runs at back, so the program sees it.
inline void WriteBack(int fd, const qm::LineSettings& settings) {
    termios t;
    if (tcgetattr(fd, &t) != 0) return;
    settings.toTermios(&t);
    PtyFrame(&t);
    tcsetattr(fd, TCSANOW, &t);
    speed_t code;
    if (!qm::SpeedCode(static_cast<uint32_t>(settings.baudRate), &code)) {
        SetCustomRate(fd, static_cast<uint32_t>(settings.baudRate));
    }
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
        // Counting the programs that open it starts before anyone can.
        users_ = std::make_unique<Users>(path_);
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
    Users& users() { return *users_; }

private:
    int master_ = -1, slave_ = -1;
    std::string path_, link_;
    std::unique_ptr<Users> users_;
};

}  // namespace qmcli
