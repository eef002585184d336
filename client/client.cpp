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
// kBlockReplyOwed: clients mark in it that the last request's reply never
// came, so whoever takes the block next drops that late reply instead of
// taking it for its own.
// How long a client waits for a reply still owed to an earlier request.
constexpr uint32_t kOwedReplyWaitMs = 500;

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

const char* StatusText(Status s) {
    switch (s) {
        case Status::Ok: return "ok";
        case Status::NoDriver: return "no driver is running (start quillmard)";
        case Status::NoSuchPort: return "no such port";
        case Status::NotConfigured: return "not configured";
        case Status::Timeout: return "timed out";
        case Status::Refused: return "refused by the driver";
        case Status::NoReply: return "the driver did not answer in time (is quillmard stopped or frozen?)";
        case Status::Busy: return "another client keeps the port busy";
        case Status::Restarted: return "the driver restarted (attach to the port again)";
        case Status::PermissionDenied: return "permission denied";
        case Status::Damaged: return "the port's shared objects were damaged (restart quillmard to serve it again)";
        case Status::Stopping: return "the driver is stopping (start quillmard again)";
    }
    return "?";
}

std::string DescribeInterfaceMode(uint8_t mode) {
    switch (mode) {
        case kInterfaceRs232: return "RS-232";
        case kInterfaceRs485: return "RS-485 (two-wire, receiver off while sending)";
        case kInterfaceRs485Echo: return "RS-485 (receiver on while sending: hears itself)";
        default: return "mode " + std::to_string(mode) + " (RS-232)";
    }
}

