// SPDX-License-Identifier: MIT
// wiretalk as a process, its standard input a pipe, on a pseudo-terminal whose master
// reads what goes on the wire: the blocks it sends, a full port, and how it ends.

#include "pty_harness.h"
#include "wire_expect.h"

#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

class SenderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cable.LinkAs(dir.File("ttyS0"));
    }

    // Starts wiretalk and waits until it has set up its port.
    void StartReady() {
        Process::Options options;
        options.cwd = dir.path();
        talker = std::make_unique<Process>(WIRETALK_UNDER_TEST, options);
        ASSERT_TRUE(talker->ReadOutputContaining(kDescriptorLine)) << talker->output();
    }

    ScratchDir dir;
    PtyCable cable;
    std::unique_ptr<Process> talker;
};

struct Typed {
    const char *name;
    std::string input;              // standard input, closed after it
    std::vector<std::string> texts; // the text of each block on the wire
};

class TypedInputTest : public SenderTest, public ::testing::WithParamInterface<Typed> {};

TEST_P(TypedInputTest, SendsOneZeroFilledBlockPerPieceAndEchoesIt) {
    const Typed &c = GetParam();
    StartReady();
    talker->WriteInput(c.input);
    talker->CloseInput();
    std::string expected = Blocks(c.texts);
    std::string wire = cable.Read(expected.size());
    EXPECT_EQ(talker->Wait(), 0);
    wire += cable.Drain(milliseconds(100));
    EXPECT_EQ(wire, expected);
    talker->ReadOutputFor(kDeadline);
    EXPECT_EQ(talker->output(), kDescriptorLine + Echo(c.texts));
}

const std::string k99(99, 'a');

INSTANTIATE_TEST_SUITE_P(
    Lines, TypedInputTest,
    ::testing::Values(Typed{"ShortLine", "hello\n", {"hello\n"}}, Typed{"EmptyLine", "\n", {"\n"}},
                      Typed{"NinetyNineCharacters", k99 + "\n", {k99, "\n"}},
                      Typed{"LongLineInTwoPieces",
                            k99 + std::string(51, 'b') + "\n",
                            {k99, std::string(51, 'b') + "\n"}},
                      Typed{"UpperCaseQ", "Q\n", {"Q\n"}}, Typed{"BlankBeforeQ", " q\n", {" q\n"}},
                      Typed{"BlankAfterQ", "q \n", {"q \n"}},
                      Typed{"LongLineEndingInQ", k99 + "q\n" + "after\n", {k99, "q\n", "after\n"}},
                      Typed{"BytesOutsideAscii",
                            "\xec\x95\x88\xeb\x85\x95 \xe2\x9c\x93\n\xc7\xd1\xb1\xdb\xff\n",
                            {"\xec\x95\x88\xeb\x85\x95 \xe2\x9c\x93\n", "\xc7\xd1\xb1\xdb\xff\n"}},
                      Typed{"NulByteInALine", std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}},
                      Typed{"OnlyNulBytes",
                            std::string(150, '\0') + "\n",
                            {std::string(99, '\0'), std::string(51, '\0') + "\n"}},
                      Typed{"InvalidUtf8",
                            std::string("\xc0\x80\xed\xa0\x80\0\xfe\n", 8),
                            {std::string("\xc0\x80\xed\xa0\x80\0\xfe\n", 8)}},
                      Typed{"InputEndsInMidLine", "first\nlast", {"first\n", "last"}},
                      Typed{"NoInput", "", {}}),
    ::testing::PrintToStringParamName());

TEST_F(SenderTest, InputFromDevNullEndsAtOnceSendingNothing) {
    Process::Options options;
    options.cwd = dir.path();
    options.input_pipe = false;
    Process talker(WIRETALK_UNDER_TEST, options);
    EXPECT_EQ(talker.Wait(), 0);
    EXPECT_EQ(cable.Drain(milliseconds(100)), "");
    talker.ReadOutputFor(kDeadline);
    EXPECT_EQ(talker.output(), kDescriptorLine);
}

TEST_F(SenderTest, QuitLineEndsWithoutSendingIt) {
    StartReady();
    talker->WriteInput("one\nq\ntwo\n"); // input stays open: only the quit line ends it
    std::string wire = cable.Read(100);
    EXPECT_EQ(talker->Wait(), 0);
    wire += cable.Drain(milliseconds(100));
    EXPECT_EQ(wire, Block("one\n"));
    talker->ReadOutputFor(kDeadline);
    EXPECT_EQ(talker->output(), kDescriptorLine + Echo({"one\n"}));
}

