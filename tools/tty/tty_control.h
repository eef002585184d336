// What a program on a tty link asks of the port beyond what a pty carries
// (data bits and parity, modem lines, break, a drain that waits for the
// line), sent by the preload library to the bridge that serves the link.
// One request and one reply per connection, on a Unix seqpacket socket in
// the abstract namespace named after the pty's device number and a random
// part, so the library finds the bridge of any link from the descriptor
// alone and nobody can take the name first. Each side checks the other's
// user: the bridge lets in whom the namespace's policy admits, the
// library talks only to the user owning the pty (or root).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace ttyctl {

enum Op : uint32_t {
    kGet = 1,       // the frame the port runs (reply: cflag bits, rate)
    kSet = 2,       // a whole termios: the port's settings, then the pty's
    kModemGet = 3,  // reply: TIOCM_* bits in value
    kModemSet = 4,  // arg: TIOCM_* bits (DTR, RTS)
    kModemBis = 5,
    kModemBic = 6,
    kModemWait = 7,  // arg: TIOCM_* lines; the reply comes when one changes
    kCounts = 8,     // reply: counts[] as TIOCGICOUNT has them
    kBreak = 9,      // arg: milliseconds of break, after what was written
    kBreakOn = 10,
    kBreakOff = 11,
    kDrain = 12,  // reply once every byte written before has left the port
    kFlush = 13,  // arg: TCIFLUSH, TCOFLUSH or TCIOFLUSH
};

struct Request {
    uint32_t op = 0;
    uint32_t arg = 0;
    // kSet: the C library's termios fields, and the rate (standard or
    // custom) the program asked for.
    uint32_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
    uint8_t cc[32] = {};
    uint32_t rate = 0;
};

struct Reply {
    int32_t error = 0;  // 0, or the errno the call returns
    uint32_t value = 0;
    uint32_t cflag = 0;  // kGet, kSet: CSIZE, PARENB, PARODD, CMSPAR, CSTOPB, CRTSCTS in force
    uint32_t rate = 0;   // kGet, kSet: the rate in force
    // kCounts: TIOCGICOUNT's cts, dsr, rng, dcd, rx, tx, frame, overrun,
    // parity, brk, buf_overrun
    uint32_t counts[11] = {};
};

// The start of the abstract socket names (leading NUL included) of the
// bridges of the pty `rdev`. A bridge adds 32 random hex digits, so that no
// one can take its name before it does; the library finds the names in
// /proc/net/unix, and talks only to one whose peer is the pty's owner or
// root.
inline std::string SocketPrefix(dev_t rdev) {
    char name[64];
    int n = std::snprintf(name, sizeof name, "%cquillmar-tty-%llx-", 0, static_cast<unsigned long long>(rdev));
    return std::string(name, static_cast<size_t>(n));
}

}  // namespace ttyctl
