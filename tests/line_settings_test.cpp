// SPDX-License-Identifier: MIT
// The line options on a pseudo-terminal: any whole rate (kept by the pty and read back
// through termios2), stop bits and both kinds of flow control applied, the frames a pty
// cannot carry refused with the port left as it was, and the speed chosen at build time.

#include "line_rate.h"
#include "pty_harness.h"
#include "wire_expect.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <termios.h>

namespace wiretest {
namespace {

struct LineCase {
    const char *name;
    std::vector<std::string> options;
    unsigned long rate; // what the port reports as it runs (TCGETS2)
    tcflag_t cflag;     // the control word's frame and flow bits
    tcflag_t iflag;
    std::string refused;          // "": it runs; else the reason on standard error
    unsigned long before = 12345; // the rate the port was at before
};
const tcflag_t kFrameBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

const LineCase kLineCases[] = {
    {"MidiRate", {"-b", "31250"}, 31250, CS8, IGNBRK | INPCK, ""},
    {"DmxRateTwoStopBits", {"-b", "250000", "-s", "2"}, 250000, CS8 | CSTOPB, IGNBRK | INPCK, ""},
    {"BootLoaderRate", {"--baud=74880"}, 74880, CS8, IGNBRK | INPCK, ""},
    {"HardwareFlow", {"-f", "hard"}, BUILD_BAUD, CS8 | CRTSCTS, IGNBRK | INPCK, ""},
    {"SoftwareFlow", {"--flow", "soft"}, BUILD_BAUD, CS8, IGNBRK | INPCK | IXON | IXOFF, ""},
    // A pseudo-terminal forces 8 data bits and no parity.
    {"SevenDataBits", {"-d", "7"}, 0, 0, 0, "port cannot take 7 data bits"},
    {"FiveDataBitsAtACustomRate",
     {"-b", "31250", "-d", "5"},
     0,
     0,
     0,
     "port cannot take 5 data bits"},
    {"EvenParity", {"-p", "even"}, 0, 0, 0, "port cannot take even parity"},
    {"MarkParity", {"--parity=mark"}, 0, 0, 0, "port cannot take mark parity"},
    // Already at the rate, the frame alone is new: the frame is named, not the rate.
    {"SevenDataBitsAtTheRateItRuns",
     {"-d", "7"},
     0,
     0,
     0,
     "port cannot take 7 data bits",
     BUILD_BAUD},
    {"EvenParityAtTheRateItRuns",
     {"-p", "even"},
     0,
     0,
     0,
     "port cannot take even parity",
     BUILD_BAUD},
};

class LineSettingsTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineSettingsTest, AppliesTheLineOrRefusesItLeavingThePortAsItWas) {
    const LineCase &c = GetParam();
    OnePort port;
    // The port as another program left it: at its rate, with input waiting.
    ASSERT_TRUE(SetAnyRate(port.cable.slave(), {IGNBRK, 0, CS8 | CREAD | CLOCAL, 0}, c.before));
    port.cable.Write("pending\n");
    ASSERT_TRUE(port.cable.WaitPending(8));

    Process::Options options;
    options.args = c.options;
    options.input_pipe = false;
    options.error_file = port.dir.File("stderr.txt");
    auto listener = port.Start(kListener, options);
    if (!c.refused.empty()) {
        EXPECT_EQ(listener->Wait(), 255);
        EXPECT_EQ(ReadFile(options.error_file), PortMessage(kListener, "ttyS1", c.refused));
        ReportedRate rate;
        ASSERT_TRUE(ReadReportedRate(port.cable.slave(), &rate));
        EXPECT_EQ(rate.output, c.before) << "the rate was not put back";
        struct termios now;
        ASSERT_EQ(tcgetattr(port.cable.slave(), &now), 0);
        EXPECT_EQ(now.c_iflag, tcflag_t{IGNBRK}) << "the settings were not put back";
        EXPECT_EQ(port.cable.Pending(), 8u) << "the pending input was flushed";
        return;
    }
    ASSERT_NE(AwaitStartup(*listener), std::string::npos) << listener->output();
    ReportedRate rate;
    ASSERT_TRUE(ReadReportedRate(port.cable.slave(), &rate));
    EXPECT_EQ(rate.output, c.rate);
    EXPECT_EQ(rate.input, c.rate);
    struct termios tio;
    ASSERT_EQ(tcgetattr(port.cable.slave(), &tio), 0);
    EXPECT_EQ(tio.c_cflag & kFrameBits, c.cflag);
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
    EXPECT_EQ(tio.c_iflag, c.iflag);
    const bool soft = (c.iflag & IXON) != 0;
    EXPECT_EQ(tio.c_cc[VSTART], soft ? 0x11 : 0) << "XON";
    EXPECT_EQ(tio.c_cc[VSTOP], soft ? 0x13 : 0) << "XOFF";
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_EQ(port.cable.Pending(), 0u) << "the pending input was not discarded";
    EXPECT_EQ(ReadFile(options.error_file), "");
}

INSTANTIATE_TEST_SUITE_P(Lines, LineSettingsTest, ::testing::ValuesIn(kLineCases),
                         ::testing::PrintToStringParamName());

// A copy of wirelisten built with another default speed than this build's applies it.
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
