// SPDX-License-Identifier: MIT
// wiretalk's plain modes on a pseudo-terminal whose master nobody reads: the port fills
// and takes nothing more. The sender sleeps until it takes more, then sends the rest.

#include "pty_harness.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

const int kLines = 3000;

struct StalledModeCase {
    const char *name;
    std::vector<std::string> args; // before the port
    bool hex_input;                // the input's lines hold hex bytes
    size_t wire_bytes;             // what reaches the far end once it reads
};

// "line 0 of the input\n" and on: 20 to 23 bytes a line, so a block each.
std::string TextLines() {
    std::string text;
    for (int i = 0; i < kLines; ++i) {
        text += "line " + std::to_string(i) + " of the input\n";
    }
    return text;
}

const size_t kTextBytes = TextLines().size();

const StalledModeCase kStalledModeCases[] = {
    {"Blocks", {}, false, kLines * 100},
    {"BlocksWithALineDelay", {"--line-delay", "1"}, false, kLines * 100},
    {"Raw", {"--raw"}, false, kTextBytes},
    {"RawWithCrlf", {"--raw", "--eol", "crlf"}, false, kTextBytes + kLines},
    {"Hex", {"--hex"}, true, kLines * 10}, // the bytes of each line, no line end
};

class StalledModeTest : public ::testing::TestWithParam<StalledModeCase> {
  protected:
    void SetUp() override {
        cable.LinkAs(dir.File("ttyS0"));
    }

    ScratchDir dir;
    PtyCable cable;
};

TEST_P(StalledModeTest, SleepsWhileThePortTakesNothing) {
    const StalledModeCase &c = GetParam();
    std::string input;
    if (c.hex_input) {
        for (int i = 0; i < kLines; ++i) {
            input += "01 02 03 04 05 06 07 08 09 0a\n";
        }
    } else {
        input = TextLines();
    }
    WriteText(dir.File("input"), input);
    Process::Options options;
    options.cwd = dir.path();
    options.input_pipe = false;
    options.input_file = dir.File("input");
    options.output_file = dir.File("talk.out");
    options.error_file = dir.File("talk.err");
    options.args = c.args;
    Process sender(WIRETALK_UNDER_TEST, options);

    // The port holds a few kB: a second fills it. A sender that polled without sleeping
    // would spend most of the three seconds after.
    std::string wire = cable.ReadAvailable(1, milliseconds(5000));
    ASSERT_FALSE(wire.empty()) << ReadFile(dir.File("talk.err"));
    Eventually([] { return false; }, milliseconds(1000));
    const long before = CpuTicks(sender.pid());
    Eventually([] { return false; }, milliseconds(3000));
    const long ticks = CpuTicks(sender.pid()) - before;
    EXPECT_LT(ticks, 30) << "ticks of CPU time with a port that takes nothing";
    ASSERT_FALSE(sender.Ended()) << "the port took everything: it never stalled";

    // The far end reads again: every byte goes, and the session ends as it would have.
    wire += cable.Drain(milliseconds(1000));
    EXPECT_EQ(sender.Wait(), 0) << ReadFile(dir.File("talk.err"));
    EXPECT_EQ(wire.size() + cable.Drain(milliseconds(100)).size(), c.wire_bytes);
    EXPECT_EQ(ReadFile(dir.File("talk.err")), "");
}

INSTANTIATE_TEST_SUITE_P(Sender, StalledModeTest, ::testing::ValuesIn(kStalledModeCases),
                         ::testing::PrintToStringParamName());

} // namespace
} // namespace wiretest
