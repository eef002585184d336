/*
 * Reads each port's driver counters, and on request its modem lines, by attaching to every port
 * that the running drivers list in the current namespace. Gather builds the rows that metrics
 * formats. CounterLines and ErrorCount each attach to one device on their own and turn its
 * counters into status text or a single error total. Every function reads g_namespace, so it must
 * be set before any call.
 */
#include "tools/quillmar/counters.h"

#include <fmt/core.h>

#include <algorithm>

#include "tools/cli.h"

namespace qmcli {

std::vector<Row> Gather(const std::vector<std::string>& wanted, bool withLines) {
    std::string denied;
    // A namespace that may not be entered ends the command through Fail before any driver
    // information is read.
    if (!qm::CanEnterNamespace(g_namespace, &denied)) Fail(denied);
    auto infos = qm::ReadMachineInfo(g_namespace);
    if (infos.empty()) Fail(fmt::format("no driver is running in namespace '{}' (start quillmard)", g_namespace));
    std::vector<Row> rows;
    std::vector<std::string> devices;
    // Names from the command line become device paths once, so the filter compares paths, and
    // devices[i] stays aligned with wanted[i] for the final check.
    for (const std::string& w : wanted) devices.push_back(qm::Port::DevicePath(w));
    for (const auto& m : infos) {
        for (const auto& p : m.ports) {
            // An empty filter keeps every port.
            if (!devices.empty() && std::find(devices.begin(), devices.end(), p.device) == devices.end()) continue;
            Row r;
            r.info = p;
            qm::Status st;
            std::string why;
            // A port that cannot be attached still gets a row, with counted and linesKnown left
            // false, so callers can show it as unread instead of dropping it.
            if (auto port = qm::Port::Attach(p.device, g_namespace, &st, &why)) {
                r.counted = port->counters(&r.c);
                // The lines need the port opened once (by anyone).
                if (withLines) {
                    r.linesKnown = port->modemStatus(&r.msr) == qm::Status::Ok &&
                                   port->modemControl(&r.mcr) == qm::Status::Ok &&
                                   port->interfaceMode(&r.mode) == qm::Status::Ok;
                }
            }
            rows.push_back(r);
        }
    }
    // Each name must match at least one row; for example, wanted {"3", "9"} with only port 3
    // served fails on "9" after port 3 was gathered.
    for (size_t i = 0; i < wanted.size(); ++i) {
        bool found = std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.info.device == devices[i]; });
        if (!found) Fail(fmt::format("{}: no such port (quillmar list shows the ports)", wanted[i]));
    }
    return rows;
}

std::string CounterLines(const std::string& device) {
    qm::Status st;
    std::string why;
    auto port = qm::Port::Attach(device, g_namespace, &st, &why);
    Counters c;
    // An empty string means the port did not attach or published no counters, so the caller can
    // leave the lines out.
    if (!port || !port->counters(&c)) return "";
    return fmt::format(
        "  counted: received {} bytes, sent {} bytes, lost to a full ring {}\n"
        "  characters with errors: overrun {}, parity {}, framing {}, break {}\n"
        "  input changes: CTS {}, DSR {}, RI {}, DCD {}\n",
        c.rxBytes, c.txBytes, c.ringOverflows, c.overruns, c.parityErrors, c.framingErrors, c.breaks, c.ctsChanges,
        c.dsrChanges, c.riTrailing, c.dcdChanges);
}

long long ErrorCount(const std::string& device) {
    qm::Status st;
    std::string why;
    auto port = qm::Port::Attach(device, g_namespace, &st, &why);
    Counters c;
    if (!port || !port->counters(&c)) return -1;
    // Overrun, parity, framing, break and ring-overflow counts are summed, and modem transitions
    // stay out; -1 keeps an unknown count apart from a real zero.
    return static_cast<long long>(c.overruns + c.parityErrors + c.framingErrors + c.breaks + c.ringOverflows);
}

}  // namespace qmcli
