// A receiver's view of its serial input at the bit level.
//
// The line is what the far transmitter put on it, kept as a short list of
// segments in time order: whole frames (start bit, data least significant
// bit first, parity, stop bits, each with the sender's own bit time), and
// spans held at space (a break). Between segments the line idles at mark.
//
// The sampler reads that line the way a 16550-family receiver does, at the
// receiver's own bit time, with its 16x sampling clock running from time 0:
// it hunts for a falling edge (seen at the first tick that finds the line
// low), checks the start
// bit at its middle (high there: a false start, hunting goes on), samples
// each data bit and the parity bit at their middles, and the first stop
// bit. A stop bit sampled low is a framing error; every sample low is a
// break, after which it waits for the line to return to mark before it
// hunts again. After a framing error that is not a break it takes the low
// stop bit for the next start bit and goes straight on to its data, as
// 16550 data sheets describe. A character is complete at the middle of its
// stop bit, which is when it enters the FIFO.
//
// Only used where the two ends disagree (framing or rate), or while a
// break is on the line: the UART hands matching characters over whole.
#pragma once

#include <cstdint>
#include <deque>

#include "sim/frame.h"

namespace sim {

// The level (1 mark, 0 space) of frame `c` at `offsetNs` after its start;
// mark after its last stop bit.
int FrameLevel(const LineChar& c, double offsetNs);

// The receiver's framing, as its LCR and divisor give it.
struct RxFraming {
    uint8_t dataBits = 8;
    uint8_t parity = 0;  // LCR bits 3-5
    double bitNs = 0;
};

class LineSampler {
public:
    // What the sender puts on the line. Segments come in time order; a
    // break that begins during a frame cuts the frame there.
    void frame(uint64_t start, uint64_t end, const LineChar& c);
    void breakOn(uint64_t t);
    void breakOff(uint64_t t);

    // Starts reading the line from `from`, hunting for a start bit.
    void begin(uint64_t from);
    bool active() const { return state_ != State::Off; }
    // Hunting, and nothing on the line from the hunt point on: the UART
    // may go back to taking matching characters whole.
    bool idle() const;
    void stop();

    // When the sampler next has something to do (kNever: waits for the line).
    uint64_t nextEvent() const { return eventAt_; }
    // Runs the step due at nextEvent(). Returns true with the character and the
    // moment it completed when one did.
    bool step(const RxFraming& f, Decoded* out, uint64_t* at);

    // The line level at time t (for tests and the capture).
    int level(double t) const;

private:
    struct Segment {
        uint64_t start;
        uint64_t end;   // kNever: a break still on
        LineChar c;
        bool low;       // a break: space for the whole segment
    };
    enum class State { Off, Hunt, Start, Frame, Mark };

    // First moment at or after `from` with the line at `want`; kNever when
    // the line known so far does not get there.
    uint64_t firstAt(uint64_t from, int want) const;
    void seek();  // event for Hunt and Mark
    void prune(uint64_t before);

    std::deque<Segment> wire_;
    State state_ = State::Off;
    uint64_t from_ = 0;       // Hunt and Mark: where the search starts
    double frameStart_ = 0;   // Start and Frame: the tick that saw the falling edge
    uint64_t eventAt_ = kNever;
};

}  // namespace sim
