// The interrupt side: the board's service routine and the per-port
// transmit and receive work. Runs only on the board's interrupt thread.
#include <cstdint>

#include "platform/rtapi.h"
#include "serial/port.h"
#include "startup/startup.h"

namespace {

// Port accesses left in the running BoardIsr pass; unlimited outside a run
// (the routines below are also called on their own). One per interrupt
// thread: each board's run has a budget of its own.
thread_local uint32_t t_accessesLeft = UINT32_MAX;

// Takes `n` accesses from the run's budget; false once it is spent.
bool Spend(uint32_t n) {
    if (t_accessesLeft < n) {
        t_accessesLeft = 0;
        return false;
    }
    if (t_accessesLeft != UINT32_MAX) t_accessesLeft -= n;
    return true;
}

}  // namespace

uint8_t PortInterruptEnable(const PortContext* ctx) {
    return static_cast<uint8_t>(ctx->rxHeld ? (kIerAll & ~kIerReceivedData) : kIerAll);
}

namespace {
uint8_t BoardIsrPasses(void* context);

// A board without a status register: each UART is asked in turn (its IIR
// read is served at once), pass after pass, until a whole pass finds
// nothing pending. 0 when nothing was pending at all: not this board's.
uint8_t PollPorts() {
    uint8_t result = 0;
    for (uint32_t pass = 0; pass < kMaxBoardPasses; ++pass) {
        uint8_t served = 0;
        for (uint8_t n = 0; n < g_PortCount && n < 8; ++n) {
            if (PortUsable(n) && ServicePort(n)) served = 1;
        }
        if (!served) break;
        result = 1;
        if (t_accessesLeft == 0) break;  // the run's budget is spent: the line stays up, the platform comes back
    }
    return result;
}
}  // namespace

uint8_t BoardIsr(void* context) {
    t_accessesLeft = kIsrAccessBudget;
    uint8_t result = BoardIsrPasses(context);
    t_accessesLeft = UINT32_MAX;
    return result;
}

namespace {

// One run's passes over the status register, within the run's budget.
uint8_t BoardIsrPasses(void* context) {
    if (!context) {
        RtPrintf("Isr context NULL\n");
        return 1;
    }
    const uint32_t* statusPort = static_cast<const uint32_t*>(context);
    if (!BoardCaps().boardRegisters) return PollPorts();
    uint8_t result = 1;
    // Status bits of ports without a record are never serviced (there is
    // nothing to clear them with); the others still are.
    uint8_t known = 0;
    for (uint8_t n = 0; n < g_PortCount && n < 8; ++n) {
        if (PortUsable(n)) known = static_cast<uint8_t>(known | (1u << n));
    }
    // Bounded: a board that reads all ones, or a port that keeps asking,
    // cannot hold the interrupt thread for ever; the line stays asserted
    // and the platform comes back.
    for (uint32_t pass = 0; pass < kMaxBoardPasses && Spend(1); ++pass) {
        uint8_t status = RtReadPortUchar(*statusPort);
        if (status == 0) return result;
        uint8_t pending = status & known;
        if (pending == 0) return result;
        uint8_t port = 0;
        while (((pending >> port) & 1) == 0) ++port;
        result = ServicePort(port);
    }
    return result;
}

}  // namespace

uint8_t ServicePort(uint8_t portIndex) {
    PortContext* ctx = g_Ports[portIndex];
    uint8_t result = 0;
    // IIR is read only where its cause is served next: reading it takes a
    // transmitter-empty cause away, so a read whose cause went unserved
    // (the bound or the budget reached just after it) would stall the
    // transmitter for good.
    for (uint32_t cause = 0; cause < kMaxCausesPerPort && Spend(1); ++cause) {
        uint8_t iir = UartIn(ctx, kUartIir);
        if (iir & kIirNoInterrupt) break;
        result = 1;
        switch (iir & kIirCauseMask) {
            case kIirModemStatus:
                if (Spend(1)) {
                    // A cause with no delta bit (a status request read
                    // them first) is still an event for sleepers.
                    uint8_t msr = UartIn(ctx, kUartMsr);
                    CountModemChanges(ctx, msr);
                    FollowCts(ctx, msr);
                    PublishEvents(ctx, kEventKindModem);
                }
                break;
            case kIirTransmitEmpty:
                TransmitChunk(portIndex);
                break;
            case kIirReceivedData:
            case kIirCharTimeout:
                ReceiveDrain(portIndex);
                break;
            case kIirLineStatus: {
                if (!Spend(1)) break;
                uint8_t errors = UartIn(ctx, kUartLsr) & kLsrErrorBits;
                if (errors) {
                    ctx->lineErrors.fetch_or(errors, std::memory_order_relaxed);
                    CountLineErrors(ctx, errors);
                    ctx->rxTopErrors |= errors & (kLsrParity | kLsrFraming | kLsrBreak | kLsrOverrun);
                    PublishEvents(ctx, kEventKindLineError);
                }
                break;
            }
            default:
                break;
        }
    }
    return result;
}

