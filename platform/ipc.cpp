/*
 * Keeps each named object as a file in its namespace directory, with a 64-byte header and then the
 * payload, mapped shared and read-write by every process that opens it. CreateObject builds the
 * file under a private temporary name, holds an exclusive flock on it, fills the payload and
 * header, and only then links it under the object's name; Open maps an existing file and accepts
 * it only when magic, kind and sizes agree. An Object owns its descriptor and mapping: moving
 * passes them on, forget drops them without releasing, and Close releases them. A creator's Close
 * or Unname removes the name only while it still names the same file, then tries to remove the
 * namespace directory.
 */
#include "platform/ipc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/futex.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/ipc_internal.h"
#include "platform/names.h"

namespace ipc {
namespace {

// Open rejects any file whose first eight bytes differ from these; CreateObject writes them after
// the rest of the header.
constexpr char kMagic[8] = {'Q', 'M', 'O', 'B', 'J', '0', '0', '2'};
// The payload always starts at this fixed offset, whatever size Header has; the static_assert
// keeps Header inside it.
constexpr size_t kHeaderSize = 64;

struct Header {
    char magic[8];
    uint32_t kind;
    uint32_t reserved;
    uint64_t payloadSize;
};
static_assert(sizeof(Header) <= kHeaderSize);

// ---- access policy ---------------------------------------------------------

AccessPolicy g_policy;
std::mutex g_policyMutex;

// Returns a copy taken under the lock, so a concurrent SetAccessPolicy cannot hand back a
// half-written policy.
AccessPolicy Policy() {
    std::lock_guard<std::mutex> lock(g_policyMutex);
    return g_policy;
}

// ---- helpers ----------------------------------------------------------------------

bool SameFile(int fd, const std::string& path) {
    // Compares device and inode of the open descriptor with whatever the path names now; a removed
    // or replaced name, or a failed stat, gives false.
    struct stat a, b;
    if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The header is mapped with the payload, so payload is mapping plus 64. Device and inode are
// recorded for StillNamed; if fstat fails they keep their previous values.
bool MapFile(int fd, size_t size, Object* out) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    out->mapping = p;
    out->mappingSize = size;
    out->payload = static_cast<char*>(p) + kHeaderSize;
    out->guard = Guard(p, size, out->path);
    struct stat st;
    if (fstat(fd, &st) == 0) {
        out->device = st.st_dev;
        out->inode = st.st_ino;
    }
    return true;
}

// Releases through the guard slot, so a mapping swapped after a SIGBUS is released the same way. A
// null mapping only resets the fields.
void Unmap(Object* object) {
    if (object->mapping) UnmapGuarded(object->guard, object->mapping, object->mappingSize);
    object->guard = -1;
    object->mapping = nullptr;
}

// The mutex lives in the shared file, so it must be process-shared; robust makes the next locker
// get EOWNERDEAD instead of blocking for ever when an owner dies holding it.
void InitRobustMutex(pthread_mutex_t* m, bool recursive) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (recursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

using Init = void (*)(void* payload, const void* arg);

// Builds the object in a private file, locks it, then links it under its
// name, which is atomic: no process ever sees a half-made object.
Status CreateObject(const std::string& ns, const std::string& name, Kind kind, size_t payloadSize,
                    Init init, const void* arg, Object* out) {
    // The process id keeps temporary names apart across processes; this counter keeps them apart
    // across threads and calls in one process.
    static std::atomic<uint32_t> serial{0};
    std::string why;
    if (!PrepareNamespace(ns, &why)) return Status::Denied;
    AccessPolicy policy = Policy();
    std::string path = names::HostObjectPath(ns, name);
    // '_' is always followed by two hex digits in an escaped name, so no
    // object name can be "_tmp...".
    std::string temp = names::NamespaceDirectory(ns) + "/_tmp." + std::to_string(getpid()) + "." +
                       std::to_string(serial.fetch_add(1));
    int fd = -1;
    // At most three tries, and only ENOENT followed by a successful PrepareNamespace tries again;
    // any other failure returns at once.
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The directory went with the last object of another thread: again.
        if (fd < 0 && errno == ENOENT && PrepareNamespace(ns, &why)) continue;
        if (fd < 0) return errno == EACCES ? Status::Denied : Status::Error;
    }
    if (fd < 0) return Status::Error;
    // An owner of -1 leaves the owner as it is and changes only the group.
    if (policy.access == Access::Group) fchown(fd, static_cast<uid_t>(-1), policy.group);
    fchmod(fd, FileMode(policy));
    size_t size = kHeaderSize + payloadSize;
    Object obj;
    obj.fd = fd;
    obj.kind = kind;
    obj.payloadSize = payloadSize;
    obj.path = path;
    obj.creator = true;
    // The exclusive flock is what marks the object live for its whole life. On failure, forget
    // runs after the manual close so the destructor neither closes the descriptor again nor looks
    // at the name.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        !MapFile(fd, size, &obj)) {
        Unmap(&obj);
        close(fd);
        obj.forget();
        unlink(temp.c_str());
        return Status::Error;
    }
    // Everything is written while only this process can reach the file, since it is not linked
    // under its name yet.
    if (init) init(obj.payload, arg);
    Header* h = static_cast<Header*>(obj.mapping);
    h->kind = static_cast<uint32_t>(kind);
    h->payloadSize = payloadSize;
    std::memcpy(h->magic, kMagic, sizeof kMagic);

