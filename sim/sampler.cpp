/*
 * Keeps what the far sender put on the line as a deque of segments and replays it to a receiver
 * that has its own framing. frame, breakOn and breakOff append or close segments; when the sampler
 * is parked in Hunt or Mark with no event due, they reschedule it through seek. step is a state
 * machine run at nextEvent(): Hunt finds the 16x tick of a falling edge, Start checks mid-bit, and
 * Frame reads every data, parity and stop sample at once from the kept segments. begin must come
 * before step has anything to do, and prune drops segments the receiver has read past.
 */
#include "sim/sampler.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// Rounds up, so a sample scheduled at a fractional time is never run before it; anything at or
// below zero gives 0, e.g. 104.2 gives 105.
uint64_t Ceil(double t) { return t <= 0 ? 0 : static_cast<uint64_t>(std::ceil(t)); }

// Counts parity only when bit 0 of the parity field is set.
int FrameBits(const LineChar& c) { return 1 + c.dataBits + (c.parity & 1) + c.stopBits; }

}  // namespace

// For example, with 8 data bits, bitNs 100 and value 0x41, offset 150 gives k = 1 and bit 0 of
// 0x41, which is 1; offset 950 gives k = 9, past the data with no parity, so mark.
int FrameLevel(const LineChar& c, double offsetNs) {
    if (offsetNs < 0 || c.bitNs <= 0) return 1;
    int k = static_cast<int>(std::floor(offsetNs / c.bitNs));
    if (k == 0) return 0;  // start bit
    if (k <= c.dataBits) return (c.value >> (k - 1)) & 1;
    if ((c.parity & 1) && k == c.dataBits + 1) return ParityBitFor(c.value, c.dataBits, c.parity);
    return 1;  // stop bits, then idle
}

void LineSampler::frame(uint64_t start, uint64_t end, const LineChar& c) {
    wire_.push_back({start, end, c, false});
    // Start and Frame already wait on fixed sample times, so only a parked Hunt or Mark needs a
    // new search.
    if (eventAt_ == kNever && (state_ == State::Hunt || state_ == State::Mark)) seek();
}

void LineSampler::breakOn(uint64_t t) {
    // Only the newest segment can be cut, since segments arrive in time order.
    if (!wire_.empty() && !wire_.back().low && wire_.back().end > t) wire_.back().end = t;
    wire_.push_back({t, kNever, LineChar{}, true});
    if (eventAt_ == kNever && (state_ == State::Hunt || state_ == State::Mark)) seek();
}

void LineSampler::breakOff(uint64_t t) {
    for (auto it = wire_.rbegin(); it != wire_.rend(); ++it) {
        // Closes the newest open break; the max turns an off before its on into an empty span.
        if (it->low && it->end == kNever) {
            it->end = std::max(t, it->start);
            break;
        }
    }
    // In Hunt the break's low was already found when it began; only Mark waits for the line to
    // come back to mark.
    if (eventAt_ == kNever && state_ == State::Mark) seek();
}

void LineSampler::begin(uint64_t from) {
    state_ = State::Hunt;
    from_ = from;
    seek();
}

bool LineSampler::idle() const {
    if (state_ != State::Hunt) return false;
    for (const Segment& s : wire_) {
        if (s.end > from_) return false;
    }
    return true;
}

void LineSampler::stop() {
    state_ = State::Off;
    wire_.clear();
    eventAt_ = kNever;
}

int LineSampler::level(double t) const {
    for (const Segment& s : wire_) {
        // Segments are in time order, so a segment starting after t means t falls in an idle gap.
        if (t < static_cast<double>(s.start)) return 1;  // idle before it
        if (s.end == kNever || t < static_cast<double>(s.end)) {
            return s.low ? 0 : FrameLevel(s.c, t - static_cast<double>(s.start));
        }
    }
    return 1;
}

uint64_t LineSampler::firstAt(uint64_t from, int want) const {
    uint64_t cursor = from;
    for (const Segment& s : wire_) {
        if (s.end != kNever && s.end <= cursor) continue;
        if (cursor < s.start) {
            if (want == 1) return cursor;  // idle gap before the segment
            cursor = s.start;
        }
        if (s.low) {
            if (want == 0) return cursor;
            if (s.end == kNever) return kNever;
            cursor = s.end;
            continue;
        }
        double b = s.c.bitNs;
        int bits = FrameBits(s.c);
        // Resumes from the bit the cursor lies in, and returns the cursor itself when it is
        // already inside a matching bit.
        int k = static_cast<int>(std::floor((cursor - s.start) / b));
        for (; k < bits; ++k) {
            double bitStart = static_cast<double>(s.start) + k * b;
            if (bitStart >= static_cast<double>(s.end)) break;  // cut short by a break
            if (FrameLevel(s.c, k * b + b / 2) == want) return std::max(cursor, Ceil(bitStart));
        }
        cursor = s.end;
    }
    // Past everything the sender has put on the line: idle from there.
    return want == 1 ? cursor : kNever;
}

