// The simulated PCI machine: buses with type-0 configuration headers, the
// serial boards of the family with their I/O windows and UARTs, IRQ lines,
// foreign interrupt sources, the machine's clock and the line backends.
//
// Board register map (I/O addresses relative to each window):
//   bridge window (BAR0 - 1, 256 bytes): +0x14 local base (16 bit, the host
//     address of the local window), +0xC0 port interrupt enable (one gate
//     bit per port)
//   UART window (BAR1 - 1, 256 bytes): +8n UART of port n, +0x4C read:
//     interrupt status, write: enable mirror; +0x74 board options byte
//   local window (256 bytes): +0x6C, +0x70 transceiver control, a bit per port
// The status register has bit n set while port n's UART has an interrupt
// pending and its gate bit is open; the board drives its IRQ line while
// the status register is non-zero.
//
// A generic PCI 16550 board (vendor 0x1B36, devices 0x0002-0x0004: one,
// two or four 16550A UARTs on a 1.8432 MHz clock) has only its UART
// window, BAR0, with UART n at +8n; no bridge, status or local registers,
// no gates: its line is asserted while any UART's interrupt output is.
//
// One lock guards the whole machine. Every register access first brings
// the UARTs' time up to "now". A thread waiting for an interrupt sleeps
// until the next moment that may raise one; a scheduler thread (real-time
// clock only) does so when no interrupt thread is there to.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host.h"
#include "sim/uart.h"

namespace sim {

// The board's interrupt status register, in the UART window.
constexpr uint32_t kBoardStatusOffset = 0x4C;

class Backend;
class IoThread;

// Hardware facts of a board model: how many UARTs, which kind, what clock.
struct ModelHardware {
    int ports;
    int kind;
    uint32_t clockHz;
};
// Known for models 1..ModelCount(); other subsystem IDs get 8 kind-4 UARTs
// at 14745600 Hz.
ModelHardware HardwareOfModel(int model);
int ModelCount();

struct BoardConfig {
    int model = 4;          // PCI subsystem ID
    uint32_t irq = 5;       // interrupt line in the configuration header
    uint32_t bus = 0;
    uint32_t device = 0;
    uint32_t function = 0;
    uint8_t options = 0;    // board options byte
    uint16_t deviceId = 0x9050;
    uint16_t vendorId = 0x11B0;
    uint16_t subsystemVendorId = 0x12C4;
    // 1, 2 or 4: a generic PCI 16550 board with this many UARTs instead
    // of a model of the family (model, options and the IDs are then unused).
    int genericPorts = 0;
};

// The generic board's PCI identity.
constexpr uint16_t kGenericVendorId = 0x1B36;

struct Board {
    BoardConfig config;
    ModelHardware hw;
    uint32_t bridgeBase = 0;  // host I/O addresses of the three windows
    uint32_t uartBase = 0;
    uint32_t localBase = 0;
    std::vector<std::unique_ptr<Uart>> uarts;
    uint8_t gate = 0;         // port interrupt enable
    uint8_t mirror = 0;       // last value written to the enable mirror
    uint8_t local6C = 0;
    uint8_t local70 = 0;
    uint8_t pending = 0;      // bit n: UART n's interrupt output, as last seen
    // The family's bridge, status and local registers; a generic board has
    // none of them.
    bool familyRegisters = true;
    uint8_t status() const;
};

struct MachineOptions {
    bool fast = false;          // UARTs move characters without line timing
    bool manualClock = false;   // time advances only through advanceTo()
    uint32_t translationOffset = 0;  // host I/O address = bus address + offset
    // No input hold (Uart::holdsInput): host scheduling delays then turn
    // into overruns, for latency studies.
    bool strictTime = false;
    // Scheduler thread at real-time priority when the process may.
    bool realtime = false;
    // A network far end's peer that neither sends nor takes anything for
    // this long is dropped (0: never).
    uint32_t peerIdleSeconds = 300;
    // No scheduler thread: time moves only under accesses and the threads
    // waiting for interrupts (tests that show those keep it alone).
    bool noScheduler = false;
    // Ports on a cable to each other run on their own between the moments
    // their interrupts may change, many characters at a time, and are
    // brought up to the present when touched. Off: every character in the
    // machine's one order (the same results, for tests that compare).
    bool batching = true;
};

class Rs485Bus;

class Machine : public host::HostMachine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine() override;
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // --- topology (before start) ---
    void addBuses(uint32_t count);  // buses 0..count-1 exist
    // A PCI function with the given identity and no I/O of ours.
    void addFunction(uint32_t bus, uint32_t device, uint32_t function, uint16_t vendorId,
                     uint16_t deviceId, uint16_t subsystemVendorId, uint16_t subsystemId,
                     uint8_t interruptLine);
    // A board of the family; returns its number (0, 1, ...).
    int addBoard(const BoardConfig& config);
    size_t boardCount() const { return boards_.size(); }

