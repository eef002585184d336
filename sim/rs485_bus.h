// An RS-485 pair shared by any number of drops: ports of any boards of the
// machine (--line B.P=rs485:NAME) and devices (--device NAME=...).
//
// A drop drives the pair only while its transmitter is enabled; the pair
// idles at mark (fail-safe biasing) while nobody drives it. A frame driven
// alone reaches every drop whose receiver is on, whole, as on a cable.
// Frames that overlap in time (two drivers at once), and a frame whose
// driver was disabled before its last stop bit, reach the receivers as the
// levels on the pair: space wherever any driver puts space (the stronger
// driver wins a fight, and a dominant space is the usual outcome), mark
// elsewhere. Receivers sample that bit by bit, so they get framing errors
// and wrong characters, as on a real pair.
//
// The pair decides what a group of overlapping frames was once the last of
// them has ended; receivers get each frame at the moment it ends, so a
// lone frame costs them no delay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/far_ends.h"

namespace sim {

class Rs485Bus;

// Something on the pair: it drives frames through its bus and hears what
// the pair carries.
class BusDrop {
public:
    virtual ~BusDrop() = default;
    // A frame driven alone, from start to end, by `from` (maybe this drop).
    virtual void hear(uint64_t start, uint64_t end, const LineChar& c, const BusDrop* from) = 0;
    // Levels nobody could read as one frame: the pair was at space in each
    // of `lows` (time order), at mark elsewhere, from `from` to `to`.
    // `drove`: this drop was one of the drivers.
    virtual void hearGarbled(const std::vector<std::pair<uint64_t, uint64_t>>& lows, uint64_t from, uint64_t to,
                             bool drove) = 0;
    // A port of a board (not a device).
    virtual bool isPort() const = 0;
};

class Rs485Bus : public Backend {
public:
    explicit Rs485Bus(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    void join(BusDrop* d) { drops_.push_back(d); }
    const std::vector<BusDrop*>& drops() const { return drops_; }

    // `from` drives frame c from start to end.
    void drive(BusDrop* from, uint64_t start, uint64_t end, const LineChar& c);
    // `from`'s driver goes off at t: the rest of its frame in flight is not
    // on the pair.
    void cut(BusDrop* from, uint64_t t);
    // Nobody drives the pair at t, and nobody has since `since`.
    bool idleAt(uint64_t t) const { return t >= busyUntil_; }
    uint64_t busyUntil() const { return busyUntil_; }

    // Backend
    uint64_t nextEvent() const override { return pending_.empty() ? kNever : groupEnd_; }
    bool step(uint64_t now) override;
    bool hasEvents() const override { return true; }
    std::string describe() const override { return "rs485:" + name_; }

    // Frames carried so far: whole, and lost in a garble (each driven one).
    uint64_t framesCarried() const { return carried_; }
    uint64_t framesGarbled() const { return garbled_; }

private:
    struct Driven {
        uint64_t start, end;
        LineChar c;
        BusDrop* from;
        uint64_t cut;  // kNever: driven to its end
    };
    void deliver();

    std::string name_;
    std::vector<BusDrop*> drops_;
    std::vector<Driven> pending_;  // the group of overlapping frames so far
    uint64_t groupEnd_ = kNever;
    uint64_t busyUntil_ = 0;
    uint64_t carried_ = 0, garbled_ = 0;
};

// The duration of frame c on the line.
uint64_t FrameNs(const LineChar& c);
// Where frame c is at space, from `start` on, up to `cut`.
void FrameLows(uint64_t start, const LineChar& c, uint64_t cut, std::vector<std::pair<uint64_t, uint64_t>>* lows);

// Modbus RTU's CRC-16 (polynomial 0xA001 reflected, from 0xFFFF) of n
// bytes; sent low byte first.
uint16_t ModbusCrc16(const uint8_t* p, size_t n);

// --line B.P=rs485:NAME
std::unique_ptr<Backend> MakeBusPort(const FarEndContext& c, const std::string& bus, std::string* error);

}  // namespace sim
