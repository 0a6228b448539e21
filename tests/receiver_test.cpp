// SPDX-License-Identifier: MIT
// wirelisten as a process on a pseudo-terminal whose master plays the sending end: what it
// prints of what arrives, however it arrives, and how it ends.

#include "pty_harness.h"
#include "wire_expect.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <termios.h>

namespace wiretest {
namespace {

class ReceiverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cable.LinkAs(dir.File("ttyS1"));
    }

    void Start(Process::Options options = {}) {
        options.cwd = dir.path();
        options.input_pipe = false;
        listener = std::make_unique<Process>(WIRELISTEN_UNDER_TEST, options);
    }

    // Starts wirelisten and waits for its start-up output.
    void StartReady() {
        Start();
        startup = AwaitStartup(*listener);
        ASSERT_NE(startup, std::string::npos) << listener->output();
    }

    // Everything printed since the start-up output.
    std::string Since() const {
        return listener->output().substr(startup);
    }

    // Waits until the listener has printed text (banners and timeouts aside) and is
    // back waiting on the port.
    bool AwaitReceived(const std::string &text) {
        return listener->ReadOutputUntil([&](const std::string &out) {
            return BackWaiting(out) && Received(out.substr(startup)) == text;
        });
    }

    ScratchDir dir;
    PtyCable cable;
    std::unique_ptr<Process> listener;
    size_t startup = 0;
};

TEST_F(ReceiverTest, PrintsStartupLinesThenWaitsQuietly) {
    StartReady();
    listener->ReadOutputFor(milliseconds(500));
    EXPECT_EQ(Since(), "");
}

TEST_F(ReceiverTest, AppliesTheLineSettings) {
    StartReady();
    struct termios tio;
    ASSERT_EQ(tcgetattr(cable.slave(), &tio), 0);
    ExpectLineSettings(tio, BUILD_SPEED);
}

// Main's lines and the worker's first banner race for standard output; whatever it is,
// they must come out in one order, or a filter that counts lines lets the wrong one
// through. A file shows a race most often: nothing paces the writes.
TEST_F(ReceiverTest, StartUpLinesComeInOneOrderEveryTime) {
    const int kStarts = 200;
    Process::Options options;
    options.output_file = dir.File("capture.txt");
    options.wrap = false; // many starts; valgrind would take minutes
    for (int i = 0; i < kStarts; ++i) {
        Start(options);
        std::string capture;
        // Four lines: the descriptor, the thread, two banners.
        Eventually(
            [&] {
                capture = ReadFile(options.output_file);
                return std::count(capture.begin(), capture.end(), '\n') >= 4;
            },
            kDeadline, milliseconds(1));
        listener->Signal(SIGTERM);
        listener->Wait();
        ASSERT_EQ(StartupLength(capture), capture.size()) << "start " << i << ":\n" << capture;
    }
}

TEST_F(ReceiverTest, PrintsTextAsItArrivesWithABannerPerPiece) {
    StartReady();
    cable.Write("hel");
    ASSERT_TRUE(AwaitReceived("hel")) << Since();
    cable.Write("lo\n");
    ASSERT_TRUE(AwaitReceived("hello\n")) << Since();
    // A piece without newline stands right in front of the next banner.
    EXPECT_EQ(Since(), "hel" + kBanner + "lo\n" + kBanner);
}

struct OneRead {
    const char *name;
    std::string bytes;   // all waiting when the listener next reads
    std::string printed; // what it must print of them
};

TEST_F(ReceiverTest, PrintsEveryNonZeroByteOfARead) {
    const OneRead cases[] = {
        {"two blocks", Block("one\n") + Block("two\n"), "one\ntwo\n"},
        {"tail of a block, then the next text", std::string(40, '\0') + Block("next\n"), "next\n"},
        {"zero filler only", std::string(99, '\0'), ""},
        {"zeros inside text", std::string("a\0b\0\0c\n", 7), "abc\n"},
        {"more than the buffer holds", std::string(256, 'x') + "y\n",
         std::string(256, 'x') + "y\n"},
        {"non-ASCII bytes", "\xc7\xd1\xb1\xdb \xe2\x9c\x93 \xff\n",
         "\xc7\xd1\xb1\xdb \xe2\x9c\x93 \xff\n"},
    };
    StartReady();
    std::string expected;
    for (const OneRead &c : cases) {
        SCOPED_TRACE(c.name);
        // Held still while the bytes queue up, the listener takes them in one read
        // (two where they are more than its buffer holds).
        listener->Pause();
        cable.Write(c.bytes);
        ASSERT_TRUE(cable.WaitPending(c.bytes.size()));
        listener->Resume();
        expected += c.printed;
        ASSERT_TRUE(cable.WaitPending(0));
        ASSERT_TRUE(AwaitReceived(expected)) << Since();
    }
    EXPECT_EQ(Received(Since()), expected);
}

