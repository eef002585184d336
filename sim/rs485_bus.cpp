// An RS-485 pair, and a board's port as a drop on it.
#include "sim/rs485_bus.h"

#include <algorithm>
#include <cmath>

#include "sim/machine.h"

namespace sim {

uint64_t FrameNs(const LineChar& c) {
    int bits = 1 + c.dataBits + (c.parity & kFrameParityEnable ? 1 : 0) + c.stopBits;
    return static_cast<uint64_t>(std::llround(bits * c.bitNs));
}

void FrameLows(uint64_t start, const LineChar& c, uint64_t cut, std::vector<std::pair<uint64_t, uint64_t>>* lows) {
    int bits = 1 + c.dataBits + (c.parity & kFrameParityEnable ? 1 : 0);  // the stop bits are mark
    for (int k = 0; k < bits; ++k) {
        if (FrameLevel(c, (k + 0.5) * c.bitNs) != 0) continue;
        uint64_t a = start + static_cast<uint64_t>(std::llround(k * c.bitNs));
        uint64_t b = start + static_cast<uint64_t>(std::llround((k + 1) * c.bitNs));
        b = std::min(b, cut);
        if (a >= b) break;
        if (!lows->empty() && lows->back().second >= a) {
            lows->back().second = std::max(lows->back().second, b);
        } else {
            lows->push_back({a, b});
        }
    }
}

void Rs485Bus::drive(BusDrop* from, uint64_t start, uint64_t end, const LineChar& c) {
    if (!pending_.empty() && start >= groupEnd_) deliver();  // that group is over
    pending_.push_back({start, end, c, from, kNever});
    groupEnd_ = pending_.size() == 1 ? end : std::max(groupEnd_, end);
    busyUntil_ = std::max(busyUntil_, end);
}

void Rs485Bus::cut(BusDrop* from, uint64_t t) {
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
        if (it->from != from || t >= it->end) continue;
        if (t <= it->start) {
            pending_.erase(std::next(it).base());  // never on the pair
            if (pending_.empty()) groupEnd_ = kNever;
        } else {
            it->cut = std::min(it->cut, t);
        }
        return;
    }
}

bool Rs485Bus::step(uint64_t now) {
    if (pending_.empty() || groupEnd_ > now) return false;
    deliver();
    return true;
}

void Rs485Bus::deliver() {
    std::vector<Driven> group;
    group.swap(pending_);
    groupEnd_ = kNever;
    if (group.empty()) return;
    if (group.size() == 1 && group[0].cut == kNever) {
        ++carried_;
        for (BusDrop* d : drops_) d->hear(group[0].start, group[0].end, group[0].c, group[0].from);
        return;
    }
    garbled_ += group.size();
    std::vector<std::pair<uint64_t, uint64_t>> all, lows;
    uint64_t from = kNever, to = 0;
    for (const Driven& g : group) {
        FrameLows(g.start, g.c, std::min(g.cut, g.end), &all);
        from = std::min(from, g.start);
        to = std::max(to, g.end);
    }
    std::sort(all.begin(), all.end());
    for (const auto& l : all) {
        if (!lows.empty() && lows.back().second >= l.first) {
            lows.back().second = std::max(lows.back().second, l.second);
        } else {
            lows.push_back(l);
        }
    }
    for (BusDrop* d : drops_) {
        bool drove = std::any_of(group.begin(), group.end(), [d](const Driven& g) { return g.from == d; });
        d->hearGarbled(lows, from, to, drove);
    }
}

Rs485Bus* Machine::rs485BusLocked(const std::string& name) {
    auto it = rs485_.find(name);
    if (it != rs485_.end()) return it->second;
    auto bus = std::make_unique<Rs485Bus>(name);
    Rs485Bus* b = bus.get();
    addBackendLocked(std::move(bus));
    rs485_[name] = b;
    return b;
}

