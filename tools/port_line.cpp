#include "tools/port_line.h"

#include <fmt/core.h>

#include <algorithm>

namespace qmcli {

namespace {

char ParityLetter(uint8_t p) {
    switch (p) {
        case rfc2217::kParityOdd: return 'O';
        case rfc2217::kParityEven: return 'E';
        case rfc2217::kParityMark: return 'M';
        case rfc2217::kParitySpace: return 'S';
        default: return 'N';
    }
}

}  // namespace

std::string SetupText(const rfc2217::Setup& s) {
    const char* stop = s.stopSize == rfc2217::kStopTwo ? "2" : s.stopSize == rfc2217::kStopOneAndHalf ? "1.5" : "1";
    return fmt::format("{},{}{}{}", s.baud, s.dataBits, ParityLetter(s.parity), stop);
}

PortLine::PortLine(const std::string& spelled, const std::string& settings, rfc2217::Flow flow)
    : t_(AttachPort(spelled)) {
    auto infos = qm::ReadMachineInfo(g_namespace);
    if (const qm::PortInfo* info = FindInfo(infos, t_.port->device())) clockHz_ = info->clockHz;
    std::string why;
    auto parsed = qm::ParseLineSettings(settings, &why);
    if (!parsed) Fail(why);
    rfc2217::Setup s;
    s.baud = static_cast<uint32_t>(parsed->baudRate);
    s.dataBits = parsed->dataBits;
    switch (parsed->parity) {
        case 'o': s.parity = rfc2217::kParityOdd; break;
        case 'e': s.parity = rfc2217::kParityEven; break;
        case 'm': s.parity = rfc2217::kParityMark; break;
        case 's': s.parity = rfc2217::kParitySpace; break;
        default: s.parity = rfc2217::kParityNone; break;
    }
    s.stopSize = parsed->stopBits == 3 ? rfc2217::kStopOneAndHalf
                 : parsed->stopBits == 2 ? rfc2217::kStopTwo : rfc2217::kStopOne;
    if (clockHz_ && !qm::CheckRate(clockHz_, s.baud, &why)) Fail(why);
    Check(t_, t_.port->open(), "opening the port");
    if (!send(s, flow)) Fail(fmt::format("{}: the driver refused {}", spelled, settings));
    uint8_t errors = 0;
    Check(t_, t_.port->lineErrors(&errors), "reading the line errors");
    errorsSeen_ = errors;
}

// One record with everything, then DTR and RTS as they were (the record
// resets the port's FIFOs, not its lines).
bool PortLine::send(const rfc2217::Setup& s, rfc2217::Flow f) {
    refused_.clear();
    if (!SendLineSettings(t_, clockHz_, SetupText(s), f == rfc2217::Flow::Hardware,
                          f == rfc2217::Flow::XonXoff, dtr_, rts_, &refused_)) {
        return false;
    }
    setup_ = s;
    flow_ = f;
    return true;
}

rfc2217::Setup PortLine::apply(const rfc2217::Setup& want) {
    send(want, flow_);
    return setup_;
}

bool PortLine::applyAll(const rfc2217::Setup& want, rfc2217::Flow flow) {
    if (want.baud == setup_.baud && want.dataBits == setup_.dataBits && want.parity == setup_.parity &&
        want.stopSize == setup_.stopSize && flow == flow_) {
        return true;
    }
    return send(want, flow);
}

rfc2217::Flow PortLine::setFlow(rfc2217::Flow f) {
    if (f != flow_) send(setup_, f);
    return flow_;
}

void PortLine::setDtr(bool on) {
    Check(t_, t_.port->setDtr(on), "setting DTR");
    dtr_ = on;
}

void PortLine::setRts(bool on) {
    Check(t_, t_.port->setRts(on), "setting RTS");
    rts_ = on;
}

void PortLine::setBreak(bool on) {
    Check(t_, t_.port->setBreak(on), on ? "setting break" : "clearing break");
    break_ = on;
}

void PortLine::purge(bool received, bool toLine) {
    if (toLine) toPort_.clear();  // what the driver's ring already holds goes out
    if (received) {
        uint8_t junk[4096];
        uint32_t got = 0;
        for (int i = 0; i < 4; ++i) {
            Check(t_, t_.port->readSome(junk, sizeof junk, &got), "purging");
            if (!got) break;
        }
    }
}

std::string PortLine::describe() const {
    const char* flow = flow_ == rfc2217::Flow::Hardware ? " rtscts" : flow_ == rfc2217::Flow::XonXoff ? " xonxoff" : "";
    return SetupText(setup_) + flow;
}

bool PortLine::pump(std::vector<uint8_t>* in, size_t want) {
    bool moved = false;
    if (!toPort_.empty()) {
        uint32_t taken = 0;
        uint32_t size = static_cast<uint32_t>(std::min<size_t>(toPort_.size(), 1u << 20));
        Check(t_, t_.port->writeSome(toPort_.data(), size, &taken), "writing");
        if (taken) {
            toPort_.erase(toPort_.begin(), toPort_.begin() + taken);
            moved = true;
        }
    }
    if (want) {
        size_t at = in->size();
        in->resize(at + want);
        uint32_t got = 0;
        Check(t_, t_.port->readSome(in->data() + at, static_cast<uint32_t>(want), &got), "reading");
        in->resize(at + got);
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
