// A 16550-family UART with the enhanced register bank of the board's UART
// kinds, modelled from public 16550 behaviour.
//
// Kind 3: 64-byte FIFOs; FCR receive trigger field 00/01/10/11 = 8/16/32/56
// bytes; transmit interrupt when the FIFO is empty. Enhanced bank: EFR,
// XON1/2, XOFF1/2.
// Kind 1, the commodity 16550A: 16-byte FIFOs, FCR receive trigger 1/4/8/14,
// no enhanced bank and no automatic flow control.
// Kinds 4 and 5: 128-byte FIFOs; also FCTR and TRG in the enhanced bank.
// With FCTR bits 4-5 = 11 the trigger levels are the TRG-programmed ones
// (transmit interrupt when the FIFO holds that many bytes or fewer).
//
// Time is in nanoseconds on the machine's clock. The model is advanced
// lazily: every register access first brings it to "now", and the machine
// wakes it only for its next event (a character finished shifting, a
// receive time-out). Not thread-safe: the machine's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <string>

#include "sim/sampler.h"

namespace sim {

// A FIFO of at most N entries (N a power of two), kept in place: the
// UART's FIFOs are filled and emptied millions of times a second, and a
// full one is never pushed to (the UART's own rules say what happens to
// the byte instead).
template <typename T, size_t N>
class Fifo {
    static_assert((N & (N - 1)) == 0, "N must be a power of two");

public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    T& front() { return slots_[head_]; }
    const T& front() const { return slots_[head_]; }
    T& back() { return slots_[(head_ + size_ - 1) & (N - 1)]; }
    const T& at(size_t k) const { return slots_[(head_ + k) & (N - 1)]; }
    void push_back(const T& v) {
        if (size_ == N) return;
        slots_[(head_ + size_) & (N - 1)] = v;
        ++size_;
    }
    void pop_front() {
        if (size_ == 0) return;
        head_ = (head_ + 1) & (N - 1);
        --size_;
    }
    void clear() { head_ = size_ = 0; }

private:
    std::array<T, N> slots_{};
    size_t head_ = 0, size_ = 0;
};

// The far end of a UART's line. The UART calls it with what leaves its
// transmit pin and its modem outputs.
class LineEnd {
public:
    virtual ~LineEnd() = default;
    // A frame begins on the line at `start` and lasts until `end`: far ends
    // that sample the line see its bits from here on.
    virtual void frameStart(uint64_t start, uint64_t end, const LineChar& c) {
        (void)start, (void)end, (void)c;
    }
    // The frame has left the transmitter whole (not cut by a break), or,
    // with isBreak set, a break has held the line at space for a frame.
    virtual void charOut(uint64_t t, const LineChar& c) = 0;
    // The transmitter's break begins or ends.
    virtual void lineBreak(uint64_t t, bool on) { (void)t, (void)on; }
    virtual void modemOut(uint64_t t, bool rts, bool dtr) = 0;
    // Fast (unpaced) mode only: whether the far receiver has room now.
    virtual bool canAccept() { return true; }
    // The UART that receives what is sent here, when the far end is one.
    virtual const class Uart* receiverUart() const { return nullptr; }
};

// What a UART's pins do, for a capture. tx and rx are the line (frames and
// breaks, idle at mark); the modem lines are true while asserted.
class Probe {
public:
    virtual ~Probe() = default;
    virtual void txFrame(uint64_t start, uint64_t end, const LineChar& c) = 0;
    virtual void txBreak(uint64_t t, bool on) = 0;
    virtual void rxFrame(uint64_t start, uint64_t end, const LineChar& c) = 0;
    virtual void rxBreak(uint64_t t, bool on) = 0;
    virtual void outputs(uint64_t t, bool rts, bool dtr) = 0;
    virtual void inputs(uint64_t t, bool cts, bool dsr, bool ri, bool dcd) = 0;
};

// What each UART kind of the family has, from its data sheet: kept apart
// from the driver's own table, which a test holds against this one.
struct UartKindTraits {
    int kind;
    int fifoBytes;
    // LCR = 0xBF selects a bank with EFR and the XON/XOFF characters; a
    // plain 16550A has none (its LCR 0xBF only sets the divisor latch, and
    // it has no automatic flow control).
    bool enhanced;
    // Offsets 0 and 1 of the enhanced bank reach TRG and FCTR (trigger
    // levels from a table); without them they reach DLL and DLM.
    bool triggerTable;
    int fcrRxTriggers[4];  // receive trigger for FCR bits 6-7
};
const UartKindTraits& TraitsOfKind(int kind);

class Uart {
public:
    Uart(int kind, uint32_t clockHz);

    int kind() const { return kind_; }
    int fifoSize() const { return traits_->fifoBytes; }
    void setFastMode(bool fast) { fast_ = fast; }
    void connect(LineEnd* far) { far_ = far; }

