// SPDX-License-Identifier: MIT
// Lines typed to wiretalk as wirelisten shows them, the two programs on the two ends of
// one cable. The harness carries the bytes from one pseudo-terminal master to the other,
// at the pace of a slow line a few bytes at a time, so blocks arrive in pieces as they do
// on a real cable, or as fast as they come; and a long soak through the link with the
// cable pulled mid-stream.

#include "line_rate.h"
#include "pty_harness.h"
#include "wire_expect.h"

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

// Both programs on the two ends of a cable, each on a port of its own.
class LinkedPorts : public ::testing::Test {
  protected:
    // Starts wirelisten with args, and waits for its start-up output.
    void StartListener(const std::vector<std::string> &args = {}) {
        Process::Options options;
        options.cwd = ports.dir.path();
        options.input_pipe = false;
        options.args = args;
        listener = std::make_unique<Process>(WIRELISTEN_UNDER_TEST, options);
        startup = AwaitStartup(*listener);
        ASSERT_NE(startup, std::string::npos) << listener->output();
    }
    // The text the listener has received so far.
    std::string Since() const {
        return Received(listener->output().substr(startup));
    }

    TwoPorts ports;
    std::unique_ptr<Process> listener;
    size_t startup = 0;
};

struct LinkCase {
    const char *name;
    std::vector<std::string> line; // the line options, for both ends
    int bytes_per_second;          // the carrier's pace; 0: as fast as the bytes come
    std::string typed;
    unsigned long rate; // what both ports report as they run (TCGETS2)
};

const LinkCase kLinkCases[] = {
    {"DefaultLineAtA4800BaudPace",
     {},
     480, // 4800 baud, 10 bits a byte
     "hello\n" + std::string(120, 'x') + "...end\n" +
         "\xec\x95\x88\xeb\x85\x95\xed\x95\x98\xec\x84\xb8\xec\x9a\x94, "
         "\xc3\xbcn\xc3\xaf"
         "c\xc3\xb6"
         "d\xc3\xa9 \xe2\x9c\x93\n" // UTF-8
         "\xc7\xd1\xb1\xdb\n"       // EUC-KR
         "\n"
         "q \n",
     BUILD_BAUD},
    // The DMX line: a rate with no B constant, two stop bits.
    {"At250000BaudWithTwoStopBits",
     {"-b", "250000", "-s", "2"},
     0,
     "at 250000 baud\n" + std::string(150, 'z') + "\n",
     250000},
};

class TypedLinesTest : public LinkedPorts, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(TypedLinesTest, TypedLinesAppearAtTheListenerExactlyAndInOrder) {
    const LinkCase &c = GetParam();
    auto &[dir, talk_cable, listen_cable] = ports;
    ASSERT_NO_FATAL_FAILURE(StartListener(c.line));

    Process::Options talk_options;
    talk_options.cwd = dir.path();
    talk_options.args = c.line;
    Process talker(WIRETALK_UNDER_TEST, talk_options);
    ASSERT_TRUE(talker.ReadOutputContaining(kDescriptorLine));

    auto wire = std::make_unique<WireCarrier>(talk_cable, listen_cable, c.bytes_per_second);
    talker.WriteInput(c.typed);
    talker.CloseInput();
    EXPECT_EQ(talker.Wait(), 0);

    EXPECT_TRUE(listener->ReadOutputUntil([&](const std::string &out) {
        return BackWaiting(out) && Received(out.substr(startup)).size() >= c.typed.size();
    })) << Since();
    EXPECT_EQ(Since(), c.typed);
    for (const PtyCable *cable : {&talk_cable, &listen_cable}) {
        ReportedRate rate;
        ASSERT_TRUE(ReadReportedRate(cable->slave(), &rate));
        EXPECT_EQ(rate.output, c.rate);
        EXPECT_EQ(rate.input, c.rate);
    }

    // The listener ends as the cable is pulled, so a run under valgrind sees it exit.
    wire.reset();
    listen_cable.CloseFar();
    EXPECT_EQ(listener->Wait(), 1);
    listener->ReadOutputFor(kDeadline);
    EXPECT_EQ(Since(), c.typed + "read error\n");
}

INSTANTIATE_TEST_SUITE_P(Lines, TypedLinesTest, ::testing::ValuesIn(kLinkCases),
                         ::testing::PrintToStringParamName());

class Soak : public LinkedPorts {};

TEST_F(Soak, LinesThroughTheLinkArriveOnceAndInOrderUntilTheCableIsPulled) {
    const int kLines = 30000;
    std::mt19937 random(2024);
    std::string typed;
    for (int i = 0; i < kLines; ++i) {
        // Some lines are longer than one block.
        typed += "line " + std::to_string(i) + " " +
                 std::string(random() % 140, 'a' + static_cast<char>(i % 26)) + "\n";
    }

    auto &[dir, talk_cable, listen_cable] = ports;
    ASSERT_NO_FATAL_FAILURE(StartListener());

    Process::Options options;
    options.cwd = dir.path();
    options.output_file = dir.File("talk.txt");
    Process talker(WIRETALK_UNDER_TEST, options);
    auto wire = std::make_unique<WireCarrier>(talk_cable, listen_cable, 0);
    std::thread feeder([&] { talker.TryWriteInput(typed); });

    // Pull the cable halfway through.
    listener->ReadOutputUntil(
        [&](const std::string &out) { return out.size() > startup + typed.size() / 2; });
    wire.reset();
    talk_cable.CloseFar();
    listen_cable.CloseFar();

    EXPECT_EQ(listener->Wait(), 1);
    listener->ReadOutputFor(kDeadline);
    std::string got = Since();
    const std::string kReadError = "read error\n";
    ASSERT_GE(got.size(), kReadError.size());
    EXPECT_EQ(got.substr(got.size() - kReadError.size()), kReadError);
    got.resize(got.size() - kReadError.size());
    EXPECT_GT(got.size(), typed.size() / 3);
    // What arrived is the typed text from its start: nothing lost, repeated or reordered
    // before the cut.
    EXPECT_TRUE(typed.compare(0, got.size(), got) == 0) << "the received text is no prefix";

    EXPECT_EQ(talker.Wait(), 1);
    feeder.join();
    std::string echo = ReadFile(options.output_file);
    const std::string kWriteError = "write error\n";
    ASSERT_GE(echo.size(), kWriteError.size());
    EXPECT_EQ(echo.substr(echo.size() - kWriteError.size()), kWriteError);
}

} // namespace
} // namespace wiretest