    // Wires port P of board B to WHAT (the kinds are in far_ends.h); "" on success, else
    // the reason it was refused.
    std::string wire(int board, int port, const std::string& what);
    // For a far end that takes a second port (a cable): marks it wired,
    // shown as `lineName`; the reason when it is wired already. The
    // machine's lock is held (wire() holds it).
    std::string claimPeerLocked(int board, int port, const std::string& lineName);
    // The RS-485 pair NAME, made on first use (the lock held).
    Rs485Bus* rs485BusLocked(const std::string& name);
    // A device on a pair: "NAME=modbus:ADDRESS[:SETTINGS[:DELAY_MS]]" or
    // "NAME=pty:PATH[:SETTINGS]". "" on success, else the reason.
    std::string addDevice(const std::string& given);
    // Once everything is wired: the reason when a device is on a pair no
    // port is on; pairs with one drop only are said in *notes.
    std::string checkBuses(std::vector<std::string>* notes);
    // Whether the port's far end is one users must be told of at start.
    bool lineAnnounced(int board, int port) const;
    std::string describeLine(int board, int port) const;
    // Line trouble on port P of board B every periodMs: a byte with a
    // parity error, one with a framing error, or a break ("parity",
    // "framing", "break"). "" on success, else the reason.
    std::string injectEvery(int board, int port, const std::string& kind, uint32_t periodMs);
    // What each injector made so far ("injected 12 parity errors into port 0.1").
    std::vector<std::string> injectionsMade();

    bool hasPort(int board, int port) const {
        return board >= 0 && static_cast<size_t>(board) < boards_.size() && port >= 0 &&
               static_cast<size_t>(port) < boards_[static_cast<size_t>(board)]->uarts.size();
    }
    // Attaches a capture of port P's pins (null detaches it); the machine
    // does not own it. "" on success, else the reason.
    std::string setProbe(int board, int port, Probe* probe);

    // --- running ---
    void start();  // scheduler and I/O threads (real-time clock)
    // The namespace (and its access policy) now exists: what the far ends
    // made for users gets its mode and group.
    void applyAccess();
    // The scheduler thread (which raises the interrupts) runs on this CPU
    // (-1: anywhere); call before start().
    void setSchedulerCpu(int cpu) { schedulerCpu_ = cpu; }
    void stop();
    void advanceTo(uint64_t ns);  // manual clock
    // Manual clock: time runs to `ns`, or stops where line `irq` rises (not
    // masked) before that, as for a driver that waits for its interrupt.
    // Returns the time it stopped at.
    uint64_t advanceUntilIrq(uint64_t ns, uint32_t irq);
    // Events run many at a time, for a pair of ports on its own (see
    // paired()), so far.
    uint64_t batchedEvents() {
        auto lock = accessLock();
        return batchedEvents_;
    }
    uint64_t now() const;
    bool fast() const { return options_.fast; }
    uint32_t peerIdleSeconds() const { return options_.peerIdleSeconds; }

    // A source outside the boards driving an IRQ line.
    void setForeignIrq(uint32_t irq, bool asserted);

    // Tests look at the hardware under the machine's lock.
    // (Whatever a test changes directly is looked at afresh.)
    std::unique_lock<std::mutex> lock() {
        auto l = accessLock();
        catchUpAllLocked();
        dirtyAll_ = true;
        return l;
    }
    Board& board(int i) { return *boards_.at(static_cast<size_t>(i)); }
    Uart& uart(int b, int p) { return *board(b).uarts.at(static_cast<size_t>(p)); }
    bool irqMasked(uint32_t irq);
    // Steady-clock time (ns since the epoch of now()) of the line's last
    // rising edge, for latency measurements.
    uint64_t lastIrqRise(uint32_t irq);