std::string DescribeLineErrors(uint8_t bits) {
    std::string out;
    auto add = [&](uint8_t bit, const char* word) {
        if (bits & bit) out += (out.empty() ? "" : " ") + std::string(word);
    };
    add(kLsrOverrun, "overrun");
    add(kLsrParity, "parity");
    add(kLsrFraming, "framing");
    add(kLsrBreak, "break");
    add(kLsrFifoError, "fifo-error");
    return out.empty() ? "none" : out;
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

// The objects close themselves, mutex first, section last.
Port::~Port() { releaseExclusive(); }

// Why the driver stopped answering: gone, replaced by a new one, or still
// there (then `whenStillThere`).
Status Port::lost(Status whenStillThere) {
    if (!intact(true)) return Status::Damaged;
    if (!ipc::StillNamed(&section_)) {
        return ipc::IsLive(ns_, device_ + ".sm") ? Status::Restarted : Status::NoDriver;
    }
    return ipc::IsLive(ns_, device_ + ".sm") ? whenStillThere : Status::NoDriver;
}

// The objects still have the size they had at attach. A file cut short
// under a mapping faults on the next access, which the SIGBUS guard turns
// into Damaged(): no system call is needed for that. Only the section spans
// several pages, so only it can be cut inside a page that still maps (the
// rest of that page then reads as zeros without a fault): its size is
// checked too, once the reply is in (`withSize`).
bool Port::intact(bool withSize) const {
    for (const ipc::Object* o : {&section_, &request_, &reply_, &mutex_}) {
        if (ipc::Damaged(o)) return false;
    }
    if (!withSize) return true;
    struct stat st;
    return fstat(section_.fd, &st) == 0 && static_cast<size_t>(st.st_size) >= section_.mappingSize;
}

Status Port::transact(uint32_t command, const uint8_t* in, uint32_t length, uint8_t* out, size_t outCapacity,
                      uint32_t* resultCount) {
    const CommandRow* row = FindCommand(command);
    if (!row) return Status::Refused;
    size_t inSize = row->bytesIn == kCommandVariable ? length : row->bytesIn;
    if (inSize > dataCapacity_ || (inSize > 0 && !in)) return Status::Refused;
    auto* block = static_cast<volatile uint8_t*>(section_.payload);
    if (!intact(false)) return Status::Damaged;
    ipc::WaitResult w = ipc::MutexWait(&mutex_, requestTimeoutMs_);
    if (w == ipc::WaitResult::Timeout || w == ipc::WaitResult::Failed) return lost(Status::Busy);
    // A reply still owed to an earlier request (whose client died, or gave
    // up waiting) must not be taken for ours: let it arrive first.
    if (w == ipc::WaitResult::Abandoned || block[kBlockReplyOwed] != 0) {
        ipc::SemaphoreWait(&reply_, kOwedReplyWaitMs);
        block[kBlockReplyOwed] = 0;
    }
    // A reply signalled out of turn would answer our request with stale
    // results: drop any before asking.
    while (ipc::SemaphoreWait(&reply_, 0) == ipc::WaitResult::Signaled) {
    }
    BlockStore32(block, kBlockCommand, command);
    BlockStore32(block, kBlockLength, length);
    for (size_t i = 0; i < inSize; ++i) block[kBlockData + i] = in[i];
    ipc::SemaphoreRelease(&request_, 1, nullptr);
    if (ipc::SemaphoreWait(&reply_, requestTimeoutMs_) != ipc::WaitResult::Signaled) {
        block[kBlockReplyOwed] = 1;
        ipc::MutexRelease(&mutex_);
        return lost(Status::NoReply);
    }
    if (!intact(true)) {
        ipc::MutexRelease(&mutex_);
        return Status::Damaged;
    }
    uint32_t status = BlockLoad32(block, kBlockStatus);
    uint32_t count = BlockLoad32(block, kBlockResultCount);
    if (resultCount) *resultCount = count;
    // A variable reply is as many bytes as it reports, never more than asked.
    size_t outSize = row->bytesOut == kCommandVariable ? count : row->bytesOut;
    outSize = std::min<size_t>({outSize, outCapacity, dataCapacity_});
    for (size_t i = 0; i < outSize; ++i) out[i] = block[kBlockData + i];
    ipc::MutexRelease(&mutex_);
    if (status == kStatusStopping) return Status::Stopping;
    if (status == kStatusInvalidRequest && row->needsOpen) return Status::NotConfigured;
    return status == 0 ? Status::Ok : Status::Refused;
}

Status Port::simple(uint32_t command) {
    return transact(command, nullptr, 0, nullptr, 0, nullptr);
}

Status Port::query(uint32_t command, uint8_t* byte) {
    return transact(command, nullptr, 0, byte, 1, nullptr);
}

Status Port::open() { return simple(CommandOpen); }
Status Port::close() { return simple(CommandClose); }
Status Port::setRts(bool on) { return simple(on ? CommandSetRts : CommandClearRts); }
Status Port::setDtr(bool on) { return simple(on ? CommandSetDtr : CommandClearDtr); }
Status Port::setBreak(bool on) {
    // The driver ends a break at once, also while it is sending.
    return simple(on ? CommandSetBreak : CommandClearBreak);
}
Status Port::modemStatus(uint8_t* msr) { return query(CommandGetModemStatus, msr); }
Status Port::lineStatus(uint8_t* lsr) { return query(CommandGetLineStatus, lsr); }
Status Port::modemControl(uint8_t* mcr) { return query(CommandGetModemControl, mcr); }
Status Port::lineErrors(uint8_t* bits) { return query(CommandGetLineErrors, bits); }

Status Port::rxCount(uint32_t* count) {
    uint8_t b[4];
    Status s = transact(CommandGetRxCount, nullptr, 0, b, sizeof b, nullptr);
    if (s == Status::Ok) *count = BlockLoad32(b, 0);
    return s;
}

Status Port::setInterfaceMode(uint8_t mode, bool* applies) {
    uint32_t result = 0;
    Status s = transact(CommandSetInterfaceMode, &mode, 1, nullptr, 0, &result);
    if (applies) *applies = s == Status::Ok && result == 1;
    return s;
}

Status Port::interfaceMode(uint8_t* mode) { return query(CommandGetInterfaceMode, mode); }

bool Port::takeExclusive(std::string* holder) {
    if (lock_ >= 0) return true;
    std::string path = names::PortLockPath(ns_, device_);
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Never through a link, never a FIFO or a device someone put there.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0660);
        struct stat st, named;
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) ::close(fd);
            return true;  // a namespace this user cannot write in: nobody to agree with
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            char text[256] = {};
            ssize_t n = pread(fd, text, sizeof text - 1, 0);
            ::close(fd);
            std::string who = n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
            while (!who.empty() && (who.back() == '\n' || who.back() == ' ')) who.pop_back();
            *holder = who.empty() ? "another program" : who;
            return false;
        }
        // The holder before us removed the file as it let go: lock anew.
        if (stat(path.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev) {
            ::close(fd);
            continue;
        }
        // Who we are, as ps would show us: the program and its subcommand.
        std::string me;
        if (FILE* f = std::fopen("/proc/self/cmdline", "re")) {
            char args[512];
            size_t got = std::fread(args, 1, sizeof args - 1, f);
            std::fclose(f);
            args[got] = 0;
            std::vector<std::string> words;
            for (size_t at = 0; at < got && words.size() < 8; at += std::strlen(args + at) + 1) words.emplace_back(args + at);
            if (!words.empty()) me = words[0].substr(words[0].rfind('/') + 1);
            for (size_t i = 1; i < words.size(); ++i) {
                if (words[i].empty() || words[i][0] == '-') {
                    if (words[i] == "--namespace" || words[i] == "--owner") ++i;
                    continue;
                }
                me += " " + words[i];
                break;
            }
        }
        me = fmt::format("{} (pid {})\n", me.empty() ? "a program" : me, getpid());
        if (ftruncate(fd, 0) != 0 || pwrite(fd, me.data(), me.size(), 0) < 0) {
            // Held all the same; only the holder's name is missing.
        }
        lock_ = fd;
        lockPath_ = path;
        return true;
    }
    return true;
}