TEST_F(ReceiverTest, NeverPrintsInputWaitingBeforeItStarts) {
    cable.Write("stale\n");
    ASSERT_TRUE(cable.WaitPending(6));
    StartReady();
    cable.Write("fresh\n");
    ASSERT_TRUE(AwaitReceived("fresh\n")) << Since();
    EXPECT_EQ(Since(), "fresh\n" + kBanner);
}

TEST_F(ReceiverTest, ShowsAHeartbeatAfterTenIdleSeconds) {
    StartReady();
    auto started = Clock::now();
    ASSERT_TRUE(listener->ReadOutputContaining(kTimeout + kBanner, milliseconds(30000)));
    EXPECT_GE(Clock::now() - started, milliseconds(9000));
    EXPECT_EQ(Since(), kTimeout + kBanner);
}

// The watching guide's filter for a text-only capture: the command after
// "wirelisten DEVICE |" on the line that shows it.
std::string GuideTextOnlyFilter() {
    std::istringstream readme(ReadFile(WATCHING_GUIDE_FILE));
    for (std::string line; std::getline(readme, line);) {
        const size_t pipe = line.find(" | perl -ne ");
        if (line.rfind("    wirelisten ", 0) == 0 && pipe != std::string::npos) {
            return line.substr(pipe + 3);
        }
    }
    return "";
}

// Runs a shell command with input as its standard input; gives its standard output.
std::string Filtered(const std::string &command, const std::string &input, const ScratchDir &dir) {
    const std::string path = dir.File("capture.txt");
    WriteText(path, input);
    FILE *out = popen((command + " < '" + path + "'").c_str(), "r");
    std::string output;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) {
        output.append(buf, n);
    }
    EXPECT_EQ(pclose(out), 0) << command;
    return output;
}

TEST_F(ReceiverTest, TheGuidesTextOnlyFilterGivesBackJustTheTextThatArrived) {
    const std::string filter = GuideTextOnlyFilter();
    ASSERT_NE(filter, "") << "no text-only filter in " << WATCHING_GUIDE_FILE;
    // Pieces a banner splits, text that ends in '=' before a banner, and a block.
    const std::vector<std::string> pieces = {"hel",       "lo\nwor", "ld\n",
                                             "ends in =", "\n",      Block("from wiretalk\n")};
    StartReady();
    std::string text;
    for (const std::string &piece : pieces) {
        cable.Write(piece);
        text += RemoveAll(piece, std::string(1, '\0'));
        ASSERT_TRUE(AwaitReceived(text)) << Since();
    }
    // A heartbeat as a capture shows it after 10 idle seconds.
    const std::string capture = listener->output() + kTimeout + kBanner;
    EXPECT_EQ(Filtered(filter, capture, dir), text) << "capture:\n" << capture;
}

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

class RandomStreamTest : public ReceiverTest, public ::testing::WithParamInterface<unsigned> {};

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

    StartReady();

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
    std::string got = Received(Since());
    EXPECT_TRUE(got == expected) << "bytes lost, changed or out of order: "
                                 << FirstDifference(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomStreamTest, ::testing::Range(1u, 9u));

class ReceiverSignalTest : public ReceiverTest, public ::testing::WithParamInterface<int> {};

TEST_P(ReceiverSignalTest, OutputToAFileIsCompleteWhenEndedBySignal) {
    const int sig = GetParam();
    Process::Options options;
    options.output_file = dir.File("capture.txt");
    Start(options);
    Eventually([&] { return StartupLength(ReadFile(options.output_file)) != std::string::npos; });
    std::string sent;
    for (int i = 0; i < 20; ++i) {
        std::string piece = "piece " + std::to_string(i) + (i % 3 ? " " : "\n");
        cable.Write(piece);
        sent += piece;
        ASSERT_TRUE(cable.WaitPending(0));
    }
    auto has_all = [&] {
        std::string capture = ReadFile(options.output_file);
        return BackWaiting(capture) && Received(capture).find(sent) != std::string::npos;
    };
    Eventually(has_all);
    listener->Signal(sig);
    EXPECT_EQ(listener->Wait(), 128 + sig);
    std::string capture = ReadFile(options.output_file);
    ASSERT_NE(StartupLength(capture), std::string::npos) << capture;
    std::string text = Received(capture.substr(StartupLength(capture)));
    EXPECT_EQ(text, sent);
}

INSTANTIATE_TEST_SUITE_P(Signals, ReceiverSignalTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(sigabbrev_np(info.param));
                         });

} // namespace
} // namespace wiretest