    // Register trace for tests: every port access in order.
    struct IoEvent {
        uint32_t port;
        bool write;
        uint8_t value;
    };
    // Interrupt runs the machine's clock did not wait for: their thread came
    // (or got to run) more than kMaxRunLagNs after the interrupt rose.
    uint64_t runsLate() {
        auto lock = accessLock();
        return runsLate_;
    }
    // For tests: "" while every cached moment that is not marked out of
    // date is no later than the part's real one (earlier only costs a
    // look); else which one is late.
    std::string lateCachedMoment();
    void setTrace(bool on);
    std::vector<IoEvent> takeTrace();

    // For backends: called with the lock held after they change state.
    void changedLocked();
    // Holds of the line into a port so far (Uart::holdsInput), and bytes its
    // far end dropped (a pty or socket reader that did not keep up).
    uint64_t inputHolds(int board, int port);
    uint64_t droppedAtFarEnd(int board, int port);
    // Port P's line as its UART is set up (Uart::setupText).
    std::string uartSetup(int board, int port);
    // The same after they changed a UART's inputs (its next events move).
    void uartChangedLocked(const Uart* u) {
        touchLocked(u);
        changedLocked();
    }
    std::mutex& mutex() { return mutex_; }
    // The machine's lock, unless this thread holds it for a service run
    // (then an empty lock): everything a service routine may call takes it
    // so.
    std::unique_lock<std::mutex> accessLock();
    IoThread& io();

    // --- host::HostMachine ---
    uint8_t ioRead8(uint32_t port) override;
    void ioWrite8(uint32_t port, uint8_t value) override;
    uint16_t ioRead16(uint32_t port) override;
    uint32_t pciConfigRead(uint32_t bus, uint32_t slot, void* buffer, uint32_t offset,
                           uint32_t length) override;
    bool translateIo(uint32_t bus, uint64_t busAddress, uint64_t* hostAddress) override;
    bool waitIrq(uint32_t irq, const std::atomic<bool>* cancelled) override;
    bool irqLevel(uint32_t irq) override;
    void wakeIrqWaiters() override;
    void maskIrq(uint32_t irq) override;
    void beginService() override;
    void endService() override;

private:
    struct Function {
        std::array<uint8_t, 256> config{};
    };
    using Device = std::array<std::optional<Function>, 8>;
    using Bus = std::array<Device, 32>;

