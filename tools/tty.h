// quillmar tty: the driver side of a port as a Linux pty, whose termios
// settings become the port's line settings.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace qmcli {

struct TtyOptions {
    std::string port;
    std::string link;
};

void AddTtyOptions(CLI::App* tty, TtyOptions* o);
int Tty(const TtyOptions& o);

}  // namespace qmcli
