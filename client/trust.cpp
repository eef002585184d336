// Attaching to a port: which namespaces are trusted (their owner), and
// the checks each of the port's objects passes before it is used.
#include "client/client.h"

#include <dirent.h>
#include <fmt/core.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "platform/names.h"


namespace qm {

namespace {

// The block's layout, the command codes and statuses: common/protocol.h.
// The largest data area a client accepts from a block.
constexpr uint32_t kMaxDataCapacity = 1u << 20;

bool AnyDriverObjects(const std::string& ns) {
    std::string directory = names::NamespaceDirectory(ns);
    DIR* dir = opendir(directory.c_str());
    if (!dir) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        std::string n = e->d_name;
        // Leftovers of a driver that died do not count as a running one.
        if (n.size() > 3 && n.compare(n.size() - 3, 3, ".sm") == 0 &&
            ipc::IsLiveFile(directory + "/" + n)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

std::string UserText(uid_t uid) {
    passwd pw, *found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found) {
        return "user " + std::string(pw.pw_name);
    }
    return "uid " + std::to_string(uid);
}

std::string OwnerOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "another user";
    return UserText(st.st_uid);
}

// The one other user trusted with namespaces; -1 for nobody.
std::atomic<long long> g_trustedOwner{-1};

bool TrustedUid(uid_t uid) {
    return uid == geteuid() || uid == 0 || static_cast<long long>(uid) == g_trustedOwner.load();
}

}  // namespace

bool TrustNamespaceOwner(const std::string& user, std::string* why) {
    passwd pw, *found = nullptr;
    char buffer[1024];
    if (getpwnam_r(user.c_str(), &pw, buffer, sizeof buffer, &found) == 0 && found) {
        g_trustedOwner = pw.pw_uid;
        return true;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(user.c_str(), &end, 10);
    if (!user.empty() && user[0] != '-' && end && *end == 0 && errno == 0 && v < 0xFFFFFFFFul) {
        g_trustedOwner = static_cast<long long>(v);
        return true;
    }
    if (why) *why = "no user '" + user + "' on this machine: give a user name or number";
    return false;
}

bool NamespaceTrusted(const std::string& ns, std::string* why) {
    std::string directory = names::NamespaceDirectory(ns);
    struct stat st;
    if (lstat(directory.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) {
        if (why) *why = "namespace '" + ns + "' (" + directory + ") is not a directory: refused (remove it, or use another --namespace)";
        return false;
    }
    if (TrustedUid(st.st_uid)) return true;
    if (why) {
        *why = "namespace '" + ns + "' (" + directory + ") belongs to " + UserText(st.st_uid) +
               ", not to you or root: refused (pass --owner " +
               (UserText(st.st_uid).rfind("user ", 0) == 0 ? UserText(st.st_uid).substr(5)
                                                            : std::to_string(st.st_uid)) +
               " to trust it)";
    }
    return false;
}

bool CanEnterNamespace(const std::string& ns, std::string* why) {
    if (!NamespaceTrusted(ns, why)) return false;
    std::string directory = names::NamespaceDirectory(ns);
    if (access(directory.c_str(), R_OK | X_OK) == 0 || errno == ENOENT) return true;
    if (why) {
        *why = "permission denied: namespace '" + ns + "' (" + directory + ") belongs to " +
               OwnerOf(directory) +
               "; its quillmard must be started with --access group:GROUP or --access all to let "
               "you in";
    }
    return false;
}

std::string Port::DevicePath(const std::string& port) {
    if (!port.empty() && port[0] == '\\') return port;
    std::string number = port;
    if (number.rfind("Serial", 0) == 0) number = number.substr(6);
    return "\\RtDevice\\Quillmar\\Serial" + number;
}

std::unique_ptr<Port> Port::Attach(const std::string& port, const std::string& ns,
                                   Status* status, std::string* why) {
    std::unique_ptr<Port> p(new Port);
    p->ns_ = ns;
    p->device_ = DevicePath(port);
    auto fail = [&](Status s, const std::string& text) {
        *status = s;
        if (why) *why = text;
        return nullptr;
    };
    std::string directory = names::NamespaceDirectory(ns);
    std::string denied;
    if (!CanEnterNamespace(ns, &denied)) return fail(Status::PermissionDenied, denied);
    ipc::Status st = ipc::Open(ns, p->device_ + ".sm", ipc::Kind::Section, &p->section_);
    if (st == ipc::Status::Denied) {
        return fail(Status::PermissionDenied,
                    "permission denied: " + p->device_ + " in namespace '" + ns + "' belongs to " +
                        OwnerOf(names::HostObjectPath(ns, p->device_ + ".sm")));
    }
    if (st != ipc::Status::Ok || !ipc::IsLive(ns, p->device_ + ".sm")) {
        if (AnyDriverObjects(ns)) return fail(Status::NoSuchPort, p->device_ + ": no such port");
        return fail(Status::NoDriver, "no driver is running in namespace '" + ns + "' (start quillmard)");
    }
    // The objects themselves must be the trusted owner's too: the
    // directory could have been made after it was looked at.
    struct stat owner;
    if (fstat(p->section_.fd, &owner) != 0 || !TrustedUid(owner.st_uid)) {
        return fail(Status::PermissionDenied,
                    p->device_ + " in namespace '" + ns + "' belongs to " + OwnerOf(names::HostObjectPath(ns, p->device_ + ".sm")) +
                        ", not to you or root: refused (pass --owner USER to trust it)");
    }
    // The data area's size comes from the section's own size, never from
    // the block's dataCapacity field: any client can write that field, and
    // a poked value must not lock later clients out (the server puts it
    // back with every reply).
    if (p->section_.payloadSize < kBlockHeaderBytes + 16 ||
        p->section_.payloadSize > static_cast<size_t>(kMaxDataCapacity) + kBlockHeaderBytes) {
        return fail(Status::Damaged,
                    p->device_ + ": its request block is " + std::to_string(p->section_.payloadSize) +
                        " bytes: damaged, or not a block of this driver (restart quillmard)");
    }
    uint32_t capacity = static_cast<uint32_t>(p->section_.payloadSize - kBlockHeaderBytes);
    p->dataCapacity_ = capacity;
    if (ipc::Open(ns, p->device_ + ".s1", ipc::Kind::Semaphore, &p->request_) != ipc::Status::Ok ||
        ipc::Open(ns, p->device_ + ".s2", ipc::Kind::Semaphore, &p->reply_) != ipc::Status::Ok ||
        ipc::Open(ns, p->device_, ipc::Kind::Mutex, &p->mutex_) != ipc::Status::Ok) {
        return fail(Status::Damaged, p->device_ +
                                         ": the port's objects are incomplete or damaged (restart "
                                         "quillmard to serve it again)");
    }
    // The event block is optional: without it (or with one cut short or
    // not this driver's) the port is polled, as before.
    if (ipc::Open(ns, p->device_ + ".ev", ipc::Kind::Section, &p->events_) == ipc::Status::Ok) {
        struct stat evOwner;
        if (p->events_.payloadSize < kEventBlockBytes || fstat(p->events_.fd, &evOwner) != 0 ||
            !TrustedUid(evOwner.st_uid)) {
            ipc::Close(&p->events_);
        }
    }
    *status = Status::Ok;
    return p;
}

}  // namespace qm
