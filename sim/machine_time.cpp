// The machine's time: the clock, the cache of the parts' next events and
// settling up to "now", interrupt lines and the run clock the interrupt
// thread keeps, and the scheduler thread for when none is there.
#include "sim/machine.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>

#include "sim/lines.h"

namespace sim {

namespace {

// The interrupt thread that came out of waitIrq with an interrupt to serve
// and has not come back yet.
thread_local const Machine* t_serving = nullptr;
thread_local uint32_t t_servingIrq = 0;
thread_local uint64_t t_runStart = 0;  // machine time the present service run began
// The machine this thread holds locked for a service run.
thread_local const Machine* t_inService = nullptr;

}  // namespace

uint64_t Machine::clockNow() const {
    if (options_.manualClock) return manualNow_.load();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - epoch_)
                                     .count());
}

uint64_t Machine::now() const { return clockNow(); }

void Machine::addBackendLocked(std::unique_ptr<Backend> backend) {
    if (backend->hasEvents()) eventBackends_.push_back(backend.get());
    backends_.push_back(std::move(backend));
}

void Machine::refreshLocked(const Uart* u) {
    if (!u) return;
    size_t i = u->index();
    Board* board = boardOf_[i];
    uint32_t line = board->config.irq & 0xFF;
    bool routed = (board->gate & bitOf_[i]) != 0 && !irqMasked_[line] && lineThreads_[line] > 0;
    if (all_[i]->interruptRouted() != routed) {
        if (paired(i)) catchUpLocked(i, settledTo_);  // a hold may begin or end from here
        all_[i]->setInterruptRouted(routed);
        // Nobody serves its interrupt any more: a hold it had ends, and the
        // held sender goes on (and overruns it).
        if (!routed) {
            releaseFeederLocked(all_[i], settledTo_);
            cachedNext_ = 0;
        }
    }
    cacheNextLocked(i);
    sig_[i] = u->nextSignificant();
    sigDirty_[i] = 0;
}

// The part's next event (for a paired port, a moment no later than its
// pair's next significant one) and its interrupt output.
void Machine::cacheNextLocked(size_t i) {
    const Uart* u = all_[i];
    Board* b = boardOf_[i];
    next_[i] = ownNext_[i] = u->nextEvent();
    nextDirty_[i] = 0;
    dueExact_[i] = 0;
    cachedNext_ = std::min(cachedNext_, next_[i]);
    b->pending = u->irq() ? static_cast<uint8_t>(b->pending | bitOf_[i]) : static_cast<uint8_t>(b->pending & ~bitOf_[i]);
}

// A UART changed: so may the one it sends to and the one feeding it. Their
// cached moments are worked out again only when someone needs them: the
// next event when time is settled, the next significant moment when a
// thread is about to sleep until it.
void Machine::touchLocked(const Uart* u) {
    markLocked(u);
    markLocked(u->receiver());
    markLocked(u->feeder());
}

// After an access to `u`: its own next event moved; its cable peers' next
// events only when the access reached them (`reachedPeers`). The next
// significant moments of all three may depend on it either way.
void Machine::accessedLocked(const Uart* u, bool reachedPeers) {
    if (reachedPeers) {
        touchLocked(u);
        return;
    }
    markLocked(u);
    significantMayMoveLocked(u);
}


void Machine::markLocked(const Uart* u) {
    if (!u) return;
    size_t i = u->index();
    if (!nextDirty_[i]) {
        nextDirty_[i] = 1;
        dirtyList_.push_back(static_cast<uint32_t>(i));
    }
    sigDirty_[i] = 1;
    if (!paired(i)) return;
    // The pair's next significant moment may have moved, earlier too: the
    // peer's own next event, unchanged, stands for it until worked out.
    size_t p = static_cast<size_t>(peer_[i]);
    sigDirty_[p] = 1;
    if (dueExact_[p] && !nextDirty_[p]) {
        next_[p] = ownNext_[p];
        dueExact_[p] = 0;
        cachedNext_ = std::min(cachedNext_, next_[p]);
    }
}

