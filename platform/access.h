// Who may use a namespace's objects: the one access policy that the named
// objects are made with (their modes, their group) and that every listener
// and bridge asks before it lets a peer reach a port.
#pragma once

#include <sys/types.h>

#include <string>

namespace ipc {

// Its own user only (the default), also a group, or every local user.
enum class Access { User, Group, All };
struct AccessPolicy {
    Access access = Access::User;
    gid_t group = 0;   // with Access::Group
    uid_t owner = 0;   // the namespace's owner, as its directory says
};

// Parses "user", "group:NAME" or "all"; false with the reason otherwise.
bool ParseAccess(const std::string& text, AccessPolicy* out, std::string* why);
// The policy as a namespace's directory carries it: its owner, and the
// group or everyone its mode lets in (0700 the owner, 0750 the owner and
// the directory's group, 0755 every local user). False, with a sentence in
// *why, when the directory cannot be read.
bool PolicyOfDirectory(const std::string& directory, AccessPolicy* out, std::string* why);
// Root and the owner always; members of the group, or everyone, as the
// policy says.
bool Admits(const AccessPolicy& policy, uid_t uid);
// The modes for the namespace's directory and for what is made in it or
// for its users (objects, a socket, a pty).
mode_t DirectoryMode(const AccessPolicy& policy);
mode_t FileMode(const AccessPolicy& policy);
// Gives what was made for the namespace's users the policy's mode, and the
// policy's group when it names one (not whatever group the file got on its
// own); one whose group cannot be given stays private (0600). By
// descriptor when fd >= 0, else by path.
void ApplyFileMode(int fd, const std::string& path, const AccessPolicy& policy);
// The user's name, or "uid N".
std::string UserName(uid_t uid);

}  // namespace ipc
