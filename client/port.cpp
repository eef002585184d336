// A port's requests: one transaction on the request block at a time,
// the commands as calls, the port's lock file, and the status texts.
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

// kBlockReplyOwed: clients mark in it that the last request's reply never
// came, so whoever takes the block next drops that late reply instead of
// taking it for its own.
// How long a client waits for a reply still owed to an earlier request.
constexpr uint32_t kOwedReplyWaitMs = 500;

}  // namespace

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
        case Status::NotSupported: return "not supported by this port's UART";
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
    if (status == kStatusNotSupported) return Status::NotSupported;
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

}  // namespace qm