// Next events and interrupt outputs of the UARTs touched since last time.
// A cached earliest event that is too early only costs a look; one too late
// would skip an event, so it only ever moves earlier here.
void Machine::flushNextLocked() {
    for (uint32_t i : dirtyList_) {
        if (nextDirty_[i]) cacheNextLocked(i);
    }
    dirtyList_.clear();
}

uint64_t Machine::pairDueLocked(size_t i) {
    size_t j = static_cast<size_t>(peer_[i]);
    sig_[i] = all_[i]->nextSignificant();
    sig_[j] = all_[j]->nextSignificant();
    sigDirty_[i] = sigDirty_[j] = 0;
    uint64_t due = std::min(sig_[i], sig_[j]);
    for (size_t k : {i, j}) {
        cacheNextLocked(k);
        next_[k] = due;
        dueExact_[k] = 1;
    }
    return due;
}

void Machine::catchUpLocked(size_t i, uint64_t until) {
    size_t j = static_cast<size_t>(peer_[i]);
    Uart* a = all_[i];
    Uart* b = all_[j];
    if (b->index() < a->index()) std::swap(a, b);  // at one moment, the machine's order
    for (int guard = 0; guard < 1000000; ++guard) {
        uint64_t ea = a->nextEvent(), eb = b->nextEvent();
        uint64_t first = std::min(ea, eb);
        if (first > until) {
            ownNext_[a->index()] = ea;
            ownNext_[b->index()] = eb;
            return;
        }
        // The pair's next significant moment stays; each port's may move.
        sigDirty_[a->index()] = sigDirty_[b->index()] = 1;
        uint64_t sig = std::min(a->nextSignificant(), b->nextSignificant());
        if (first < sig) {
            // Until then neither direction changes anything the other sees.
            uint64_t lim = std::min(until, sig - 1);
            int ran = a->streamInto(*b, lim) + b->streamInto(*a, lim);
            batchedEvents_ += static_cast<uint64_t>(ran);
            if (ran) continue;
        }
        (ea <= eb ? a : b)->step(until);
    }
    markLocked(a);  // not caught up: looked at afresh
}

void Machine::catchUpAllLocked() {
    for (size_t i = 0; i < all_.size(); ++i) {
        if (!paired(i) || static_cast<size_t>(peer_[i]) < i) continue;
        catchUpLocked(i, settledTo_);
        markLocked(all_[i]);
    }
}

void Machine::findPairsLocked() {
    catchUpAllLocked();
    std::fill(peer_.begin(), peer_.end(), -1);
    if (options_.batching && !options_.fast) {
        for (size_t i = 0; i < all_.size(); ++i) {
            const Uart* u = all_[i];
            const Uart* f = u->feeder();
            if (!f || f == u || f->feeder() != u || u->probed() || f->probed()) continue;
            if (solo_[i] || solo_[f->index()]) continue;
            peer_[i] = static_cast<int32_t>(f->index());
        }
    }
    refreshAllLocked();
}

void Machine::refreshAllLocked() {
    for (const Uart* u : all_) refreshLocked(u);
    dirtyAll_ = false;
}

uint64_t Machine::nextEventLocked() const {
    uint64_t t = kNever;
    for (uint64_t n : next_) t = std::min(t, n);
    for (const Backend* be : eventBackends_) t = std::min(t, be->nextEvent());
    return t;
}