// Nobody reads the far end: the port's output queue fills and the sender must wait,
// asleep, and lose no block. With the port's descriptor past FD_SETSIZE too, which
// select could not wait on and poll can.
class FullPortTest : public SenderTest, public ::testing::WithParamInterface<int> {};

TEST_P(FullPortTest, LosesNoBlockAndWaitsAsleep) {
    const int extra_descriptors = GetParam();
    if (extra_descriptors > 0 && !CanOpen(extra_descriptors + 64)) {
        GTEST_SKIP() << "the hard limit on open files is too low here";
    }
    Process::Options options;
    options.cwd = dir.path();
    options.extra_descriptors = extra_descriptors;
    options.wrap = extra_descriptors == 0; // valgrind keeps descriptors of its own near the limit
    talker = std::make_unique<Process>(WIRETALK_UNDER_TEST, options);
    const std::string descriptor_line = "fd====> " + std::to_string(3 + extra_descriptors) + "\n";
    ASSERT_TRUE(talker->ReadOutputContaining(descriptor_line)) << talker->output();

    const int kLines = 3000; // 300 kB: more than a pseudo-terminal holds
    std::vector<std::string> texts;
    std::string input;
    for (int i = 0; i < kLines; ++i) {
        texts.push_back("line " + std::to_string(i) + "\n");
        input += texts.back();
    }
    std::thread feeder([&] {
        talker->WriteInput(input);
        talker->CloseInput();
    });
    std::this_thread::sleep_for(milliseconds(500));
    long before = CpuTicks(talker->pid());
    std::this_thread::sleep_for(milliseconds(1000));
    long waited = CpuTicks(talker->pid()) - before;
    std::string expected = Blocks(texts);
    std::string wire = cable.Read(expected.size());
    feeder.join();
    EXPECT_EQ(talker->Wait(), 0);
    wire += cable.Drain(milliseconds(100));
    EXPECT_LT(waited, 20) << "ticks of CPU time while waiting for a full port";
    ASSERT_EQ(wire.size(), expected.size());
    EXPECT_TRUE(wire == expected) << "blocks lost, repeated or out of order";
}

INSTANTIATE_TEST_SUITE_P(Descriptors, FullPortTest, ::testing::Values(0, FD_SETSIZE + 13),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param == 0 ? std::string("Port3")
                                                    : std::string("PortPastFdSetSize");
                         });

// A standard input that cannot be read ends the program at once, sending nothing.
TEST_F(SenderTest, EndsWithInputErrorWhenItsInputCannotBeRead) {
    Process::Options options;
    options.cwd = dir.path();
    options.input_pipe = false;
    options.input_file = dir.path(); // a directory: every read fails with EISDIR
    options.error_file = dir.File("stderr.txt");
    Process talker(WIRETALK_UNDER_TEST, options);
    EXPECT_EQ(talker.Wait(), 1);
    talker.ReadOutputFor(kDeadline);
    EXPECT_EQ(talker.output(), kDescriptorLine + "input error\n");
    EXPECT_EQ(ReadFile(options.error_file), "wiretalk: standard input: Is a directory\n");
    EXPECT_EQ(cable.Drain(milliseconds(100)), "");
}

// A signal ends the sender at once, even while it waits for room on the port.
class SenderSignalTest : public SenderTest, public ::testing::WithParamInterface<int> {};

TEST_P(SenderSignalTest, EndsAtOnceWhileWaitingOnAFullPort) {
    Process::Options options;
    options.cwd = dir.path();
    options.output_file = dir.File("talk.txt");
    talker = std::make_unique<Process>(WIRETALK_UNDER_TEST, options);
    std::string typed;
    for (int i = 0; i < 5000; ++i) {
        typed += "line " + std::to_string(i) + "\n";
    }
    std::thread feeder([&] { talker->TryWriteInput(typed); });
    // Nobody reads the far end: 500 kB of blocks fill the port within moments.
    std::this_thread::sleep_for(milliseconds(500));
    talker->Signal(GetParam());
    EXPECT_EQ(talker->Wait(milliseconds(5000)), 128 + GetParam());
    feeder.join();
}

INSTANTIATE_TEST_SUITE_P(Signals, SenderSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(sigabbrev_np(info.param));
                         });

} // namespace
} // namespace wiretest
