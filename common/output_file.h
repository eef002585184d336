// Files the programs write for their user (captures, received data, logs):
// made or reused only where that cannot hand another user's file, or a
// link someone planted, to the writer.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qm {

inline std::string OwnerName(uid_t uid) {
    passwd pw, *found = nullptr;
    char buffer[1024];
    return getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found ? std::string(pw.pw_name)
                                                                            : "uid " + std::to_string(uid);
}

// Opens PATH for writing (truncated, or appended to), by one rule for every
// file the programs write: never through a symbolic link; a regular file,
// a FIFO or a device only when it is this user's (a FIFO only with a
// reader there: it is opened without waiting for one); /dev/null always.
// -1, with a sentence in *why, otherwise.
inline int OpenOutputFile(const std::string& path, bool append, std::string* why) {
    int fd = open(path.c_str(),
                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0), 0644);
    if (fd < 0) {
        if (why) {
            *why = errno == ELOOP  ? path + " is a symbolic link: not written through (remove it or give another path)"
                   : errno == ENXIO ? path + " is a FIFO nobody reads: not written (start its reader first)"
                                    : "cannot write " + path + ": " + std::strerror(errno);
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        if (why) *why = "cannot write " + path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    bool devNull = S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
    bool kind = S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
    if (!kind || (!devNull && st.st_uid != geteuid())) {
        close(fd);
        if (why) {
            *why = !kind ? "cannot write " + path + ": not a file"
                         : path + " belongs to " + OwnerName(st.st_uid) + ": not written (give a path of your own)";
        }
        return -1;
    }
    // Writes wait for a slow reader from here on, as on any file.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!append && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        if (why) *why = "cannot write " + path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Puts `text` at PATH whole or not at all: written to a new file made
// beside it (mkstemp, so nothing planted there is used) and renamed over
// PATH, which may be absent or a regular file of this user's, nothing else
// (a link, a device, a FIFO or another user's file stays as it is). False,
// with a sentence in *why, otherwise; nothing is left behind then.
inline bool ReplaceFile(const std::string& path, const std::string& text, mode_t mode, std::string* why) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            *why = path + " is not a regular file: not replaced (remove it or give another path)";
            return false;
        }
        if (st.st_uid != geteuid()) {
            *why = path + " belongs to " + OwnerName(st.st_uid) + ": not replaced (give a path of your own)";
            return false;
        }
    }
    auto slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + "/." + name + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = fchmod(fd, mode) == 0;
    for (size_t at = 0; ok && at < text.size();) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n <= 0) ok = false;
        else at += static_cast<size_t>(n);
    }
    int error = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        *why = "cannot write " + path + ": " + std::strerror(error ? error : EIO);
    }
    return ok;
}

// Whether PATH is a symbolic link of this user's to `target` (a pty made
// by this process), or to any pty when `target` is empty (an earlier run's
// link, fine to replace). Anything else at PATH is someone else's.
inline bool OwnPtyLink(const std::string& path, const std::string& target) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != geteuid()) return false;
    char to[256];
    ssize_t n = readlink(path.c_str(), to, sizeof to - 1);
    if (n <= 0) return false;
    to[n] = 0;
    return target.empty() ? std::strncmp(to, "/dev/pts/", 9) == 0 : target == to;
}

}  // namespace qm
