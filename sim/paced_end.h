// A far end with a life of its own outside the UARTs (a program on a pty or
// a socket, a device model): what it sends reaches the port at line rate,
// and what the port sends queues for it until it takes it.
//
// Into the port: one character per character time, framed as the port
// frames (or as the far end says, for a far end with its own line
// settings). It waits while the port holds the line: the receiving FIFO's
// hold (Uart::holdsInput) and, by default, the port's automatic RTS.
// Out of the port: queued for the far end's reader. A reader that lags
// pushes back as a modem would: CTS goes off while more than 16 KiB wait,
// and on again below 4 KiB. Without flow control, bytes beyond 64 KiB, or
// sent while nobody is there to read them, are dropped and counted.
//
// A kind of far end derives from it, says who is there, and moves the two
// queues; the hooks below change what it needs to.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "sim/lines.h"

namespace sim {

class PacedEnd : public Backend, public LineEnd {
public:
    static constexpr size_t kBufferLimit = 64 * 1024;
    static constexpr size_t kPushBackHigh = 16 * 1024;
    static constexpr size_t kPushBackLow = 4 * 1024;

    PacedEnd(Machine* m, Uart* u) : m_(m), u_(u) {}

    // LineEnd: what the port sends.
    void charOut(uint64_t t, const LineChar& c) override;
    void modemOut(uint64_t t, bool rts, bool dtr) override;

    // Backend: paced delivery to the port.
    bool hasEvents() const override { return true; }
    uint64_t nextEvent() const override;
    uint64_t nextSignificant() const override;
    bool step(uint64_t now) override;
    uint64_t dropped() const override { return dropped_; }

protected:
    // Whether anybody takes what the port sends now.
    virtual bool readerThere() const = 0;
    // Whether the far end is there at all (the port's modem inputs).
    virtual bool present() const = 0;
    // What is to go out was empty and is not any more.
    virtual void outputPending() {}
    // The queue into the port has room again.
    virtual void inputRoom() {}
    // A character from the port for the far end; false when it takes
    // nothing to its reader.
    virtual bool takeChar(uint64_t t, const LineChar& c);
    // A byte of the far end's on the line, and its character time.
    virtual LineChar frameIn(uint8_t value) const;
    virtual double charNsIn() const;
    // Whether the far end has a rate and framing of its own (then its
    // characters reach the port's receiver from their start bit, as on a
    // cable, and a mismatch gives line errors); without, it sends as the
    // port frames and each character is taken whole.
    virtual bool ownLine() const { return false; }
    // Whether the far end waits before it sends its next byte.
    virtual bool holdsIn() const;
    // The port's RTS and DTR changed.
    virtual void modemChanged(uint64_t t, bool rts, bool dtr) { (void)t, (void)rts, (void)dtr; }
    // Sets the port's modem inputs from present() and the push-back.
    virtual void readyChanged(uint64_t now);

    // Queues bytes for the port, as many as there is room for (the rest
    // are dropped and counted).
    void queueIn(const uint8_t* data, size_t n, uint64_t now);
    size_t inRoom() const { return kBufferLimit - std::min(kBufferLimit, inbox_.size()); }
    bool inputFull() const { return inbox_.size() >= kBufferLimit; }
    void clearIn();
    // A break the far end starts or ends, in its place among the bytes it
    // queued: it starts once they are on the line, and ends no sooner
    // than it lasted between the two calls.
    void queueBreak(bool on, uint64_t now);
    // Ends a break on the line at once, with what was still to come of it.
    void endBreak(uint64_t now);
    // What waits for the far end's reader; sent() takes n bytes off it.
    std::string& outbox() { return outbox_; }
    void sent(size_t n, uint64_t now);
    void clearOut(uint64_t now);
    bool pushingBack() const { return pushingBack_; }

    Machine* m_;
    Uart* u_;
    uint64_t dropped_ = 0;

private:
    std::deque<uint8_t> inbox_;
    struct BreakMark {
        uint64_t at;    // bytes queued before it
        bool on;
        uint64_t hold;  // off: how long the break lasts at least (ns)
    };
    std::deque<BreakMark> marks_;
    uint64_t queuedIn_ = 0, deliveredIn_ = 0;
    uint64_t breakAskedAt_ = 0, breakStartedAt_ = 0;
    bool breakOnLine_ = false;
    // When the next break mark is due (kNever: none is).
    uint64_t markDue() const;
    // When the next character starts on the line (kNever: none waits).
    uint64_t nextStart() const;
    // The character on the line now: the port's receiver has its start
    // (and so samples it as a cable would) and gets its end at frameEnd_.
    uint64_t frameEnd_ = kNever;
    LineChar onLine_{};
    std::string outbox_;
    uint64_t nextDeliver_ = 0;
    bool pushingBack_ = false;
    mutable bool held_ = false;
};

}  // namespace sim