// Runs every event due by `now` across all UARTs and backends in time
// order, so a character reaches the far UART at the moment it was sent.
uint64_t Machine::settleLocked(uint64_t now, int stopIrq) {
    if (dirtyAll_) refreshAllLocked();
    flushNextLocked();
    if (now < cachedNext_ && !options_.fast) {
        settledTo_ = std::max(settledTo_, now);
        return kNever;
    }
    // The lines up before: only one rising stops the run of events.
    uint64_t wasUp = stopIrq == kNoLine ? 0 : linesUpLocked(stopIrq);
    for (int guard = 0; guard < 1000000; ++guard) {
        uint64_t best = kNever;
        size_t bu = all_.size();
        Backend* bb = nullptr;
        for (size_t i = 0; i < next_.size(); ++i) {
            if (next_[i] < best) {
                best = next_[i];
                bu = i;
            }
        }
        for (Backend* be : eventBackends_) {
            uint64_t t = be->nextEvent();
            if (t < best) {
                best = t;
                bb = be;
                bu = all_.size();
            }
        }
        if (best > now) {
            cachedNext_ = best;
            settledTo_ = std::max(settledTo_, now);
            if (!options_.fast) return kNever;
            // Unpaced: a transmitter waiting for room at the far end may go on.
            bool any = false;
            for (Uart* u : all_) {
                u->kick(now);
                refreshLocked(u);
                any = any || next_[u->index()] <= now;
            }
            if (!any) return kNever;
            continue;
        }
        if (bb) {
            bb->step(now);
            refreshAllLocked();
        } else if (paired(bu)) {
            // A pair: a moment no later than its next significant one has
            // come. Once that moment is known, what lies before it runs at
            // once; with a line to watch, up to the moment only.
            if (!dueExact_[bu]) {
                pairDueLocked(bu);
                continue;
            }
            catchUpLocked(bu, stopIrq == kNoLine ? now : best);
            pairDueLocked(bu);
        } else {
            // An event of one part reaches the part it sends to; the one
            // feeding it only through RTS or DTR.
            Uart* u = all_[bu];
            uint32_t edges = u->outputEdges();
            u->step(now);
            markLocked(u);
            markLocked(u->receiver());
            if (const Uart* f = u->feeder()) {
                if (u->outputEdges() != edges) markLocked(f);
                else sigDirty_[f->index()] = 1;
            }
            flushNextLocked();
        }
        if (stopIrq != kNoLine && (linesUpLocked(stopIrq) & ~wasUp) != 0) {
            settledTo_ = std::max(settledTo_, best);
            cachedNext_ = nextEventLocked();
            return best;
        }
    }
    settledTo_ = std::max(settledTo_, now);
    return kNever;
}

// Bit k: line irqInUse_[k] is asserted and not masked (only `irq`'s bit
// unless kAnyLine).
uint64_t Machine::linesUpLocked(int irq) {
    flushNextLocked();
    uint64_t up = 0;
    for (size_t k = 0; k < irqInUse_.size() && k < 64; ++k) {
        uint32_t line = irqInUse_[k];
        // Any line: those an interrupt thread serves, the only ones whose
        // rise stops the clock.
        if (irq == kAnyLine ? lineThreads_[line] == 0 : line != static_cast<uint32_t>(irq)) continue;
        if (irqMasked_[line]) continue;
        bool level = irqForeign_[line];
        for (const auto& b : boards_) {
            if (!level && (b->config.irq & 0xFF) == line && (b->pending & b->gate)) level = true;
        }
        if (level) up |= 1ull << k;
    }
    return up;
}

// The time of a register access. While an interrupt thread keeps time,
// the machine's clock stands still from the moment an interrupt rose until
// its service run, and the run happens on that clock: it starts at that
// moment, however late the host woke the thread, and each of its accesses
// takes kAccessNs, as on a real-time machine whose service routine runs at
// once and is never preempted. Host delays then do not reach the lines.
// Bounded: once the host is kMaxRunLagNs late, time goes on without the run.
uint64_t Machine::accessTimeLocked() {
    if (!runClocked() || irqWaiting_ + irqServing_ == 0) return now();
    if (t_serving == this) {
        uint64_t t = std::max(settledTo_, runClock_);
        // Never ahead of the host's clock; while the run lags behind the
        // last reading of it (the usual case), no reading is needed.
        if (t > wallSeen_) {
            wallSeen_ = now();
            t = std::max(settledTo_, std::min(t, wallSeen_));
        }
        runClock_ = t + kAccessNs;
        return t;
    }
    uint64_t wall = now();
    if (held_) {
        if (wall <= settledTo_ + kMaxRunLagNs) return settledTo_;
        ++runsLate_;  // the run is held up past the bound: time goes on without it
    }
    held_ = false;
    uint64_t rose = settleLocked(wall, kAnyLine);
    if (rose == kNever) return wall;
    held_ = true;
    return rose;
}

