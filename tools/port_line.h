// A driver port as the serial side of a bridge (RFC 2217, a pty): line
// settings, flow control, DTR, RTS and break through the client library,
// each checked against the board's clock before it is sent, and the data
// moved both ways in bounded buffers.
//
// Settings, breaks and drains keep their place among the bytes, as on a
// serial port: each is carried out once every byte queued before it has
// left the UART, and the bytes queued after it wait for it. Nothing here
// sleeps: pump() does what is due, and the caller sleeps on the port's
// events, at most wakeIn() long.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "net/rfc2217.h"
#include "tools/cli.h"

struct pollfd;

namespace qmcli {

// poll() for at most `wait`, to the microsecond (a bridge's sleeps between
// passes are shorter than a millisecond while a drain waits for a last
// stop bit).
int PollFor(pollfd* fds, size_t count, std::chrono::microseconds wait);

class PortLine : public rfc2217::SerialSide {
public:
    // Attaches, opens and configures the port with `settings` ("115200,8N1",
    // no flow control; as config does: DTR and RTS raised). With
    // `keepPort`, a port that is set up already keeps its settings, as a
    // serial device keeps its termios from one opener to the next. Fails
    // with a Failure.
    // `take`: the port is this program's alone first (TakePort); without,
    // that is left to the caller.
    PortLine(const std::string& spelled, const std::string& settings, bool keepPort = false, bool take = false);
    // A break a client left on ends with it.
    ~PortLine() override;
    PortLine(const PortLine&) = delete;
    PortLine& operator=(const PortLine&) = delete;

    rfc2217::Setup setup() override { return settings_.toRfc2217(); }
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

    // In order with the bytes: a whole line (a pty's termios), a break on
    // or off (off keeps it on at least as long as asked between the two),
    // a timed break, or a mark that is done once everything before it has
    // left. Each returns an id for done(); applyInOrder returns 0 when the
    // clock cannot make the rate (refused() says why; nothing changes).
    uint64_t applyInOrder(const qm::LineSettings& want);
    uint64_t breakInOrder(bool on);
    uint64_t breakFor(uint32_t ms);
    uint64_t mark();
    bool done(uint64_t id) const { return id <= doneId_; }
    // Settings or breaks still waiting for the bytes before them.
    bool pending() const { return !ops_.empty(); }
    // How long the caller may sleep before the next pass (an operation is
    // due and waits for the UART to empty or a break to last).
    std::chrono::microseconds wakeIn() const;
    // The board's UART clock (0 when not known).
    uint32_t clockHz() const { return clockHz_; }
    // The settings the port has, or will have once what waits is carried out.
    const qm::LineSettings& settings() const { return settings_; }
    // Takes settings changed by someone else (read off the port): what
    // this line will send next starts from them.
    void adopt(const qm::LineSettings& s) { settings_ = applied_ = s; }
    // "115200,8N1 rtscts"
    std::string describe() const { return settings_.describe(); }
    // Why the last apply was refused ("" when it was not).
    const std::string& refused() const { return refused_; }

    // Data for the port, kept until the ring takes it.
    void queue(const uint8_t* data, size_t size) {
        toPort_.insert(toPort_.end(), data, data + size);
        queuedTotal_ += size;
    }
    size_t queued() const { return toPort_.size(); }
    // Drops what waits for the port (its client was let go), with the
    // operations not yet carried out; a break left on ends.
    void discard();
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
    // Carries out the operation that is due; false while it must wait.
    bool runDue();
    // Nothing in the driver's ring nor in the UART.
    bool transmitterEmpty();

    struct Op {
        enum Kind { Settings, BreakOn, BreakOff, Mark } kind;
        uint64_t at;  // bytes queued before it (queuedTotal_ then)
        uint64_t id;
        qm::LineSettings settings;
        std::chrono::steady_clock::duration hold{};  // BreakOff: how long the break lasts at least
    };
    uint64_t push(Op op);
    std::deque<Op> ops_;
    uint64_t queuedTotal_ = 0, takenTotal_ = 0;
    uint64_t nextId_ = 1, doneId_ = 0;
    std::chrono::steady_clock::time_point breakOnAsked_{}, breakStarted_{};
    bool breakApplied_ = false;
    enum class Waiting { Nothing, Ring, Uart, Hold } waiting_ = Waiting::Nothing;
    std::chrono::steady_clock::time_point holdUntil_{};
    qm::LineSettings applied_;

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