void Port::releaseExclusive() {
    if (lock_ < 0) return;
    // Removed while still held, so the next holder finds a file of its own.
    unlink(lockPath_.c_str());
    ::close(lock_);
    lock_ = -1;
}

Status Port::purge(uint8_t what, uint32_t* dropped) {
    uint32_t result = 0;
    Status s = transact(CommandPurge, &what, 1, nullptr, 0, &result);
    if (dropped) *dropped = result;
    return s;
}

bool Port::settings(LineSettings* out, uint32_t* version) const {
    if (!events_.payload || ipc::Damaged(&events_)) return false;
    // Copied between two equal even versions (the driver writes them
    // while the version is odd).
    for (int attempt = 0; attempt < 1000; ++attempt) {
        uint32_t before = eventField(kEventSettingsVersion);
        if (before & 1) {
            std::this_thread::yield();
            continue;
        }
        uint8_t bytes[kEventSettingsBytes];
        for (uint32_t i = 0; i < kEventSettingsBytes / 4; ++i) {
            uint32_t w = eventField(kEventSettings + 4 * i);
            std::memcpy(bytes + 4 * i, &w, 4);
        }
        if (eventField(kEventSettingsVersion) != before) continue;
        if (before == 0) return false;  // never set since the driver started
        if (!LineSettings::fromBytes(bytes, out)) return false;
        if (version) *version = before;
        return true;
    }
    return false;
}

Status Port::setLineSettings(const LineSettings& settings, bool* accepted) {
    uint8_t record[16];
    settings.toBytes(record);
    uint32_t result = 0;
    Status s = transact(CommandSetLineSettings, record, sizeof record, nullptr, 0, &result);
    if (accepted) *accepted = s == Status::Ok && result == 1;
    return s;
}

namespace {

using std::chrono::steady_clock;

// The longest pause pacing puts before a request: at 921600 bit/s a ring
// of 8192 bytes holds 89 ms, so a stream never waits on it.
constexpr auto kMaxPace = std::chrono::milliseconds(30);
constexpr auto kMinPace = std::chrono::milliseconds(1);
constexpr uint32_t kFewBytes = 16;

// Time for `bytes` at `bytesPerSecond`, within the pacing bounds.
steady_clock::duration PaceFor(double bytes, double bytesPerSecond) {
    if (!(bytesPerSecond > 0)) return kMaxPace;
    auto t = std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(bytes / bytesPerSecond));
    return std::clamp<steady_clock::duration>(t, kMinPace, kMaxPace);
}

void WaitUntil(steady_clock::time_point t) {
    auto now = steady_clock::now();
    if (now < t) std::this_thread::sleep_for(t - now);
}

}  // namespace

uint32_t Port::eventField(uint32_t offset) const {
    auto* block = static_cast<uint8_t*>(events_.payload);
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(block + offset)).load(std::memory_order_acquire);
}

