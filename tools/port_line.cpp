#include "tools/port_line.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>

namespace qmcli {

PortLine::PortLine(const std::string& spelled, const std::string& settings)
    : t_(AttachPort(spelled)) {
    auto infos = qm::ReadMachineInfo(g_namespace);
    if (const qm::PortInfo* info = FindInfo(infos, t_.port->device())) clockHz_ = info->clockHz;
    std::string why;
    auto parsed = qm::ParseLineSettings(settings, &why);
    if (!parsed) Fail(why);
    if (clockHz_ && !qm::CheckRate(clockHz_, parsed->baudRate, &why)) Fail(why);
    Check(t_, t_.port->open(), "opening the port");
    if (!send(*parsed)) Fail(fmt::format("{}: the driver refused {}", spelled, settings));
    uint8_t errors = 0;
    Check(t_, t_.port->lineErrors(&errors), "reading the line errors");
    errorsSeen_ = errors;
}

// One record with everything, then DTR and RTS as they were (the record
// resets the port's FIFOs, not its lines).
bool PortLine::send(const qm::LineSettings& s) {
    refused_.clear();
    if (!SendLineSettings(t_, clockHz_, s, dtr_, rts_, &refused_)) return false;
    settings_ = s;
    return true;
}

rfc2217::Setup PortLine::apply(const rfc2217::Setup& want) {
    send(qm::FromRfc2217(want, settings_));
    return setup();
}

bool PortLine::applyAll(const qm::LineSettings& want) {
    if (want.sameLine(settings_)) return true;
    return send(want);
}

rfc2217::Flow PortLine::setFlow(rfc2217::Flow f) {
    qm::LineSettings next = settings_;
    next.setFlow(qm::FromRfc2217(f));
    if (!next.sameLine(settings_)) send(next);
    return flow();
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

bool PortLine::pump(std::vector<uint8_t>* in, size_t want) {
    bool moved = false;
    qm::Port::Events e;
    bool published = t_.port->events(&e);
    // A full ring is asked again once it reported room, or after a while
    // in case its bytes went another way (a purge, new settings).
    auto now = std::chrono::steady_clock::now();
    if (!toPort_.empty() && (!published || !ringFull_ || e.transmitRoom != seenRoom_ ||
                             e.transmitEmpty != seenEmpty_ || now - lastWrite_ >= std::chrono::milliseconds(20))) {
        lastWrite_ = now;
        seenRoom_ = e.transmitRoom;
        seenEmpty_ = e.transmitEmpty;
        uint32_t taken = 0;
        uint32_t size = static_cast<uint32_t>(std::min<size_t>(toPort_.size(), 1u << 20));
        Check(t_, t_.port->writeAvailable(toPort_.data(), size, &taken), "writing");
        ringFull_ = taken < std::min(size, t_.port->dataCapacity());
        if (taken) {
            toPort_.erase(toPort_.begin(), toPort_.begin() + taken);
            moved = true;
        }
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
