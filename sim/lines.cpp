/*
 * Builds the far ends with no life of their own: none, a loopback plug and a null-modem cable.
 * Each connects a LineEnd to the UART (what its transmitter sends into) and sets feeders, so the
 * receiving UART knows whose transmitter feeds it. Constructors apply the current modem outputs at
 * once, so inputs read correctly from `now`. None of them has events of its own.
 */
#include "sim/lines.h"

#include <memory>
#include <string>

namespace sim {

namespace {

class NoLine : public Backend, public LineEnd {
public:
    NoLine(Uart* u, uint64_t now) {
        u->connect(this);
        u->setModemInputs(now, false, false, false, false);
    }
    // Characters and modem changes sent into an unwired line are dropped.
    void charOut(uint64_t, const LineChar&) override {}
    void modemOut(uint64_t, bool, bool) override {}
    std::string describe() const override { return "none"; }
};

class Loopback : public Backend, public LineEnd {
public:
    Loopback(Uart* u, uint64_t now) : u_(u) {
        u->connect(this);
        // The UART feeds itself: its own transmitter drives its receiver.
        u->setFeeder(u);
        modemOut(now, u->rtsOut(), u->dtrOut());
    }
    void frameStart(uint64_t s, uint64_t e, const LineChar& c) override { u_->lineFrameStart(s, e, c); }
    void charOut(uint64_t t, const LineChar& c) override { u_->lineFrameEnd(t, c); }
    void lineBreak(uint64_t t, bool on) override { u_->lineBreak(t, on); }
    void modemOut(uint64_t t, bool rts, bool dtr) override {
        u_->setModemInputs(t, rts, dtr, dtr, dtr);
    }
    // Lets the sender see whether the receiving UART, here the same one, still has room.
    bool canAccept() override { return u_->rxHasRoom(); }
    const Uart* receiverUart() const override { return u_; }
    std::string describe() const override { return "loopback"; }

private:
    Uart* u_;
};

class NullModem : public Backend {
public:
    NullModem(Uart* a, Uart* b, std::string aName, std::string bName, uint64_t now)
        : ab_(b), ba_(a), aName_(std::move(aName)), bName_(std::move(bName)) {
        // Directions are crossed: ab_ carries A's output into B and ba_ carries B's into A, with
        // each UART fed by the other.
        a->connect(&ab_);
        b->connect(&ba_);
        a->setFeeder(b);
        b->setFeeder(a);
        ab_.modemOut(now, a->rtsOut(), a->dtrOut());
        ba_.modemOut(now, b->rtsOut(), b->dtrOut());
    }
    std::string describe() const override { return "null-modem:" + aName_ + "-" + bName_; }

private:
    // One direction of the cable: what leaves one UART reaches the other.
    struct End : LineEnd {
        explicit End(Uart* to) : to(to) {}
        void frameStart(uint64_t s, uint64_t e, const LineChar& c) override {
            to->lineFrameStart(s, e, c);
        }
        void charOut(uint64_t t, const LineChar& c) override { to->lineFrameEnd(t, c); }
        void lineBreak(uint64_t t, bool on) override { to->lineBreak(t, on); }
        void modemOut(uint64_t t, bool rts, bool dtr) override {
            // The third input is held inactive on a cable, while DTR drives two of the others.
            to->setModemInputs(t, rts, dtr, false, dtr);
        }
        bool canAccept() override { return to->rxHasRoom(); }
        const Uart* receiverUart() const override { return to; }
        Uart* to;
    };
    End ab_, ba_;
    std::string aName_, bName_;
};

}  // namespace

std::unique_ptr<Backend> MakeNoLine(Uart* u, uint64_t now) {
    return std::make_unique<NoLine>(u, now);
}

std::unique_ptr<Backend> MakeLoopback(Uart* u, uint64_t now) {
    return std::make_unique<Loopback>(u, now);
}

std::unique_ptr<Backend> MakeNullModem(Uart* a, Uart* b, const std::string& aName,
                                       const std::string& bName, uint64_t now) {
    return std::make_unique<NullModem>(a, b, aName, bName, now);
}

}  // namespace sim
