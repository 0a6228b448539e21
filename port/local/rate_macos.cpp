// SPDX-License-Identifier: MIT
// macOS (untested here): a rate with a constant through the speed calls, any other as
// the record at 9600 and then the rate on its own through IOSSIOSPEED.
#include "port/local/line_backend.h"
#include "port/local/line_rate.h"

#include <cerrno>
#include <climits>

#include <IOKit/serial/ioss.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "port/serial_rates.h"

bool LineCanRun(unsigned long baud) {
    return baud != 0 && baud <= UINT_MAX;
}

unsigned long LineRateOf(speed_t speed) {
    return speed; // the constants are the rates
}

bool LineRateApply(int fd, struct termios *line, unsigned long baud) {
    const bool constant = SerialRateConstant(baud) != B0;
    const speed_t speed = constant ? static_cast<speed_t>(baud) : B9600;
    if (cfsetispeed(line, speed) != 0 || cfsetospeed(line, speed) != 0 ||
        tcsetattr(fd, TCSANOW, line) != 0) {
        return false;
    }
    speed_t any = static_cast<speed_t>(baud);
    return constant || ioctl(fd, IOSSIOSPEED, &any) == 0;
}
