// quillmar term: an interactive terminal on a port, with picocom's keys
// and options under picocom's names, and a few of its own.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace qmcli {

struct TermOptions {
    std::string port;
    std::string escape = "a";  // the escape letter (Ctrl-letter), or "none"
    // Line settings: any of them opens the port and applies them, with
    // picocom's defaults (9600 8N1, no flow control) for the rest.
    int baud = 0, databits = 0;
    std::string parity, stopbits, flow;
    bool noinit = false, noreset = false, hangup = false, echo = false, quiet = false;
    bool exitNow = false, noEscape = false, nolock = false;
    bool lowerDtr = false, lowerRts = false, raiseDtr = false, raiseRts = false, timestamps = false, statusLine = false, hex = false;
    std::string imap, omap, emap = "delbs,crcrlf", logfile, initString;
    std::string sendCmd = "sz -vv", receiveCmd = "rz -vv";
    int exitAfterMs = 0;  // leave after this long with nothing either way (0: never)
};

int Term(const TermOptions& o);

}  // namespace qmcli
