// SPDX-License-Identifier: MIT
// wiretalk --test on a pseudo-terminal whose master nobody reads: the port fills and
// takes nothing more. The sender keeps its limits, asleep, and says the port is still.

#include "pty_harness.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

const char kNothingMore[] =
    "wiretalk: ttyS0: the port takes nothing more: the end block is not sent\n";
// The status line of a port that took nothing from its second second on.
const char kStill[] = " 0 bytes/s, the port has taken nothing for ";

struct StallCase {
    const char *name;
    std::vector<std::string> args; // after --test
    enum Then {
        kNothing, // the run ends by itself
        kStop,    // SIGINT
        kRead,    // the far end reads again
    } then;
    int status;
};

const StallCase kStallCases[] = {
    // The time runs out while the port takes nothing: the end block gets its second.
    {"SecondsEndTheRun", {"--seconds", "2"}, StallCase::kNothing, 1},
    // Far more blocks than the port holds: a stop ends the wait.
    {"ACountIsEndedByAStop", {"--count", "100000"}, StallCase::kStop, 1},
    {"ACountGoesOnOnceThePortTakesMore", {"--count", "1000"}, StallCase::kRead, 0},
    // Both limits: the time ends it, with the count far away.
    {"SecondsEndACountedRun", {"--count", "100000", "--seconds", "2"}, StallCase::kNothing, 1},
};

// The number after text in output; -1 without it.
long NumberAfter(const std::string &output, const std::string &text) {
    const size_t at = output.find(text);
    return at == std::string::npos ? -1 : strtol(output.c_str() + at + text.size(), nullptr, 10);
}

// The longest time a status line of output says the port had taken nothing, at 0 bytes/s,
// in seconds; -1 without one. The lines come a second apart, but a loaded machine may
// wake the sender late for one and on time for the next, so a given count may be skipped.
long LongestStill(const std::string &output) {
    long longest = -1;
    for (size_t at = output.find(kStill); at != std::string::npos;
         at = output.find(kStill, at + 1)) {
        longest = std::max(longest, NumberAfter(output.substr(at), kStill));
    }
    return longest;
}

class StalledPortTest : public ::testing::TestWithParam<StallCase> {
  protected:
    void SetUp() override {
        cable.LinkAs(dir.File("ttyS0"));
    }
    std::string Errors() const {
        return ReadFile(dir.File("talk.err"));
    }

    ScratchDir dir;
    PtyCable cable;
};

TEST_P(StalledPortTest, KeepsItsLimitsAsleep) {
    const StallCase &c = GetParam();
    Process::Options options;
    options.cwd = dir.path();
    options.error_file = dir.File("talk.err");
    options.args = {"--test"};
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    Process sender(WIRETALK_UNDER_TEST, options);

    // From the first status line, with the port full, to the third second (a timed run
    // has ended by then): a sender that polled without sleeping would spend most of it.
    ASSERT_TRUE(sender.ReadOutputContaining("     1 s  sent ")) << sender.output() << Errors();
    const long before = CpuTicks(sender.pid());
    const std::string seen = c.then == StallCase::kNothing ? "summary  sent " : "     3 s  sent ";
    ASSERT_TRUE(sender.ReadOutputContaining(seen)) << sender.output() << Errors();
    const long ticks = CpuTicks(sender.pid()) - before;
    EXPECT_LT(ticks, 30) << "ticks of CPU time with a port that takes nothing";

    std::string wire;
    if (c.then == StallCase::kStop) {
        sender.Signal(SIGINT);
    } else if (c.then == StallCase::kRead) {
        wire = cable.Drain(milliseconds(1000));
    }
    EXPECT_EQ(sender.Wait(), c.status) << Errors();
    sender.ReadOutputFor(kDeadline);
    const std::string &out = sender.output();
    EXPECT_GE(LongestStill(out), 2) << out;
    if (c.status == 0) {
        EXPECT_EQ(Errors(), "");
        EXPECT_EQ(NumberAfter(out, "summary  sent "), 1000) << out;
        EXPECT_EQ(NumberAfter(out, " blocks and the end block, "),
                  static_cast<long>(wire.size() + cable.Drain(milliseconds(100)).size()))
            << out;
    } else {
        EXPECT_EQ(Errors(), kNothingMore);
        EXPECT_EQ(out.find("the end block,"), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Sender, StalledPortTest, ::testing::ValuesIn(kStallCases),
                         ::testing::PrintToStringParamName());

} // namespace
} // namespace wiretest
