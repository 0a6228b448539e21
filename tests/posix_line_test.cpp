// SPDX-License-Identifier: MIT
// The POSIX way of setting a line, as Cygwin and the BSDs build it, on a pseudo-terminal:
// a copy of wirelisten that sets rates as B<rate> constants through the C library's
// termios. A rate with a constant runs; any other is no rate on such a platform; and a
// frame whose setting fails outright (the GNU C library's tcsetattr reads the port back
// itself and fails with EINVAL when the parity or the data bits did not take, as on a
// pseudo-terminal) is named, not blamed on the rate.

#include "pty_harness.h"
#include "wire_expect.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <termios.h>

namespace wiretest {
namespace {

const Program kPosixListener{"wirelisten", WIRELISTEN_POSIX_LINE, "ttyS1"};

struct PosixCase {
    const char *name;
    std::vector<std::string> options;
    int status;          // 0: it runs
    speed_t speed;       // the speed it runs at
    std::string refused; // otherwise: what it says on standard error
};

const PosixCase kPosixCases[] = {
    {"RateWithAConstant", {"-b", "115200"}, 0, B115200, ""},
    {"BuildRate", {}, 0, BUILD_SPEED, ""},
    {"RateWithoutAConstant",
     {"-b", "31250"},
     2,
     B0,
     "wirelisten: this platform has no line speed of 31250 baud\n"
     "Try 'wirelisten --help' for more information.\n"},
    {"EvenParityAtTheRateItRuns",
     {"-p", "even"},
     255,
     B0,
     PortMessage(kPosixListener, "ttyS1", "port cannot take even parity")},
    {"SevenDataBitsAtTheRateItRuns",
     {"-d", "7"},
     255,
     B0,
     PortMessage(kPosixListener, "ttyS1", "port cannot take 7 data bits")},
};

class PosixLineTest : public ::testing::TestWithParam<PosixCase> {};

TEST_P(PosixLineTest, RunsTheRatesItHasAndNamesWhatThePortRefused) {
    const PosixCase &c = GetParam();
    OnePort port;
    // The port as the last run left it: at the build's rate, 8N1, input waiting.
    struct termios before;
    ASSERT_EQ(tcgetattr(port.cable.slave(), &before), 0);
    cfsetispeed(&before, BUILD_SPEED);
    cfsetospeed(&before, BUILD_SPEED);
    before.c_cflag |= CSTOPB;
    ASSERT_EQ(tcsetattr(port.cable.slave(), TCSANOW, &before), 0);
    port.cable.Write("pending\n");
    ASSERT_TRUE(port.cable.WaitPending(8));

    Process::Options options;
    options.args = c.options;
    options.input_pipe = false;
    options.error_file = port.dir.File("stderr.txt");
    auto listener = port.Start(kPosixListener, options);
    if (c.status != 0) {
        EXPECT_EQ(listener->Wait(), c.status);
        EXPECT_EQ(ReadFile(options.error_file), c.refused);
        struct termios now;
        ASSERT_EQ(tcgetattr(port.cable.slave(), &now), 0);
        EXPECT_EQ(now.c_cflag, before.c_cflag) << "the settings were not put back";
        EXPECT_EQ(port.cable.Pending(), 8u) << "the pending input was flushed";
        return;
    }
    ASSERT_NE(AwaitStartup(*listener), std::string::npos) << listener->output();
    struct termios tio;
    ASSERT_EQ(tcgetattr(port.cable.slave(), &tio), 0);
    ExpectLineSettings(tio, c.speed);
    EXPECT_EQ(port.cable.Pending(), 0u) << "the pending input was not discarded";
    EXPECT_EQ(ReadFile(options.error_file), "");
}

INSTANTIATE_TEST_SUITE_P(Lines, PosixLineTest, ::testing::ValuesIn(kPosixCases),
                         ::testing::PrintToStringParamName());

} // namespace
} // namespace wiretest