bool Port::events(Events* out) const {
    if (!events_.payload || ipc::Damaged(&events_)) return false;
    out->sequence = eventField(kEventSequence);
    out->received = eventField(kEventReceived);
    out->transmitEmpty = eventField(kEventTransmitEmpty);
    out->modem = eventField(kEventModem);
    out->lineError = eventField(kEventLineError);
    out->transmitRoom = eventField(kEventTransmitRoom);
    out->txWaiting = eventField(kEventTxWaiting);
    out->ctsChanges = eventField(kEventCtsChanges);
    out->dsrChanges = eventField(kEventDsrChanges);
    out->riTrailing = eventField(kEventRiTrailing);
    out->dcdChanges = eventField(kEventDcdChanges);
    return true;
}

bool Port::counters(Counters* out) const {
    if (!events_.payload || ipc::Damaged(&events_)) return false;
    auto* block = static_cast<uint8_t*>(events_.payload);
    auto count = [block](uint32_t offset) {
        return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(block + offset)).load(std::memory_order_relaxed);
    };
    out->rxBytes = count(kEventRxBytes);
    out->txBytes = count(kEventTxBytes);
    out->overruns = count(kEventOverruns);
    out->parityErrors = count(kEventParityErrors);
    out->framingErrors = count(kEventFramingErrors);
    out->breaks = count(kEventBreaks);
    out->ringOverflows = count(kEventRingOverflows);
    out->ctsChanges = eventField(kEventCtsChanges);
    out->dsrChanges = eventField(kEventDsrChanges);
    out->riTrailing = eventField(kEventRiTrailing);
    out->dcdChanges = eventField(kEventDcdChanges);
    return true;
}

Port::Counters Port::Counters::since(const Counters& b) const {
    auto wide = [](uint64_t now, uint64_t then) { return now - then; };
    auto narrow = [](uint64_t now, uint64_t then) { return static_cast<uint64_t>(static_cast<uint32_t>(now - then)); };
    Counters d;
    d.rxBytes = wide(rxBytes, b.rxBytes);
    d.txBytes = wide(txBytes, b.txBytes);
    d.overruns = wide(overruns, b.overruns);
    d.parityErrors = wide(parityErrors, b.parityErrors);
    d.framingErrors = wide(framingErrors, b.framingErrors);
    d.breaks = wide(breaks, b.breaks);
    d.ringOverflows = wide(ringOverflows, b.ringOverflows);
    d.ctsChanges = narrow(ctsChanges, b.ctsChanges);
    d.dsrChanges = narrow(dsrChanges, b.dsrChanges);
    d.riTrailing = narrow(riTrailing, b.riTrailing);
    d.dcdChanges = narrow(dcdChanges, b.dcdChanges);
    return d;
}

namespace {

// The changes so far of the inputs in `lines`, one sum: any change moves it.
uint64_t ChangesOf(const Port::Events& e, uint8_t lines) {
    return ((lines & kMsrCts) ? e.ctsChanges : 0ull) + ((lines & kMsrDsr) ? e.dsrChanges : 0ull) +
           ((lines & kMsrRi) ? e.riTrailing : 0ull) + ((lines & kMsrDcd) ? e.dcdChanges : 0ull);
}

}  // namespace

Status Port::waitModemChange(uint8_t lines, uint32_t timeoutMs, uint8_t* msr) {
    lines &= kMsrCts | kMsrDsr | kMsrRi | kMsrDcd;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // A status request first: a change the UART holds but the interrupt
    // side has not counted yet is counted now, and so is not waited for.
    uint8_t before = 0;
    Status s = modemStatus(&before);
    if (s != Status::Ok) return s;
    Events e;
    bool published = events(&e);
    uint64_t base = published ? ChangesOf(e, lines) : 0;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return Status::Timeout;
        uint32_t left = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
        if (published) {
            waitEvents(e.sequence, left);
            if (!events(&e)) {
                published = false;  // damaged meanwhile: poll from here on
                continue;
            }
            if (ChangesOf(e, lines) == base) continue;  // another kind of event
            s = modemStatus(msr);
            return s;
        }
        // No event block: the inputs' levels, every millisecond.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s = modemStatus(msr);
        if (s != Status::Ok || ((*msr ^ before) & lines)) return s;
    }
}

