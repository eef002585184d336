// Files the programs write for their user (captures, received data, logs):
// made or reused only where that cannot hand another user's file, or a
// link someone planted, to the writer.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qm {

// Opens PATH for writing (truncated, or appended to): never through a
// symbolic link, and only a file of this user's (or a device such as
// /dev/null). -1, with a sentence in *why, otherwise.
inline int OpenOutputFile(const std::string& path, bool append, std::string* why) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : 0), 0644);
    if (fd < 0) {
        if (why) {
            *why = errno == ELOOP ? path + " is a symbolic link: not written through (remove it or give another path)"
                                  : "cannot write " + path + ": " + std::strerror(errno);
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_uid != geteuid())) {
        close(fd);
        if (why) {
            passwd pw, *found = nullptr;
            char buffer[1024];
            std::string owner = getpwuid_r(st.st_uid, &pw, buffer, sizeof buffer, &found) == 0 && found
                                    ? std::string(pw.pw_name)
                                    : "uid " + std::to_string(st.st_uid);
            *why = path + " belongs to " + owner + ": not written (give a path of your own)";
        }
        return -1;
    }
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        close(fd);
        if (why) *why = "cannot write " + path + ": not a file";
        return -1;
    }
    if (!append && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0) {
        if (why) *why = "cannot write " + path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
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
