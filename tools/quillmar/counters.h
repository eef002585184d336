// What stats, metrics, status and list read of each port: the driver's
// counters, the modem lines and the machine's own counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/machine_info.h"

namespace qmcli {

using Counters = qm::Port::Counters;

// One port as the driver and the machine counted it.
struct Row {
    qm::PortInfo info;
    bool counted = false;  // the driver publishes counters for it
    Counters c;
    bool linesKnown = false;
    uint8_t msr = 0, mcr = 0, mode = 0;
};

// The ports named in `wanted` (every port when it is empty), in the order
// the drivers list them; with their modem lines when `withLines`. Fails
// when no driver runs or a named port does not exist.
std::vector<Row> Gather(const std::vector<std::string>& wanted, bool withLines);

// "overrun 0, parity 2, framing 0, break 1" for status; "" without counters.
std::string CounterLines(const std::string& device);
// The sum of the line errors counted on a port (-1 when unknown).
long long ErrorCount(const std::string& device);

}  // namespace qmcli
