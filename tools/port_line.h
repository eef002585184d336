// A driver port as the serial side of a bridge (RFC 2217, a pty): line
// settings, flow control, DTR, RTS and break through the client library,
// each checked against the board's clock before it is sent, and the data
// moved both ways in bounded buffers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/rfc2217.h"
#include "tools/cli.h"

namespace qmcli {

class PortLine : public rfc2217::SerialSide {
public:
    // Attaches, opens and configures the port with `settings` ("115200,8N1",
    // no flow control; as config does: DTR and RTS raised). Fails with a
    // Failure.
    PortLine(const std::string& spelled, const std::string& settings);

    rfc2217::Setup setup() override { return qm::ToRfc2217(settings_); }
    rfc2217::Setup apply(const rfc2217::Setup& want) override;
    rfc2217::Flow flow() override { return qm::ToRfc2217(settings_.flow()); }
    rfc2217::Flow setFlow(rfc2217::Flow f) override;
    bool dtr() override { return dtr_; }
    bool rts() override { return rts_; }
    bool breakOn() override { return break_; }
    void setDtr(bool on) override;
    void setRts(bool on) override;
    void setBreak(bool on) override;
    void purge(bool received, bool toLine) override;

    // Applies a whole line at once (a pty's termios); false when the clock
    // cannot make the rate (nothing changes then).
    bool applyAll(const qm::LineSettings& want);
    const qm::LineSettings& settings() const { return settings_; }
    // "115200,8N1 rtscts"
    std::string describe() const { return settings_.describe(); }
    // Why the last apply was refused ("" when it was not).
    const std::string& refused() const { return refused_; }

    // Data for the port, kept until the ring takes it.
    void queue(const uint8_t* data, size_t size) { toPort_.insert(toPort_.end(), data, data + size); }
    size_t queued() const { return toPort_.size(); }
    // Drops what waits for the port (its client was let go).
    void discard() { toPort_.clear(); }
    // One pass: what waits goes to the port as far as its ring takes it;
    // then, when `want` is not 0, up to `want` received bytes into *in.
    // True when anything moved. It never sleeps: a request goes only when
    // the port's events say it may move something (the caller sleeps on
    // an EventWatch between passes).
    bool pump(std::vector<uint8_t>* in, size_t want);
    // The modem inputs (MSR bits 4-7) and the line-error bits that are new
    // since the last call.
    void lines(uint8_t* msr, uint8_t* newErrors);

    Target& target() { return t_; }

private:
    bool send(const qm::LineSettings& s);

    Target t_;
    uint32_t clockHz_ = 0;
    qm::LineSettings settings_;
    bool dtr_ = true, rts_ = true, break_ = false;
    uint8_t errorsSeen_ = 0;
    std::vector<uint8_t> toPort_;
    // What the port's events said at the last requests, so a pass asks
    // only when something may have changed.
    bool readAll_ = true, ringFull_ = false;
    uint32_t seenReceived_ = 0, seenRoom_ = 0, seenEmpty_ = 0;
    std::chrono::steady_clock::time_point lastWrite_{};
    std::string refused_;
};

}  // namespace qmcli
