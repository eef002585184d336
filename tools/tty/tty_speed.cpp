// A file of its own: the kernel's termbits header and the C library's
// <termios.h> define the same names differently.
#include "tools/tty/tty_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace qmcli {

bool CustomRate(int fd, uint32_t* baud) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0 || (t.c_cflag & CBAUD) != BOTHER) return false;
    *baud = t.c_ospeed;
    return true;
}

bool SetCustomRate(int fd, uint32_t baud) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = t.c_ispeed = baud;
    return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace qmcli