bool Port::waitEvents(uint32_t seen, uint32_t timeoutMs) {
    if (!events_.payload || ipc::Damaged(&events_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(timeoutMs, 1)));
        return true;
    }
    auto* block = static_cast<uint8_t*>(events_.payload);
    std::atomic_ref<uint32_t> waiters(*reinterpret_cast<uint32_t*>(block + kEventWaiters));
    // Counted before the sequence is looked at again (both sequentially
    // consistent, as on the driver's side): the driver either sees us
    // counted and wakes us, or its new sequence keeps us from sleeping.
    waiters.fetch_add(1, std::memory_order_seq_cst);
    ipc::WaitResult w = ipc::WaitWord(block + kEventSequence, seen, timeoutMs);
    waiters.fetch_sub(1, std::memory_order_seq_cst);
    return w == ipc::WaitResult::Signaled && eventField(kEventSequence) != seen;
}

Status Port::readSome(uint8_t* buffer, uint32_t max, uint32_t* got) {
    // The short pace after an empty read only keeps a polling caller from
    // spinning: once the driver reported an event since, it asks at once.
    // (It sleeps on the port's events for that millisecond, so an event
    // that comes meanwhile ends the pause.)
    Events e;
    bool published = events(&e);
    if (published && readPace_ <= kMinPace) {
        auto left = lastRead_ + readPace_ - steady_clock::now();
        if (e.sequence == lastReadSequence_ && left > steady_clock::duration::zero()) {
            waitEvents(e.sequence, static_cast<uint32_t>(
                                       std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
    } else {
        WaitUntil(lastRead_ + readPace_);
    }
    if (published && events(&e)) lastReadSequence_ = e.sequence;
    return readNow(buffer, max, got);
}

Status Port::readNow(uint8_t* buffer, uint32_t max, uint32_t* got) {
    *got = 0;
    max = std::min(max, dataCapacity_);
    uint32_t count = 0;
    // The bytes are copied out under the mutex, inside transact.
    Status s = transact(CommandRead, nullptr, max, buffer, max, &count);
    auto now = steady_clock::now();
    auto since = now - lastRead_;
    bool first = lastRead_ == TimePoint{};
    lastRead_ = now;
    if (s != Status::Ok) return s;
    *got = std::min(count, max);
    if (*got >= max) {
        readPace_ = {};  // more is waiting
    } else if (*got < kFewBytes || first) {
        readPace_ = kMinPace;  // nothing, or a few keystrokes' worth: stay prompt
    } else {
        readPace_ = PaceFor(max / 3.0, *got / std::chrono::duration<double>(since).count());
    }
    return s;
}

Status Port::read(uint8_t* buffer, uint32_t max, uint32_t timeoutMs, uint32_t* got) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto pause = std::chrono::microseconds(100);
    *got = 0;
    max = std::min(max, dataCapacity_);
    // While a stream flows, a read waits for its pace (a third of the
    // buffer's worth): that keeps a stream to a few requests per ring.
    // After a read that brought nothing or a few bytes it asks at once.
    if (readPace_ > kMinPace) WaitUntil(lastRead_ + readPace_);
    for (;;) {
        Events e;
        bool published = events(&e);
        uint32_t count = 0;
        Status s = published ? readNow(buffer, max, &count) : readSome(buffer, max, &count);
        if (s != Status::Ok) return s;
        if (count > 0) {
            *got = count;
            return Status::Ok;
        }
        auto now = Clock::now();
        if (now >= deadline) return Status::Timeout;
        if (published) {
            // Asleep until the driver reports bytes (or anything else).
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            waitEvents(e.sequence, static_cast<uint32_t>(left));
            continue;
        }
        // Never spin: readSome paces empty reads at 1 ms; a longer quiet
        // line backs off further, to at most 3 ms more.
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(3000));
    }
}

Status Port::writeAvailable(const uint8_t* data, uint32_t size, uint32_t* taken) {
    size = std::min(size, dataCapacity_);
    return transact(CommandWrite, data, size, nullptr, 0, taken);
}

Status Port::writeSome(const uint8_t* data, uint32_t size, uint32_t* taken) {
    size = std::min(size, dataCapacity_);
    WaitUntil(lastWrite_ + writePace_);
    Status s = transact(CommandWrite, data, size, nullptr, 0, taken);
    auto now = steady_clock::now();
    lastWrite_ = now;
    if (s != Status::Ok) return s;
    takenSinceFull_ += *taken;
    if (*taken >= size) {
        writePace_ = {};
        return s;
    }
    // The ring is full: its drain rate is what it took since it was last full.
    double rate = lastRingFull_ == TimePoint{}
                      ? 0
                      : takenSinceFull_ / std::chrono::duration<double>(now - lastRingFull_).count();
    writePace_ = lastRingFull_ == TimePoint{} ? kMinPace : PaceFor(dataCapacity_ / 2.0, rate);
    lastRingFull_ = now;
    takenSinceFull_ = 0;
    return s;
}

std::string Port::holdReason() {
    uint8_t msr = 0;
    if (modemStatus(&msr) == Status::Ok && (msr & kMsrCts) == 0) {
        return "CTS is off: the far end is not taking data (RTS/CTS flow control holds the port)";
    }
    return "the port's transmitter is not draining (flow control held, XOFF received, or the line stopped)";
}

Status Port::drain(uint32_t timeoutMs, std::string* why) {
    using Clock = std::chrono::steady_clock;
    // Whatever the rate, the ring and the FIFO empty within this at 50 bit/s.
    const auto cap = std::chrono::seconds(1800);
    auto start = Clock::now();
    auto ctsOnLast = start;
    int emptyPolls = 0;
    for (;;) {
        // With the driver's count of bytes still in its transmit ring, empty
        // is exact: nothing in the ring, and TEMT. Without it, TEMT alone
        // can show between two refills of the FIFO: empty is when it stays
        // so for a few polls, longer than a refill takes on a prompt host.
        Events e;
        bool published = events(&e);
        uint8_t lsr = 0;
        Status s = lineStatus(&lsr);
        if (s != Status::Ok) return s;
        if (published) {
            if (e.txWaiting == 0 && (lsr & kLsrTxEmpty)) return Status::Ok;
            emptyPolls = (lsr & kLsrTxEmpty) ? 1 : 0;
        } else if (lsr & kLsrTxEmpty) {
            if (++emptyPolls >= 3) return Status::Ok;
        } else {
            emptyPolls = 0;
        }
        auto now = Clock::now();
        uint8_t msr = kMsrCts;
        if (emptyPolls == 0 && modemStatus(&msr) == Status::Ok && (msr & kMsrCts)) ctsOnLast = now;
        if (now - ctsOnLast > std::chrono::milliseconds(timeoutMs) || now - start > cap) {
            if (why) *why = holdReason();
            return Status::Timeout;
        }
        if (published && e.txWaiting != 0) {
            // Asleep until the ring runs empty (or anything else happens).
            waitEvents(e.sequence, 20);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(emptyPolls ? 2 : 1));
    }
}

Status Port::writeAll(const uint8_t* data, size_t size, uint32_t timeoutMs, size_t* written,
                      const std::function<void(size_t)>& progress, Drain drainMode) {
    using Clock = std::chrono::steady_clock;
    size_t done = 0;
    auto lastProgress = Clock::now();
    while (done < size) {
        uint32_t taken = 0;
        Status s = writeSome(data + done, static_cast<uint32_t>(std::min<size_t>(size - done, dataCapacity_)), &taken);
        if (written) *written = done;
        if (s != Status::Ok) return s;
        if (taken > 0) {
            done += taken;
            if (progress) progress(done);
            lastProgress = Clock::now();
            continue;
        }
        // Nothing taken: writeSome waits for room before it asks again.
        if (Clock::now() - lastProgress > std::chrono::milliseconds(timeoutMs)) return Status::Timeout;
    }
    if (written) *written = done;
    return drainMode == Drain::Wait ? drain(timeoutMs) : Status::Ok;
}

EventWatch::EventWatch(Port& port) : port_(port) {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] {
        Port::Events e;
        bool published = port_.events(&e);
        uint32_t seen = published ? e.sequence : 0;
        while (!stop_.load(std::memory_order_acquire)) {
            // Bounded, so that the destructor's stop is seen.
            if (!port_.waitEvents(seen, 100)) continue;
            if (port_.events(&e)) seen = e.sequence;
            uint64_t one = 1;
            if (write(fd_, &one, sizeof one) < 0) {
                // Full (2^64 - 2 unread): readable anyway.
            }
        }
    });
}

EventWatch::~EventWatch() {
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void EventWatch::clear() {
    uint64_t n = 0;
    if (read(fd_, &n, sizeof n) < 0) {
        // Not readable: nothing to take.
    }
}

}  // namespace qm