    // Register access at `offset` 0..7.
    uint8_t read(int offset, uint64_t now);
    void write(int offset, uint8_t value, uint64_t now);

    // Earliest moment this UART has something to do on its own.
    uint64_t nextEvent() const;
    // No earlier than nextEvent(), and no later than the first moment its
    // interrupt output, or that of the UART it sends to, may change: the
    // machine need not wake for each character in between, only settle
    // them when it does.
    uint64_t nextSignificant() const;
    // The UART whose transmitter feeds this receiver (a cable or plug).
    void setFeeder(const Uart* feeder) { feeder_ = feeder; }
    const Uart* feeder() const { return feeder_; }
    // The UART that receives what this one sends, if the far end is one.
    const Uart* receiver() const { return loopback() ? this : (far_ ? far_->receiverUart() : nullptr); }
    // Position in the machine's table of UARTs.
    void setIndex(size_t index) { index_ = index; }
    size_t index() const { return index_; }
    // Processes its events due at or before `now`, one at a time in order.
    // Returns false when nothing was due.
    bool step(uint64_t now);
    // Runs what this transmitter sends into `rx`, its cable peer, up to
    // `until`: the characters it finishes and the receive time-outs of `rx`
    // between them, in time order, and nothing else (it stops before a
    // break or a receiver sampling bit by bit). Only for a stretch in which
    // nothing the other direction sees can change: before the pair's next
    // significant moment, the two directions do not meet. Returns how many
    // events ran.
    int streamInto(Uart& rx, uint64_t until);
    // A capture is taken of its pins.
    bool probed() const { return probe_ != nullptr; }
    // Fast mode: a transmitter held because the far end had no room retries.
    void kick(uint64_t now) { tryStartTx(now); }
    // Data waits in the transmit FIFO but nothing is being sent (held by
    // CTS, XOFF, a full far FIFO, or a break).
    bool waitingToSend() const { return !shifting_ && !tx_.empty(); }
    // A read of `offset` now would change nothing that events, interrupts or
    // the far end depend on (a status read with nothing to clear, say).
    bool readIsQuiet(int offset) const;
    // A read of RBR now only takes a byte: the FIFO holds one, is neither
    // full nor at its trigger, shows no time-out and sends no XON/XOFF, no
    // errored byte is at the top or comes up while receiver-line-status
    // interrupts are on, and the UART is not looped back. Then its
    // interrupt output stays, and its next event and next significant
    // moment, and those of the UART feeding it, can only move later. RTS
    // may still change (auto-RTS letting go): the caller compares it.
    bool rbrReadOnlyTakes() const;
    // The same for a write: a byte into a FIFO that is already sending, its
    // transmitter-empty interrupt already taken, only moves the moment the
    // FIFO falls to its trigger again (a significant moment, not an event).
    bool writeIsQuiet(int offset) const {
        return offset == 0 && !dlab() && !enhancedBank() && shifting_ && !thrPending_ &&
               static_cast<int>(tx_.size()) < fifoCapacity();
    }
    // Counts changes of RTS or DTR as the far end sees them: an access that
    // changed none touched nobody's timing but its own part's.
    uint32_t outputEdges() const { return outputEdges_; }

    // Line side, from a far end that hands characters over whole at the
    // port's own framing (a pty or socket): a character arrives completely
    // at time t.
    void receive(uint64_t t, const LineChar& c);
    // Line side, from a far UART's transmitter (a cable or plug). Where
    // the two ends agree on framing and rate, within 1 %, characters are
    // taken whole as they end; where they disagree, or while a break is on
    // the line, the receiver samples the line bit by bit (sim/sampler.h),
    // at its own pace.
    void lineFrameStart(uint64_t start, uint64_t end, const LineChar& c);
    void lineFrameEnd(uint64_t t, const LineChar& c);
    void lineBreak(uint64_t t, bool on);
    // A capture of the pins; null for none. Not owned.
    void setProbe(Probe* probe, uint64_t now);
    void setModemInputs(uint64_t t, bool cts, bool dsr, bool ri, bool dcd);
    // Back door for tests and fault injection: a byte with chosen error bits.
    void injectReceived(uint64_t t, uint8_t value, bool parityError, bool framingError,
                        bool breakInterrupt);

