// SPDX-License-Identifier: MIT
// Rates as B<rate> constants, through cfsetispeed and cfsetospeed alone. Where the
// constants are the rates themselves (the BSDs), any whole rate goes the same way.
#include "port/local/line_backend.h"
#include "port/local/line_rate.h"

#include <cerrno>
#include <climits>

#include <termios.h>

#include "port/serial_rates.h"

namespace {

constexpr bool kSpeedIsRate = B9600 == 9600;

} // namespace

bool LineCanRun(unsigned long baud) {
    return baud != 0 && (SerialRateConstant(baud) != B0 || (kSpeedIsRate && baud <= UINT_MAX));
}

unsigned long LineRateOf(speed_t speed) {
    if (kSpeedIsRate) {
        return speed;
    }
    for (const SerialRate &rate : kSerialRates) {
        // cppcheck-suppress useStlAlgorithm
        if (rate.constant == speed) {
            return rate.baud;
        }
    }
    return 0;
}

bool LineRateApply(int fd, struct termios *line, unsigned long baud) {
    if (!LineCanRun(baud)) {
        errno = EINVAL;
        return false;
    }
    const speed_t constant = SerialRateConstant(baud);
    const speed_t speed = constant != B0 ? constant : static_cast<speed_t>(baud);
    return cfsetispeed(line, speed) == 0 && cfsetospeed(line, speed) == 0 &&
           tcsetattr(fd, TCSANOW, line) == 0;
}
