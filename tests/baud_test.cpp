// SPDX-License-Identifier: MIT
// The line speed chosen at build time reaches the port: a copy of wirelisten built with
// another default speed than this build's.

#include "pty_harness.h"
#include "wire_expect.h"

#include <gtest/gtest.h>
#include <termios.h>

namespace wiretest {
namespace {

TEST(LineSpeed, AppliesTheSpeedChosenAtBuildTime) {
    OnePort port;
    const Program other_baud{"wirelisten", WIRELISTEN_OTHER_BAUD, "ttyS1"};
    auto listener = port.Start(other_baud);
    ASSERT_NE(AwaitStartup(*listener), std::string::npos) << listener->output();
    struct termios tio;
    ASSERT_EQ(tcgetattr(port.cable.slave(), &tio), 0);
    ExpectLineSettings(tio, OTHER_SPEED);
}

} // namespace
} // namespace wiretest