    Status status = Status::Ok;
    // link fails with EEXIST rather than replacing an existing name. Example: the first link hits
    // EEXIST, the file there can be locked and is still the named one, so it is unlinked and the
    // second attempt links ours. A second EEXIST ends the loop with Exists.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (link(temp.c_str(), path.c_str()) == 0) {
            status = Status::Ok;
            break;
        }
        if (errno != EEXIST) {
            status = Status::Error;
            break;
        }
        status = Status::Exists;
        // Someone holds the name: a live creator keeps its lock; a process
        // that died has lost it, and its leftover is reclaimed.
        int other = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // This still uses one of the two attempts.
        if (other < 0) continue;  // vanished meanwhile: try again
        // The SameFile check makes sure the file that was locked is still the one under the name
        // before that name is removed.
        bool leftover = flock(other, LOCK_EX | LOCK_NB) == 0 && SameFile(other, path);
        if (leftover) unlink(path.c_str());
        close(other);
        if (!leftover) break;
    }
    // The temporary name goes in every case; on success the file stays reachable through its real
    // name and our descriptor.
    unlink(temp.c_str());
    if (status != Status::Ok) {
        Unmap(&obj);
        close(fd);
        obj.forget();
        return status;
    }
    *out = std::move(obj);
    return Status::Ok;
}

// Carries the counts through the untyped argument, because the init lambda must capture nothing to
// convert to the Init function pointer.
struct SemInit {
    int32_t initial;
    int32_t maximum;
};

}  // namespace

// Lock a robust mutex; an owner that died leaves it consistent again.
int LockRobust(pthread_mutex_t* m, const timespec* deadline) {
    // The deadline is absolute, as pthread_mutex_timedlock expects. On EOWNERDEAD the caller holds
    // the lock; marking it consistent keeps later unlocks from leaving it unrecoverable. The code
    // is still returned so the caller can report the abandonment.
    int rc = deadline ? pthread_mutex_timedlock(m, deadline) : pthread_mutex_lock(m);
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(m);
    }
    return rc;
}

void SetAccessPolicy(const AccessPolicy& policy) {
    std::lock_guard<std::mutex> lock(g_policyMutex);
    g_policy = policy;
}