namespace {
// Steps the read index over what a purge dropped (inside a section).
void SkipPurged(PortContext* ctx) {
    if (ctx->txSkip == 0) return;
    ctx->txReadIndex = (ctx->txReadIndex + ctx->txSkip) % kRingSize;
    ctx->txSkip = 0;
}
}  // namespace

void TransmitChunk(uint8_t portIndex) {
    PortContext* ctx = g_Ports[portIndex];
    DisableProcessorInterrupts();
    SkipPurged(ctx);
    uint32_t room = ctx->txBurst;
    // An XON or XOFF of the driver's own flow control goes out first, even
    // while the transmitter is stopped.
    if (ctx->flowCharPending && room > 0) {
        UartOut(ctx, kUartThr, ctx->flowChar);
        ctx->flowCharPending = 0;
        --room;
    }
    // CTS as it is now, not only as the last modem-status interrupt told:
    // a status request may have read (and so cleared) that change first.
    uint32_t modemKinds = 0;
    if (ctx->driverFlow & kFlowCtsGate) {
        uint8_t msr = UartIn(ctx, kUartMsr);
        if (CountModemChanges(ctx, msr)) modemKinds = kEventKindModem;
        SetStopped(ctx, kStoppedByCts, !(msr & kMsrCts));
    }
    uint32_t count = ctx->txCount.load(std::memory_order_acquire);
    if (count == 0 || ctx->txStopped || room == 0) {
        // Stopped, the transmitter waits for CTS or XON to start it again.
        ctx->txActive.store(0, std::memory_order_release);
        EnableProcessorInterrupts();
        PublishEvents(ctx, modemKinds | (count == 0 ? static_cast<uint32_t>(kEventKindTransmitEmpty) : 0u));
        return;
    }
    ctx->txActive.store(1, std::memory_order_release);
    uint32_t n = room < count ? room : count;
    // Reading IIR took the transmitter-empty cause away: at least one byte
    // goes out whatever is left of the budget, or nothing would raise it
    // again and the transmitter would stall for good.
    if (t_accessesLeft != UINT32_MAX) {
        if (n > t_accessesLeft) n = t_accessesLeft > 0 ? t_accessesLeft : 1;
        t_accessesLeft = t_accessesLeft > n ? t_accessesLeft - n : 0;
    }
    ctx->txChunk = n;
    EnableProcessorInterrupts();

    uint32_t from = ctx->txReadIndex;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t byte = ctx->txData[ctx->txReadIndex];
        if (++ctx->txReadIndex == kRingSize) ctx->txReadIndex = 0;
        UartOut(ctx, kUartThr, byte);
    }
    CountTraffic(ctx, 0, n, 0);
    // The ring's bytes as they went, in at most two runs (it wraps).
    uint32_t first = kRingSize - from < n ? kRingSize - from : n;
    TraceBytes(ctx, kTraceSent, 0, ctx->txData + from, first);
    TraceBytes(ctx, kTraceSent, 0, ctx->txData, n - first);

    DisableProcessorInterrupts();
    uint32_t left = ctx->txCount.load(std::memory_order_relaxed) - n;
    ctx->txCount.store(left, std::memory_order_release);
    ctx->txChunk = 0;
    SkipPurged(ctx);
    PublishTxWaiting(ctx, left);
    if (left == 0) ctx->txActive.store(0, std::memory_order_release);
    EnableProcessorInterrupts();
    // Writers wait for room, drains for the ring to run empty.
    uint32_t kinds = modemKinds;
    if (left == 0) kinds |= kEventKindTransmitEmpty;
    if (count >= kRingSize / 2 && left < kRingSize / 2) kinds |= kEventKindTransmitRoom;
    PublishEvents(ctx, kinds);
}

namespace {
struct DrainTrace;
void ReceiveDrainBytes(PortContext* ctx, uint32_t* kinds, uint32_t* received, uint32_t* lost, DrainTrace* trace);
}  // namespace

