// The boards' register decode: the bridge, UART and local windows, and
// the port I/O the host's driver makes through them.
#include "sim/machine.h"

#include <algorithm>
#include <cassert>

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

}  // namespace

uint8_t Machine::decodeReadLocked(uint32_t port, uint64_t now) {
    for (auto& bp : boards_) {
        Board& b = *bp;
        if (!b.familyRegisters) {
            // The UARTs alone, in a window of eight registers each.
            if (port >= b.uartBase && port < b.uartBase + 8 * b.uarts.size()) {
                noteUartWindow(b);
                return readUartLocked(b.uarts[(port - b.uartBase) / 8].get(), static_cast<int>((port - b.uartBase) % 8), now);
            }
            continue;
        }
        // The UART window first: nearly every access is one.
        if (port >= b.uartBase && port < b.uartBase + 256) {
            uint32_t off = port - b.uartBase;
            if (off < 8 * b.uarts.size()) {
                noteUartWindow(b);
                return readUartLocked(b.uarts[off / 8].get(), static_cast<int>(off % 8), now);
            }
            if (off == kUartStatus) return b.status();
            if (off == kUartOptions) return b.config.options;
            return 0xFF;
        }
        if (port >= b.bridgeBase && port < b.bridgeBase + 256) {
            uint32_t off = port - b.bridgeBase;
            if (off == kBridgeGate) return b.gate;
            if (off == kBridgeLocalBase) return static_cast<uint8_t>(b.localBase);
            if (off == kBridgeLocalBase + 1) return static_cast<uint8_t>(b.localBase >> 8);
            return 0;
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

void Machine::decodeWriteLocked(uint32_t port, uint8_t value, uint64_t now) {
    for (auto& bp : boards_) {
        Board& b = *bp;
        if (!b.familyRegisters) {
            if (port >= b.uartBase && port < b.uartBase + 8 * b.uarts.size()) {
                noteUartWindow(b);
                writeUartLocked(b.uarts[(port - b.uartBase) / 8].get(), static_cast<int>((port - b.uartBase) % 8), value, now);
                return;
            }
            continue;
        }
        if (port >= b.uartBase && port < b.uartBase + 256) {
            uint32_t off = port - b.uartBase;
            if (off < 8 * b.uarts.size()) {
                noteUartWindow(b);
                writeUartLocked(b.uarts[off / 8].get(), static_cast<int>(off % 8), value, now);
            } else if (off == kUartStatus) {
                b.mirror = value;
            }
            return;
        }
        if (port >= b.bridgeBase && port < b.bridgeBase + 256) {
            if (port - b.bridgeBase == kBridgeGate) {
                b.gate = value;
                for (auto& u : b.uarts) refreshLocked(u.get());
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

uint8_t Machine::readUartLocked(Uart* u, int reg, uint64_t now) {
    if (paired(u->index())) catchUpPairLocked(u->index(), std::max(now, settledTo_));
    if (u->readIsQuiet(reg)) return u->read(reg, now);
    uint32_t edges = u->outputEdges();
    // Draining a FIFO byte by byte: the cached moments of this UART and its
    // feeder, early at worst, stand (a look at an early one costs little;
    // working them out again would cost every byte). Only the next
    // significant moments, which sleepers wait on, are dropped.
    const bool onlyTakes = reg == 0 && options_.batching && u->rbrReadOnlyTakes();
#ifndef NDEBUG
    const bool irqBefore = u->irq();
#endif
    uint8_t v = u->read(reg, now);
    assert(!onlyTakes || u->irq() == irqBefore);
    if (onlyTakes && u->outputEdges() == edges) {
        significantMayMoveLocked(u);
        return v;
    }
    // A read changes its own part; through RTS or DTR (auto-RTS letting
    // go) it also reaches the far end.
    accessedLocked(u, u->outputEdges() != edges);
    releaseFeederLocked(u, now);
    return v;
}

void Machine::writeUartLocked(Uart* u, int reg, uint8_t value, uint64_t now) {
    if (paired(u->index())) catchUpPairLocked(u->index(), std::max(now, settledTo_));
    if (u->writeIsQuiet(reg)) {
        u->write(reg, value, now);
        sigDirty_[u->index()] = 1;
        if (const Uart* r = u->receiver()) sigDirty_[r->index()] = 1;
        return;
    }
    uint32_t edges = u->outputEdges();
    u->write(reg, value, now);
    // Interrupt enables stay inside the part unless RTS or DTR moved; data
    // may start a frame on the line, and any other register may reach the
    // far end too.
    accessedLocked(u, reg != 1 || u->outputEdges() != edges);
    releaseFeederLocked(u, now);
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
void Machine::afterAccessSlowLocked() {
    if (options_.fast) {
        cachedNext_ = 0;
        settleLocked(now());
    }
    if (dirtyAll_) refreshAllLocked();
    // A backend's events may follow the UART (a held input let go).
    if (!eventBackends_.empty()) cachedNext_ = 0;
    if (sleepersWaitLocked()) wakeSleepersLocked();
}

uint8_t Machine::ioRead8(uint32_t port) {
    auto lock = accessLock();
    uint64_t t = accessTimeLocked();
    settleForAccessLocked(t);
    uint8_t v = readLocked(port, t);
    if (tracing_) trace_.push_back({port, false, v});
    afterAccessLocked();
    return v;
}

void Machine::ioWrite8(uint32_t port, uint8_t value) {
    auto lock = accessLock();
    uint64_t t = accessTimeLocked();
    settleForAccessLocked(t);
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

}  // namespace sim
