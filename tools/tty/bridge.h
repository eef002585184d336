// The tty bridge: a pty whose slave is the port for ordinary serial
// software. The data goes both ways; the termios settings a program puts
// on the slave (rate, custom rates too, stop bits, CRTSCTS, IXON/IXOFF)
// become the port's line settings before any byte it writes after them,
// and only once the bytes it wrote before have left; a rate the board's
// clock cannot make is written back as the rate the port keeps, as a
// Linux serial driver writes back the rate it really set. Each program
// that opens the link finds it as a serial port is at open: nothing that
// came while nobody had it open, no exclusive mode left by the last one,
// DTR and RTS raised by the open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/port_line.h"
#include "tools/tty/control.h"
#include "tools/tty/pty.h"
#include "tools/tty/tty.h"

namespace qmcli {

class Bridge {
public:
    // Takes the port and makes the pty (and starts the program of --run).
    explicit Bridge(const TtyOptions& o);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    // Moves data and carries out settings until stopped, the program of
    // --run has ended and its bytes have left, or the driver went away.
    // The exit code: the program's, or 1 when the driver went away.
    int run();

private:
    // Makes `cur` the port's settings once what was written before has
    // left. `id` is what to wait for, 0 when the port keeps its own (the
    // rate was written back to the pty); `nearest` when the rate asked for
    // became the nearest the clock makes (the pty is to show it).
    struct Applied {
        uint64_t id = 0;
        bool nearest = false;
    };

    void takeWritten();
    qm::LineSettings wanted(const Asked& cur, bool whole);
    Applied apply(const Asked& cur, bool whole);
    void followSettings();
    void followPort();
    void lastClose(bool reopened);
    void firstOpen();
    bool serve(Control::Client& c, ttyctl::Reply* r);
    bool childDone();

    TtyOptions o_;
    std::string preload_;
    PortLine line_;
    qm::Port& port_;
    Pty pty_;
    Asked seen_;
    uint32_t settingsVersion_ = 0;
    // Programs with the link open (counted from the events the loop reads;
    // taken as always one when they cannot be counted).
    int open_ = 0;
    uint64_t droppedWhileClosed_ = 0;
    bool droppedByB0_ = false;  // DTR dropped by a rate of 0
    std::unique_ptr<Control> control_;
    std::vector<uint8_t> toPty_;
    size_t toPtyAt_ = 0;
    pid_t child_ = -1;
    int exitCode_ = 0;
};

// The preload library's path: beside the running quillmar.
std::string PreloadPath();
extern const char* const kPreloadName;

}  // namespace qmcli
