// SPDX-License-Identifier: MIT
#include "line_rate.h"

#include <cerrno>
#include <climits>
#include <cstring>

// The kernel's termios, not the C library's.
#include <asm/ioctls.h>
#include <asm/termbits.h>

// <sys/ioctl.h> would bring the C library's termios types with it.
extern "C" int ioctl(int fd, unsigned long request, ...);

namespace wiretest {

bool SetAnyRate(int fd, const RateWords &words, unsigned long baud) {
    if (baud == 0 || baud > UINT_MAX) {
        errno = EINVAL;
        return false;
    }
    struct termios2 line;
    memset(&line, 0, sizeof line);
    line.c_iflag = static_cast<tcflag_t>(words.iflag);
    line.c_oflag = static_cast<tcflag_t>(words.oflag);
    // The rate in the speed fields, the input rate the same (CIBAUD clear).
    line.c_cflag = (static_cast<tcflag_t>(words.cflag) & ~(CBAUD | (CBAUD << IBSHIFT))) | BOTHER;
    line.c_lflag = static_cast<tcflag_t>(words.lflag);
    line.c_ispeed = static_cast<speed_t>(baud);
    line.c_ospeed = static_cast<speed_t>(baud);
    return ioctl(fd, TCSETS2, &line) == 0;
}

bool ReadReportedRate(int fd, ReportedRate *rate) {
    struct termios2 now;
    if (ioctl(fd, TCGETS2, &now) != 0) {
        return false;
    }
    rate->output = now.c_ospeed;
    // An input rate of 0 means the output rate.
    rate->input = now.c_ispeed != 0 ? now.c_ispeed : now.c_ospeed;
    return true;
}

} // namespace wiretest
