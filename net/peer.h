// Who is at the other end of a connection, and whether a namespace's
// access policy lets that user in. Every listener that reaches a port
// (quillmar serve, the simulated network far ends) asks this before it
// serves a peer: the named objects are private to the namespace's users,
// and a listener must not open them to everyone else on the machine.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/access.h"

namespace peer {

// The namespace's access policy (platform/access.h) is the one the peers
// are let in by.
using Policy = ipc::AccessPolicy;
using ipc::Admits;
using ipc::ApplyFileMode;
using ipc::FileMode;
using ipc::PolicyOfDirectory;
using ipc::UserName;

// The other end of a TCP connection as this machine's kernel knows it,
// found by the connection's exact four addresses (socket diagnostics, not
// a scan of a table that a closed connection's row could stand in for):
// Live, with its owner, while it is a connected socket; Gone once it is
// closing (TIME-WAIT, FIN-WAIT: no owner any more); NotFound for a peer
// elsewhere (or one that has left altogether); Unknown when the kernel
// would not say.
struct LocalPeer {
    enum Kind { NotFound, Live, Gone, Unknown } kind = NotFound;
    uid_t uid = 0;  // Live: the socket's owner
};
LocalPeer FindLocalPeer(const sockaddr_storage& mine, const sockaddr_storage& theirs);
// The user of the process at the other end of a Unix socket.
std::optional<uid_t> UnixPeerUid(int fd);

// An allow-list entry for peers beyond this machine: an IPv4 or IPv6
// address with an optional prefix length ("10.1.2.0/24", "::1").
struct Network {
    int family = 0;
    unsigned char bytes[16] = {};
    int prefix = 0;
};
bool ParseNetwork(const std::string& text, Network* out, std::string* why);
std::string FormatNetwork(const Network& n);
bool AddressInList(const sockaddr_storage& theirs, const std::vector<Network>& allowed);
// Whether an address is one of this machine's own (loopback or any
// interface's, an IPv4 one inside IPv6 too).
bool OwnAddress(const sockaddr_storage& a);

// The decision for one accepted connection: a loopback TCP or Unix peer
// by its user and the policy, any other by the allow-list. False, with
// who was turned away and why in *who, when it is not let in.
bool Let(int fd, const Policy& policy, const std::vector<Network>& allowed, std::string* who);
// The same decision for a TCP connection known by its two addresses
// (ours, theirs), for a listener that does not hand out its socket.
bool LetAddresses(const sockaddr_storage& mine, const sockaddr_storage& theirs, const Policy& policy,
                  const std::vector<Network>& allowed, std::string* who);
// Whether a host a listener is asked to bind is this machine alone
// ("localhost", 127.x.y.z, "::1").
bool LoopbackHost(const std::string& host);

}  // namespace peer
