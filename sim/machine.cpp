#include "sim/machine.h"

#include "sim/far_ends.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "sim/lines.h"

namespace sim {

namespace {

// Window offsets.
constexpr uint32_t kBridgeLocalBase = 0x14;
constexpr uint32_t kBridgeGate = 0xC0;
constexpr uint32_t kUartStatus = kBoardStatusOffset;  // read: interrupt status; write: enable mirror
constexpr uint32_t kUartOptions = 0x74;
constexpr uint32_t kLocal6C = 0x6C;
constexpr uint32_t kLocal70 = 0x70;

// Bus addresses of board k's windows: bridge, UARTs, local registers.
constexpr uint32_t kFirstWindow = 0x1000;
constexpr uint32_t kBoardStride = 0x400;

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The interrupt thread that came out of waitIrq with an interrupt to serve
// and has not come back yet.
thread_local const Machine* t_serving = nullptr;
thread_local uint32_t t_servingIrq = 0;
thread_local uint64_t t_runStart = 0;  // machine time the present service run began
// The machine this thread holds locked for a service run.
thread_local const Machine* t_inService = nullptr;

}  // namespace

namespace {

// What is fitted on each model of the family: UART count, kind, clock;
// the first row stands for any subsystem ID the family does not use.
const ModelHardware kModels[] = {
    {8, 4, 14745600},                                          // (unknown model)
    {8, 3, 22118400}, {4, 3, 22118400}, {2, 3, 22118400},      // 1-3
    {8, 4, 14745600}, {8, 4, 14745600}, {4, 4, 14745600},      // 4-6
    {4, 4, 14745600}, {2, 5, 14745600}, {8, 4, 14745600},      // 7-9
    {8, 4, 14745600}, {8, 4, 14745600}, {2, 4, 20000000},      // 10-12
    {2, 5, 14745600}, {8, 4, 14745600}, {8, 4, 19692800},      // 13-15
    {8, 4, 16240000},                                          // 16
};

}  // namespace

int ModelCount() { return static_cast<int>(sizeof kModels / sizeof kModels[0]) - 1; }

ModelHardware HardwareOfModel(int model) {
    return (model >= 1 && model <= ModelCount()) ? kModels[model] : kModels[0];
}

uint8_t Board::status() const {
    uint8_t s = 0;
    for (size_t n = 0; n < uarts.size(); ++n) {
        if ((gate >> n) & 1 && uarts[n]->irq()) s |= static_cast<uint8_t>(1u << n);
    }
    return s;
}

Machine::Machine(MachineOptions options)
    : options_(options), epoch_(std::chrono::steady_clock::now()) {
    buses_.resize(1);
    io_ = std::make_unique<IoThread>(this);
}

Machine::~Machine() {
    stop();
    io_.reset();
    backends_.clear();
}

IoThread& Machine::io() { return *io_; }

void Machine::addBuses(uint32_t count) {
    auto lock = accessLock();
    if (buses_.size() < count) buses_.resize(count);
}

Machine::Function& Machine::functionAt(uint32_t bus, uint32_t device, uint32_t function) {
    if (buses_.size() <= bus) buses_.resize(bus + 1);
    auto& slot = buses_[bus][device & 31][function & 7];
    if (!slot) slot.emplace();
    return *slot;
}

void Machine::addFunction(uint32_t bus, uint32_t device, uint32_t function, uint16_t vendorId,
                          uint16_t deviceId, uint16_t subsystemVendorId, uint16_t subsystemId,
                          uint8_t interruptLine) {
    auto lock = accessLock();
    Function& f = functionAt(bus, device, function);
    f.config.fill(0);
    Put16(&f.config[0x00], vendorId);
    Put16(&f.config[0x02], deviceId);
    Put16(&f.config[0x2C], subsystemVendorId);
    Put16(&f.config[0x2E], subsystemId);
    f.config[0x3C] = interruptLine;
    f.config[0x3D] = 1;  // INTA#
}

int Machine::addBoard(const BoardConfig& config) {
    auto b = std::make_unique<Board>();
    b->config = config;
    b->hw = HardwareOfModel(config.model);
    int index = static_cast<int>(boards_.size());
    uint32_t busBase = kFirstWindow + kBoardStride * static_cast<uint32_t>(index);
    b->bridgeBase = busBase + options_.translationOffset;
    b->uartBase = busBase + 0x100 + options_.translationOffset;
    b->localBase = busBase + 0x200 + options_.translationOffset;
    for (int n = 0; n < b->hw.ports; ++n) {
        b->uarts.push_back(std::make_unique<Uart>(b->hw.kind, b->hw.clockHz));
        b->uarts.back()->setFastMode(options_.fast);
    }
    addFunction(config.bus, config.device, config.function, config.vendorId, config.deviceId,
                config.subsystemVendorId, static_cast<uint16_t>(config.model),
                static_cast<uint8_t>(config.irq));
    {
        auto lock = accessLock();
        Function& f = functionAt(config.bus, config.device, config.function);
        Put32(&f.config[0x10], busBase | 1);            // BAR0: bridge window, I/O
        Put32(&f.config[0x14], (busBase + 0x100) | 1);  // BAR1: UARTs, I/O
        uint32_t line = config.irq & 0xFF;
        if (std::find(irqInUse_.begin(), irqInUse_.end(), line) == irqInUse_.end()) irqInUse_.push_back(line);
        boards_.push_back(std::move(b));
        wired_.emplace_back(boards_.back()->uarts.size(), false);
        farEnd_.emplace_back(boards_.back()->uarts.size(), nullptr);
        lineNames_.emplace_back(boards_.back()->uarts.size(), "none");
        announced_.emplace_back(boards_.back()->uarts.size(), false);
        for (size_t n = 0; n < boards_.back()->uarts.size(); ++n) {
            auto& u = boards_.back()->uarts[n];
            u->setIndex(all_.size());
            all_.push_back(u.get());
            boardOf_.push_back(boards_.back().get());
            bitOf_.push_back(static_cast<uint8_t>(1u << n));
            next_.push_back(kNever);
            sig_.push_back(kNever);
            nextDirty_.push_back(0);
            sigDirty_.push_back(0);
            u->setHoldPolicy(!options_.strictTime);
            addBackendLocked(MakeNoLine(u.get(), 0));
        }
        refreshAllLocked();
    }
    return index;
}

std::string Machine::setProbe(int board, int port, Probe* probe) {
    if (!hasPort(board, port)) {
        return "there is no port " + std::to_string(board) + "." + std::to_string(port);
    }
    auto lock = accessLock();
    uint64_t t = now();
    settleLocked(t);
    uart(board, port).setProbe(probe, t);
    return "";
}

std::string Machine::wire(int board, int port, const std::string& what) {
    auto name = [](int b, int p) { return std::to_string(b) + "." + std::to_string(p); };
    if (!hasPort(board, port)) return "there is no port " + name(board, port);
    auto lock = accessLock();
    auto& w = wired_[static_cast<size_t>(board)];
    if (w[static_cast<size_t>(port)]) return "port " + name(board, port) + " is wired twice";
    std::string arg, error;
    const FarEndKind* kind = FindFarEnd(what, &arg, &error);
    if (!kind) return error;
    FarEndContext context{this, &uart(board, port), board, port, now()};
    std::unique_ptr<Backend> backend = kind->make(context, arg, &error);
    if (!backend) return error;
    w[static_cast<size_t>(port)] = true;
    lineNames_[static_cast<size_t>(board)][static_cast<size_t>(port)] = kind->shownAsWired ? what : backend->describe();
    announced_[static_cast<size_t>(board)][static_cast<size_t>(port)] = kind->announce;
    farEnd_[static_cast<size_t>(board)][static_cast<size_t>(port)] = backend.get();
    addBackendLocked(std::move(backend));
    refreshAllLocked();
    return "";
}

std::string Machine::claimPeerLocked(int board, int port, const std::string& lineName) {
    auto peer = wired_.at(static_cast<size_t>(board)).at(static_cast<size_t>(port));  // a bit reference
    if (peer) return "port " + std::to_string(board) + "." + std::to_string(port) + " is wired twice";
    peer = true;
    lineNames_[static_cast<size_t>(board)][static_cast<size_t>(port)] = lineName;
    return "";
}

bool Machine::lineAnnounced(int board, int port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return announced_.at(static_cast<size_t>(board)).at(static_cast<size_t>(port));
}

uint64_t Machine::inputHolds(int board, int port) {
    auto lock = accessLock();
    return uart(board, port).inputHolds();
}

uint64_t Machine::droppedAtFarEnd(int board, int port) {
    auto lock = accessLock();
    Backend* b = farEnd_.at(static_cast<size_t>(board)).at(static_cast<size_t>(port));
    return b ? b->dropped() : 0;
}

std::string Machine::uartSetup(int board, int port) {
    auto lock = accessLock();
    return uart(board, port).setupText();
}

namespace {

// A source of line trouble at a fixed period, as a noisy cable gives.
class Injector : public Backend {
public:
    Injector(Uart* u, int kind, uint64_t periodNs, uint64_t now)
        : u_(u), kind_(kind), period_(periodNs), next_(now + periodNs) {}
    uint64_t nextEvent() const override { return next_; }
    bool step(uint64_t now) override {
        if (next_ > now) return false;
        u_->injectReceived(next_, kind_ == 2 ? 0x00 : 0x55, kind_ == 0, kind_ >= 1, kind_ == 2);
        next_ += period_;
        return true;
    }
    std::string describe() const override { return "injector"; }
    bool hasEvents() const override { return true; }

private:
    Uart* u_;
    int kind_;  // 0 parity, 1 framing, 2 break
    uint64_t period_, next_;
};

}  // namespace

std::string Machine::injectEvery(int board, int port, const std::string& kind, uint32_t periodMs) {
    if (board < 0 || static_cast<size_t>(board) >= boards_.size() || port < 0 ||
        static_cast<size_t>(port) >= boards_[static_cast<size_t>(board)]->uarts.size()) {
        return "there is no port " + std::to_string(board) + "." + std::to_string(port);
    }
    int k = kind == "parity" ? 0 : kind == "framing" ? 1 : kind == "break" ? 2 : -1;
    if (k < 0) return "unknown kind '" + kind + "' (parity, framing, break)";
    if (periodMs == 0) return "the period must be at least 1 ms";
    auto lock = accessLock();
    addBackendLocked(std::make_unique<Injector>(&uart(board, port), k, periodMs * 1000000ull, now()));
    return "";
}

std::string Machine::describeLine(int board, int port) const {
    std::lock_guard<std::mutex> lock(mutex_);  // never called from a service routine
    return lineNames_.at(static_cast<size_t>(board)).at(static_cast<size_t>(port));
}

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
        all_[i]->setInterruptRouted(routed);
        // Nobody serves its interrupt any more: a hold it had ends, and the
        // held sender goes on (and overruns it).
        if (!routed) {
            releaseFeederLocked(all_[i], settledTo_);
            cachedNext_ = 0;
        }
    }
    next_[i] = u->nextEvent();
    sig_[i] = u->nextSignificant();
    nextDirty_[i] = sigDirty_[i] = 0;
    cachedNext_ = std::min(cachedNext_, next_[i]);
    board->pending = u->irq() ? static_cast<uint8_t>(board->pending | bitOf_[i])
                              : static_cast<uint8_t>(board->pending & ~bitOf_[i]);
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
    for (const Uart* peer : {u->receiver(), u->feeder()}) {
        if (peer) sigDirty_[peer->index()] = 1;
    }
}