uint64_t Machine::nextSignificantLocked() {
    flushNextLocked();
    uint64_t t = kNever;
    for (size_t i = 0; i < sig_.size(); ++i) {
        if (sigDirty_[i]) {
            sig_[i] = all_[i]->nextSignificant();
            sigDirty_[i] = 0;
        }
        t = std::min(t, sig_[i]);
    }
    for (const Backend* be : eventBackends_) t = std::min(t, be->nextSignificant());
    return t;
}

int Machine::busyPortsLocked(uint64_t until) const {
    int busy = 0;
    for (uint64_t t : sig_) busy += t <= until;
    return busy;
}

void Machine::updateIrqsLocked() {
    flushNextLocked();
    bool rose = false;
    for (uint32_t i : irqInUse_) {
        bool level = irqForeign_[i];
        for (auto& b : boards_) {
            if (!level && (b->config.irq & 0xFF) == i && (b->pending & b->gate)) level = true;
        }
        if (level && !irqLevel_[i] && !irqMasked_[i]) {
            rose = true;
            irqRiseAt_[i] = clockNow();
        }
        irqLevel_[i] = level;
    }
    if (rose) irqCv_.notify_all();
}

void Machine::changedLocked() {
    if (dirtyAll_) refreshAllLocked();
    // A backend's next event may have moved earlier: look afresh.
    cachedNext_ = 0;
    wakeSleepersLocked();
}

// Wakes a thread sleeping until the next significant moment when that
// moment moved before its deadline, or an interrupt rose. Nothing to do
// (and nothing worked out) while nobody sleeps so: during interrupt runs.
void Machine::wakeSleepersLocked() {
    if (!sleepersWaitLocked()) return;
    updateIrqsLocked();
    uint64_t sig = nextSignificantLocked();
    uint64_t earliest = waitDeadlines_.empty() ? kNever : *waitDeadlines_.begin();
    if (irqWaiting_ > 0 && sig < earliest) irqCv_.notify_all();
    if (schedulerWaiting_ && (schedulerStandby_ ? schedDeadline_ == kNever && sig != kNever
                                                : sig < schedDeadline_)) {
        schedCv_.notify_one();
    }
}

