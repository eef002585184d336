// quillmar break: a break on the line on or off.
#include "tools/quillmar/modem_line.h"
#include "tools/quillmar/subcommands.h"

namespace qmcli {

std::function<int()> AddBreak(CLI::App* app) { return AddModemLine(app, "break"); }

}  // namespace qmcli