    // Simulated time a busy host cannot break. On the host, a descheduled
    // interrupt or machine thread (or a virtual machine whose timers fire
    // tens of milliseconds late) turns into interrupt latency no real
    // platform has. So while this receiver's FIFO is full and its interrupt
    // is routed out (board gate open, line not masked, a thread serving the
    // line) and asserted, the line into it holds: the far transmitter waits
    // rather than overrun it, until the service reads a byte. The wire looks
    // slower to both ends, never faster. The hold runs out only when the
    // service shows it had its chance: a whole service run of the line that
    // began kInputHoldNs or more after the FIFO filled and ended with it
    // still full (serviceRunEnds). However late the host lets that run
    // come, the wait is the host's and holds. A driver that leaves a full
    // FIFO with its receive interrupt off gets no hold: it overruns, as it
    // would on real
    // hardware. Off with setHoldPolicy(false) (strict time).
    static constexpr uint64_t kInputHoldNs = 50'000'000;
    void setHoldPolicy(bool enabled) { holdEnabled_ = enabled; }
    void setInterruptRouted(bool routed) { routed_ = routed; }
    bool interruptRouted() const { return routed_; }
    bool holdsInput() const;
    // A service run of the line this UART interrupts on, begun at `start`,
    // ends at `t`: a hold that had lasted kInputHoldNs when the run began
    // runs out. True if it did (the held sender goes on, and overruns).
    bool serviceRunEnds(uint64_t start, uint64_t t);
    // When the present hold ran out, kNever while it lasts (or none began).
    uint64_t inputHoldEnd() const { return holdSpentAt_; }
    // Holds so far (one per time the FIFO filled and held the line).
    uint64_t inputHolds() const { return inputHolds_; }
    void noteHold() const;
    // Last register access, for far ends that deliver once a hold ends.
    uint64_t lastAccess() const { return lastAccessAt_; }

    // Back door for fault injection: a broken part whose IIR reports
    // received data and whose LSR shows data ready whatever is read.
    void forceStuckReceive(bool on) { stuckReceive_ = on; }

    // Interrupt output (before the board's gate). Modelling choice: MCR
    // OUT2 does not gate it; on this board the per-port gate register
    // does. On a PC's 16550 OUT2 enables the output buffer, and on some
    // enhanced parts MCR bit 3 tri-states INT.
    bool irq() const { return (iir() & 0x01) == 0; }  // IIR bit 0 low: a cause pending
    bool rxHasRoom() const { return static_cast<int>(rx_.size()) < fifoCapacity(); }

    // Line-side view.
    bool rtsOut() const;
    bool dtrOut() const { return !loopback() && (mcr_ & 0x01); }  // MCR bit 0
    bool breakOn() const { return lcr_ & 0x40; }
    double bitNs() const { return bitNs_; }
    double charNs() const { return charNs_; }
    LineChar frameFor(uint8_t value) const;

    // Diagnostics for tests.
    uint64_t txLost() const { return txLost_; }          // THR writes into a full FIFO
    uint64_t rxOverruns() const { return rxOverruns_; }  // bytes lost to a full FIFO
    uint64_t lineLostInLoopback() const { return lineLostInLoopback_; }  // line input cut off
    uint8_t lcr() const { return lcr_; }
    // The line as the registers set it up, in the words the tools use:
    // "115200,8N1 rtscts" (the rate the divisor really gives, rounded);
    // "" while the divisor latch or the enhanced bank is open.
    std::string setupText() const;
    uint8_t mcr() const { return mcr_; }
    uint8_t ier() const { return ier_; }
    uint8_t efr() const { return efr_; }
    bool autoRts() const;  // EFR's automatic RTS is on
    uint8_t fctr() const { return fctr_; }
    uint8_t fcr() const { return fcr_; }
    uint16_t divisor() const { return static_cast<uint16_t>(dll_ | (dlm_ << 8)); }
    uint8_t xon1() const { return xon1_; }
    uint8_t xon2() const { return xon2_; }
    uint8_t xoff1() const { return xoff1_; }
    uint8_t xoff2() const { return xoff2_; }
    uint8_t trgRx() const { return trgRx_; }
    uint8_t trgTx() const { return trgTx_; }
    int rxLevel() const { return static_cast<int>(rx_.size()); }
    int txLevel() const { return static_cast<int>(tx_.size()); }
    bool transmitting() const { return shifting_; }
    bool txHeldByXoff() const { return xoffReceived_; }
    int rxTrigger() const { return rxTrigger_; }
    int txTrigger() const;

private:
    struct RxByte {
        uint8_t value;
        uint8_t errors;  // LSR bits 2-4
    };

