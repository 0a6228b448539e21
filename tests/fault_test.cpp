// SPDX-License-Identifier: MIT
// Randomised streams, a soak through the whole link with the cable pulled mid-stream,
// and the programs ended by signals while they wait.

#include "pty_harness.h"
#include "wire_expect.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

// Random bytes that are neither zero nor '=', so no run of them reads as a banner.
std::string RandomText(std::mt19937 &random, size_t length) {
    std::uniform_int_distribution<int> byte(1, 255);
    std::string text;
    while (text.size() < length) {
        char c = static_cast<char>(byte(random));
        if (c != '=') {
            text += c;
        }
    }
    return text;
}

std::unique_ptr<Process> StartListener(const ScratchDir &dir, size_t &startup) {
    Process::Options options;
    options.cwd = dir.path();
    options.input_pipe = false;
    auto listener = std::make_unique<Process>(WIRELISTEN_UNDER_TEST, options);
    startup = AwaitStartup(*listener);
    return listener;
}

class RandomStreamTest : public ::testing::TestWithParam<unsigned> {};

// Blocks of random text with zero filler and runs of bytes without zeros, cut into
// pieces of every length from 1 to 300 bytes in a random order and written with short
// pauses, so the listener's reads take anything from 1 byte to its whole buffer.
TEST_P(RandomStreamTest, ListenerPrintsEveryNonZeroByteInOrder) {
    std::mt19937 random(GetParam());
    std::vector<size_t> pieces(300);
    std::iota(pieces.begin(), pieces.end(), 1);
    std::shuffle(pieces.begin(), pieces.end(), random);
    const size_t total = std::accumulate(pieces.begin(), pieces.end(), size_t{0});
    std::string stream;
    while (stream.size() < total) {
        if (random() % 3 != 0) {
            stream += Block(RandomText(random, random() % 100));
        } else {
            stream += RandomText(random, 1 + random() % 400);
        }
    }
    stream.resize(total);
    std::string expected;
    for (char c : stream) {
        if (c != '\0') {
            expected += c;
        }
    }

    ScratchDir dir;
    PtyCable cable;
    cable.LinkAs(dir.File("ttyS1"));
    size_t startup = 0;
    auto listener = StartListener(dir, startup);
    ASSERT_NE(startup, std::string::npos) << listener->output();

    std::uniform_int_distribution<int> pause_us(0, 2000);
    size_t at = 0;
    for (size_t n : pieces) {
        cable.Write(stream.substr(at, n));
        at += n;
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    }
    listener->ReadOutputUntil([&](const std::string &out) {
        return out.size() - startup >= expected.size() && BackWaiting(out) &&
               Received(out.substr(startup)).size() >= expected.size();
    });
    std::string got = Received(listener->output().substr(startup));
    EXPECT_TRUE(got == expected) << "bytes lost, changed or out of order: "
                                 << FirstDifference(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomStreamTest, ::testing::Range(1u, 9u));

TEST(Soak, LinesThroughTheLinkArriveOnceAndInOrderUntilTheCableIsPulled) {
    const int kLines = 30000;
    std::mt19937 random(2024);
    std::string typed;
    for (int i = 0; i < kLines; ++i) {
        // Some lines are longer than one block.
        typed += "line " + std::to_string(i) + " " +
                 std::string(random() % 140, 'a' + static_cast<char>(i % 26)) + "\n";
    }

    TwoPorts ports;
    auto &[dir, talk_cable, listen_cable] = ports;
    size_t startup = 0;
    auto listener = StartListener(dir, startup);
    ASSERT_NE(startup, std::string::npos) << listener->output();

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
    std::string got = Received(listener->output().substr(startup));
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

class SenderSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(SenderSignalTest, EndsAtOnceWhileWaitingOnAFullPort) {
    ScratchDir dir;
    PtyCable cable;
    cable.LinkAs(dir.File("ttyS0"));
    Process::Options options;
    options.cwd = dir.path();
    options.output_file = dir.File("talk.txt");
    Process talker(WIRETALK_UNDER_TEST, options);
    std::string typed;
    for (int i = 0; i < 5000; ++i) {
        typed += "line " + std::to_string(i) + "\n";
    }
    std::thread feeder([&] { talker.TryWriteInput(typed); });
    // Nobody reads the far end: 500 kB of blocks fill the port within moments.
    std::this_thread::sleep_for(milliseconds(500));
    talker.Signal(GetParam());
    EXPECT_EQ(talker.Wait(milliseconds(5000)), 128 + GetParam());
    feeder.join();
}

INSTANTIATE_TEST_SUITE_P(Signals, SenderSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(sigabbrev_np(info.param));
                         });

class ThreadStartTest : public ::testing::TestWithParam<Program> {};

// The C library takes the stack limit as the size of each thread's stack, so a limit
// too large to map leaves the worker unstarted. No one value serves both widths: a
// 32-bit program sees any limit past 4 GiB as no limit at all (and then uses a small
// default), while a 64-bit one maps 4 GiB with ease. So: a terabyte for 64-bit, and
// 3.8 GiB, more than is left of a 32-bit address space, for 32-bit.
const char *const kUnmappableStackKiB = sizeof(void *) == 4 ? "4000000" : "1000000000";

TEST_P(ThreadStartTest, ReportsAWorkerThatCannotStartAndEnds) {
    ScratchDir dir;
    PtyCable cable;
    cable.LinkAs(dir.File(GetParam().port));
    Process::Options options;
    options.cwd = dir.path();
    options.wrap = false;
    options.args = {"-c",
                    std::string("ulimit -s ") + kUnmappableStackKiB + " && exec " + GetParam().exe};
    Process program("/bin/sh", options);
    EXPECT_EQ(program.Wait(), 1);
    program.ReadOutputFor(kDeadline);
    EXPECT_EQ(program.output(), kDescriptorLine + kThreadError);
}

INSTANTIATE_TEST_SUITE_P(Programs, ThreadStartTest, ::testing::Values(kTalker, kListener),
                         ::testing::PrintToStringParamName());

} // namespace
} // namespace wiretest
