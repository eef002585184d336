#include "net/peer.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace peer {

bool PolicyOfDirectory(const std::string& directory, Policy* out, std::string* why) {
    struct stat st;
    if (stat(directory.c_str(), &st) != 0) {
        if (why) *why = "cannot read " + directory + ": " + std::strerror(errno);
        return false;
    }
    Policy p;
    p.owner = st.st_uid;
    p.all = (st.st_mode & S_IXOTH) != 0;
    p.group = !p.all && (st.st_mode & S_IXGRP) != 0;
    p.gid = st.st_gid;
    *out = p;
    return true;
}

std::string UserName(uid_t uid) {
    passwd pw, *found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) return pw.pw_name;
    return "uid " + std::to_string(uid);
}

bool Admits(const Policy& policy, uid_t uid) {
    if (uid == 0 || uid == policy.owner || policy.all) return true;
    if (!policy.group) return false;
    passwd pw, *found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) != 0 || !found) return false;
    if (pw.pw_gid == policy.gid) return true;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
    }
    for (int i = 0; i < n; ++i) {
        if (groups[static_cast<size_t>(i)] == policy.gid) return true;
    }
    return false;
}

namespace {

// An address as the kernel's socket tables print it: the raw 32-bit
// words of the address in hex, then the port.
std::string TableAddress(const sockaddr_storage& a) {
    char text[64];
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        uint32_t raw;
        std::memcpy(&raw, &in.sin_addr, 4);
        std::snprintf(text, sizeof text, "%08X:%04X", raw, ntohs(in.sin_port));
        return text;
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    uint32_t w[4];
    std::memcpy(w, &in6.sin6_addr, 16);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(in6.sin6_port));
    return text;
}

bool Loopback(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(a);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
        if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// The uid column of the table row whose local address is `local` and
// remote address `remote`.
std::optional<uid_t> FindInTable(const char* table, const std::string& local, const std::string& remote) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, l, r, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(f >> slot >> l >> r >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (l == local && r == remote) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

bool Names(int fd, sockaddr_storage* mine, sockaddr_storage* theirs) {
    socklen_t a = sizeof *mine, b = sizeof *theirs;
    return getsockname(fd, reinterpret_cast<sockaddr*>(mine), &a) == 0 &&
           getpeername(fd, reinterpret_cast<sockaddr*>(theirs), &b) == 0;
}

}  // namespace

bool FromLoopback(int fd) {
    sockaddr_storage mine{}, theirs{};
    return Names(fd, &mine, &theirs) && (theirs.ss_family == AF_INET || theirs.ss_family == AF_INET6) &&
           Loopback(theirs);
}

std::optional<uid_t> LoopbackPeerUid(int fd) {
    sockaddr_storage mine{}, theirs{};
    if (!Names(fd, &mine, &theirs) || !Loopback(theirs)) return std::nullopt;
    // The peer's socket is the row seen from its side: its local address
    // is our peer's, its remote one ours.
    const char* table = theirs.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    return FindInTable(table, TableAddress(theirs), TableAddress(mine));
}

std::optional<uid_t> UnixPeerUid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return cred.uid;
}

bool ParseNetwork(const std::string& text, Network* out, std::string* why) {
    std::string host = text;
    int prefix = -1;
    auto slash = text.find('/');
    if (slash != std::string::npos) {
        host = text.substr(0, slash);
        std::string bits = text.substr(slash + 1);
        char* end = nullptr;
        long v = std::strtol(bits.c_str(), &end, 10);
        if (bits.empty() || *end || v < 0 || v > 128) {
            if (why) *why = "'" + text + "': the prefix after / is a number of bits (0 to 32, or 128 for IPv6)";
            return false;
        }
        prefix = static_cast<int>(v);
    }
    Network n;
    if (inet_pton(AF_INET, host.c_str(), n.bytes) == 1) {
        n.family = AF_INET;
        if (prefix > 32) {
            if (why) *why = "'" + text + "': an IPv4 prefix is 0 to 32 bits";
            return false;
        }
        n.prefix = prefix < 0 ? 32 : prefix;
    } else if (inet_pton(AF_INET6, host.c_str(), n.bytes) == 1) {
        n.family = AF_INET6;
        n.prefix = prefix < 0 ? 128 : prefix;
    } else {
        if (why) *why = "'" + text + "' is not an IP address (give ADDRESS or ADDRESS/BITS)";
        return false;
    }
    *out = n;
    return true;
}

std::string FormatNetwork(const Network& n) {
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(n.family, n.bytes, text, sizeof text);
    return std::string(text) + "/" + std::to_string(n.prefix);
}

namespace {

bool Matches(const Network& n, const unsigned char* bytes) {
    int full = n.prefix / 8, rest = n.prefix % 8;
    if (std::memcmp(n.bytes, bytes, static_cast<size_t>(full)) != 0) return false;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (n.bytes[full] & mask) == (bytes[full] & mask);
}

}  // namespace

bool PeerInList(int fd, const std::vector<Network>& allowed) {
    sockaddr_storage mine{}, theirs{};
    if (!Names(fd, &mine, &theirs)) return false;
    unsigned char v4[4], v6[16];
    bool has4 = false, has6 = false;
    if (theirs.ss_family == AF_INET) {
        std::memcpy(v4, &reinterpret_cast<const sockaddr_in&>(theirs).sin_addr, 4);
        has4 = true;
    } else if (theirs.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(theirs);
        std::memcpy(v6, &in6.sin6_addr, 16);
        has6 = true;
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            std::memcpy(v4, v6 + 12, 4);
            has4 = true;
        }
    }
    for (const Network& n : allowed) {
        if (n.family == AF_INET && has4 && Matches(n, v4)) return true;
        if (n.family == AF_INET6 && has6 && Matches(n, v6)) return true;
    }
    return false;
}

bool Let(int fd, const Policy& policy, const std::vector<Network>& allowed, std::string* who) {
    sockaddr_storage mine{};
    socklen_t len = sizeof mine;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) {
        if (who) *who = "a peer whose socket cannot be read";
        return false;
    }
    std::optional<uid_t> uid;
    if (mine.ss_family == AF_UNIX) {
        uid = UnixPeerUid(fd);
    } else if (FromLoopback(fd)) {
        uid = LoopbackPeerUid(fd);
    } else {
        if (PeerInList(fd, allowed)) return true;
        if (who) *who = "a peer not on the --allow list";
        return false;
    }
    if (!uid) {
        if (who) *who = "a local peer whose user cannot be found";
        return false;
    }
    if (Admits(policy, *uid)) return true;
    std::string name = UserName(*uid);
    if (who) *who = (name.rfind("uid ", 0) == 0 ? name : "user " + name) + ", whom the namespace's access policy does not let in";
    return false;
}

void ApplyFileMode(int fd, const std::string& path, const Policy& policy) {
    unsigned mode = FileMode(policy);
    if (policy.group) {
        int rc = fd >= 0 ? fchown(fd, static_cast<uid_t>(-1), policy.gid)
                         : chown(path.c_str(), static_cast<uid_t>(-1), policy.gid);
        if (rc != 0) mode = 0600;
    }
    if (fd >= 0) {
        fchmod(fd, mode);
    } else {
        chmod(path.c_str(), mode);
    }
}

}  // namespace peer
