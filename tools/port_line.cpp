#include "tools/port_line.h"

#include <fmt/core.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "client/client.h"

namespace qmcli {

int PollFor(pollfd* fds, size_t count, std::chrono::microseconds wait) {
    timespec ts{static_cast<time_t>(wait.count() / 1000000), static_cast<long>(wait.count() % 1000000) * 1000};
    return ppoll(fds, count, &ts, nullptr);
}

PortLine::PortLine(const std::string& spelled, const std::string& settings, bool keepPort, bool take)
    : t_(AttachPort(spelled)) {
    if (take) TakePort(t_);
    auto infos = qm::ReadMachineInfo(g_namespace);
    if (const qm::PortInfo* info = FindInfo(infos, t_.port->device())) clockHz_ = info->clockHz;
    std::string why;
    auto parsed = qm::ParseLineSettings(settings, &why);
    if (!parsed) Fail(why);
    if (clockHz_ && !qm::CheckRate(clockHz_, parsed->baudRate, &why)) Fail(why);
    qm::LineSettings inForce;
    uint8_t mcr = 0;
    if (keepPort && t_.port->settings(&inForce) && t_.port->modemControl(&mcr) == qm::Status::Ok) {
        settings_ = applied_ = inForce;
        dtr_ = mcr & kMcrDtr;
        rts_ = mcr & kMcrRts;
    } else {
        Check(t_, t_.port->open(), "opening the port");
        if (!send(*parsed)) Fail(fmt::format("{}: the driver refused {}", spelled, settings));
        settings_ = applied_;
    }
    uint8_t errors = 0;
    Check(t_, t_.port->lineErrors(&errors), "reading the line errors");
    errorsSeen_ = errors;
}

PortLine::~PortLine() {
    if (breakApplied_) t_.port->setBreak(false);
}

// One record with everything, then DTR and RTS as they were (the record
// resets the port's FIFOs, not its lines).
bool PortLine::send(const qm::LineSettings& s) {
    refused_.clear();
    if (!SendLineSettings(t_, clockHz_, s, dtr_, rts_, &refused_)) return false;
    applied_ = s;
    return true;
}

rfc2217::Setup PortLine::apply(const rfc2217::Setup& want) {
    qm::LineSettings next = LineSettings::fromRfc2217(want, settings_);
    if (!next.sameLine(settings_)) applyInOrder(next);
    return setup();
}

rfc2217::Flow PortLine::setFlow(rfc2217::Flow f) {
    qm::LineSettings next = settings_;
    next.setFlow(qm::FromRfc2217(f));
    if (!next.sameLine(settings_)) applyInOrder(next);
    return flow();
}

uint64_t PortLine::push(Op op) {
    op.at = queuedTotal_;
    op.id = nextId_++;
    ops_.push_back(op);
    return op.id;
}

uint64_t PortLine::applyInOrder(const qm::LineSettings& want) {
    refused_.clear();
    // Refused now, with its reason, rather than when its turn comes.
    if (!UsableSettings(clockHz_, want, &refused_)) return 0;
    settings_ = want;
    return push({Op::Settings, 0, 0, want, {}});
}

uint64_t PortLine::breakInOrder(bool on) {
    auto now = std::chrono::steady_clock::now();
    if (on) {
        breakOnAsked_ = now;
        break_ = true;
        return push({Op::BreakOn, 0, 0, {}, {}});
    }
    // As long as the client held it, counted from when it starts.
    auto hold = break_ ? now - breakOnAsked_ : std::chrono::steady_clock::duration::zero();
    break_ = false;
    return push({Op::BreakOff, 0, 0, {}, hold});
}

uint64_t PortLine::breakFor(uint32_t ms) {
    push({Op::BreakOn, 0, 0, {}, {}});
    return push({Op::BreakOff, 0, 0, {}, std::chrono::milliseconds(ms)});
}

uint64_t PortLine::mark() { return push({Op::Mark, 0, 0, {}, {}}); }

void PortLine::discard() {
    toPort_.clear();
    takenTotal_ = queuedTotal_;
    ops_.clear();
    doneId_ = nextId_ - 1;
    waiting_ = Waiting::Nothing;
    if (breakApplied_) {
        Check(t_, t_.port->setBreak(false), "clearing break");
        breakApplied_ = false;
    }
    break_ = false;
    settings_ = applied_;
}

bool PortLine::transmitterEmpty() {
    qm::Port::Events e;
    if (t_.port->events(&e) && e.txWaiting != 0) {
        waiting_ = Waiting::Ring;  // the port's events say when it runs empty
        return false;
    }
    uint8_t lsr = 0;
    Check(t_, t_.port->lineStatus(&lsr), "reading the line status");
    if (lsr & kLsrTxEmpty) return true;
    waiting_ = Waiting::Uart;  // no event for the FIFO's last bits: look again soon
    return false;
}

bool PortLine::runDue() {
    Op& op = ops_.front();
    auto now = std::chrono::steady_clock::now();
    switch (op.kind) {
        case Op::Settings:
            if (!transmitterEmpty()) return false;
            // What the port runs now, whoever set it: a change made
            // elsewhere is not taken for ours.
            if (qm::LineSettings inForce; t_.port->settings(&inForce)) applied_ = inForce;
            if ((!op.settings.sameLine(applied_) || op.settings.xonChar != applied_.xonChar ||
                 op.settings.xoffChar != applied_.xoffChar) &&
                !send(op.settings)) {
                fmt::print(stderr, "quillmar: {}: {}; it stays {}\n", t_.port->device(), refused_,
                           applied_.describe());
                // What the port will have is what it has, unless later
                // settings still wait.
                if (std::none_of(ops_.begin() + 1, ops_.end(), [](const Op& o) { return o.kind == Op::Settings; })) {
                    settings_ = applied_;
                }
            }
            break;
        case Op::BreakOn:
            if (!transmitterEmpty()) return false;
            Check(t_, t_.port->setBreak(true), "setting break");
            breakApplied_ = true;
            breakStarted_ = now;
            break;
        case Op::BreakOff:
            if (breakApplied_ && now < breakStarted_ + op.hold) {
                waiting_ = Waiting::Hold;
                holdUntil_ = breakStarted_ + op.hold;
                return false;
            }
            if (breakApplied_) Check(t_, t_.port->setBreak(false), "clearing break");
            breakApplied_ = false;
            break;
        case Op::Mark:
            if (!transmitterEmpty()) return false;
            break;
    }
    waiting_ = Waiting::Nothing;
    doneId_ = op.id;
    ops_.pop_front();
    return true;
}

std::chrono::microseconds PortLine::wakeIn() const {
    using std::chrono::microseconds;
    switch (waiting_) {
        case Waiting::Uart: {
            // Half a character time: what waits for the last stop bit
            // (a drain, a break) goes on within a character of it.
            return microseconds(std::clamp<int64_t>(applied_.characterMicros() / 2, 50, 2000));
        }
        case Waiting::Hold: {
            auto left = std::chrono::duration_cast<microseconds>(holdUntil_ - std::chrono::steady_clock::now());
            return std::max(left, microseconds(0));
        }
        default:
            return microseconds(20000);
    }
}

void PortLine::setDtr(bool on) {
    Check(t_, t_.port->setDtr(on), "setting DTR");
    dtr_ = on;
}

void PortLine::setRts(bool on) {
    Check(t_, t_.port->setRts(on), "setting RTS");
    rts_ = on;
}

void PortLine::setBreak(bool on) { breakInOrder(on); }

void PortLine::purge(bool received, bool toLine) {
    uint8_t what = static_cast<uint8_t>((received ? kPurgeReceive : 0) | (toLine ? kPurgeTransmit : 0));
    if (toLine) {
        // Everything not yet on the line goes; what was to follow those
        // bytes (settings, a break) is due at once.
        toPort_.clear();
        takenTotal_ = queuedTotal_;
        ringFull_ = false;
    }
    if (what) Check(t_, t_.port->purge(what), "discarding what waits");
}

bool PortLine::pump(std::vector<uint8_t>* in, size_t want) {
    bool moved = false;
    qm::Port::Events e;
    bool published = t_.port->events(&e);
    for (;;) {
        // Bytes up to the next operation, then the operation once they left.
        size_t limit = toPort_.size();
        if (!ops_.empty()) limit = std::min<uint64_t>(limit, ops_.front().at - takenTotal_);
        // A full ring is asked again once it reported room, or after a
        // while in case its bytes went another way (a purge, new settings).
        auto now = std::chrono::steady_clock::now();
        if (limit > 0 && (!published || !ringFull_ || e.transmitRoom != seenRoom_ ||
                          e.transmitEmpty != seenEmpty_ || now - lastWrite_ >= std::chrono::milliseconds(20))) {
            lastWrite_ = now;
            seenRoom_ = e.transmitRoom;
            seenEmpty_ = e.transmitEmpty;
            uint32_t taken = 0;
            uint32_t size = static_cast<uint32_t>(std::min<size_t>(limit, 1u << 20));
            Check(t_, t_.port->writeAvailable(toPort_.data(), size, &taken), "writing");
            ringFull_ = taken < std::min(size, t_.port->dataCapacity());
            if (taken) {
                toPort_.erase(toPort_.begin(), toPort_.begin() + taken);
                takenTotal_ += taken;
                moved = true;
            }
        }
        if (ops_.empty() || takenTotal_ < ops_.front().at) break;
        if (!runDue()) break;
        moved = true;
        published = t_.port->events(&e);
    }
    if (want && (!published || readAll_ || e.received != seenReceived_)) {
        seenReceived_ = e.received;
        size_t at = in->size();
        in->resize(at + want);
        uint32_t got = 0;
        Check(t_, t_.port->readAvailable(in->data() + at, static_cast<uint32_t>(want), &got), "reading");
        in->resize(at + got);
        // A read that filled the buffer may have left more behind.
        readAll_ = got >= std::min<size_t>(want, t_.port->dataCapacity());
        moved = moved || got;
    }
    return moved;
}

void PortLine::lines(uint8_t* msr, uint8_t* newErrors) {
    Check(t_, t_.port->modemStatus(msr), "reading the modem status");
    uint8_t errors = 0;
    Check(t_, t_.port->lineErrors(&errors), "reading the line errors");
    *newErrors = static_cast<uint8_t>(errors & ~errorsSeen_);
    errorsSeen_ |= errors;
}

}  // namespace qmcli
