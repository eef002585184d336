/*
 * Decides whether an accepted connection may be served. Let checks the socket's family first. A
 * Unix-socket peer is judged by the uid that SO_PEERCRED reports. A TCP peer goes to LetAddresses,
 * which asks the kernel's socket-diagnostics netlink interface for the socket at the other end of
 * the same four addresses and judges that socket's owner by the policy. A peer the kernel does not
 * find is refused if it sits at one of this machine's own addresses, and is otherwise matched
 * against the allow-list of Network entries that ParseNetwork reads from text. IPv4-mapped IPv6
 * addresses are unwrapped first, so the lookup and the own-address test see the family the peer's
 * socket really has.
 */
#include "net/peer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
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

namespace peer {

namespace {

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

// An IPv4 address inside an IPv6 one (::ffff:a.b.c.d) as the IPv4 address
// it is: the peer's own socket is an IPv4 one then.
sockaddr_storage Unmapped(const sockaddr_storage& a) {
    // Every address other than a mapped one comes back unchanged, port included.
    if (a.ss_family != AF_INET6) return a;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return a;
    sockaddr_storage out{};
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = in6.sin6_port;
    std::memcpy(&in.sin_addr, in6.sin6_addr.s6_addr + 12, 4);
    return out;
}

// Whether `a` is one of this machine's own addresses (any interface).
bool OwnAddressOf(const sockaddr_storage& a) {
    // Loopback is settled here because the interface walk below compares whole addresses, and a
    // loopback address other than the one the interface lists would not match it.
    if (Loopback(a)) return true;
    ifaddrs* list = nullptr;
    // If the interface list cannot be read, the address is reported as not own, so the caller goes
    // on to the allow-list.
    if (getifaddrs(&list) != 0) return false;
    bool own = false;
    // The walk stops at the first match. Only address bytes are compared and netmasks are ignored,
    // so a neighbour on the same subnet is not own.
    for (ifaddrs* i = list; i && !own; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != a.ss_family) continue;
        if (a.ss_family == AF_INET) {
            own = std::memcmp(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                              &reinterpret_cast<const sockaddr_in&>(a).sin_addr, 4) == 0;
        } else {
            own = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                              &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, 16) == 0;
        }
    }
    freeifaddrs(list);
    return own;
}

}  // namespace

bool OwnAddress(const sockaddr_storage& a) { return OwnAddressOf(Unmapped(a)); }

// Both addresses are unmapped so the query's family matches the peer's socket. A client that
// reached a dual-stack listener over IPv4 holds an AF_INET socket, even though our side sees
// ::ffff:a.b.c.d.
LocalPeer FindLocalPeer(const sockaddr_storage& mineGiven, const sockaddr_storage& theirsGiven) {
    LocalPeer out;
    sockaddr_storage mine = Unmapped(mineGiven), theirs = Unmapped(theirsGiven);
    if (theirs.ss_family != AF_INET && theirs.ss_family != AF_INET6) return out;
    // A netlink socket that cannot be opened gives Unknown, not NotFound. LetAddresses treats the
    // two the same except for the message it leaves in *who.
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) {
        out.kind = LocalPeer::Unknown;
        return out;
    }
    // The peer's own socket, found by its exact four addresses: its local
    // address is our peer's, its remote one ours.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } q{};
    q.header.nlmsg_len = sizeof q;
    q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP, the kernel looks up exactly one socket by this id and answers with
    // either one inet_diag_msg or an error message.
    q.header.nlmsg_flags = NLM_F_REQUEST;
    q.request.sdiag_family = static_cast<uint8_t>(theirs.ss_family);
    q.request.sdiag_protocol = IPPROTO_TCP;
    // All TCP states are requested, so a closing socket comes back and is reported as Gone rather
    // than looking absent.
    q.request.idiag_states = ~0u;
    q.request.id.idiag_cookie[0] = q.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // Ports in network order, addresses as they are, from either family.
    auto put = [](const sockaddr_storage& a, __be16* port, __be32* address) {
        if (a.ss_family == AF_INET) {
            const auto& in = reinterpret_cast<const sockaddr_in&>(a);
            *port = in.sin_port;
            std::memcpy(address, &in.sin_addr, 4);
        } else {
            const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
            *port = in6.sin6_port;
            std::memcpy(address, &in6.sin6_addr, 16);
        }
    };
    // Seen from the peer's socket, the source is the peer's address and port and the destination
    // is ours. An IPv4 address fills only the first word of idiag_src or idiag_dst.
    put(theirs, &q.request.id.idiag_sport, q.request.id.idiag_src);
    put(mine, &q.request.id.idiag_dport, q.request.id.idiag_dst);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // The result stays Unknown unless a reply settles it, so a short send or a failed receive
    // leaves it at Unknown.
    out.kind = LocalPeer::Unknown;
    if (sendto(nl, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == static_cast<ssize_t>(sizeof q)) {
        alignas(nlmsghdr) char buffer[8192];
        // The one-second receive timeout keeps a kernel that never answers from stalling the
        // listener. Only the first message is read, since an exact lookup yields a single one.
        timeval wait{1, 0};
        setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ssize_t n = recv(nl, buffer, sizeof buffer, 0);
        auto* h = reinterpret_cast<nlmsghdr*>(buffer);
        if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n))) {
            if (h->nlmsg_type == NLMSG_ERROR) {
                auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
                // Only -ENOENT means that no such socket exists. Any other error code stays
                // Unknown.
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error == -ENOENT) out.kind = LocalPeer::NotFound;
            } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
                out.uid = m->idiag_uid;
                // A socket whose inode is 0 is no longer held by any open file, so its uid names
                // no owner. Only an established socket with an inode is Live.
                out.kind = m->idiag_state == TCP_ESTABLISHED && m->idiag_inode != 0 ? LocalPeer::Live : LocalPeer::Gone;
            }
        }
    }
    close(nl);
    return out;
}

