// SPDX-License-Identifier: MIT
// The world around the line: standard output that cannot be written, a port another
// program holds or reads from, streams closed at start, ports that are no terminal,
// descriptors select cannot wait on, and a stack limit no worker thread can be given.

#include "pty_harness.h"
#include "wire_expect.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace wiretest {
namespace {

const std::string kOutputError = "output error\n";

// ---- Standard output that cannot be written ----

enum class Sink { kDevFull, kFullTmpfs, kClosedPipe };

struct SinkCase {
    const char *name;
    Sink sink;
};
// Where a program's standard output goes, and what reached it.
class OutputSink {
  public:
    OutputSink(Sink sink, const ScratchDir &dir) : sink_(sink), mount_(dir.File("small")) {
        if (sink_ == Sink::kFullTmpfs) {
            mkdir(mount_.c_str(), 0755);
            // Two pages: the output fills it within a few thousand bytes.
            if (mount("wiretest", mount_.c_str(), "tmpfs", 0, "size=8k") != 0) {
                skip_ = std::string("cannot mount a tmpfs here: ") + strerror(errno);
            }
            mounted_ = skip_.empty();
        }
    }
    ~OutputSink() {
        if (mounted_) {
            umount2(mount_.c_str(), MNT_DETACH);
        }
    }
    const std::string &skip() const {
        return skip_;
    }
    void Apply(Process::Options &options) const {
        options.ignore_sigpipe = sink_ == Sink::kClosedPipe;
        if (sink_ == Sink::kDevFull) {
            options.output_file = "/dev/full";
        } else if (sink_ == Sink::kFullTmpfs) {
            options.output_file = mount_ + "/capture.txt";
        }
    }
    void Started(Process &program) const {
        if (sink_ == Sink::kClosedPipe) {
            program.CloseOutput();
        }
    }
    // What the sink holds: nothing can be read back from /dev/full or a closed pipe.
    std::string Capture() const {
        return sink_ == Sink::kFullTmpfs ? ReadFile(mount_ + "/capture.txt") : "";
    }
    // Whether the sink must have taken a good part of the output before it filled.
    bool TakesSome() const {
        return sink_ == Sink::kFullTmpfs;
    }

  private:
    Sink sink_;
    std::string mount_;
    std::string skip_;
    bool mounted_ = false;
};

const SinkCase kSinks[] = {
    {"DevFull", Sink::kDevFull},
    {"FullTmpfs", Sink::kFullTmpfs},
    {"ClosedPipeSigpipeIgnored", Sink::kClosedPipe},
};

class OutputFailureTest : public ::testing::TestWithParam<SinkCase> {
  protected:
    void SetUp() override {
        sink = std::make_unique<OutputSink>(GetParam().sink, port.dir);
        if (!sink->skip().empty()) {
            GTEST_SKIP() << sink->skip();
        }
    }
    // Starts program with its output into the sink and its errors into a file.
    std::unique_ptr<Process> Start(const Program &program) {
        Process::Options options;
        options.error_file = port.dir.File("stderr.txt");
        sink->Apply(options);
        auto started = port.Start(program, options);
        sink->Started(*started);
        return started;
    }
    std::string Errors() const {
        return ReadFile(port.dir.File("stderr.txt"));
    }

