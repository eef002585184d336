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

uint64_t PacedEnd::nextEvent() const {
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
    uint64_t t = nextEvent();
    if (t == kNever || m_->fast()) return t;
    int have = u_->rxLevel(), at = u_->rxTrigger();
    uint64_t k = have < at ? static_cast<uint64_t>(at - have) : 1;
    k = std::min<uint64_t>(k, inbox_.size());
    return t + (k - 1) * static_cast<uint64_t>(std::llround(charNsIn()));
}

bool PacedEnd::step(uint64_t now) {
    if (nextEvent() > now) return false;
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
    u_->receive(t, c);
    nextDeliver_ = t + (m_->fast() ? 0 : static_cast<uint64_t>(std::llround(charNsIn())));
    if (inbox_.size() < kBufferLimit / 2) inputRoom();
    return true;
}

void PacedEnd::queueIn(const uint8_t* data, size_t n, uint64_t now) {
    if (n == 0) return;
    if (inbox_.empty() && nextDeliver_ < now) nextDeliver_ = now;
    size_t take = std::min(n, inRoom());
    inbox_.insert(inbox_.end(), data, data + take);
    dropped_ += n - take;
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
