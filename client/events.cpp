// What the driver publishes in a port's event block, and waiting on it:
// the events, the counters, modem changes, and a descriptor to poll.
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