bool PrepareNamespace(const std::string& ns, std::string* why) {
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    if (!names::NamespaceFits(ns)) {
        return fail("namespace '" + ns.substr(0, 40) + "...' is too long");
    }
    std::string dir = names::NamespaceDirectory(ns);
    // EEXIST is accepted here; what exists is checked on the descriptor below.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot create " + dir + ": " + std::strerror(errno));
    }
    // Opened without following a link, then checked on the descriptor: what
    // is checked is what gets used.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // O_NOFOLLOW gives ELOOP for a symbolic link; O_DIRECTORY gives ENOTDIR for any other
        // non-directory.
        if (errno == ELOOP || errno == ENOTDIR) {
            return fail(dir + " is not a directory (something else holds the namespace's name); "
                        "remove it or pick another --namespace");
        }
        return fail("cannot open " + dir + ": " + std::strerror(errno));
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        return fail(dir + " is not a directory");
    }
    // A directory owned by anyone else is refused, so objects are never made where another user
    // controls the directory.
    if (st.st_uid != geteuid()) {
        close(fd);
        return fail(dir + " belongs to " + UserName(st.st_uid) + ", not to " +
                    UserName(geteuid()) + ": namespace '" + ns +
                    "' is another user's; pick another --namespace");
    }
    AccessPolicy policy = Policy();
    if (policy.access == Access::Group) fchown(fd, static_cast<uid_t>(-1), policy.group);
    // Only the chmod result decides success; the chown result is not checked.
    bool ok = fchmod(fd, DirectoryMode(policy)) == 0;
    close(fd);
    if (!ok) return fail("cannot set the mode of " + dir);
    return true;
}

// A namespace's directory goes once nothing is left in it but the lock
// files of ports nobody holds any more (a tool killed while it held one
// leaves its file).
static void RemoveDirectoryIfDone(const std::string& dir) {
    // Only port lock files are removed, and only when their flock can be taken, so a held port
    // survives. rmdir then fails quietly while anything else remains.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (!names::IsPortLockName(e->d_name)) continue;
            int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlinkat(dirfd(d), e->d_name, 0);
            close(fd);
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

void RemoveNamespaceIfEmpty(const std::string& ns) { RemoveDirectoryIfDone(names::NamespaceDirectory(ns)); }

Status CreateSection(const std::string& ns, const std::string& name, size_t size, Object* out) {
    return CreateObject(ns, name, Kind::Section, size, nullptr, nullptr, out);
}

Status CreateSemaphore(const std::string& ns, const std::string& name, int32_t initial,
                       int32_t maximum, Object* out) {
    // Example: initial 3 with maximum 2, a maximum of 0, or a negative initial each return Error
    // before any file is made.
    if (maximum <= 0 || initial < 0 || initial > maximum) return Status::Error;
    SemInit si{initial, maximum};
    Status st = CreateObject(
        ns, name, Kind::Semaphore, sizeof(SemaphorePayload),
        [](void* p, const void* a) {
            auto* init = static_cast<const SemInit*>(a);
            // Placement new builds the payload inside the mapped file, so every process that maps
            // it sees the same count.
            auto* s = new (p) SemaphorePayload;
            s->count.store(static_cast<uint32_t>(init->initial));
            s->maximum = init->maximum;
        },
        &si, out);
    // Caches the maximum in this process, apart from the copy in shared memory that other
    // processes can rewrite.
    if (st == Status::Ok) out->maximum = maximum;
    return st;
}

Status CreateMutex(const std::string& ns, const std::string& name, bool initialOwner,
                   Object* out) {
    Status st = CreateObject(
        ns, name, Kind::Mutex, sizeof(MutexPayload),
        [](void* p, const void*) { InitRobustMutex(&(new (p) MutexPayload)->mutex, true); },
        nullptr, out);
    // The lock is taken once the object is already linked under its name, with no deadline.
    if (st == Status::Ok && initialOwner) {
        LockRobust(&static_cast<MutexPayload*>(out->payload)->mutex, nullptr);
    }
    return st;
}

Status Open(const std::string& ns, const std::string& name, Kind kind, Object* out) {
    std::string path = names::HostObjectPath(ns, name);
    // Read-write is required because MapFile maps with PROT_WRITE.
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Status::NotFound;
        if (errno == EACCES || errno == EPERM) return Status::Denied;
        return Status::Error;
    }
    struct stat st;
    // The size is checked before mapping, so reading the header cannot run past the end of the
    // file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) < kHeaderSize) {
        close(fd);
        return Status::WrongKind;
    }
    Object obj;
    obj.fd = fd;
    obj.path = path;
    obj.kind = kind;
    if (!MapFile(fd, static_cast<size_t>(st.st_size), &obj)) {
        close(fd);
        obj.forget();
        return Status::Error;
    }
    const Header* h = static_cast<const Header*>(obj.mapping);
    uint64_t payloadSize = h->payloadSize;
    // The header's size field is untrusted. The size check above keeps the subtraction from
    // wrapping. Example: a 96-byte file allows at most 32 payload bytes, so a field of 40 gives
    // WrongKind.
    bool fits = payloadSize <= static_cast<uint64_t>(st.st_size) - kHeaderSize;
    if (kind == Kind::Semaphore) fits = fits && payloadSize >= sizeof(SemaphorePayload);
    if (kind == Kind::Mutex) fits = fits && payloadSize >= sizeof(MutexPayload);
    if (std::memcmp(h->magic, kMagic, sizeof kMagic) != 0 ||
        h->kind != static_cast<uint32_t>(kind) || !fits) {
        Unmap(&obj);
        close(fd);
        obj.forget();
        return Status::WrongKind;
    }
    obj.payloadSize = static_cast<size_t>(payloadSize);
    if (kind == Kind::Semaphore) {
        int32_t maximum = static_cast<SemaphorePayload*>(obj.payload)->maximum;
        // The shared maximum can be rewritten by any process; a value of zero or below is taken as
        // 1.
        obj.maximum = maximum > 0 ? maximum : 1;
    }
    *out = std::move(obj);
    return Status::Ok;
}

