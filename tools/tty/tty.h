// quillmar tty: the driver side of a port as a Linux pty, whose termios
// settings become the port's line settings.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace qmcli {

struct TtyOptions {
    std::string port;
    std::string link;
    std::vector<std::string> run;  // a program and its arguments, run on the link
    bool runFlag = false;          // for the help text: quillmar takes --run before parsing
    unsigned closingWait = 30;     // seconds what a --run program wrote may take to leave
};

int Tty(const TtyOptions& o);
// What follows --run on quillmar's command line (taken before parsing).
extern std::vector<std::string> g_ttyRun;

}  // namespace qmcli
