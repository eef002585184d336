#include "sim/paced_end.h"

#include <algorithm>
#include <cmath>

#include "sim/machine.h"

namespace sim {

void PacedEnd::charOut(uint64_t t, const LineChar& c) {
    if (!readerThere() || outbox_.size() >= kBufferLimit) {
        ++dropped_;  // as a wire into nobody, or into a reader that never reads
        return;
    }
    bool wasEmpty = outbox_.empty();
    if (!takeChar(t, c)) return;
    // A far end that does not keep up pushes back the way a modem would:
    // CTS goes off, and with RTS/CTS the port's sender waits.
    if (outbox_.size() >= kPushBackHigh && !pushingBack_) {
        pushingBack_ = true;
        readyChanged(t);
    }
    if (wasEmpty && !outbox_.empty()) outputPending();
}

bool PacedEnd::takeChar(uint64_t, const LineChar& c) {
    outbox_.push_back(static_cast<char>(c.value));
    return true;
}

void PacedEnd::modemOut(uint64_t t, bool rts, bool dtr) {
    if (nextDeliver_ < t) nextDeliver_ = t;
    modemChanged(t, rts, dtr);
}

LineChar PacedEnd::frameIn(uint8_t value) const {
    LineChar c = u_->frameFor(value);
    c.value = value;
    return c;
}

double PacedEnd::charNsIn() const { return u_->charNs(); }

bool PacedEnd::holdsIn() const { return u_->autoRts() && !u_->rtsOut(); }

void PacedEnd::readyChanged(uint64_t now) {
    bool here = present();
    u_->setModemInputs(now, here && !pushingBack_, here, false, here);
}

uint64_t PacedEnd::markDue() const {
    if (marks_.empty() || marks_.front().at != deliveredIn_) return kNever;
    const BreakMark& m = marks_.front();
    return m.on ? nextDeliver_ : std::max(nextDeliver_, breakStartedAt_ + m.hold);
}

uint64_t PacedEnd::nextEvent() const { return std::min(frameEnd_, nextStart()); }

uint64_t PacedEnd::nextStart() const {
    uint64_t mark = markDue();
    if (mark != kNever) return mark;
    // Bytes queued after a break wait for its end.
    if (!marks_.empty() && marks_.front().at == deliveredIn_) return kNever;
    if (inbox_.empty() || holdsIn()) return kNever;
    if (m_->fast() && !u_->rxHasRoom()) return kNever;
    // The port's full FIFO holds the line until its service comes.
    if (u_->holdsInput()) {
        u_->noteHold();
        held_ = true;
        return kNever;  // until the service reads, or the hold runs out
    }
    return nextDeliver_;
}

uint64_t PacedEnd::nextSignificant() const {
    uint64_t start = nextStart();
    if (m_->fast()) return std::min(frameEnd_, start);
    // What the port sees is a character complete: the first one on the
    // line, or the one the FIFO's trigger level waits for.
    uint64_t length = static_cast<uint64_t>(std::llround(charNsIn()));
    // (A far end without a line of its own hands a character over whole
    // at its start time.)
    uint64_t firstEnd = frameEnd_ != kNever ? frameEnd_ : start == kNever ? kNever : start + (ownLine() ? length : 0);
    if (firstEnd == kNever) return kNever;
    int have = u_->rxLevel(), at = u_->rxTrigger();
    uint64_t k = have < at ? static_cast<uint64_t>(at - have) : 1;
    uint64_t coming = inbox_.size() + (frameEnd_ != kNever ? 1 : 0);
    if (start == kNever) coming = 1;  // held or nothing queued: only the one on the line
    k = std::max<uint64_t>(1, std::min<uint64_t>(k, coming));
    return std::min(firstEnd + (k - 1) * length, markDue());
}

bool PacedEnd::step(uint64_t now) {
    if (frameEnd_ <= now) {
        uint64_t end = frameEnd_;
        frameEnd_ = kNever;
        u_->lineFrameEnd(end, onLine_);
        return true;
    }
    if (nextStart() > now) return false;
    if (uint64_t due = markDue(); due != kNever) {
        BreakMark m = marks_.front();
        marks_.pop_front();
        if (m.on != breakOnLine_) {
            breakOnLine_ = m.on;
            if (m.on) breakStartedAt_ = due;
            u_->lineBreak(due, m.on);
            m_->uartChangedLocked(u_);
        }
        // After a break the line idles a bit time before the next start.
        nextDeliver_ = due + (m.on || m_->fast() ? 0 : static_cast<uint64_t>(std::llround(charNsIn() / 10)));
        return true;
    }
    uint64_t t = nextDeliver_;
    // After a hold the line goes on from when the service touched the port
    // (or the hold ran out), never from before.
    if (held_) {
        uint64_t resumed = u_->inputHoldEnd() != kNever ? u_->inputHoldEnd() : u_->lastAccess();
        t = std::min(now, std::max(t, resumed));
        held_ = false;
    }
    LineChar c = frameIn(inbox_.front());
    inbox_.pop_front();
    ++deliveredIn_;
    uint64_t length = m_->fast() ? 0 : static_cast<uint64_t>(std::llround(charNsIn()));
    if (!ownLine()) {
        // Framed as the port frames: taken whole when it is complete.
        u_->receive(t, c);
        nextDeliver_ = t + length;
        if (inbox_.size() < kBufferLimit / 2) inputRoom();
        return true;
    }
    // A far end with a line of its own, as a cable carries it: the
    // receiver has the frame from its start bit, so one that is not the
    // port's own (another rate or framing) is read bit by bit, with the
    // errors that gives.
    u_->lineFrameStart(t, t + length, c);
    if (length == 0) {
        u_->lineFrameEnd(t, c);
    } else {
        frameEnd_ = t + length;
        onLine_ = c;
    }
    nextDeliver_ = t + length;
    if (inbox_.size() < kBufferLimit / 2) inputRoom();
    return true;
}

void PacedEnd::queueIn(const uint8_t* data, size_t n, uint64_t now) {
    if (n == 0) return;
    if (inbox_.empty() && marks_.empty() && nextDeliver_ < now) nextDeliver_ = now;
    size_t take = std::min(n, inRoom());
    inbox_.insert(inbox_.end(), data, data + take);
    queuedIn_ += take;
    dropped_ += n - take;
}

void PacedEnd::queueBreak(bool on, uint64_t now) {
    if (inbox_.empty() && marks_.empty() && nextDeliver_ < now) nextDeliver_ = now;
    uint64_t hold = 0;
    if (on) breakAskedAt_ = now;
    else hold = now > breakAskedAt_ ? now - breakAskedAt_ : 0;
    marks_.push_back({queuedIn_, on, hold});
}

void PacedEnd::endBreak(uint64_t now) {
    marks_.clear();
    if (breakOnLine_) {
        breakOnLine_ = false;
        u_->lineBreak(now, false);
    }
}

void PacedEnd::clearIn() {
    inbox_.clear();
    deliveredIn_ = queuedIn_;
    // What was to follow the bytes (a break) follows at once.
    for (BreakMark& m : marks_) m.at = queuedIn_;
}

void PacedEnd::sent(size_t n, uint64_t now) {
    outbox_.erase(0, std::min(n, outbox_.size()));
    if (pushingBack_ && outbox_.size() <= kPushBackLow) {
        pushingBack_ = false;
        readyChanged(now);
        m_->uartChangedLocked(u_);  // a transmitter held by CTS goes on
    }
}

void PacedEnd::clearOut(uint64_t now) {
    outbox_.clear();
    sent(0, now);
}

}  // namespace sim