namespace {

// A port of a board on the pair. The board's transceiver for the port is
// RS-485 while its bit in local register 0x6C is set; its bit in 0x70 keeps
// the receiver on while the port's driver is enabled (the port hears
// itself), clear turns it off then (two-wire half duplex): a port whose
// software keeps RTS up after it sent misses whatever starts on the pair
// meanwhile, its own bytes and a quick reply alike. The driver is enabled by the
// UART's RTS output: with FCTR bit 3 the UART raises it itself from the
// start bit of its first character to the end of the last stop bit of the
// last; without, RTS follows MCR, as software sets it. In RS-232 the port
// drives nothing and hears nothing of the pair.
class BusPort : public LineEnd, public Backend, public BusDrop {
public:
    BusPort(Machine* m, Uart* u, int board, int port, Rs485Bus* bus, uint64_t now)
        : m_(m), u_(u), board_(board), bit_(static_cast<uint8_t>(1u << port)), bus_(bus), rtsOn_(u->rtsOut()) {
        u_->connect(this);
        u_->setModemInputs(now, false, false, false, false);  // nothing on a pair drives them
        bus_->join(this);
    }
    ~BusPort() override { u_->connect(nullptr); }

    // LineEnd
    void frameStart(uint64_t start, uint64_t end, const LineChar& c) override {
        if (!drives()) return;
        bus_->drive(this, start, end, c);
        drivingUntil_ = end;
    }
    void charOut(uint64_t, const LineChar&) override {}
    void lineBreak(uint64_t t, bool on) override {
        // A break is the pair held at space by whoever drives it.
        if (on && !drives()) return;
        if (!on && !breaking_) return;
        breaking_ = on;
        for (BusDrop* d : bus_->drops()) {
            if (auto* p = dynamic_cast<BusPort*>(d); p && p->listens(p == this, t)) p->u_->lineBreak(t, on);
        }
    }
    void modemOut(uint64_t t, bool rts, bool) override {
        if (!rts && t < drivingUntil_) bus_->cut(this, t);  // the driver went off mid-frame
        if (rts != rtsOn_) {
            rtsOn_ = rts;
            rtsChangedAt_ = t;
        }
    }

    // Backend
    std::string describe() const override { return "rs485:" + bus_->name(); }

    // BusDrop
    void hear(uint64_t start, uint64_t end, const LineChar& c, const BusDrop* from) override {
        if (!listens(from == this, start)) return;
        u_->lineFrameStart(start, end, c);
        u_->lineFrameEnd(end, c);
    }
    void hearGarbled(const std::vector<std::pair<uint64_t, uint64_t>>& lows, uint64_t from, uint64_t, bool drove) override {
        if (!listens(drove, from)) return;
        for (const auto& l : lows) {
            u_->lineBreak(l.first, true);
            u_->lineBreak(l.second, false);
        }
    }
    bool isPort() const override { return true; }

private:
    bool rs485() const { return m_->board(board_).local6C & bit_; }
    bool echo() const { return m_->board(board_).local70 & bit_; }
    bool drives() const { return rs485() && u_->rtsOut(); }
    // Whether the receiver is on for a frame that starts at t: always in
    // the echo mode; otherwise only while the port's own driver is off.
    bool listens(bool drove, uint64_t t) const {
        if (!rs485()) return false;
        if (echo()) return true;
        bool drivingAtT = rtsOn_ ? rtsChangedAt_ <= t : rtsChangedAt_ > t;
        return !drove && !drivingAtT;
    }

    Machine* m_;
    Uart* u_;
    int board_;
    uint8_t bit_;
    Rs485Bus* bus_;
    uint64_t drivingUntil_ = 0;
    bool breaking_ = false;
    // The driver-enable line (RTS) and when it last changed.
    bool rtsOn_ = false;
    uint64_t rtsChangedAt_ = 0;
};

}  // namespace

std::unique_ptr<Backend> MakeBusPort(const FarEndContext& c, const std::string& bus, std::string* error) {
    if (bus.empty()) {
        *error = "rs485: give the pair a name (rs485:NAME)";
        return nullptr;
    }
    return std::make_unique<BusPort>(c.machine, c.uart, c.board, c.port, c.machine->rs485BusLocked(bus), c.now);
}

}  // namespace sim