Object::~Object() { Close(this); }

// The members start at their defaults, so the Close inside the assignment sees fd -1 and does
// nothing.
Object::Object(Object&& other) noexcept { *this = std::move(other); }

// Releases what this object holds before taking the other's fields; forget then leaves the source
// with nothing for its destructor to release.
Object& Object::operator=(Object&& other) noexcept {
    if (this == &other) return *this;
    Close(this);
    fd = other.fd;
    mapping = other.mapping;
    mappingSize = other.mappingSize;
    payload = other.payload;
    payloadSize = other.payloadSize;
    path = std::move(other.path);
    kind = other.kind;
    creator = other.creator;
    maximum = other.maximum;
    guard = other.guard;
    device = other.device;
    inode = other.inode;
    other.forget();
    return *this;
}

// Resets every field to its default without unmapping, closing or unlinking anything.
void Object::forget() {
    fd = -1;
    mapping = nullptr;
    mappingSize = 0;
    payload = nullptr;
    payloadSize = 0;
    path.clear();
    kind = Kind::Section;
    creator = false;
    maximum = 0;
    guard = -1;
    device = 0;
    inode = 0;
}

void Close(Object* object) {
    // A descriptor of -1 makes closing again, or closing a moved-from object, do nothing.
    if (object->fd < 0) return;
    // The check keeps a creator from removing a newer object that took over the name after a
    // reclaim.
    bool removeName = object->creator && SameFile(object->fd, object->path);
    if (removeName) unlink(object->path.c_str());
    Unmap(object);
    close(object->fd);
    if (removeName) {
        // The directory is tried only after close, which drops this file's flock.
        std::string dir = object->path.substr(0, object->path.rfind('/'));
        RemoveDirectoryIfDone(dir);  // only once the namespace holds nothing more
    }
    object->forget();
}

void Unname(Object* object) {
    // The mapping and descriptor stay. A later Close then fails SameFile, because the name is
    // gone, and does not unlink again.
    if (object->fd < 0 || !object->creator || !SameFile(object->fd, object->path)) return;
    unlink(object->path.c_str());
    std::string dir = object->path.substr(0, object->path.rfind('/'));
    RemoveDirectoryIfDone(dir);
}

bool IsLive(const std::string& ns, const std::string& name) {
    return IsLiveFile(names::HostObjectPath(ns, name));
}

bool IsLiveFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // Live means another holder keeps the lock; a lock that succeeds here is released by the close
    // right after.
    bool live = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return live;
}

bool StillNamed(const Object* object) {
    struct stat st;
    if (object->fd < 0 || stat(object->path.c_str(), &st) != 0) return false;
    // Identity is the device and inode recorded when the file was mapped.
    return st.st_dev == object->device && st.st_ino == object->inode;
}

bool Damaged(const Object* object) {
    // A guard of -1 means no guard slot, so the object counts as undamaged.
    return object->guard >= 0 && GuardDamaged(object->guard);
}

}  // namespace ipc
