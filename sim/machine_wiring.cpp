// The machine's lines: what each port is wired to (the far-end registry),
// probes for captures, and error injectors.
#include "sim/machine.h"

#include "sim/far_ends.h"
#include "sim/lines.h"

namespace sim {

// Settles the machine to the current time and catches every port up before attaching the probe at
// that time, so events due up to then happen without it. Returns an empty string on success,
// otherwise the error text.
std::string Machine::setProbe(int board, int port, Probe* probe) {
    if (!hasPort(board, port)) {
        return "there is no port " + std::to_string(board) + "." + std::to_string(port);
    }
    auto lock = accessLock();
    uint64_t t = now();
    settleLocked(t);
    catchUpAllLocked();
    uart(board, port).setProbe(probe, t);
    findPairsLocked();  // a pair with a capture runs in the machine's order
    return "";
}

std::string Machine::wire(int board, int port, const std::string& what) {
    auto name = [](int b, int p) { return std::to_string(b) + "." + std::to_string(p); };
    if (!hasPort(board, port)) return "there is no port " + name(board, port);
    auto lock = accessLock();
    Wiring& w = wiringOf(board, port);
    // A port takes one wiring. claimPeerLocked marks ports the same way, so a port already claimed
    // as a peer is refused here too.
    if (w.wired) return "port " + name(board, port) + " is wired twice";
    std::string arg, error;
    const FarEndKind* kind = FindFarEnd(what, &arg, &error);
    if (!kind) return error;
    FarEndContext context{this, &uart(board, port), board, port, now()};
    std::unique_ptr<Backend> backend = kind->make(context, arg, &error);
    if (!backend) return error;
    // The wiring is recorded only after the backend was made, so a failed make leaves the port
    // unwired and free to wire again.
    w.wired = true;
    w.name = kind->shownAsWired ? what : backend->describe();
    w.announced = kind->announce;
    // farEnd keeps a plain pointer for droppedAtFarEnd, while the next line moves ownership of the
    // backend to the machine.
    w.farEnd = backend.get();
    addBackendLocked(std::move(backend));
    findPairsLocked();
    return "";
}

// Marks the port wired under a line's name without setting a far end, and refuses a port already
// wired.
std::string Machine::claimPeerLocked(int board, int port, const std::string& lineName) {
    Wiring& w = wiringOf(board, port);
    if (w.wired) return "port " + std::to_string(board) + "." + std::to_string(port) + " is wired twice";
    w.wired = true;
    w.name = lineName;
    return "";
}

bool Machine::lineAnnounced(int board, int port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wiringOf(board, port).announced;
}

// Catches every port up first, so the count includes holds up to the current time.
uint64_t Machine::inputHolds(int board, int port) {
    auto lock = accessLock();
    catchUpAllLocked();
    return uart(board, port).inputHolds();
}

uint64_t Machine::droppedAtFarEnd(int board, int port) {
    auto lock = accessLock();
    Backend* b = wiringOf(board, port).farEnd;
    return b ? b->dropped() : 0;
}

std::string Machine::uartSetup(int board, int port) {
    auto lock = accessLock();
    return uart(board, port).setupText();
}

namespace {

// A source of line trouble at a fixed period, as a noisy cable gives.
class Injector : public Backend {
public:
    // The first event comes one period after creation: a 5 ms period from t=0 gives next_ =
    // 5,000,000 ns.
    Injector(Uart* u, int kind, uint64_t periodNs, uint64_t now)
        : u_(u), kind_(kind), period_(periodNs), next_(now + periodNs) {}
    uint64_t nextEvent() const override { return next_; }
    bool step(uint64_t now) override {
        // Each call injects at most one event and advances next_ by one period. With next_ = 5 ms,
        // a 5 ms period and now = 12 ms, two calls inject at 5 and 10 ms and a third returns
        // false.
        if (next_ > now) return false;
        // A break injects 0x00, and the others inject 0x55. The three flags are set for kind 0
        // only, for kinds 1 and 2, and for kind 2 only.
        u_->injectReceived(next_, kind_ == 2 ? 0x00 : 0x55, kind_ == 0, kind_ >= 1, kind_ == 2);
        next_ += period_;
        ++made_;
        return true;
    }
    uint64_t made() const { return made_; }
    std::string describe() const override { return "injector"; }
    bool hasEvents() const override { return true; }

private:
    Uart* u_;
    int kind_;  // 0 parity, 1 framing, 2 break
    uint64_t period_, next_;
    uint64_t made_ = 0;
};

}  // namespace

std::string Machine::injectEvery(int board, int port, const std::string& kind, uint32_t periodMs) {
    if (board < 0 || static_cast<size_t>(board) >= boards_.size() || port < 0 ||
        static_cast<size_t>(port) >= boards_[static_cast<size_t>(board)]->uarts.size()) {
        return "there is no port " + std::to_string(board) + "." + std::to_string(port);
    }
    // The names map to 0, 1 and 2 as in Injector's kind_, and anything else gives -1 and is
    // refused.
    int k = kind == "parity" ? 0 : kind == "framing" ? 1 : kind == "break" ? 2 : -1;
    if (k < 0) return "unknown kind '" + kind + "' (parity, framing, break)";
    if (periodMs == 0) return "the period must be at least 1 ms";
    auto lock = accessLock();
    solo_[uart(board, port).index()] = 1;
    findPairsLocked();  // its characters come in the machine's order
    // Converting in 64 bits keeps large periods from overflowing: 1 ms becomes 1,000,000 ns.
    auto injector = std::make_unique<Injector>(&uart(board, port), k, periodMs * 1000000ull, now());
    const Injector* made = injector.get();
    std::string what = (k == 0 ? "parity errors" : k == 1 ? "framing errors" : "breaks") + std::string(" into port ") +
                       std::to_string(board) + "." + std::to_string(port);
    // The report reads the count when called, through the injector that the machine owns once the
    // next line runs.
    injectionReports_.push_back([made, what] { return "injected " + std::to_string(made->made()) + " " + what; });
    addBackendLocked(std::move(injector));
    return "";
}

std::vector<std::string> Machine::injectionsMade() {
    auto lock = accessLock();
    std::vector<std::string> out;
    for (const auto& report : injectionReports_) out.push_back(report());
    return out;
}

std::string Machine::describeLine(int board, int port) const {
    std::lock_guard<std::mutex> lock(mutex_);  // never called from a service routine
    return wiringOf(board, port).name;
}

}  // namespace sim
