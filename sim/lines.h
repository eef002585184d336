// What a port's far end is: a Backend (its own events on the machine's
// clock) and, for most kinds, the LineEnd the UART sends into. The simple
// kinds are here: none (idle line, modem inputs inactive), loopback (a plug:
// TX to RX, RTS to CTS, DTR to DSR, DCD and RI) and null-modem (a cable to
// another port: TX to RX both ways, RTS to CTS, DTR to DSR and DCD). Far
// ends with a life of their own derive from PacedEnd (paced_end.h); the
// table of all kinds is in far_ends.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/uart.h"

namespace sim {

class Machine;

class Backend {
public:
    virtual ~Backend() = default;
    virtual uint64_t nextEvent() const { return kNever; }
    virtual bool step(uint64_t) { return false; }
    // Whether it ever has events of its own (a pty, a socket, an injector).
    virtual bool hasEvents() const { return false; }
    // See Uart::nextSignificant.
    virtual uint64_t nextSignificant() const { return nextEvent(); }
    virtual std::string describe() const = 0;
    // Diagnostics: bytes the far end did not take.
    virtual uint64_t dropped() const { return 0; }
    // Removes what it made in the file system (a pty's link, a socket), for
    // a process that ends without destroying its machine.
    virtual void removeFiles() {}
    // Gives what it made for users (a pty, a socket) the namespace's access
    // policy again: the namespace may be made only after the lines.
    virtual void applyAccess() {}
};

std::unique_ptr<Backend> MakeNoLine(Uart* u, uint64_t now);
std::unique_ptr<Backend> MakeLoopback(Uart* u, uint64_t now);
std::unique_ptr<Backend> MakeNullModem(Uart* a, Uart* b, const std::string& aName,
                                       const std::string& bName, uint64_t now);
}  // namespace sim