void Machine::markLocked(const Uart* u) {
    if (!u) return;
    size_t i = u->index();
    if (!nextDirty_[i]) {
        nextDirty_[i] = 1;
        dirtyList_.push_back(static_cast<uint32_t>(i));
    }
    sigDirty_[i] = 1;
}

// Next events and interrupt outputs of the UARTs touched since last time.
// A cached earliest event that is too early only costs a look; one too late
// would skip an event, so it only ever moves earlier here.
void Machine::flushNextLocked() {
    for (uint32_t i : dirtyList_) {
        const Uart* u = all_[i];
        Board* b = boardOf_[i];
        next_[i] = u->nextEvent();
        nextDirty_[i] = 0;
        cachedNext_ = std::min(cachedNext_, next_[i]);
        b->pending = u->irq() ? static_cast<uint8_t>(b->pending | bitOf_[i])
                              : static_cast<uint8_t>(b->pending & ~bitOf_[i]);
    }
    dirtyList_.clear();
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
    bool schedulerNeeds = schedulerWaiting_ && (!schedulerStandby_ || schedDeadline_ == kNever);
    if (irqWaiting_ == 0 && !schedulerNeeds) return;
    updateIrqsLocked();
    uint64_t sig = nextSignificantLocked();
    if (irqWaiting_ > 0 && sig < waitDeadline_) irqCv_.notify_all();
    if (schedulerWaiting_ && (schedulerStandby_ ? schedDeadline_ == kNever && sig != kNever
                                                : sig < schedDeadline_)) {
        schedCv_.notify_one();
    }
}