    bool fifoOn() const { return fcr_ & 0x01; }
    // When the receive FIFO's time-out falls due (kNever: none running).
    uint64_t rxTimeoutAt() const;
    uint64_t rxTimeoutSpan() const { return fast_ ? 0 : timeoutNs_; }
    bool sameFrameAs(const Uart& other) const;
    uint64_t charNsInt() const;
    // When the running transmission ends if nothing holds it.
    uint64_t streamEnd() const;
    bool loopback() const { return mcr_ & 0x10; }  // MCR bit 4
    bool autoDirection() const { return traits_->triggerTable && (fctr_ & 0x08); }  // FCTR bit 3
    bool enhancedBank() const { return lcr_ == 0xBF && traits_->enhanced; }
    bool dlab() const { return lcr_ & 0x80; }
    int fifoCapacity() const { return fifoOn() ? fifoSize() : 1; }
    uint8_t iir() const;
    uint8_t lsr() const;
    uint8_t msrInputs() const;
    void setIer(uint8_t value);
    void writeFcr(uint8_t value, uint64_t now);
    void writeThr(uint8_t value, uint64_t now);
    uint8_t readRbr(uint64_t now);
    void tryStartTx(uint64_t now);
    // The next byte out of the transmit FIFO (not empty), raising
    // transmitter-empty where the level falls to the trigger.
    uint8_t popTx();
    void startShift(uint8_t value, bool flow, uint64_t now);
    // A frame of agreeing framing begins on the line: taken whole at its end.
    void takeWhole(uint64_t start, const LineChar& c) {
        fastInFlight_ = true;
        fastStart_ = start;
        fastChar_ = c;
    }
    void finishShift(uint64_t now);
    void storeReceived(uint64_t t, uint8_t value, uint8_t errors);
    // A character reaching the receiver (from the line, or looped back).
    void deliver(uint64_t t, const LineChar& c);
    void accept(uint64_t t, const Decoded& d);
    bool agrees(const LineChar& c) const;
    RxFraming framing() const;
    void rxLevelChanged(uint64_t now);
    void updateModemOutputs(uint64_t now);
    void loopbackInputs();
    void changeInputs(bool cts, bool dsr, bool ri, bool dcd);

    void retime();

    int kind_;
    const UartKindTraits* traits_;
    uint32_t clockHz_;
    double bitNs_ = 0, charNs_ = 0;
    uint64_t charNsInt_ = 0;
    uint64_t timeoutNs_ = 0;  // four character times: the receive FIFO's time-out
    bool fast_ = false;
    LineEnd* far_ = nullptr;
    const Uart* feeder_ = nullptr;
    size_t index_ = 0;

    // Registers.
    uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, fcr_ = 0, spr_ = 0;
    uint8_t dll_ = 0, dlm_ = 0;
    uint8_t efr_ = 0, xon1_ = 0, xon2_ = 0, xoff1_ = 0, xoff2_ = 0, fctr_ = 0;
    uint8_t trgRx_ = 0, trgTx_ = 0;
    int rxTrigger_ = 1;  // from FCR, FCTR and TRG, worked out when they change
    int computeRxTrigger() const;

    // Receiver.
    static constexpr size_t kMaxFifo = 128;  // the largest kind's
    Fifo<RxByte, kMaxFifo> rx_;
    int rxErrored_ = 0;               // bytes in rx_ with errors (LSR bit 7)
    bool overrun_ = false;            // LSR bit 1, cleared by reading LSR
    bool topErrorsReported_ = false;  // LSR read since the byte reached the top
    uint64_t lastRxActivity_ = 0;
    bool timeoutPending_ = false;
    bool autoRtsHold_ = false;        // auto-RTS dropped RTS at the trigger level
    bool xoffSent_ = false;           // we asked the far end to stop

    // Transmitter.
    Fifo<uint8_t, kMaxFifo> tx_;
    bool thrPending_ = false;         // transmitter-empty interrupt pending
    bool shifting_ = false;
    LineChar shiftChar_;
    bool shiftingFlowChar_ = false;
    uint64_t shiftDone_ = kNever;
    int flowCharToSend_ = -1;         // XON1/XOFF1 that goes before the FIFO
    bool xoffReceived_ = false;       // far end asked us to stop
    uint64_t breakDeliverAt_ = kNever;
    bool lastRts_ = false, lastDtr_ = false;
    uint32_t outputEdges_ = 0;

    // Modem inputs and delta bits.
    bool cts_ = false, dsr_ = false, ri_ = false, dcd_ = false;
    bool extCts_ = false, extDsr_ = false, extRi_ = false, extDcd_ = false;  // the pins
    uint8_t msrDeltas_ = 0;

    uint64_t txLost_ = 0, rxOverruns_ = 0;
    bool stuckReceive_ = false;
    uint64_t lineLostInLoopback_ = 0;

    // Bit-level receive (see lineFrameStart).
    LineSampler sampler_;
    bool fastInFlight_ = false;       // the far frame on its way is taken whole
    uint64_t fastStart_ = 0;
    LineChar fastChar_;
    Probe* probe_ = nullptr;

    // Input hold (see holdsInput).
    bool holdEnabled_ = true;
    bool routed_ = false;
    uint64_t fullAt_ = kNever;
    uint64_t holdSpentAt_ = kNever;  // the hold since fullAt_ ran out then
    uint64_t lastAccessAt_ = 0;
    mutable uint64_t inputHolds_ = 0;
    mutable uint64_t holdCountedFor_ = kNever;
};

}  // namespace sim
