// quillmar dtr: DTR on or off.
#include "tools/quillmar/modem_line.h"
#include "tools/quillmar/subcommands.h"

namespace qmcli {

std::function<int()> AddDtr(CLI::App* app) { return AddModemLine(app, "dtr"); }

}  // namespace qmcli