uint8_t Machine::readLocked(uint32_t port, uint64_t now) {
    for (auto& bp : boards_) {
        Board& b = *bp;
        if (port >= b.bridgeBase && port < b.bridgeBase + 256) {
            uint32_t off = port - b.bridgeBase;
            if (off == kBridgeGate) return b.gate;
            if (off == kBridgeLocalBase) return static_cast<uint8_t>(b.localBase);
            if (off == kBridgeLocalBase + 1) return static_cast<uint8_t>(b.localBase >> 8);
            return 0;
        }
        if (port >= b.uartBase && port < b.uartBase + 256) {
            uint32_t off = port - b.uartBase;
            if (off < 8 * b.uarts.size()) {
                Uart* u = b.uarts[off / 8].get();
                int reg = static_cast<int>(off % 8);
                if (u->readIsQuiet(reg)) return u->read(reg, now);
                uint32_t edges = u->outputEdges();
                uint8_t v = u->read(reg, now);
                // A read changes its own part; through RTS or DTR (auto-RTS
                // letting go) it also reaches the far end.
                accessedLocked(u, u->outputEdges() != edges);
                releaseFeederLocked(u, now);
                return v;
            }
            if (off == kUartStatus) return b.status();
            if (off == kUartOptions) return b.config.options;
            return 0xFF;
        }
        if (port >= b.localBase && port < b.localBase + 256) {
            uint32_t off = port - b.localBase;
            if (off == kLocal6C) return b.local6C;
            if (off == kLocal70) return b.local70;
            return 0;
        }
    }
    return 0xFF;  // nothing decodes the address: the bus floats high
}