    uint64_t clockNow() const;
    // Runs due events up to `now`; with stopIrq (a line, or kAnyLine), stops
    // after the first event that raises it and returns its time (kNever
    // otherwise).
    uint64_t settleLocked(uint64_t now, int stopIrq = kNoLine);
    static constexpr int kNoLine = -1, kAnyLine = -2;
    uint64_t linesUpLocked(int irq);
    uint64_t accessTimeLocked();
    bool runClocked() const { return !options_.manualClock && !options_.strictTime && !options_.fast; }
    void addBackendLocked(std::unique_ptr<Backend> backend);
    void refreshLocked(const Uart* u);
    void touchLocked(const Uart* u);
    void markLocked(const Uart* u);
    void accessedLocked(const Uart* u, bool reachedPeers);
    // The next significant moments of `u` and its cable peers may have
    // moved, their next events not.
    void significantMayMoveLocked(const Uart* u) {
        sigDirty_[u->index()] = 1;
        for (const Uart* peer : {u->receiver(), u->feeder()}) {
            if (peer) sigDirty_[peer->index()] = 1;
        }
    }
    void flushNextLocked();
    void wakeSleepersLocked();
    // Someone sleeps until the next significant moment (nobody does during
    // interrupt runs, when the clock thread stands by).
    bool sleepersWaitLocked() const {
        return irqWaiting_ > 0 || (schedulerWaiting_ && (!schedulerStandby_ || schedDeadline_ == kNever));
    }
    // settleLocked for a register access: at a glance when no part changed
    // since the last look and nothing falls due by `t`.
    void settleForAccessLocked(uint64_t t) {
        if (!dirtyAll_ && dirtyList_.empty() && t < cachedNext_ && !options_.fast) {
            settledTo_ = std::max(settledTo_, t);
            return;
        }
        settleLocked(t);
    }
    void releaseFeederLocked(Uart* u, uint64_t now);
    void refreshAllLocked();
    // A pair of ports on a cable, with neither a capture nor an injector,
    // is a part of the machine of its own: only its interrupt outputs reach
    // the rest, and those change only at its next significant moment. Its
    // characters may run behind the machine's time until then, and are run
    // when someone looks (catchUpLocked). peer_[i] is the other port of
    // UART i's pair, or -1 when it runs in the machine's order.
    bool paired(size_t i) const { return peer_[i] >= 0; }
    void findPairsLocked();
    // Runs the events of UART i's pair due by `until`.
    void catchUpLocked(size_t i, uint64_t until);
    // The same, at a glance when the pair has nothing due (the usual case
    // for an access).
    void catchUpPairLocked(size_t i, uint64_t until) {
        size_t j = static_cast<size_t>(peer_[i]);
        if (!nextDirty_[i] && !nextDirty_[j] && std::min(ownNext_[i], ownNext_[j]) > until) return;
        catchUpLocked(i, until);
    }
    void catchUpAllLocked();
    // Caches the pair's next significant moment as both ports' next event.
    uint64_t pairDueLocked(size_t i);
    void cacheNextLocked(size_t i);
    // After a register access: at a glance when nothing is unpaced, no part
    // was replaced, no backend keeps events and nobody sleeps on a moment.
    void afterAccessLocked() {
        if (options_.fast || dirtyAll_ || !eventBackends_.empty() || sleepersWaitLocked()) afterAccessSlowLocked();
    }
    void afterAccessSlowLocked();
    // The UART window decoded last: nearly every access is to the same
    // board's UARTs (all_ indexes from hotFirst_).
    uint32_t hotBase_ = 0, hotSpan_ = 0;
    size_t hotFirst_ = 0;
    Uart* hotUartLocked(uint32_t port) const {
        uint32_t off = port - hotBase_;
        return off < hotSpan_ ? all_[hotFirst_ + off / 8] : nullptr;
    }
    void noteUartWindow(const Board& b) {
        hotBase_ = b.uartBase;
        hotSpan_ = static_cast<uint32_t>(8 * b.uarts.size());
        hotFirst_ = b.uarts[0]->index();
    }
    void updateIrqsLocked();
    uint64_t nextEventLocked() const;
    uint64_t nextSignificantLocked();
    void schedulerLoop();
    Function& functionAt(uint32_t bus, uint32_t device, uint32_t function);
    // Register access by port address: the UART window used last at a
    // glance, any other address through the boards' decode.
    uint8_t readLocked(uint32_t port, uint64_t now) {
        Uart* u = hotUartLocked(port);
        return u ? readUartLocked(u, static_cast<int>((port - hotBase_) % 8), now) : decodeReadLocked(port, now);
    }
    void writeLocked(uint32_t port, uint8_t value, uint64_t now) {
        if (Uart* u = hotUartLocked(port)) {
            writeUartLocked(u, static_cast<int>((port - hotBase_) % 8), value, now);
        } else {
            decodeWriteLocked(port, value, now);
        }
    }
    uint8_t decodeReadLocked(uint32_t port, uint64_t now);
    void decodeWriteLocked(uint32_t port, uint8_t value, uint64_t now);
    // One UART register access, with what it sets going on the line and at
    // the far end.
    uint8_t readUartLocked(Uart* u, int reg, uint64_t now);
    void writeUartLocked(Uart* u, int reg, uint8_t value, uint64_t now);

