// rfc2217-listen:PORT: the far end is a serial device that a network client
// drives over RFC 2217. It has its own rate and framing once the client
// sets them (the port's receiver decodes what it sends at its own bit time,
// and it decodes what the port sends), its own RTS and DTR (the port's CTS
// and DSR/DCD, null-modem fashion), break, and the flow control the client
// chooses. Until the client sets its line, it follows the port's.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "common/line_settings.h"
#include "net/rfc2217.h"
#include "sim/far_ends.h"
#include "sim/machine.h"
#include "sim/stream_end.h"

namespace sim {

namespace {

class Rfc2217End : public StreamEnd {
public:
    using StreamEnd::StreamEnd;

    void lineBreak(uint64_t, bool on) override {
        if (session_ && on) {
            session_->lineErrors(rfc2217::kLineBreak);
            outputPending();
        }
    }

protected:
    void peerArrived(uint64_t now) override {
        farLine_.reset();
        farFlow_ = rfc2217::Flow::None;
        farFlowSet_ = farXoff_ = farBreak_ = false;
        farDtr_ = farRts_ = true;
        now_ = now;
        far_ = std::make_unique<Far>(this);
        session_ = std::make_unique<rfc2217::Session>(
            far_.get(), [this](const char* d, size_t n) { outbox().append(d, n); },
            [this](const uint8_t* d, size_t n) { queueIn(d, n, now_); });
        session_->modemState(static_cast<uint8_t>(
            (u_->rtsOut() ? rfc2217::kModemCts : 0) |
            (u_->dtrOut() ? rfc2217::kModemDsr | rfc2217::kModemDcd : 0)));
        session_->start();
    }

    void peerLeft(uint64_t now) override {
        if (!session_) return;
        endBreak(now);  // a client gone mid-break ends it
        session_.reset();
        far_.reset();
        farLine_.reset();
        farFlowSet_ = farBreak_ = farXoff_ = false;
    }

    void bytesIn(const uint8_t* data, size_t n, uint64_t now) override {
        if (!session_) return;
        now_ = now;
        session_->received(reinterpret_cast<const char*>(data), n);
        if (session_->failed()) {
            disconnect(now);
        } else if (outbox().size() > kPeerOutLimit) {
            drop("it did not read what it was sent", now);
        }
    }

    bool writable() const override { return !(session_ && session_->suspended()); }

    void modemChanged(uint64_t, bool rts, bool dtr) override {
        if (!session_) return;
        // Null-modem wiring: our RTS is its CTS, our DTR its DSR and DCD.
        bool wasEmpty = outbox().empty();
        session_->modemState(static_cast<uint8_t>((rts ? rfc2217::kModemCts : 0) |
                                                  (dtr ? rfc2217::kModemDsr | rfc2217::kModemDcd : 0)));
        if (wasEmpty && !outbox().empty()) outputPending();
    }

    // The client's own RTS and DTR.
    void readyChanged(uint64_t now) override {
        if (!session_) {
            StreamEnd::readyChanged(now);
            return;
        }
        bool here = present();
        u_->setModemInputs(now, here && farRts_ && !pushingBack(), here && farDtr_, false, here && farDtr_);
    }

    // Until the client chooses its own flow control, it waits while the
    // port's automatic RTS holds RTS low; after that, as it chose.
    bool holdsIn() const override {
        if (session_ && farFlow_ == rfc2217::Flow::XonXoff && farXoff_) return true;
        if (session_ && farFlowSet_) return farFlow_ == rfc2217::Flow::Hardware && !u_->rtsOut();
        return StreamEnd::holdsIn();
    }

    // A character the far end sends, with its own framing and bit time.
    LineChar frameIn(uint8_t value) const override {
        return farLine_ ? FrameOf(*farLine_, value) : StreamEnd::frameIn(value);
    }
    bool ownLine() const override { return farLine_.has_value(); }
    double charNsIn() const override {
        if (!farLine_) return StreamEnd::charNsIn();
        int bits = 1 + farLine_->dataBits + (farLine_->parity != 'n') + (farLine_->stopBits == 1 ? 1 : 2);
        return bits * 1e9 / farLine_->baudRate;
    }

