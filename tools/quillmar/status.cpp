// quillmar status: a port's modem lines, line errors, counts and settings.
#include <fmt/core.h>

#include "tools/cli.h"
#include "tools/quillmar/counters.h"
#include "tools/quillmar/subcommands.h"

namespace qmcli {

namespace {

int Status(const std::string& spelled, bool raw) {
    Target t = AttachPort(spelled);
    uint8_t msr = 0, mcr = 0, errors = 0, lsr = 0;
    uint32_t waiting = 0;
    Check(t, t.port->modemStatus(&msr), "reading the modem status");
    Check(t, t.port->modemControl(&mcr), "reading the modem control");
    Check(t, t.port->lineErrors(&errors), "reading the line errors");
    Check(t, t.port->rxCount(&waiting), "reading the receive count");
    auto onOff = [](bool b) { return b ? "on " : "off"; };
    fmt::print("{}\n", t.port->device());
    fmt::print("  inputs:  CTS {}  DSR {}  RI {}  DCD {}\n", onOff(msr & kMsrCts),
               onOff(msr & kMsrDsr), onOff(msr & kMsrRi), onOff(msr & kMsrDcd));
    fmt::print("  outputs: DTR {}  RTS {}\n", onOff(mcr & kMcrDtr), onOff(mcr & kMcrRts));
    fmt::print("  line errors since start: {}\n", qm::DescribeLineErrors(errors));
    fmt::print("  bytes waiting: {}\n", waiting);
    uint8_t mode = 0;
    if (t.port->interfaceMode(&mode) == qm::Status::Ok) fmt::print("  interface: {}\n", qm::DescribeInterfaceMode(mode));
    fmt::print("{}", CounterLines(t.port->device()));
    auto infos = qm::ReadMachineInfo(g_namespace);
    const qm::PortInfo* info = FindInfo(infos, t.port->device());
    // The settings in force as the driver keeps them (at once after any
    // change); the machine's own view of the UART, a few times a second,
    // where the driver has none.
    qm::LineSettings inForce;
    if (t.port->settings(&inForce)) {
        fmt::print("  UART set to: {}\n", inForce.describe());
    } else if (info && !info->uart.empty()) {
        fmt::print("  UART set to: {}\n", info->uart);
    }
    if (info) {
        // The simulated line's own counts, as quillmard last published them.
        fmt::print("  line held for the port's service: {} times\n", info->holds);
        fmt::print("  dropped at the far end: {}\n", info->dropped);
    }
    if (raw) {
        Check(t, t.port->lineStatus(&lsr), "reading the line status");
        fmt::print("  LSR: 0x{:02X}\n", lsr);
    }
    return 0;
}

struct StatusOptions {
    std::string port;
    bool raw = false;
};

}  // namespace

std::function<int()> AddStatus(CLI::App* app) {
    auto v = std::make_shared<StatusOptions>();
    app->add_option("PORT", v->port, "port")->required();
    app->add_flag("--lsr", v->raw, "also read the raw line status register (clears its error bits)");
    app->footer("\nExample: quillmar status 1");
    return [v] { return Status(v->port, v->raw); };
}

}  // namespace qmcli
