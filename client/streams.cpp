// Streams: reads and writes paced by the rate a port moves, and the
// drain that waits for the last stop bit.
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

}  // namespace qm