void Machine::writeLocked(uint32_t port, uint8_t value, uint64_t now) {
    for (auto& bp : boards_) {
        Board& b = *bp;
        if (port >= b.bridgeBase && port < b.bridgeBase + 256) {
            if (port - b.bridgeBase == kBridgeGate) {
                b.gate = value;
                for (auto& u : b.uarts) refreshLocked(u.get());
            }
            return;
        }
        if (port >= b.uartBase && port < b.uartBase + 256) {
            uint32_t off = port - b.uartBase;
            if (off < 8 * b.uarts.size()) {
                Uart* u = b.uarts[off / 8].get();
                int reg = static_cast<int>(off % 8);
                if (u->writeIsQuiet(reg)) {
                    u->write(reg, value, now);
                    sigDirty_[u->index()] = 1;
                    if (const Uart* r = u->receiver()) sigDirty_[r->index()] = 1;
                    return;
                }
                uint32_t edges = u->outputEdges();
                u->write(reg, value, now);
                // Interrupt enables stay inside the part unless RTS or DTR
                // moved; data may start a frame on the line, and any other
                // register may reach the far end too.
                accessedLocked(u, reg != 1 || u->outputEdges() != edges);
                releaseFeederLocked(u, now);
            } else if (off == kUartStatus) {
                b.mirror = value;
            }
            return;
        }
        if (port >= b.localBase && port < b.localBase + 256) {
            uint32_t off = port - b.localBase;
            if (off == kLocal6C) b.local6C = value;
            if (off == kLocal70) b.local70 = value;
            return;
        }
    }
}