namespace {

// Returns false if either call fails, for example when the peer has already disconnected by the
// time getpeername runs.
bool Names(int fd, sockaddr_storage* mine, sockaddr_storage* theirs) {
    socklen_t a = sizeof *mine, b = sizeof *theirs;
    return getsockname(fd, reinterpret_cast<sockaddr*>(mine), &a) == 0 &&
           getpeername(fd, reinterpret_cast<sockaddr*>(theirs), &b) == 0;
}

}  // namespace

std::optional<uid_t> UnixPeerUid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The credentials are the ones the kernel recorded for the other end. A reply of the wrong
    // length is treated as no answer.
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
    // IPv4 is tried first and fills only bytes[0..3]. Host bits past the prefix are kept, but
    // Matches masks both sides.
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
    // The text stays "?" if inet_ntop fails, as it does for a default Network whose family is 0.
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

// A mapped IPv6 peer is tested against both IPv4 and IPv6 entries. A peer of any other family
// matches nothing.
bool AddressInList(const sockaddr_storage& theirs, const std::vector<Network>& allowed) {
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

namespace {

// The policy's answer for a user, with who was turned away in *who.
bool Judge(const Policy& policy, uid_t uid, std::string* who) {
    if (Admits(policy, uid)) return true;
    // The name is looked up only on refusal. A name that already starts with "uid " is used as it
    // is; any other name is prefixed with "user ".
    std::string name = UserName(uid);
    if (who) *who = (name.rfind("uid ", 0) == 0 ? name : "user " + name) + ", whom the namespace's access policy does not let in";
    return false;
}

}  // namespace

bool LetAddresses(const sockaddr_storage& mine, const sockaddr_storage& theirs, const Policy& policy,
                  const std::vector<Network>& allowed, std::string* who) {
    // A peer on this machine, whichever of its addresses it came to, is
    // judged by the user owning its socket, found by the kernel by the
    // connection's four addresses. Only a live, connected socket counts:
    // one already closed (TIME-WAIT, FIN-WAIT) has no owner left and could
    // pass for root's.
    LocalPeer p = FindLocalPeer(mine, theirs);
    // Live peers are judged by their owner alone, and the allow-list is not consulted. Gone peers
    // are refused outright, while NotFound and Unknown go on to the address checks.
    switch (p.kind) {
        case LocalPeer::Live:
            return Judge(policy, p.uid, who);
        case LocalPeer::Gone:
            if (who) *who = "a local peer whose connection was already closing when it was checked";
            return false;
        case LocalPeer::NotFound:
        case LocalPeer::Unknown:
            break;
    }
    // A peer at one of our own addresses that the kernel could not tie to a live socket is refused
    // here. Otherwise, an allow-list entry covering this machine would admit any local user.
    if (OwnAddress(theirs)) {
        if (who) {
            *who = p.kind == LocalPeer::NotFound ? "a local peer that left before it was checked"
                                                 : "a local peer whose user the kernel would not tell";
        }
        return false;
    }
    // The allow-list is reached only by peers that are not at one of this machine's addresses.
    if (AddressInList(theirs, allowed)) return true;
    if (who) *who = "a peer not on the --allow list";
    return false;
}

bool Let(int fd, const Policy& policy, const std::vector<Network>& allowed, std::string* who) {
    sockaddr_storage mine{};
    socklen_t len = sizeof mine;
    // getsockname runs first to learn the family, because a Unix socket has no IP peer to look up.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) {
        if (who) *who = "a peer whose socket cannot be read";
        return false;
    }
    if (mine.ss_family == AF_UNIX) {
        std::optional<uid_t> uid = UnixPeerUid(fd);
        // Unix peers are judged by their uid alone and never by the allow-list.
        if (uid) return Judge(policy, *uid, who);
        if (who) *who = "a local peer whose user cannot be found";
        return false;
    }
    sockaddr_storage theirs{};
    // Names reads our own address again, together with the peer's.
    if (!Names(fd, &mine, &theirs)) {
        if (who) *who = "a peer that left before it was checked";
        return false;
    }
    return LetAddresses(mine, theirs, policy, allowed, who);
}

bool LoopbackHost(const std::string& host) {
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

}  // namespace peer