    OnePort port;
    std::unique_ptr<OutputSink> sink;
};

TEST_P(OutputFailureTest, ListenerEndsAtOnceWithStatus1LeavingAnExactPrefix) {
    auto listener = Start(kListener);

    if (sink->TakesSome()) { // the port is set up
        Eventually([&] { return StartupLength(sink->Capture()) != std::string::npos; }, kDeadline,
                   milliseconds(5));
    }
    // Text keeps coming until the listener gives up on its output.
    std::string sent;
    int pieces = 0;
    Eventually(
        [&] {
            if (listener->Ended()) {
                return true;
            }
            std::string piece = "piece " + std::to_string(pieces++) + " of text\n";
            port.cable.Write(piece);
            sent += piece;
            return false;
        },
        kDeadline, milliseconds(1));
    EXPECT_EQ(listener->Wait(), 1);
    EXPECT_EQ(Errors(), kOutputError);

    std::string capture = sink->Capture();
    if (sink->TakesSome()) {
        ASSERT_GE(capture.size(), 4096u) << "the sink never filled";
        size_t startup = StartupLength(capture);
        ASSERT_NE(startup, std::string::npos) << capture.substr(0, 200);
        // Whatever comes after the start-up lines is received text, whole banners and,
        // at the very end, the part of a banner the disk had room for.
        std::string text = Received(capture.substr(startup));
        text.erase(text.find_last_not_of('=') + 1);
        EXPECT_TRUE(sent.compare(0, text.size(), text) == 0)
            << "the capture is no prefix: " << FirstDifference(text, sent);
    }
}

TEST_P(OutputFailureTest, TalkerEndsWithStatus1AndSendsNoBlockWhoseEchoFailed) {
    auto talker = Start(kTalker);

    std::vector<std::string> lines;
    std::string input;
    for (int i = 0; i < 3000; ++i) {
        lines.push_back("line " + std::to_string(i) + "\n");
        input += lines.back();
    }
    std::thread feeder([&] { talker->TryWriteInput(input); });
    std::string wire;
    Eventually(
        [&] {
            wire += port.cable.ReadAvailable(4096, milliseconds(20));
            return talker->Ended();
        },
        kDeadline, milliseconds(0));
    EXPECT_EQ(talker->Wait(), 1);
    talker->CloseInput();
    feeder.join();
    wire += port.cable.Drain(milliseconds(100));
    EXPECT_EQ(Errors(), kOutputError);

    // The blocks sent are those of the first lines, whole and in order.
    ASSERT_EQ(wire.size() % 100, 0u);
    const size_t sent = wire.size() / 100;
    ASSERT_LT(sent, lines.size());
    const std::vector<std::string> sent_lines(lines.begin(), lines.begin() + sent);
    const std::string expected_wire = Blocks(sent_lines);
    EXPECT_TRUE(wire == expected_wire) << FirstDifference(wire, expected_wire);
    // Each of them was echoed whole; the line whose echo failed was not sent.
    std::string capture = sink->Capture();
    const std::string shown = kDescriptorLine + Echo(sent_lines);
    const std::string failed_echo = shown + Echo({lines[sent]});
    EXPECT_TRUE(failed_echo.compare(0, capture.size(), capture) == 0) << "no prefix";
    EXPECT_LT(capture.size(), failed_echo.size());
    if (sink->TakesSome()) {
        EXPECT_GT(sent, 0u) << "the sink never filled";
        EXPECT_GE(capture.size(), shown.size()) << "a block went out without its echo";
    } else {
        EXPECT_EQ(sent, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Sinks, OutputFailureTest, ::testing::ValuesIn(kSinks),
                         ::testing::PrintToStringParamName());

// wirelisten started on a port of its own, past its start-up lines.
class ListeningPort : public ::testing::Test {
  protected:
    void SetUp() override {
        listener = port.Start(kListener);
        startup = AwaitStartup(*listener);
        ASSERT_NE(startup, std::string::npos) << listener->output();
    }
    OnePort port;
    std::unique_ptr<Process> listener;
    size_t startup = 0;
};

class SharedPort : public ListeningPort {};

TEST_F(SharedPort, SenderAndReceiverWorkOnOnePortWithALoopbackPlug) {
    auto talker = port.Start(kTalker);
    WireCarrier plug(port.cable, port.cable, 0); // what goes out comes back in
    talker->WriteInput("looped back\nq\n");
    EXPECT_EQ(talker->Wait(), 0);
    ASSERT_TRUE(listener->ReadOutputUntil([&](const std::string &out) {
        return BackWaiting(out) && Received(out.substr(startup)) == "looped back\n";
    })) << listener->output().substr(startup);
}

// ---- Reads that give nothing ----

// Another process on the port, such as a cat someone left running. Linux lets one
// reader at a time into a terminal's read side and tells a non-blocking one that comes
// while it is taken to try again, so a busy rival makes a readable port would-block too.
enum class Rival { kSelectsThenReads, kSpinsInBlockingReads };
struct RivalCase {
    const char *name;
    Rival rival;
};
class RivalReaderTest : public ListeningPort, public ::testing::WithParamInterface<RivalCase> {};

TEST_P(RivalReaderTest, RacingForEveryByteDoesNotEndTheListener) {
    const Rival kind = GetParam().rival;

    int flags = O_RDONLY | O_NOCTTY | (kind == Rival::kSelectsThenReads ? O_NONBLOCK : 0);
    int rival = open(port.cable.slave_name().c_str(), flags);
    ASSERT_GE(rival, 0);
    std::atomic<bool> stop{false};
    std::string taken;
    std::thread racer([&] {
        while (!stop) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(rival, &readable);
            struct timeval tick = {0, 20000};
            char buf[256];
            ssize_t n = 0;
            // With the port's VMIN = VTIME = 0 a blocking read returns at once as well.
            bool ready = kind == Rival::kSpinsInBlockingReads ||
                         select(rival + 1, &readable, nullptr, nullptr, &tick) > 0;
            if (ready && (n = read(rival, buf, sizeof buf)) > 0) {
                taken.append(buf, static_cast<size_t>(n));
            }
        }
    });
    std::string sent;
    for (int i = 0; i < 2000 && !listener->Ended(); ++i) {
        std::string byte(1, static_cast<char>('a' + i % 26));
        port.cable.Write(byte);
        sent += byte;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ASSERT_TRUE(port.cable.WaitPending(0));
    stop = true;
    racer.join();
    close(rival);

    port.cable.Write("\nstill here\n");
    bool done = listener->ReadOutputUntil([&](const std::string &out) {
        return BackWaiting(out) &&
               Received(out.substr(startup)).find("still here\n") != std::string::npos;
    });
    EXPECT_FALSE(listener->Ended()) << listener->output().substr(listener->output().size() - 40);
    ASSERT_TRUE(done);
    // Every byte went to one reader or the other.
    std::string got = Received(listener->output().substr(startup));
    got.resize(got.size() - std::string("\nstill here\n").size());
    EXPECT_EQ(got.size() + taken.size(), sent.size());
    EXPECT_GT(taken.size(), 0u) << "the rival never won a byte: the race did not happen";
}

INSTANTIATE_TEST_SUITE_P(Rivals, RivalReaderTest,
                         ::testing::Values(RivalCase{"SelectsThenReads", Rival::kSelectsThenReads},
                                           RivalCase{"SpinsInBlockingReads",
                                                     Rival::kSpinsInBlockingReads}),
                         ::testing::PrintToStringParamName());

// A read that fails with EIO, as a line error gives it on some platforms: the listener
// asks the port, goes on while the port is there, and ends at once when it hangs up.
struct EioCase {
    const char *name;
    long failing_reads;
    bool hang_up;
};
class EioReadTest : public ::testing::TestWithParam<EioCase> {};

TEST_P(EioReadTest, ListenerEndsOnlyWhenThePortSaysItIsGone) {
    const EioCase &c = GetParam();
    OnePort port;
    Process::Options options;
    options.input_pipe = false;
    options.wrap = false; // the shim must stand between the program and its C library
    options.env = WithFaultShim({"WIRE_SHIM_EIO_READS=" + std::to_string(c.failing_reads)});
    auto listener = port.Start(kListener, options);
    const size_t startup = AwaitStartup(*listener);
    ASSERT_NE(startup, std::string::npos) << listener->output();

    if (c.hang_up) {
        // Every read fails: once the far end closes, the port must say it is gone.
        port.cable.CloseFar();
        EXPECT_EQ(listener->Wait(), 1);
        listener->ReadOutputFor(kDeadline);
        EXPECT_EQ(listener->output().substr(startup), "read error\n") << "not at once";
    } else {
        port.cable.Write("after the noise\n");
        EXPECT_TRUE(listener->ReadOutputUntil([&](const std::string &out) {
            return BackWaiting(out) && Received(out.substr(startup)) == "after the noise\n";
        })) << listener->output().substr(startup);
        EXPECT_FALSE(listener->Ended());
    }
}

INSTANTIATE_TEST_SUITE_P(Reads, EioReadTest,
                         ::testing::Values(EioCase{"OnAHealthyPort", 3, false},
                                           EioCase{"OnAPortThatHangsUp", 1000000000L, true}),
                         ::testing::PrintToStringParamName());

struct NotATerminal {
    const char *name;
    const char *link_to;  // nullptr: an ordinary file holding contents
    std::string contents; // printed before the end
};
class NotATerminalTest : public ::testing::TestWithParam<NotATerminal> {};

TEST_P(NotATerminalTest, EndsWithReadErrorAtItsEndWithoutAFlood) {
    const NotATerminal &c = GetParam();
    ScratchDir dir;
    if (c.link_to != nullptr) {
        ASSERT_EQ(symlink(c.link_to, dir.File("ttyS1").c_str()), 0);
    } else {
        WriteText(dir.File("ttyS1"), c.contents);
    }
    Process::Options options;
    options.cwd = dir.path();
    options.input_pipe = false;
    Process listener(WIRELISTEN_UNDER_TEST, options);
    EXPECT_EQ(listener.Wait(), 1);
    listener.ReadOutputFor(kDeadline);
    // The worker may end the program before the main thread has printed its lines.
    std::string out = listener.output();
    ASSERT_EQ(out.compare(0, kDescriptorLine.size(), kDescriptorLine), 0) << out;
    out.erase(0, kDescriptorLine.size());
    size_t thread_line = out.find(kThreadIdPrefix);
    if (thread_line != std::string::npos) {
        out.erase(thread_line, out.find('\n', thread_line) + 1 - thread_line);
    }
    EXPECT_EQ(Received(out), c.contents + "read error\n");
    size_t banners = (out.size() - Received(out).size()) / kBanner.size();
    EXPECT_LE(banners, 3u) << "a flood of banners: " << out;
}

INSTANTIATE_TEST_SUITE_P(Ports, NotATerminalTest,
                         ::testing::Values(NotATerminal{"OrdinaryFile", nullptr, "recorded text\n"},
                                           NotATerminal{"DevNull", "/dev/null", ""}),
                         ::testing::PrintToStringParamName());

// ---- Standard streams closed at start ----

struct ClosedStream {
    const char *name;
    const Program *program;
    const char *redirect; // as a shell writes it
};
class ClosedStreamTest : public ::testing::TestWithParam<ClosedStream> {};

// The port takes descriptor 3, not the closed stream's place: nothing the program
// prints reaches the line, and a sender does not read its own port.
TEST_P(ClosedStreamTest, PortNeverTakesTheClosedStreamsPlace) {
    const ClosedStream &c = GetParam();
    OnePort port;
    Process::Options options;
    options.wrap = false;
    options.args = {"-c", std::string("exec \"$0\" ") + c.redirect, c.program->exe};
    options.cwd = port.dir.path();
    Process program("/bin/sh", options);
    const bool stdout_open = std::string(c.redirect) != ">&-";
    const bool stdin_open = std::string(c.redirect) != "<&-";

    // Once the port is open and set up, what has the program made of it?
    const std::string fd3 = "/proc/" + std::to_string(program.pid()) + "/fd/3";
    std::string port_fd;
    Eventually(
        [&] {
            char target[PATH_MAX] = {};
            if (readlink(fd3.c_str(), target, sizeof target - 1) > 0) {
                port_fd = target;
            }
            return port_fd == port.cable.slave_name() || program.Ended();
        },
        kDeadline, milliseconds(2));
    if (c.program == &kTalker && stdin_open) {
        program.WriteInput("hi\n");
        program.CloseInput();
        EXPECT_EQ(program.Wait(), 0);
    } else if (c.program == &kTalker) {
        EXPECT_EQ(program.Wait(), 0) << "input did not end at once";
    } else {
        EXPECT_EQ(port_fd, port.cable.slave_name());
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_FALSE(program.Ended());
    }
    std::string wire = port.cable.Drain(milliseconds(200));
    EXPECT_EQ(wire, c.program == &kTalker && stdin_open ? Block("hi\n") : "");
    if (stdout_open) {
        if (!program.Ended()) {
            program.Signal(SIGTERM);
        }
        program.ReadOutputFor(milliseconds(500));
        EXPECT_EQ(program.output().substr(0, kDescriptorLine.size()), kDescriptorLine);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStreamTest,
                         ::testing::Values(ClosedStream{"ListenerWithoutInput", &kListener, "<&-"},
                                           ClosedStream{"ListenerWithoutOutput", &kListener, ">&-"},
                                           ClosedStream{"ListenerWithoutErrors", &kListener,
                                                        "2>&-"},
                                           ClosedStream{"TalkerWithoutInput", &kTalker, "<&-"},
                                           ClosedStream{"TalkerWithoutOutput", &kTalker, ">&-"},
                                           ClosedStream{"TalkerWithoutErrors", &kTalker, "2>&-"}),
                         ::testing::PrintToStringParamName());

// A closed stream that cannot be given /dev/null ends the program before anything is
// opened: status 1, and the reason where standard error is open to say it.
class NoDevNullTest : public ::testing::TestWithParam<ClosedStream> {};

TEST_P(NoDevNullTest, EndsWithStatus1AndTheReasonTouchingNoPort) {
    const ClosedStream &c = GetParam();
    OnePort port;
    Process::Options options;
    options.wrap = false;
    options.input_pipe = false;
    options.error_file = port.dir.File("stderr.txt");
    // The shim for the program alone, not the shell (which may be of another width).
    std::string exec = "exec env";
    for (const std::string &setting : WithFaultShim({"WIRE_SHIM_FAIL=devnull"})) {
        exec += " '" + setting + "'";
    }
    options.args = {"-c", exec + " \"$0\" " + c.redirect, c.program->exe};
    options.cwd = port.dir.path();
    Process program("/bin/sh", options);
    EXPECT_EQ(program.Wait(), 1);
    program.ReadOutputFor(milliseconds(200));
    EXPECT_EQ(program.output(), "") << "the port was opened";
    const bool errors_open = std::string(c.redirect) != "2>&-";
    EXPECT_EQ(ReadFile(options.error_file),
              errors_open ? std::string(c.program->name) + ": /dev/null: Permission denied\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Streams, NoDevNullTest,
                         ::testing::Values(ClosedStream{"ListenerWithoutInput", &kListener, "<&-"},
                                           ClosedStream{"TalkerWithoutErrors", &kTalker, "2>&-"}),
                         ::testing::PrintToStringParamName());

// ---- A port descriptor select cannot wait on ----

// The listener waits with select, which cannot take a descriptor past FD_SETSIZE: it
// refuses the port at once and leaves it alone.
TEST(PastFdSetSize, TheListenerRefusesThePortAtOnceAndLeavesItAlone) {
    const int kOpen = FD_SETSIZE + 16;
    if (!CanOpen(kOpen + 64)) {
        GTEST_SKIP() << "the hard limit on open files is too low here";
    }
    OnePort port;
    port.cable.Write("stale\n");
    ASSERT_TRUE(port.cable.WaitPending(6));
    Process::Options options;
    options.extra_descriptors = kOpen - 3;
    options.wrap = false; // valgrind keeps descriptors of its own near the limit
    options.error_file = port.dir.File("stderr.txt");
    auto listener = port.Start(kListener, options);
    EXPECT_EQ(listener->Wait(), 1);
    listener->ReadOutputFor(kDeadline);
    EXPECT_EQ(listener->output(), "fd====> " + std::to_string(kOpen) + "\n");
    EXPECT_EQ(ReadFile(options.error_file),
              PortMessage(kListener, "ttyS1", "port descriptor past FD_SETSIZE"));
    EXPECT_EQ(port.cable.Pending(), 6u);
}

// ---- A stack limit too large for any thread ----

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