// The service touched a receiver: a transmitter its full FIFO held goes on
// now (a held one has data and is not shifting; any other ignores it).
void Machine::releaseFeederLocked(Uart* u, uint64_t now) {
    const Uart* f = u->feeder();
    if (!f || options_.fast || !f->waitingToSend()) return;
    Uart* feeder = all_[f->index()];
    feeder->kick(now);
    markLocked(feeder);
}

// Unpaced, an access may have made an event due at once (a character
// handed to an idle transmitter): run it before anyone looks. Paced, every
// event an access starts lies at least a character time ahead.
void Machine::afterAccessLocked() {
    if (options_.fast) {
        cachedNext_ = 0;
        settleLocked(now());
    }
    if (dirtyAll_) refreshAllLocked();
    // A backend's events may follow the UART (a held input let go).
    if (!eventBackends_.empty()) cachedNext_ = 0;
    wakeSleepersLocked();
}

uint8_t Machine::ioRead8(uint32_t port) {
    auto lock = accessLock();
    uint64_t t = accessTimeLocked();
    settleLocked(t);
    uint8_t v = readLocked(port, t);
    if (tracing_) trace_.push_back({port, false, v});
    afterAccessLocked();
    return v;
}

void Machine::ioWrite8(uint32_t port, uint8_t value) {
    auto lock = accessLock();
    uint64_t t = accessTimeLocked();
    settleLocked(t);
    writeLocked(port, value, t);
    if (tracing_) trace_.push_back({port, true, value});
    afterAccessLocked();
}

uint16_t Machine::ioRead16(uint32_t port) {
    auto lock = accessLock();
    uint64_t t = accessTimeLocked();
    settleLocked(t);
    uint16_t v = static_cast<uint16_t>(readLocked(port, t) | (readLocked(port + 1, t) << 8));
    afterAccessLocked();
    return v;
}

uint32_t Machine::pciConfigRead(uint32_t bus, uint32_t slot, void* buffer, uint32_t offset,
                                uint32_t length) {
    auto lock = accessLock();
    if (bus >= buses_.size()) return 0;
    const auto& f = buses_[bus][slot & 31][(slot >> 5) & 7];
    auto* out = static_cast<uint8_t*>(buffer);
    if (!f) {
        std::memset(out, 0xFF, std::min<uint32_t>(length, 2));
        return 2;
    }
    if (offset >= 256) return 0;
    uint32_t n = std::min<uint32_t>(length, 256 - offset);
    std::memcpy(out, f->config.data() + offset, n);
    return n;
}

bool Machine::translateIo(uint32_t bus, uint64_t busAddress, uint64_t* hostAddress) {
    auto lock = accessLock();
    if (bus >= buses_.size()) return false;
    *hostAddress = busAddress + options_.translationOffset;
    return true;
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
        waitDeadline_ = std::min(waitDeadline_, next);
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
    }
    // Whoever still waits sets its deadline again on its next round; until
    // then every change wakes it.
    waitDeadline_ = kNever;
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
            if ((boardOf_[u->index()]->config.irq & 0xFF) != t_servingIrq) continue;
            if (!u->serviceRunEnds(t_runStart, t)) continue;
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
        if (!nextDirty_[i] && next_[i] > next) {
            return which + ": next event cached at " + std::to_string(next_[i]) + ", due at " + std::to_string(next);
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

void Machine::setTrace(bool on) {
    auto lock = accessLock();
    tracing_ = on;
    trace_.clear();
}

std::vector<Machine::IoEvent> Machine::takeTrace() {
    auto lock = accessLock();
    std::vector<IoEvent> out;
    out.swap(trace_);
    return out;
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

void Machine::start() {
    io_->start();
    if (options_.manualClock || scheduler_.joinable()) return;
    {
        auto lock = accessLock();
        stopping_ = false;
    }
    scheduler_ = std::thread([this] { schedulerLoop(); });
}

void Machine::stop() {
    {
        auto lock = accessLock();
        stopping_ = true;
        schedCv_.notify_all();
        irqCv_.notify_all();
    }
    if (scheduler_.joinable()) scheduler_.join();
    io_->stop();
    for (auto& b : backends_) b->removeFiles();
}

void Machine::schedulerLoop() {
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