void LineSampler::seek() {
    eventAt_ = firstAt(from_, state_ == State::Mark ? 1 : 0);
}

void LineSampler::prune(uint64_t before) {
    while (!wire_.empty() && wire_.front().end != kNever && wire_.front().end <= before) {
        wire_.pop_front();
    }
}

bool LineSampler::step(const RxFraming& f, Decoded* out, uint64_t* at) {
    // A zero divisor would give zero-length bits, so one nanosecond is used instead.
    const double b = f.bitNs > 0 ? f.bitNs : 1;
    // For example, 8 data bits with parity give 10, so the stop bit is sampled 10.5 bit times
    // after the start.
    const int stopIndex = 1 + f.dataBits + (f.parity & 1);
    const uint64_t t = eventAt_;
    switch (state_) {
        case State::Off:
            eventAt_ = kNever;
            return false;
        case State::Hunt: {
            // A falling edge. The receiver sees it at the first tick of its
            // 16x sampling clock (free-running from time 0) that finds the
            // line low, and checks the start bit eight ticks later.
            const double tick = b / 16;
            double n = std::ceil(static_cast<double>(t) / tick);
            // t is the fractional edge rounded up to whole nanoseconds, so the tick just before it
            // may already see the line low; that tick is taken if it is not before the hunt point.
            if (n > 0 && (n - 1) * tick >= static_cast<double>(from_) && level((n - 1) * tick) == 0) n -= 1;
            if (level(n * tick) == 1) {  // low for less than a tick: unseen
                // Moves past both that tick and t, so the same short low is not found twice.
                from_ = std::max(Ceil(n * tick), t + 1);
                seek();
                return false;
            }
            frameStart_ = n * tick;
            prune(t);
            state_ = State::Start;
            eventAt_ = Ceil(frameStart_ + b / 2);
            return false;
        }
        case State::Start:
            if (level(frameStart_ + b / 2) == 1) {  // a glitch, not a start bit
                from_ = t;
                state_ = State::Hunt;
                seek();
                return false;
            }
            state_ = State::Frame;
            // Jumps straight to the stop-bit sample; the data samples are read then, from the kept
            // segments.
            eventAt_ = Ceil(frameStart_ + (stopIndex + 0.5) * b);
            return false;
        case State::Mark:  // the line is back at mark after a break
            from_ = t;
            prune(t);
            state_ = State::Hunt;
            seek();
            return false;
        case State::Frame: break;
    }
    Decoded d{0, false, false, false};
    bool allZero = true;
    for (int i = 0; i < f.dataBits; ++i) {
        int v = level(frameStart_ + (1 + i + 0.5) * b);
        d.value |= static_cast<uint8_t>(v << i);
        if (v) allZero = false;
    }
    if (f.parity & 1) {
        int p = level(frameStart_ + (1 + f.dataBits + 0.5) * b);
        if (p) allZero = false;
        d.parityError = p != ParityBitFor(d.value, f.dataBits, f.parity);
    }
    double stopAt = frameStart_ + (stopIndex + 0.5) * b;
    int stopBit = level(stopAt);
    d.framingError = stopBit == 0;
    // Every sample low, stop bit included; a break then reports no parity error.
    d.breakInterrupt = allZero && stopBit == 0;
    if (d.breakInterrupt) d.parityError = false;
    *out = d;
    *at = t;
    if (stopBit == 1) {
        from_ = t;
        prune(t);
        state_ = State::Hunt;
        seek();
    } else if (d.breakInterrupt) {
        from_ = t;
        prune(t);
        state_ = State::Mark;
        seek();
    } else {
        // The low stop bit is taken for the next start bit, already checked.
        frameStart_ = stopAt - b / 2;
        prune(static_cast<uint64_t>(frameStart_));
        eventAt_ = Ceil(frameStart_ + (stopIndex + 0.5) * b);
    }
    return true;
}

}  // namespace sim
