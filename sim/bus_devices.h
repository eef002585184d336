// The kinds of device an RS-485 pair can carry (--device NAME=KIND:...),
// one entry each: its name, the form of its arguments, its line of help
// and the factory that makes it. The machine and quillmard's help read
// this table; a new kind is a factory and one entry.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/lines.h"

namespace sim {

class Machine;
class Rs485Bus;

// What a factory gets: the machine (its lock held) and the pair by name.
struct DeviceContext {
    Machine* machine;
    Rs485Bus* bus;
    std::string pair;
};

struct DeviceKind {
    std::string name;  // "modbus"
    std::string form;  // "modbus:ADDRESS[:SETTINGS[:DELAY_MS]]", as the help shows it
    std::string help;  // one line
    bool announce;     // users hear of it at start (a pty's path)
    // Makes it from what follows "NAME=KIND:"; null with the reason in *error.
    std::function<std::unique_ptr<Backend>(const DeviceContext&, std::string args, std::string* error)> make;
};

const std::vector<DeviceKind>& DeviceKinds();
// The help's lines, one per kind.
std::string DeviceHelp();

}  // namespace sim