namespace {
// Bytes a drain took, for the trace: a run of clean bytes is one entry, a
// byte with errors (or lost) one of its own, in the order they came.
struct DrainTrace {
    PortContext* ctx;
    uint8_t run[64];
    uint32_t length;
};

void TraceFlush(DrainTrace* t) {
    TraceBytes(t->ctx, kTraceReceived, 0, t->run, t->length);
    t->length = 0;
}

void TraceAdd(DrainTrace* t, uint8_t byte, uint8_t flags) {
    if (flags) {
        TraceFlush(t);
        TraceBytes(t->ctx, kTraceReceived, flags, &byte, 1);
        return;
    }
    t->run[t->length++] = byte;
    if (t->length == sizeof t->run) TraceFlush(t);
}
}  // namespace

void ReceiveDrain(uint8_t portIndex) {
    PortContext* ctx = g_Ports[portIndex];
    uint32_t kinds = 0, received = 0, lost = 0;
    DrainTrace trace{};
    trace.ctx = ctx;
    ReceiveDrainBytes(ctx, &kinds, &received, &lost, &trace);
    TraceFlush(&trace);
    CountTraffic(ctx, received, 0, lost);
    PublishEvents(ctx, kinds);
}

namespace {

void ReceiveDrainBytes(PortContext* ctx, uint32_t* kinds, uint32_t* received, uint32_t* lost, DrainTrace* trace) {
    if (!Spend(1)) return;
    uint8_t lsr = UartIn(ctx, kUartLsr);
    uint8_t errorsOfNext = CharacterErrors(static_cast<uint8_t>(lsr | ctx->rxTopErrors));
    ctx->rxTopErrors = 0;
    if (lsr & kLsrFifoError) {
        ctx->lineErrors.fetch_or(lsr & kLsrErrorBits, std::memory_order_relaxed);
        *kinds |= kEventKindLineError;
    }
    CountLineErrors(ctx, lsr);  // the first byte's
    // Bounded: a UART whose data-ready never clears is left after more
    // bytes than any FIFO holds, or when the run's budget is spent.
    for (uint32_t taken = 0; taken < kMaxDrainBytes && Spend(2); ++taken) {
        DisableProcessorInterrupts();
        uint32_t count = ctx->rxCount.load(std::memory_order_relaxed);
        // The ring cannot take another byte and the flow control programmed
        // into the UART can hold the sender: leave the bytes in its FIFO,
        // which then fills and stops the far end, instead of dropping them.
        // ReadPort turns receiving back on once the ring has drained.
        if (count >= kRingSize && ctx->uartCanHold) {
            ctx->rxHeld = 1;
            UartOut(ctx, kUartIer, PortInterruptEnable(ctx));
            EnableProcessorInterrupts();
            return;
        }
        uint8_t byte = UartIn(ctx, kUartRbr);
        if (errorsOfNext == 0 && TakeFlowByte(ctx, byte)) {
            // An XON or XOFF obeyed is not data.
        } else if (count < kRingSize) {
            ctx->rxData[ctx->rxWriteIndex] = byte;
            ++ctx->rxWriteIndex;
            ctx->rxCount.store(count + 1, std::memory_order_release);
            *kinds |= kEventKindReceived;
            ++*received;
            TraceAdd(trace, byte, errorsOfNext);
            if (count + 1 >= kRxHoldMark) HoldSender(ctx);
        } else {
            ctx->lineErrors.fetch_or(kLsrOverrun, std::memory_order_relaxed);
            *kinds |= kEventKindLineError;
            ++*lost;
            TraceAdd(trace, byte, static_cast<uint8_t>(errorsOfNext | kTraceLost));
        }
        EnableProcessorInterrupts();
        if (ctx->rxWriteIndex == kRingSize) ctx->rxWriteIndex = 0;
        // Reading LSR clears the error bits of the byte now at the top of
        // the FIFO; recording them here keeps a framing or parity error
        // from vanishing unseen.
        uint8_t status = UartIn(ctx, kUartLsr);
        errorsOfNext = CharacterErrors(status);
        if (status & kLsrErrorBits) {
            ctx->lineErrors.fetch_or(status & kLsrErrorBits, std::memory_order_relaxed);
            CountLineErrors(ctx, status);  // the next byte's
            *kinds |= kEventKindLineError;
        }
        if ((status & kLsrDataReady) == 0) return;
    }
}

}  // namespace
