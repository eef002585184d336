#include "sim/uart.h"

#include <algorithm>
#include <cmath>

#include "common/line_settings.h"

namespace sim {

namespace {

// The model keeps its own register names, apart from the driver's on
// purpose: it is the independent oracle the driver is tested against, so
// a wrong value copied into one table must not silently agree with the other.

// Register offsets.
constexpr int kRbrThr = 0, kIer = 1, kIirFcr = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6, kSpr = 7;

// IER bits.
constexpr uint8_t kIerRdi = 0x01;   // received data available
constexpr uint8_t kIerThri = 0x02;  // transmitter holding register empty
constexpr uint8_t kIerRlsi = 0x04;  // receiver line status
constexpr uint8_t kIerMsi = 0x08;   // modem status

// IIR cause codes (bits 0-3) and the FIFO-enabled bits.
constexpr uint8_t kIirNone = 0x01, kIirMsi = 0x00, kIirThri = 0x02, kIirRdi = 0x04,
                  kIirRlsi = 0x06, kIirTimeout = 0x0C, kIirFifos = 0xC0;

// LSR bits.
constexpr uint8_t kLsrDr = 0x01, kLsrOe = 0x02, kLsrPe = 0x04, kLsrFe = 0x08, kLsrBi = 0x10,
                  kLsrThre = 0x20, kLsrTemt = 0x40, kLsrFifoErr = 0x80;

// LCR bits.
// (parity's even and stick bits are read through the parity field, below)
constexpr uint8_t kLcrWordLength = 0x03, kLcrTwoStop = 0x04, kLcrParityEnable = 0x08;
constexpr uint8_t kLcrFraming = 0x3F;      // word length, stop bits and parity together
constexpr int kLcrParityShift = 3;         // parity field, bits 3-5, as LineChar::parity
constexpr uint8_t kLcrParityField = 0x07;  // after the shift

// MSR bits: deltas (cleared by reading) and the lines.
constexpr uint8_t kMsrDeltaCts = 0x01, kMsrDeltaDsr = 0x02, kMsrTrailingRi = 0x04,
                  kMsrDeltaDcd = 0x08, kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40, kMsrDcd = 0x80;

// FCR bits, and the IER and IIR fields.
constexpr uint8_t kFcrEnable = 0x01, kFcrResetRx = 0x02, kFcrResetTx = 0x04;
constexpr uint8_t kFcrKept = static_cast<uint8_t>(~(kFcrResetRx | kFcrResetTx));  // resets self-clear
constexpr uint8_t kIerMask = 0x0F;
constexpr uint8_t kIirCause = 0x0F;

// MCR bits.
constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08;

// EFR bits.
constexpr uint8_t kEfrRxSoftFlow = 0x02;  // recognise received XON1/XOFF1
constexpr uint8_t kEfrTxSoftFlow = 0x08;  // send XON1/XOFF1 around the trigger level
constexpr uint8_t kEfrAutoRts = 0x40;
constexpr uint8_t kEfrAutoCts = 0x80;

// FCTR bits (kinds 4 and 5).
constexpr uint8_t kFctrTable = 0x30;      // 11: trigger levels from TRG
constexpr uint8_t kFctrTrgSelTx = 0x80;   // TRG writes set the transmit level

int Parity(uint8_t value, int bits) {
    int ones = 0;
    for (int i = 0; i < bits; ++i) ones += (value >> i) & 1;
    return ones & 1;
}

}  // namespace

int ParityBitFor(uint8_t value, int dataBits, uint8_t p) {
    bool even = p & kFrameParityEven, stick = p & kFrameParityStick;
    if (stick) return even ? 0 : 1;
    int odd = Parity(value, dataBits);
    return even ? odd : !odd;
}

// Only the first stop bit is sampled, as on real parts: the receiver's
// stop-bit setting plays no part.
LineChar FrameOf(const qm::LineSettings& s, uint8_t value) {
    LineChar c;
    c.dataBits = s.dataBits;
    c.value = static_cast<uint8_t>(value & ((1u << c.dataBits) - 1));
    switch (s.parity) {
        case 'o': c.parity = kFrameParityEnable; break;
        case 'e': c.parity = kFrameParityEnable | kFrameParityEven; break;
        case 'm': c.parity = kFrameParityEnable | kFrameParityStick; break;
        case 's': c.parity = kFrameParityEnable | kFrameParityEven | kFrameParityStick; break;
        default: c.parity = 0; break;
    }
    c.stopBits = s.stopBits == 1 ? 1 : 2;
    c.bitNs = 1e9 / s.baudRate;
    return c;
}

qm::LineSettings SettingsOf(const LineChar& f) {
    qm::LineSettings s;
    s.baudRate = f.bitNs > 0 ? static_cast<int32_t>(std::lround(1e9 / f.bitNs)) : 0;
    s.dataBits = f.dataBits;
    bool even = f.parity & kFrameParityEven;
    s.parity = !(f.parity & kFrameParityEnable) ? 'n'
               : (f.parity & kFrameParityStick) ? (even ? 's' : 'm')
               : even ? 'e' : 'o';
    s.stopBits = f.stopBits == 1 ? 1 : f.dataBits == 5 ? 3 : 2;
    return s;
}

Decoded DecodeChar(const LineChar& c, uint8_t rxDataBits, uint8_t rxParity, double rxBitNs) {
    Decoded d{0, false, false, false};
    // Both ends set alike (the usual case): every sample lands on its own bit.
    if (!c.isBreak && c.bitNs == rxBitNs && c.dataBits == rxDataBits && c.parity == rxParity) {
        d.value = c.value;
        return d;
    }
    if (c.isBreak) {
        d.breakInterrupt = true;
        d.framingError = true;
        return d;
    }
    // The sender's levels: start, data LSB first, parity, stop bits, then idle.
    uint8_t levels[16];
    int n = 0;
    levels[n++] = 0;
    for (int i = 0; i < c.dataBits; ++i) levels[n++] = (c.value >> i) & 1;
    if (c.parity & 1) levels[n++] = static_cast<uint8_t>(ParityBitFor(c.value, c.dataBits, c.parity));
    for (int i = 0; i < c.stopBits; ++i) levels[n++] = 1;
    double ratio = (c.bitNs > 0 && rxBitNs > 0) ? rxBitNs / c.bitNs : 1.0;
    auto sample = [&](int j) -> int {
        int k = static_cast<int>(std::floor((j + 0.5) * ratio));
        return k < n ? levels[k] : 1;
    };
    uint8_t value = 0;
    bool allZero = sample(0) == 0;
    for (int i = 0; i < rxDataBits; ++i) {
        int b = sample(1 + i);
        value |= static_cast<uint8_t>(b << i);
        if (b) allZero = false;
    }
    int j = 1 + rxDataBits;
    if (rxParity & 1) {
        int p = sample(j++);
        if (p) allZero = false;
        d.parityError = p != ParityBitFor(value, rxDataBits, rxParity);
    }
    int stop = sample(j);
    d.framingError = stop == 0;
    d.breakInterrupt = allZero && stop == 0;
    d.value = value;
    return d;
}

const UartKindTraits& TraitsOfKind(int kind) {
    static const UartKindTraits kKinds[] = {
        {1, 16, false, false, {1, 4, 8, 14}},  // the commodity 16550A
        {3, 64, true, false, {8, 16, 32, 56}},
        {4, 128, true, true, {8, 16, 56, 60}},
        {5, 128, true, true, {8, 16, 56, 60}},
    };
    for (const auto& k : kKinds) {
        if (k.kind == kind) return k;
    }
    return kKinds[2];  // a kind no board has behaves as kind 4
}

Uart::Uart(int kind, uint32_t clockHz) : kind_(kind), traits_(&TraitsOfKind(kind)), clockHz_(clockHz) { retime(); }

// Character timing follows the divisor and the framing; it is worked out
// again whenever LCR, DLL or DLM is written, not on every use.
void Uart::retime() {
    uint32_t div = divisor() ? divisor() : 65536u;
    bitNs_ = 16.0 * div * 1e9 / clockHz_;
    int data = 5 + (lcr_ & kLcrWordLength);
    double stop = (lcr_ & kLcrTwoStop) ? (data == 5 ? 1.5 : 2.0) : 1.0;
    int parity = (lcr_ & kLcrParityEnable) ? 1 : 0;
    charNs_ = bitNs_ * (1 + data + parity + stop);
    charNsInt_ = static_cast<uint64_t>(std::llround(charNs_));
    timeoutNs_ = static_cast<uint64_t>(4 * charNs_);
}

LineChar Uart::frameFor(uint8_t value) const {
    LineChar c;
    c.dataBits = static_cast<uint8_t>(5 + (lcr_ & kLcrWordLength));
    c.value = static_cast<uint8_t>(value & ((1u << c.dataBits) - 1));
    c.parity = static_cast<uint8_t>((lcr_ >> kLcrParityShift) & kLcrParityField);
    c.stopBits = (lcr_ & kLcrTwoStop) ? 2 : 1;
    c.bitNs = bitNs();
    return c;
}

int Uart::computeRxTrigger() const {
    if (!fifoOn()) return 1;
    if (traits_->triggerTable && (fctr_ & kFctrTable) == kFctrTable) return std::clamp<int>(trgRx_, 1, fifoSize());
    return traits_->fcrRxTriggers[fcr_ >> 6];
}

int Uart::txTrigger() const {
    if (!fifoOn()) return 0;
    if (traits_->triggerTable && (fctr_ & kFctrTable) == kFctrTable) return std::min<int>(trgTx_, fifoSize());
    return 0;  // interrupt when the FIFO has emptied
}

bool Uart::autoRts() const { return efr_ & kEfrAutoRts; }

bool Uart::rtsOut() const {
    if (loopback()) return false;
    // Automatic direction control: the transmitter enables its line driver
    // for as long as it sends, whatever MCR says.
    if (autoDirection()) return shifting_;
    bool rts = mcr_ & kMcrRts;
    if ((efr_ & kEfrAutoRts) && autoRtsHold_) rts = false;
    return rts;
}

// One place decides the interrupt identity, in the standard priority:
// line status > received data / time-out > transmitter empty > modem status.
uint8_t Uart::iir() const {
    uint8_t fifoBits = fifoOn() ? kIirFifos : 0;
    if (stuckReceive_) return fifoBits | kIirRdi;  // broken part: ignores IER and reads
    bool topError = !rx_.empty() && rx_.front().errors && !topErrorsReported_;
    if ((ier_ & kIerRlsi) && (overrun_ || topError)) return fifoBits | kIirRlsi;
    if (ier_ & kIerRdi) {
        if (static_cast<int>(rx_.size()) >= rxTrigger() && !rx_.empty()) return fifoBits | kIirRdi;
        if (fifoOn() && timeoutPending_ && !rx_.empty()) return fifoBits | kIirTimeout;
    }
    if ((ier_ & kIerThri) && thrPending_) return fifoBits | kIirThri;
    if ((ier_ & kIerMsi) && msrDeltas_) return fifoBits | kIirMsi;
    return fifoBits | kIirNone;
}

uint8_t Uart::lsr() const {
    uint8_t v = stuckReceive_ ? kLsrDr : 0;
    if (!rx_.empty()) {
        v |= kLsrDr;
        if (!topErrorsReported_) v |= rx_.front().errors;
    }
    if (overrun_) v |= kLsrOe;
    if (tx_.empty()) v |= kLsrThre;
    if (tx_.empty() && !shifting_) v |= kLsrTemt;
    // Modelling choice: bit 7 stays set while any errored byte is still in
    // the FIFO, and clears once the last one has been read out. That is the
    // 16550 rule; some later parts clear it on the LSR read instead.
    if (fifoOn() && rxErrored_ > 0) v |= kLsrFifoErr;
    return v;
}

uint8_t Uart::msrInputs() const {
    return static_cast<uint8_t>((cts_ ? kMsrCts : 0) | (dsr_ ? kMsrDsr : 0) | (ri_ ? kMsrRi : 0) |
                                (dcd_ ? kMsrDcd : 0));
}

bool Uart::holdsInput() const {
    return holdEnabled_ && routed_ && !fast_ && fullAt_ != kNever && holdSpentAt_ == kNever &&
           !rxHasRoom() && irq();
}

bool Uart::serviceRunEnds(uint64_t start, uint64_t t) {
    if (fullAt_ == kNever || start < fullAt_ + kInputHoldNs || !holdsInput()) return false;
    holdSpentAt_ = std::max(t, fullAt_);
    return true;
}

void Uart::noteHold() const {
    if (holdCountedFor_ == fullAt_) return;
    holdCountedFor_ = fullAt_;
    ++inputHolds_;
}

uint8_t Uart::read(int offset, uint64_t now) {
    lastAccessAt_ = now;
    if (enhancedBank()) {
        switch (offset) {
            case 0: return traits_->triggerTable ? trgRx_ : dll_;
            case 1: return traits_->triggerTable ? fctr_ : dlm_;
            case 2: return efr_;
            case 4: return xon1_;
            case 5: return xon2_;
            case 6: return xoff1_;
            case 7: return xoff2_;
            default: break;
        }
    }
    if (dlab() && offset == kRbrThr) return dll_;
    if (dlab() && offset == kIer) return dlm_;
    switch (offset) {
        case kRbrThr: return readRbr(now);
        case kIer: return ier_;
        case kIirFcr: {
            uint8_t v = iir();
            // Reading IIR while transmitter-empty is the cause clears it.
            if ((v & kIirCause) == kIirThri) thrPending_ = false;
            return v;
        }
        case kLcr: return lcr_;
        case kMcr: return mcr_;
        case kLsr: {
            uint8_t v = lsr();
            // Reading LSR clears the overrun and the error bits it showed.
            overrun_ = false;
            if (!rx_.empty()) topErrorsReported_ = true;
            return v;
        }
        case kMsr: {
            uint8_t v = static_cast<uint8_t>(msrInputs() | msrDeltas_);
            msrDeltas_ = 0;  // delta bits clear on read
            return v;
        }
        case kSpr: return spr_;
        default: return 0xFF;
    }
}

bool Uart::readIsQuiet(int offset) const {
    if (enhancedBank() || (dlab() && (offset == kRbrThr || offset == kIer))) return true;
    switch (offset) {
        case kRbrThr: return rx_.empty();
        case kIirFcr: return !(thrPending_ && (ier_ & kIerThri));
        case kLsr: return !overrun_ && (rx_.empty() || !rx_.front().errors || topErrorsReported_);
        case kMsr: return msrDeltas_ == 0;
        default: return true;
    }
}

bool Uart::rbrReadOnlyTakes() const {
    int level = rxLevel();
    if (level == 0 || level >= fifoCapacity() || level == rxTrigger() || timeoutPending_ || dlab() ||
        enhancedBank() || loopback() || stuckReceive_ || fast_ || (efr_ & kEfrTxSoftFlow)) {
        return false;
    }
    // The line-status cause: shown for the top byte's errors until LSR is
    // read, and for the next byte's once it comes up.
    if (!(ier_ & kIerRlsi)) return true;
    bool topShown = rx_.front().errors && !topErrorsReported_;
    return !topShown && (level == 1 || !rx_.at(1).errors);
}

void Uart::write(int offset, uint8_t value, uint64_t now) {
    lastAccessAt_ = now;
    if (offset == kLcr) {
        bool breakWas = breakOn();
        lcr_ = value;
        retime();
        if (!breakWas && breakOn()) {
            // A far end that takes characters whole sees the break once a
            // whole frame has passed at space level; one that samples the
            // line sees it from its first moment.
            breakDeliverAt_ = now + (fast_ ? 0 : static_cast<uint64_t>(charNs()));
        } else if (breakWas && !breakOn()) {
            breakDeliverAt_ = kNever;
        }
        if (breakWas != breakOn() && !loopback()) {
            if (far_) far_->lineBreak(now, breakOn());
            if (probe_) probe_->txBreak(now, breakOn());
        }
        return;
    }
    if (enhancedBank()) {
        switch (offset) {
            case 0:
                if (!traits_->triggerTable) {
                    dll_ = value;
                    retime();
                } else if (fctr_ & kFctrTrgSelTx) {
                    trgTx_ = value;
                } else {
                    trgRx_ = value;
                    rxTrigger_ = computeRxTrigger();
                    rxLevelChanged(now);  // flow control follows the new trigger
                }
                return;
            case 1:
                if (!traits_->triggerTable) {
                    dlm_ = value;
                    retime();
                } else {
                    fctr_ = value;
                    rxTrigger_ = computeRxTrigger();
                    rxLevelChanged(now);  // the trigger table may have changed
                    updateModemOutputs(now);  // RTS may now be the direction output
                }
                return;
            case 2: {
                efr_ = value;
                if (!(efr_ & kEfrAutoRts)) autoRtsHold_ = false;
                if (!(efr_ & kEfrRxSoftFlow)) xoffReceived_ = false;
                rxLevelChanged(now);  // flow control just enabled sees the level now
                updateModemOutputs(now);
                tryStartTx(now);
                return;
            }
            case 4: xon1_ = value; return;
            case 5: xon2_ = value; return;
            case 6: xoff1_ = value; return;
            case 7: xoff2_ = value; return;
            default: break;
        }
    }
    if (dlab() && offset == kRbrThr) {
        dll_ = value;
        retime();
        return;
    }
    if (dlab() && offset == kIer) {
        dlm_ = value;
        retime();
        return;
    }
    switch (offset) {
        case kRbrThr: writeThr(value, now); return;
        case kIer: setIer(value); return;
        case kIirFcr: writeFcr(value, now); return;
        case kMcr: {
            bool loopWas = loopback();
            mcr_ = value;
            if (loopback() || loopWas) loopbackInputs();
            updateModemOutputs(now);
            tryStartTx(now);  // CTS may have changed with loopback: an auto-CTS hold follows it
            return;
        }
        case kSpr: spr_ = value; return;
        default: return;  // LSR and MSR are read-only
    }
}

void Uart::setIer(uint8_t value) {
    bool thriWas = ier_ & kIerThri;
    // Modelling choice: bits 4-7 are masked. On the enhanced parts they
    // enable sleep mode, the XOFF and RTS/CTS interrupts; nothing here
    // uses them, and a real part with the enhanced bank off ignores them.
    ier_ = value & kIerMask;
    // Enabling the transmitter-empty interrupt while the FIFO is at or
    // below its trigger raises it at once (the usual way to start sending).
    // Modelling choice: at once, not after the one-character delay some
    // 16550 data sheets give for the first THRE after a transmission.
    if (!thriWas && (ier_ & kIerThri) && static_cast<int>(tx_.size()) <= txTrigger()) {
        thrPending_ = true;
    }
}

void Uart::writeFcr(uint8_t value, uint64_t now) {
    bool enableChanged = (value & kFcrEnable) != (fcr_ & kFcrEnable);
    fcr_ = value & kFcrKept;
    rxTrigger_ = computeRxTrigger();
    if (enableChanged || (value & kFcrResetRx)) {
        rx_.clear();
        rxErrored_ = 0;
        timeoutPending_ = false;
        topErrorsReported_ = false;
    }
    if (enableChanged || (value & kFcrResetTx)) {
        tx_.clear();
        thrPending_ = true;
    }
    // Auto-RTS and XOFF follow the FIFO level, whatever changed it: after
    // a reset the far end is let go, as on real parts.
    rxLevelChanged(now);
}

void Uart::writeThr(uint8_t value, uint64_t now) {
    thrPending_ = false;
    if (static_cast<int>(tx_.size()) >= fifoCapacity()) {
        ++txLost_;  // a real part loses the byte too; the counter catches a driver that overfills
        return;
    }
    tx_.push_back(value);
    tryStartTx(now);
}

uint8_t Uart::readRbr(uint64_t now) {
    if (rx_.empty()) return 0;
    uint8_t v = rx_.front().value;
    if (rx_.front().errors) --rxErrored_;
    rx_.pop_front();
    topErrorsReported_ = false;
    lastRxActivity_ = now;
    timeoutPending_ = false;
    rxLevelChanged(now);
    return v;
}

void Uart::tryStartTx(uint64_t now) {
    if (shifting_) return;
    int next = -1;
    bool flow = false;
    if (flowCharToSend_ >= 0) {
        next = flowCharToSend_;
        flowCharToSend_ = -1;
        flow = true;
    } else if (!tx_.empty()) {
        bool ctsHold = (efr_ & kEfrAutoCts) && !cts_;
        bool xoffHold = (efr_ & kEfrRxSoftFlow) && xoffReceived_;
        if (ctsHold || xoffHold) return;
        if (fast_ && !loopback() && far_ && !far_->canAccept()) return;
        if (fast_ && loopback() && !rxHasRoom()) return;
        const Uart* r = receiver();
        if (!fast_ && r && r->holdsInput()) {
            r->noteHold();
            return;  // until the service reads (kick) or the hold runs out
        }
        next = popTx();
    }
    if (next < 0) return;
    startShift(static_cast<uint8_t>(next), flow, now);
    if (autoDirection()) updateModemOutputs(now);  // the driver on from the start bit
    // While a break holds the line at space, or in loopback (the pin stays
    // at mark), nothing shifted reaches the wire.
    if (!breakOn() && !loopback()) {
        if (far_) far_->frameStart(now, shiftDone_, shiftChar_);
        if (probe_) probe_->txFrame(now, shiftDone_, shiftChar_);
    }
}

uint8_t Uart::popTx() {
    int before = static_cast<int>(tx_.size());
    uint8_t next = tx_.front();
    tx_.pop_front();
    int after = before - 1;
    // The level falling to the trigger raises transmitter-empty, and so
    // does the FIFO running empty (unpaced, bytes leave as they come).
    if (after <= txTrigger() && (before > txTrigger() || after == 0)) thrPending_ = true;
    return next;
}

void Uart::startShift(uint8_t value, bool flow, uint64_t now) {
    shiftingFlowChar_ = flow;
    shifting_ = true;
    shiftChar_ = frameFor(value);
    shiftDone_ = now + charNsInt();
}

void Uart::finishShift(uint64_t now) {
    shifting_ = false;
    shiftDone_ = kNever;
    // While a break holds the line at space, shifted characters never
    // reach the wire.
    if (!breakOn()) {
        if (loopback()) deliver(now, shiftChar_);
        else if (far_) far_->charOut(now, shiftChar_);
    }
    tryStartTx(now);
    // Off after the last stop bit, unless the next character follows.
    if (autoDirection()) updateModemOutputs(now);
}

uint64_t Uart::rxTimeoutAt() const {
    if (!fifoOn() || rx_.empty() || timeoutPending_) return kNever;
    return lastRxActivity_ + rxTimeoutSpan();
}

uint64_t Uart::nextEvent() const {
    return std::min({shiftDone_, breakDeliverAt_, sampler_.nextEvent(), rxTimeoutAt()});
}

uint64_t Uart::charNsInt() const { return fast_ ? 0 : charNsInt_; }

std::string Uart::setupText() const {
    if (dlab() || enhancedBank()) return "";
    LineChar f = frameFor(0);
    uint32_t div = divisor() ? divisor() : 65536u;
    qm::LineSettings s = SettingsOf(f);
    s.baudRate = static_cast<int32_t>(std::lround(clockHz_ / (16.0 * div)));
    std::string text = s.text();
    if (efr_ & (kEfrAutoCts | kEfrAutoRts)) text += " rtscts";
    if (efr_ & (kEfrRxSoftFlow | kEfrTxSoftFlow)) text += " xonxoff";
    return text;
}

bool Uart::sameFrameAs(const Uart& other) const {
    double a = bitNs(), b = other.bitNs();
    return (lcr_ & kLcrFraming) == (other.lcr_ & kLcrFraming) && std::fabs(a - b) <= 0.005 * a;
}

uint64_t Uart::streamEnd() const {
    if (!shifting_) return 0;
    bool held = ((efr_ & kEfrAutoCts) && !cts_) || ((efr_ & kEfrRxSoftFlow) && xoffReceived_);
    return held ? shiftDone_ : shiftDone_ + tx_.size() * charNsInt();
}

uint64_t Uart::nextSignificant() const {
    // A receiver reading its line bit by bit may take a character at each
    // of its own steps.
    uint64_t t = std::min(breakDeliverAt_, sampler_.nextEvent());
    if (uint64_t deadline = rxTimeoutAt(); deadline != kNever) {
        // A sender that keeps feeding restarts the time-out with every
        // character: it cannot fire before the feed ends. Only a frame
        // already on its way counts (not one its break cut).
        if (feeder_ && feeder_->shifting_ && fastInFlight_ && feeder_->shiftDone_ <= deadline &&
            sameFrameAs(*feeder_)) {
            deadline = std::max(deadline, feeder_->streamEnd() + rxTimeoutSpan());
        }
        t = std::min(t, deadline);
    }
    if (!shifting_) return t;
    uint64_t s0 = shiftDone_, c = charNsInt();
    if (shiftingFlowChar_) return std::min(t, s0);
    // Held by CTS or XOFF, the transmitter stops after this character: the
    // far receiver's time-out may follow it, whatever the FIFO holds.
    if (((efr_ & kEfrAutoCts) && !cts_) || ((efr_ & kEfrRxSoftFlow) && xoffReceived_)) return std::min(t, s0);
    // Our transmitter: the FIFO falling to its trigger, or running empty.
    uint64_t level = tx_.size(), trigger = static_cast<uint64_t>(txTrigger());
    if (level > trigger) t = std::min(t, s0 + (level - trigger - 1) * c);
    else t = std::min(t, level > 0 ? s0 + (level - 1) * c : s0);
    // The receiver at the far end: its trigger level, or its overrun.
    const Uart* r = loopback() ? this : (far_ ? far_->receiverUart() : nullptr);
    if (r) {
        if (!r->sameFrameAs(*this) || (r->efr_ & kEfrRxSoftFlow) || breakOn()) return std::min(t, s0);
        // A character arriving ends a time-out the receiver shows.
        if (r->timeoutPending_ && !r->rx_.empty()) return std::min(t, s0);
        int have = r->rxLevel(), at = r->rxTrigger(), cap = r->fifoCapacity();
        int k = have < at ? at - have : cap - have + 1;  // deliveries until it shows
        if (k < 1) k = 1;
        t = std::min(t, s0 + static_cast<uint64_t>(k - 1) * c);
    }
    return t;
}

bool Uart::step(uint64_t now) {
    uint64_t t = nextEvent();
    if (t > now) return false;
    if (t == shiftDone_) {
        finishShift(t);
    } else if (t == sampler_.nextEvent()) {
        Decoded d;
        uint64_t at = t;
        if (sampler_.step(framing(), &d, &at)) {
            if (loopback()) ++lineLostInLoopback_;
            else accept(at, d);
        }
    } else if (t == breakDeliverAt_) {
        breakDeliverAt_ = kNever;
        LineChar c = frameFor(0);
        c.isBreak = true;
        if (loopback()) deliver(t, c);
        else if (far_) far_->charOut(t, c);
    } else {
        timeoutPending_ = true;  // four character times without activity
    }
    return true;
}

int Uart::streamInto(Uart& rx, uint64_t until) {
    if (fast_ || loopback() || rx.loopback() || probe_ || rx.probe_ || !far_ || far_->receiverUart() != &rx) {
        return 0;
    }
    // The usual case, a plain stream: no flow characters either way, no
    // direction control, the receiver taking each frame whole as it comes
    // (the same framing and rate). Then a character's end and the next
    // one's start come down to moving a byte; otherwise each goes the
    // whole way (finishShift).
    constexpr uint8_t kSoftFlow = kEfrRxSoftFlow | kEfrTxSoftFlow;
    const bool plain = !((efr_ | rx.efr_) & kSoftFlow) && !autoDirection() && !breakOn() &&
                       breakDeliverAt_ == kNever && !rx.sampler_.active() && (!shifting_ || rx.fastInFlight_);
    int ran = 0;
    for (;;) {
        uint64_t done = shiftDone_, timeout = rx.rxTimeoutAt();
        uint64_t first = std::min(done, timeout);
        if (first > until || std::min(breakDeliverAt_, rx.sampler_.nextEvent()) <= first) break;
        ++ran;
        // At the same moment the order does not matter: a character that
        // ends as the time-out falls due leaves the time-out off either way.
        if (timeout < done) {
            rx.timeoutPending_ = true;
            continue;
        }
        if (!plain) {
            finishShift(done);
            continue;
        }
        shifting_ = false;
        shiftDone_ = kNever;
        rx.fastInFlight_ = false;
        rx.storeReceived(done, shiftChar_.value, 0);
        if (tx_.empty() || ((efr_ & kEfrAutoCts) && !cts_)) continue;
        if (rx.holdsInput()) {
            rx.noteHold();
            continue;
        }
        startShift(popTx(), false, done);
        rx.takeWhole(done, shiftChar_);
    }
    return ran;
}

RxFraming Uart::framing() const {
    RxFraming f;
    f.dataBits = static_cast<uint8_t>(5 + (lcr_ & kLcrWordLength));
    f.parity = static_cast<uint8_t>((lcr_ >> kLcrParityShift) & kLcrParityField);
    f.bitNs = bitNs();
    return f;
}

// Framing and rate close enough that sampling would give back the very
// frame sent: data bits and parity equal, bit times within 1 %. Stop bits
// need not agree, as a receiver samples only the first.
bool Uart::agrees(const LineChar& c) const {
    RxFraming f = framing();
    uint8_t sent = (c.parity & 1) ? c.parity : 0, expected = (f.parity & 1) ? f.parity : 0;
    return c.dataBits == f.dataBits && sent == expected &&
           std::fabs(c.bitNs - f.bitNs) <= 0.01 * f.bitNs;
}

void Uart::lineFrameStart(uint64_t start, uint64_t end, const LineChar& c) {
    if (probe_) probe_->rxFrame(start, end, c);
    fastInFlight_ = false;
    if (fast_ || loopback()) {
        fastInFlight_ = true;  // unpaced, or cut off inside the part: whole
        return;
    }
    if (sampler_.active() && sampler_.idle() && agrees(c)) sampler_.stop();
    if (!sampler_.active()) {
        if (agrees(c)) {
            takeWhole(start, c);
            return;
        }
        sampler_.begin(start);
    }
    sampler_.frame(start, end, c);
}

void Uart::lineFrameEnd(uint64_t t, const LineChar& c) {
    if (c.isBreak && !fast_) return;  // the sampler has had it from its start
    if (!c.isBreak) {
        if (!fastInFlight_) return;   // read bit by bit, or cut by a break
        fastInFlight_ = false;
    }
    if (loopback()) {
        ++lineLostInLoopback_;
        return;
    }
    deliver(t, c);
}

void Uart::lineBreak(uint64_t t, bool on) {
    if (probe_) probe_->rxBreak(t, on);
    if (fast_) return;  // unpaced: the break arrives whole, as a character
    if (loopback() && !sampler_.active()) {
        if (on) ++lineLostInLoopback_;
        return;
    }
    if (on) {
        if (!sampler_.active()) {
            // A frame taken whole so far is cut by the break: the receiver
            // reads what it had of it, then the space.
            sampler_.begin(fastInFlight_ ? fastStart_ : t);
            if (fastInFlight_) sampler_.frame(fastStart_, t, fastChar_);
            fastInFlight_ = false;
        }
        sampler_.breakOn(t);
    } else if (sampler_.active()) {
        sampler_.breakOff(t);
    }
}

void Uart::setProbe(Probe* probe, uint64_t now) {
    probe_ = probe;
    if (!probe_) return;
    probe_->outputs(now, rtsOut(), dtrOut());
    probe_->inputs(now, extCts_, extDsr_, extRi_, extDcd_);
}

void Uart::receive(uint64_t t, const LineChar& c) {
    if (probe_) {
        uint64_t len = charNsInt();
        probe_->rxFrame(t > len ? t - len : 0, t, c);
    }
    // In loopback the serial input is cut off inside the part (only its own
    // transmitter reaches its receiver): what the line brings is lost.
    if (loopback()) {
        ++lineLostInLoopback_;
        return;
    }
    deliver(t, c);
}

void Uart::deliver(uint64_t t, const LineChar& c) {
    Decoded d = DecodeChar(c, static_cast<uint8_t>(5 + (lcr_ & kLcrWordLength)),
                           static_cast<uint8_t>((lcr_ >> kLcrParityShift) & kLcrParityField), bitNs());
    accept(t, d);
}

void Uart::accept(uint64_t t, const Decoded& d) {
    uint8_t errors = static_cast<uint8_t>((d.parityError ? kLsrPe : 0) |
                                          (d.framingError ? kLsrFe : 0) |
                                          (d.breakInterrupt ? kLsrBi : 0));
    // Received flow characters steer our transmitter and are not stored.
    if ((efr_ & kEfrRxSoftFlow) && !errors) {
        if (d.value == xoff1_) {
            xoffReceived_ = true;
            return;
        }
        if (d.value == xon1_) {
            xoffReceived_ = false;
            tryStartTx(t);
            return;
        }
    }
    storeReceived(t, d.value, errors);
}

void Uart::injectReceived(uint64_t t, uint8_t value, bool parityError, bool framingError,
                          bool breakInterrupt) {
    storeReceived(t, value,
                  static_cast<uint8_t>((parityError ? kLsrPe : 0) | (framingError ? kLsrFe : 0) |
                                       (breakInterrupt ? kLsrBi : 0)));
}

void Uart::storeReceived(uint64_t t, uint8_t value, uint8_t errors) {
    if (static_cast<int>(rx_.size()) >= fifoCapacity()) {
        if (fifoOn()) {
            ++rxOverruns_;  // the new byte is lost; the FIFO keeps its contents
            overrun_ = true;
        } else {
            ++rxOverruns_;  // without FIFO the holding register is overwritten
            overrun_ = true;
            rxErrored_ += (errors != 0) - (rx_.back().errors != 0);
            rx_.back() = {value, errors};
            topErrorsReported_ = false;  // LSR now shows the new byte's errors
        }
    } else {
        if (rx_.empty()) topErrorsReported_ = false;
        rx_.push_back({value, errors});
        if (errors) ++rxErrored_;
        if (!rxHasRoom()) {  // just filled: a hold may start from here
            fullAt_ = t;
            holdSpentAt_ = kNever;
        }
    }
    lastRxActivity_ = t;
    timeoutPending_ = false;
    rxLevelChanged(t);
}

void Uart::rxLevelChanged(uint64_t now) {
    int level = static_cast<int>(rx_.size());
    int trigger = rxTrigger();
    // Flow control asks the far end to stop at the trigger level and to go
    // on once the FIFO has drained below half of it. Modelling choice: real
    // parts resume at FIFO empty (the 16750 family), at the next lower
    // trigger level (the 16C650 family), or at a programmed level (parts
    // with a flow-control threshold register); half the trigger lies
    // between them and needs no extra register.
    if (efr_ & kEfrAutoRts) {
        // Every other change of RTS updates the outputs itself: here only
        // the hold moving can.
        bool held = autoRtsHold_;
        if (level >= trigger) autoRtsHold_ = true;
        else if (level < std::max(1, trigger / 2)) autoRtsHold_ = false;
        if (autoRtsHold_ != held) updateModemOutputs(now);
    }
    if (efr_ & kEfrTxSoftFlow) {
        if (level >= trigger && !xoffSent_) {
            xoffSent_ = true;
            flowCharToSend_ = xoff1_;
            tryStartTx(now);
        } else if (level < std::max(1, trigger / 2) && xoffSent_) {
            xoffSent_ = false;
            flowCharToSend_ = xon1_;
            tryStartTx(now);
        }
    }
}

void Uart::updateModemOutputs(uint64_t now) {
    bool rts = rtsOut(), dtr = dtrOut();
    if (rts == lastRts_ && dtr == lastDtr_) return;
    ++outputEdges_;
    lastRts_ = rts;
    lastDtr_ = dtr;
    if (far_) far_->modemOut(now, rts, dtr);
    if (probe_) probe_->outputs(now, rts, dtr);
}

void Uart::loopbackInputs() {
    if (loopback()) {
        // Loopback wires the outputs to the inputs inside the part:
        // RTS->CTS, DTR->DSR, OUT1->RI, OUT2->DCD.
        changeInputs(mcr_ & kMcrRts, mcr_ & kMcrDtr, mcr_ & kMcrOut1, mcr_ & kMcrOut2);
    } else {
        changeInputs(extCts_, extDsr_, extRi_, extDcd_);
    }
}

void Uart::changeInputs(bool cts, bool dsr, bool ri, bool dcd) {
    if (cts != cts_) msrDeltas_ |= kMsrDeltaCts;
    if (dsr != dsr_) msrDeltas_ |= kMsrDeltaDsr;
    if (ri_ && !ri) msrDeltas_ |= kMsrTrailingRi;  // trailing edge of RI
    if (dcd != dcd_) msrDeltas_ |= kMsrDeltaDcd;
    cts_ = cts;
    dsr_ = dsr;
    ri_ = ri;
    dcd_ = dcd;
}

void Uart::setModemInputs(uint64_t t, bool cts, bool dsr, bool ri, bool dcd) {
    extCts_ = cts;
    extDsr_ = dsr;
    extRi_ = ri;
    extDcd_ = dcd;
    if (probe_) probe_->inputs(t, cts, dsr, ri, dcd);
    if (loopback()) return;  // the external pins are cut off in loopback
    changeInputs(cts, dsr, ri, dcd);
    tryStartTx(t);
}

}  // namespace sim