    MachineOptions options_;
    mutable std::mutex mutex_;
    std::vector<Bus> buses_;
    std::vector<std::unique_ptr<Board>> boards_;
    std::vector<std::unique_ptr<Backend>> backends_;
    std::vector<Backend*> eventBackends_;  // the ones that ever have events
    // Every UART, with its next event and next significant moment cached:
    // an access or event changes one UART and its cable peer, so only
    // those are recomputed (when needed), never a scan of the whole machine.
    std::vector<Uart*> all_;
    std::vector<Board*> boardOf_;  // by UART index
    std::vector<uint8_t> bitOf_;
    std::vector<uint64_t> next_, sig_;
    std::vector<uint8_t> nextDirty_, sigDirty_;  // cached moment out of date
    std::vector<int32_t> peer_;
    uint64_t batchedEvents_ = 0;
    std::vector<uint8_t> solo_;  // an injector feeds it: never paired
    // For a paired port: next_ is its pair's next significant moment, not
    // just a moment no later than it (its own next event).
    std::vector<uint8_t> dueExact_;
    // Each part's own next event as last worked out, while its nextDirty_
    // is clear: an access finds at a glance that its pair has nothing due.
    std::vector<uint64_t> ownNext_;
    std::vector<uint32_t> dirtyList_;            // UARTs whose nextDirty_ is set
    bool dirtyAll_ = false;
    // What each port is wired to, by board and port.
    struct Wiring {
        bool wired = false;
        Backend* farEnd = nullptr;   // its own far end (a cable peer has none)
        std::string name = "none";   // as list and status show it
        bool announced = false;      // users hear of it at start
    };
    std::vector<std::vector<Wiring>> wiring_;
    Wiring& wiringOf(int board, int port) {
        return wiring_.at(static_cast<size_t>(board)).at(static_cast<size_t>(port));
    }
    const Wiring& wiringOf(int board, int port) const {
        return wiring_.at(static_cast<size_t>(board)).at(static_cast<size_t>(port));
    }
    std::map<std::string, Rs485Bus*> rs485_;  // owned by backends_
    std::vector<std::string> devicesShown_;   // devices users are told of at start
    std::vector<std::function<std::string()>> injectionReports_;

    bool tracing_ = false;
    std::vector<IoEvent> trace_;

    // IRQ numbers some board or foreign source uses: the only lines whose
    // level is ever recomputed.
    std::vector<uint32_t> irqInUse_;
    // Earliest pending event of any UART or backend, as last computed; no
    // register access before it needs to look for due events.
    uint64_t cachedNext_ = 0;

    std::array<bool, 256> irqLevel_{};
    std::array<bool, 256> irqForeign_{};
    std::array<bool, 256> irqMasked_{};
    std::array<uint64_t, 256> irqRiseAt_{};
    std::condition_variable irqCv_;

    std::atomic<uint64_t> manualNow_{0};
    std::chrono::steady_clock::time_point epoch_;
    std::thread scheduler_;
    std::condition_variable schedCv_;
    uint64_t schedDeadline_ = kNever;
    bool schedulerWaiting_ = false;
    bool schedulerStandby_ = false;  // an interrupt thread keeps time
    static constexpr uint64_t kStandbyNs = 10'000'000;
    // Interrupt threads inside waitIrq, and those that came out with an
    // interrupt to serve and have not come back yet.
    int irqWaiting_ = 0;
    int irqServing_ = 0;
    std::array<uint16_t, 256> lineThreads_{};  // waiting or serving, per line
    // When each thread asleep in waitIrq wakes (kNever: only when woken).
    std::multiset<uint64_t> waitDeadlines_;
    // Machine time up to which events have run, and the time of the serving
    // thread's next access in its interrupt run (see accessTimeLocked).
    uint64_t settledTo_ = 0;
    uint64_t runClock_ = 0;
    uint64_t wallSeen_ = 0;  // a reading of the host's clock, never ahead of it
    bool held_ = false;      // time stands at settledTo_ until a run is served
    uint64_t runsLate_ = 0;
    static constexpr uint64_t kAccessNs = 100;
    static constexpr uint64_t kMaxRunLagNs = 1'000'000;
    static constexpr uint64_t kWakeSlackNs = 500'000;
    // Wakes are put off by the slack only while this many ports have
    // something due within it.
    static constexpr int kBatchingPorts = 3;
    int busyPortsLocked(uint64_t until) const;
    int schedulerCpu_ = -1;
    bool stopping_ = false;
    std::unique_ptr<IoThread> io_;
    std::unique_lock<std::mutex> serviceLock_;  // held by the interrupt thread for a run
};

}  // namespace sim
