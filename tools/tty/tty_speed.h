// Rates a pty carries beyond the standard Bnnn (termios2's BOTHER), which
// <termios.h> cannot name.
#pragma once

#include <cstdint>

namespace qmcli {

// The rate set on fd with BOTHER; false when it has a standard Bnnn (or
// cannot be read).
bool CustomRate(int fd, uint32_t* baud);
// Sets fd's rate to `baud` with BOTHER, both directions, nothing else.
bool SetCustomRate(int fd, uint32_t baud);

}  // namespace qmcli