// The interrupt thread that waits keeps the machine's time itself: it
// sleeps until the next moment that may raise an interrupt, settles, and
// goes to serve it. One wake per interrupt run, no hand-off from another
// thread.
bool Machine::waitIrq(uint32_t irq, const std::atomic<bool>* cancelled) {
    std::unique_lock<std::mutex> lock(mutex_);
    irq &= 0xFF;
    if (t_serving == this) {
        --irqServing_;
        --lineThreads_[t_servingIrq];
        t_serving = nullptr;
    }
    ++irqWaiting_;
    // The line's first thread: its UARTs' interrupts now reach a service.
    if (++lineThreads_[irq] == 1) refreshAllLocked();
    held_ = false;  // a run just ended (or none began): time goes on
    bool raised = false;
    while (!cancelled->load()) {
        uint64_t wall = now();
        // Events run in time order up to the first that raises our line:
        // the run starts there, and what follows it on the line comes after.
        // A line already up (risen under another thread's access, or left
        // up by the last run) is served from where time stands.
        uint64_t rose = linesUpLocked(static_cast<int>(irq)) ? settledTo_ : settleLocked(wall, static_cast<int>(irq));
        updateIrqsLocked();
        if (irqLevel_[irq] && !irqMasked_[irq]) {
            raised = true;
            runClock_ = rose != kNever ? rose : settledTo_;
            wallSeen_ = wall;
            if (wall > runClock_ + kMaxRunLagNs || !runClocked()) {
                if (runClocked()) ++runsLate_;
                settleLocked(wall);
                runClock_ = wall;
            } else {
                held_ = true;
            }
            break;
        }
        uint64_t next = options_.manualClock ? kNever : nextSignificantLocked();
        // This round's deadline, and only while it sleeps on it: a change
        // that brings the next moment before it must wake the thread, even
        // when an earlier round's deadline has long passed.
        auto mine = waitDeadlines_.insert(next);
        if (next == kNever) {
            irqCv_.wait(lock);
        } else {
            // While runs happen on the machine's clock, waking a little
            // late costs the lines nothing: the runs due by then follow one
            // another at their own moments, for one wake of the host thread.
            // That saves work only while several ports are busy; a lone
            // port's reply is served at its moment, for the program waiting.
            uint64_t slack = runClocked() && busyPortsLocked(next + kWakeSlackNs) >= kBatchingPorts
                                 ? kWakeSlackNs
                                 : 0;
            irqCv_.wait_until(lock, epoch_ + std::chrono::nanoseconds(next + slack));
        }
        waitDeadlines_.erase(mine);
    }
    --irqWaiting_;
    if (raised) {
        ++irqServing_;  // and still counted on its line
        t_serving = this;
        t_servingIrq = irq;
    } else if (--lineThreads_[irq] == 0) {
        refreshAllLocked();  // the line's last thread left: no hold on it
    }
    return raised;
}

bool Machine::irqLevel(uint32_t irq) {
    auto lock = accessLock();
    updateIrqsLocked();
    return irqLevel_[irq & 0xFF] && !irqMasked_[irq & 0xFF];
}

void Machine::wakeIrqWaiters() {
    auto lock = accessLock();
    irqCv_.notify_all();
}

void Machine::maskIrq(uint32_t irq) {
    auto lock = accessLock();
    irqMasked_[irq & 0xFF] = true;
    refreshAllLocked();  // its UARTs' interrupts no longer reach anyone: no hold
}

std::unique_lock<std::mutex> Machine::accessLock() {
    if (t_inService == this) return {};
    return std::unique_lock<std::mutex>(mutex_);
}

void Machine::beginService() {
    serviceLock_ = std::unique_lock<std::mutex>(mutex_);
    t_inService = this;
    t_runStart = std::max(settledTo_, runClock_);
}

void Machine::endService() {
    if (t_serving == this) {
        // The service had its chance: holds on its line that had lasted
        // their time when the run began, and outlived it, run out; their
        // senders go on.
        uint64_t t = std::max({settledTo_, runClock_, t_runStart});
        for (Uart* u : all_) {
            size_t i = u->index();
            if ((boardOf_[i]->config.irq & 0xFF) != t_servingIrq) continue;
            // A pair behind the machine's time is in the state the hold
            // needs unless it had something to do before the hold's time.
            if (paired(i) && t_runStart >= Uart::kInputHoldNs &&
                std::min(u->nextEvent(), all_[static_cast<size_t>(peer_[i])]->nextEvent()) <= t_runStart - Uart::kInputHoldNs) {
                catchUpLocked(i, settledTo_);
            }
            if (!u->serviceRunEnds(t_runStart, t)) continue;
            if (paired(i)) catchUpLocked(i, settledTo_);
            releaseFeederLocked(u, t);
            markLocked(u);
            cachedNext_ = 0;
        }
    }
    t_inService = nullptr;
    serviceLock_.unlock();
}

