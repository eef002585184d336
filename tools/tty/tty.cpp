// quillmar tty: the port as a Linux pty for any serial program (the
// bridge is tools/tty/bridge.*; the preload library that gives programs
// on the link the modem lines, breaks and drains is tty_preload.cpp).
#include "tools/tty/tty.h"

#include <memory>
#include <string>
#include <vector>

#include "tools/quillmar/subcommands.h"
#include "tools/tty/bridge.h"

namespace qmcli {

std::vector<std::string> g_ttyRun;

std::function<int()> AddTty(CLI::App* tty) {
    auto o = std::make_shared<TtyOptions>();
    tty->add_option("PORT", o->port, "port")->required();
    tty->add_option("--link", o->link, "symlink to create to the pty (removed on exit)");
    tty->add_option("--closing-wait", o->closingWait,
                    "seconds the bytes a --run program wrote may take to leave after it ended (then "
                    "they are discarded)")
        ->capture_default_str();
    tty->add_flag("--run", o->runFlag, "PROGRAM ARGS...: run a program with the whole serial port (last option)");
    tty->footer(
        "\nThe pty's termios settings (any rate the board makes, custom ones too; stop bits,\n"
        "CRTSCTS, IXON/IXOFF) become the port's. A pty keeps 8 bits without parity and has no\n"
        "modem lines, break or drain; a program run with --run (or with LD_PRELOAD=" + std::string(kPreloadName) + ")\n"
        "gets those too: data bits, parity, DTR/RTS/CTS/DSR/CD/RI, break, tcdrain.\nExamples:\n"
        "  quillmar tty 0 --link ttyQ0 &\n  picocom -b 115200 ttyQ0\n"
        "  quillmar tty 0 --link ttyQ0 --run mbpoll -a 1 -r 1 -c 10 -b 19200 ttyQ0\n"
        "  python3 -c \"import serial; s = serial.Serial('ttyQ0', 921600, rtscts=True)\"");
    return [o] {
        o->run = g_ttyRun;
        return Tty(*o);
    };
}

int Tty(const TtyOptions& o) {
    Bridge bridge(o);
    return bridge.run();
}

}  // namespace qmcli
