// SPDX-License-Identifier: MIT
// The line speed chosen at build time reaches the port. This binary links a copy of
// the serial line code built for BUILD_SPEED.

#include "pty_harness.h"
#include "serial_line.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

namespace wiretest {
namespace {

TEST(LineSpeed, AppliesTheSpeedChosenAtBuildTime) {
    PtyCable cable;
    int fd = SerialLineOpen(cable.slave_name().c_str(), kSerialLineReceiver);
    ASSERT_GE(fd, 0);
    struct termios tio;
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), speed_t{BUILD_SPEED});
    EXPECT_EQ(tio.c_cflag, tcflag_t{BUILD_SPEED | CS8 | CREAD | CLOCAL});
    close(fd);
}

} // namespace
} // namespace wiretest