std::string Machine::lateCachedMoment() {
    auto lock = accessLock();
    if (dirtyAll_) return "";
    for (size_t i = 0; i < all_.size(); ++i) {
        std::string which = "UART " + std::to_string(i);
        uint64_t next = all_[i]->nextEvent(), sig = all_[i]->nextSignificant();
        uint64_t cached = next_[i];
        bool dirty = nextDirty_[i];
        // A pair is due at its next significant moment (its events may lie
        // behind the machine's time until then), cached as the earlier of
        // its ports' moments.
        if (paired(i)) {
            size_t p = static_cast<size_t>(peer_[i]);
            next = std::min(sig, all_[p]->nextSignificant());
            cached = std::min(cached, next_[p]);
            dirty = dirty || nextDirty_[p];
        }
        if (!dirty && cached > next) {
            return which + ": next event cached at " + std::to_string(cached) + ", due at " + std::to_string(next);
        }
        if (!nextDirty_[i] && cachedNext_ > next) {
            return which + ": machine's next event cached at " + std::to_string(cachedNext_) + ", due at " +
                   std::to_string(next);
        }
        if (!sigDirty_[i] && sig_[i] > sig) {
            return which + ": next significant moment cached at " + std::to_string(sig_[i]) + ", due at " +
                   std::to_string(sig);
        }
    }
    return "";
}

uint64_t Machine::lastIrqRise(uint32_t irq) {
    auto lock = accessLock();
    return irqRiseAt_[irq & 0xFF];
}

bool Machine::irqMasked(uint32_t irq) {
    auto lock = accessLock();
    return irqMasked_[irq & 0xFF];
}

void Machine::setForeignIrq(uint32_t irq, bool asserted) {
    auto lock = accessLock();
    irqForeign_[irq & 0xFF] = asserted;
    if (std::find(irqInUse_.begin(), irqInUse_.end(), irq & 0xFF) == irqInUse_.end()) {
        irqInUse_.push_back(irq & 0xFF);
    }
    updateIrqsLocked();
}

void Machine::advanceTo(uint64_t ns) {
    auto lock = accessLock();
    if (ns > manualNow_.load()) manualNow_.store(ns);
    settleLocked(manualNow_.load());
    updateIrqsLocked();
}

uint64_t Machine::advanceUntilIrq(uint64_t ns, uint32_t irq) {
    auto lock = accessLock();
    uint64_t t = manualNow_.load();
    if (ns > t) {
        // A receiver that took up sampling reads its line from a moment
        // already past: a rise there is served now.
        uint64_t rose = settleLocked(ns, static_cast<int>(irq & 0xFF));
        t = rose == kNever ? ns : std::max(rose, t);
        manualNow_.store(t);
    }
    updateIrqsLocked();
    return t;
}

void Machine::schedulerLoop() {
    pthread_setname_np(pthread_self(), "machine-clock");
    if (schedulerCpu_ >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(schedulerCpu_, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    if (options_.realtime) {
        // As high as the interrupt thread: a line's events are its
        // interrupts. Refused without the privilege; then it runs as is.
        sched_param sp{};
        sp.sched_priority = 49;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        settleLocked(accessTimeLocked());
        uint64_t t = now();
        updateIrqsLocked();
        // Wake only when something may show: characters in between are
        // settled, with their own timestamps, whenever anyone looks. While
        // an interrupt thread keeps time (waiting, or serving and coming
        // back), this thread only stands by for one that is held up, at
        // most every few milliseconds.
        uint64_t next = nextSignificantLocked();
        schedulerStandby_ = irqWaiting_ + irqServing_ > 0;
        if (schedulerStandby_ && next != kNever) next = std::max(next, t + kStandbyNs);
        schedDeadline_ = next;
        schedulerWaiting_ = true;
        if (next == kNever) {
            schedCv_.wait(lock);
        } else {
            schedCv_.wait_until(lock, epoch_ + std::chrono::nanoseconds(next));
        }
        schedulerWaiting_ = false;
    }
}

}  // namespace sim
