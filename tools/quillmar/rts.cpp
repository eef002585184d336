// quillmar rts: RTS on or off.
#include "tools/quillmar/modem_line.h"
#include "tools/quillmar/subcommands.h"

namespace qmcli {

std::function<int()> AddRts(CLI::App* app) { return AddModemLine(app, "rts"); }

}  // namespace qmcli