    // What the far end's receiver makes of a character from the port;
    // false when nothing goes to the client (a flow character it obeys).
    bool takeChar(uint64_t, const LineChar& c) override {
        if (!session_) return false;
        uint8_t value = c.value;
        if (farLine_) {
            LineChar rx = FrameOf(*farLine_, 0);
            Decoded d = DecodeChar(c, rx.dataBits, rx.parity, rx.bitNs);
            uint8_t errors = static_cast<uint8_t>((d.parityError ? rfc2217::kLineParity : 0) |
                                                  (d.framingError ? rfc2217::kLineFraming : 0) |
                                                  (d.breakInterrupt ? rfc2217::kLineBreak : 0));
            if (errors) session_->lineErrors(errors);
            value = d.value;
        }
        if (farFlow_ == rfc2217::Flow::XonXoff && (value == 0x11 || value == 0x13)) {
            farXoff_ = value == 0x13;
            m_->uartChangedLocked(u_);
            return false;
        }
        session_->send(&value, 1);
        return true;
    }

private:
    // The device side of the session: what the client sets and reads.
    class Far : public rfc2217::SerialSide {
    public:
        explicit Far(Rfc2217End* l) : l_(l) {}
        rfc2217::Setup setup() override {
            return (l_->farLine_ ? *l_->farLine_ : SettingsOf(l_->u_->frameFor(0))).toRfc2217();
        }
        rfc2217::Setup apply(const rfc2217::Setup& want) override {
            if (want.baud >= 50 && want.baud <= 4'000'000) l_->farLine_ = LineSettings::fromRfc2217(want, {});
            return setup();
        }
        rfc2217::Flow flow() override { return l_->farFlow_; }
        rfc2217::Flow setFlow(rfc2217::Flow f) override {
            l_->farFlow_ = f;
            l_->farFlowSet_ = true;
            l_->farXoff_ = false;
            l_->m_->uartChangedLocked(l_->u_);
            return f;
        }
        bool dtr() override { return l_->farDtr_; }
        bool rts() override { return l_->farRts_; }
        bool breakOn() override { return l_->farBreak_; }
        void setDtr(bool on) override {
            l_->farDtr_ = on;
            l_->linesChanged();
        }
        void setRts(bool on) override {
            l_->farRts_ = on;
            l_->linesChanged();
        }
        void setBreak(bool on) override {
            if (on == l_->farBreak_) return;
            l_->farBreak_ = on;
            // After the bytes the client sent before it.
            l_->queueBreak(on, l_->now_);
            l_->m_->uartChangedLocked(l_->u_);
        }
        void purge(bool received, bool toLine) override {
            if (received) l_->clearOut(l_->now_);
            if (toLine) l_->clearIn();
        }

    private:
        Rfc2217End* l_;
    };

    void linesChanged() {
        readyChanged(now_);
        m_->uartChangedLocked(u_);
    }

    // Replies a peer may leave unread before it is dropped.
    static constexpr size_t kPeerOutLimit = 4 * kBufferLimit;

    std::unique_ptr<Far> far_;
    std::unique_ptr<rfc2217::Session> session_;
    std::optional<qm::LineSettings> farLine_;  // once the client sets its line
    rfc2217::Flow farFlow_ = rfc2217::Flow::None;
    bool farFlowSet_ = false, farXoff_ = false, farBreak_ = false, farDtr_ = true, farRts_ = true;
    uint64_t now_ = 0;
};

}  // namespace

std::unique_ptr<Backend> MakeRfc2217End(const FarEndContext& c, const std::string& port, std::string* error) {
    auto line = std::make_unique<Rfc2217End>(c.machine, c.uart);
    if (!line->open(StreamKind::TcpListen, port, "rfc2217-listen:" + port, c.now, error)) return nullptr;
    return line;
}

}  // namespace sim
