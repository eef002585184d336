/*
 * Turns an access setting, written as text or read from a directory's owner and mode, into an
 * AccessPolicy, then answers from it which local users are admitted and which modes and group new
 * objects get. ParseAccess and PolicyOfDirectory produce a policy; Admits, DirectoryMode, FileMode
 * and ApplyFileMode consume one. User and group lookups use the reentrant getgrnam_r and
 * getpwuid_r with fixed stack buffers, so a failed or oversized lookup counts as "not found".
 */
#include "platform/access.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace ipc {

bool ParseAccess(const std::string& text, AccessPolicy* out, std::string* why) {
    AccessPolicy p;
    if (text == "user") {
        p.access = Access::User;
    } else if (text == "all") {
        p.access = Access::All;
    } else if (text.rfind("group:", 0) == 0 && text.size() > 6) {
        std::string name = text.substr(6);
        group gr, *found = nullptr;
        char buffer[4096];
        // An entry that does not fit the 4096-byte buffer makes getgrnam_r fail with ERANGE, which
        // is reported as no such group.
        if (getgrnam_r(name.c_str(), &gr, buffer, sizeof buffer, &found) != 0 || !found) {
            if (why) *why = "no group named '" + name + "'";
            return false;
        }
        p.access = Access::Group;
        p.group = found->gr_gid;
    } else {
        if (why) *why = "expected user, group:NAME or all, not '" + text + "'";
        return false;
    }
    *out = p;
    return true;
}

bool PolicyOfDirectory(const std::string& directory, AccessPolicy* out, std::string* why) {
    struct stat st;
    if (stat(directory.c_str(), &st) != 0) {
        if (why) *why = "cannot read " + directory + ": " + std::strerror(errno);
        return false;
    }
    AccessPolicy p;
    p.owner = st.st_uid;
    // Only the execute bits count, and others' bit wins over the group's: 0751 gives All, 0710
    // gives Group, 0700 gives User.
    p.access = (st.st_mode & S_IXOTH) ? Access::All : (st.st_mode & S_IXGRP) ? Access::Group : Access::User;
    // The directory's group is kept even for User or All, where nothing reads it.
    p.group = st.st_gid;
    *out = p;
    return true;
}

bool Admits(const AccessPolicy& policy, uid_t uid) {
    // A policy from ParseAccess keeps owner 0, so there the owner test passes only root.
    if (uid == 0 || uid == policy.owner || policy.access == Access::All) return true;
    if (policy.access != Access::Group) return false;
    passwd pw, *found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) != 0 || !found) return false;
    // The primary group is checked first, which saves the group-list call for most members.
    if (pw.pw_gid == policy.group) return true;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // When 64 entries are too few, getgrouplist returns -1 and sets n to the count needed; the
    // list is resized to that and asked once more.
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
    }
    // n is now the number of entries actually filled in, not the vector's size.
    for (int i = 0; i < n; ++i) {
        if (groups[static_cast<size_t>(i)] == policy.group) return true;
    }
    return false;
}

mode_t DirectoryMode(const AccessPolicy& policy) {
    switch (policy.access) {
        case Access::User: return 0700;
        case Access::Group: return 0750;
        case Access::All: return 0755;
    }
    // Reached only for a value outside the enum, which gets the most private mode.
    return 0700;
}

mode_t FileMode(const AccessPolicy& policy) {
    switch (policy.access) {
        case Access::User: return 0600;
        case Access::Group: return 0660;
        case Access::All: return 0666;
    }
    return 0600;
}

void ApplyFileMode(int fd, const std::string& path, const AccessPolicy& policy) {
    mode_t mode = FileMode(policy);
    if (policy.access == Access::Group) {
        // An owner of -1 leaves the owner as it is; only the group changes.
        int rc = fd >= 0 ? fchown(fd, static_cast<uid_t>(-1), policy.group)
                         : chown(path.c_str(), static_cast<uid_t>(-1), policy.group);
        // Without the policy's group, a group-readable mode would open the file to whatever group
        // it has now, so it stays owner-only.
        if (rc != 0) mode = 0600;
    }
    if (fd >= 0) {
        // The result of fchmod or chmod is not checked.
        fchmod(fd, mode);
    } else {
        chmod(path.c_str(), mode);
    }
}

std::string UserName(uid_t uid) {
    passwd pw, *found = nullptr;
    char buffer[1024];
    // An unknown uid, or an entry too large for the buffer, gives "uid N".
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) return pw.pw_name;
    return "uid " + std::to_string(uid);
}

}  // namespace ipc
