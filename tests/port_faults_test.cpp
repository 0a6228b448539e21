// SPDX-License-Identifier: MIT
// A port that fails the programs: one that refuses its settings or goes while it is set
// up, paths that are no port, which wiretalk must not write, and a port that goes in the
// middle of a session.

#include "pty_harness.h"
#include "wire_expect.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace wiretest {
namespace {

// The port's own lock file under the lock directory, for the pseudo-terminal behind cable.
std::string LockFile(const PtyCable &cable) {
    return "/var/lock/LCK.." + cable.slave_name().substr(cable.slave_name().rfind('/') + 1);
}

bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// ---- A port that refuses its settings or goes while it is set up ----

struct SetUpFault {
    const char *name;
    const Program *program;
    std::vector<std::string> shim;
    std::string reason;
    std::vector<std::string> args = {};
};
class SetUpFaultTest : public ::testing::TestWithParam<SetUpFault> {};

TEST_P(SetUpFaultTest, IsRefusedWithItsReasonAndItsSettingsAndInputKept) {
    const SetUpFault &c = GetParam();
    OnePort port;
    struct termios marked;
    ASSERT_EQ(tcgetattr(port.cable.slave(), &marked), 0);
    marked.c_cflag |= CSTOPB;
    ASSERT_EQ(tcsetattr(port.cable.slave(), TCSANOW, &marked), 0);
    port.cable.Write("pending\n");
    ASSERT_TRUE(port.cable.WaitPending(8));

    Process::Options options;
    options.input_pipe = false;
    options.wrap = false;
    options.env = WithFaultShim(c.shim);
    options.args = c.args;
    options.error_file = port.dir.File("stderr.txt");
    auto refused = port.Start(*c.program, options);
    EXPECT_EQ(refused->Wait(), 255);
    refused->ReadOutputFor(kDeadline);
    EXPECT_EQ(refused->output(), kDescriptorLine);
    EXPECT_EQ(ReadFile(options.error_file), PortMessage(*c.program, c.program->port, c.reason));
    struct termios now;
    ASSERT_EQ(tcgetattr(port.cable.slave(), &now), 0);
    EXPECT_EQ(now.c_cflag, marked.c_cflag) << "settings not put back";
    EXPECT_EQ(port.cable.Pending(), 8u) << "pending input flushed";
    EXPECT_FALSE(Exists(LockFile(port.cable))) << "the lock file outlived the refusal";
}

const std::string kCannotRun = "port cannot run at " + std::to_string(BUILD_BAUD) +
                               " baud (nearest " + std::to_string(OTHER_BAUD) + ")";

INSTANTIATE_TEST_SUITE_P(
    Faults, SetUpFaultTest,
    ::testing::Values(SetUpFault{"ListenerSpeedNotTaken",
                                 &kListener,
                                 {"WIRE_SHIM_SPEED=" + std::to_string(OTHER_BAUD)},
                                 kCannotRun},
                      SetUpFault{"TalkerSpeedNotTaken",
                                 &kTalker,
                                 {"WIRE_SHIM_SPEED=" + std::to_string(OTHER_BAUD)},
                                 kCannotRun},
                      SetUpFault{"ListenerHangsUpAsItIsSet",
                                 &kListener,
                                 {"WIRE_SHIM_FAIL=set"},
                                 "port gone during set-up: Input/output error"},
                      SetUpFault{"TalkerHangsUpAsItIsFlushed",
                                 &kTalker,
                                 {"WIRE_SHIM_FAIL=tcflush"},
                                 "port gone during set-up: Input/output error"}),
    ::testing::PrintToStringParamName());

// The modem-control lines and RS-485, refused as any setting is.
INSTANTIATE_TEST_SUITE_P(
    ModemFaults, SetUpFaultTest,
    ::testing::Values(
        // A pseudo-terminal has no modem-control lines and no RS-485.
        SetUpFault{"ListenerDtrOnAPty",
                   &kListener,
                   {},
                   "port has no modem-control lines",
                   {"--dtr", "off"}},
        SetUpFault{
            "TalkerRtsOnAPty", &kTalker, {}, "port has no modem-control lines", {"--rts", "on"}},
        SetUpFault{"TalkerPulseOnAPty",
                   &kTalker,
                   {},
                   "port has no modem-control lines",
                   {"--pulse", "dtr,10"}},
        SetUpFault{"ListenerRs485OnAPty", &kListener, {}, "port cannot take RS-485", {"--rs485"}},
        // Lines that read back as they were, an RS-485 that reads back off.
        SetUpFault{"TalkerDtrStuck",
                   &kTalker,
                   {"WIRE_SHIM_LINES=stuck"},
                   "port cannot take DTR off",
                   {"--dtr", "off"}},
        SetUpFault{"ListenerRtsStuck",
                   &kListener,
                   {"WIRE_SHIM_LINES=stuck"},
                   "port cannot take RTS off",
                   {"--dtr", "on", "--rts", "off"}},
        SetUpFault{"TalkerPulseStuck",
                   &kTalker,
                   {"WIRE_SHIM_LINES=stuck"},
                   "port cannot take RTS off",
                   {"--pulse", "rts,10"}},
        SetUpFault{"ListenerRs485Stuck",
                   &kListener,
                   {"WIRE_SHIM_RS485=stuck"},
                   "port cannot take RS-485",
                   {"--rs485", "--rs485-delay", "5,5"}}),
    ::testing::PrintToStringParamName());

// ---- Paths wiretalk must not write ----

struct NotAPort {
    const char *name;
    const char *target; // what ttyS0 links to; nullptr: an ordinary file
    std::string reason;
};
class NotAPortTest : public ::testing::TestWithParam<NotAPort> {};

TEST_P(NotAPortTest, TalkerRefusesItAndWritesNothing) {
    const NotAPort &c = GetParam();
    ScratchDir dir;
    const std::string path = dir.File("ttyS0");
    const std::string notes = "my notes\n";
    std::string fifo;
    if (c.target == nullptr) {
        WriteText(path, notes);
    } else if (std::string(c.target) == "fifo") {
        fifo = dir.File("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(symlink(fifo.c_str(), path.c_str()), 0);
    } else {
        ASSERT_EQ(symlink(c.target, path.c_str()), 0);
    }
    Process::Options options;
    options.cwd = dir.path();
    options.error_file = dir.File("stderr.txt");
    Process talker(WIRETALK_UNDER_TEST, options);
    talker.TryWriteInput("a line that must go nowhere\n"); // it may have ended already
    talker.CloseInput();
    EXPECT_EQ(talker.Wait(), 255);
    EXPECT_EQ(ReadFile(options.error_file), PortMessage(kTalker, "ttyS0", c.reason));
    if (c.target == nullptr) {
        EXPECT_EQ(ReadFile(path), notes) << "the file was written";
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, NotAPortTest,
                         ::testing::Values(NotAPort{"OrdinaryFile", nullptr, "not a terminal"},
                                           NotAPort{"DevNull", "/dev/null", "not a terminal"},
                                           NotAPort{"Fifo", "fifo", "not a terminal"},
                                           NotAPort{"Directory", "/", "Is a directory"}),
                         ::testing::PrintToStringParamName());

// ---- The end of a session ----

struct GoneCase {
    const char *name;
    const Program *program;
    bool hang_up;            // TIOCVHANGUP rather than closing the far end
    std::string after_start; // what the program prints after its start-up lines
    std::string reason;      // on standard error
};
class PortGoneTest : public ::testing::TestWithParam<GoneCase> {};

TEST_P(PortGoneTest, EndsWithOneMessageOnEachStream) {
    const GoneCase &c = GetParam();
    OnePort port;
    Process::Options options;
    options.error_file = port.dir.File("stderr.txt");
    auto running = StartReady(port, *c.program, options);
    const size_t startup = running->output().size();
    if (c.hang_up) {
        if (ioctl(port.cable.slave(), TIOCVHANGUP) != 0) {
            GTEST_SKIP() << "cannot hang up a terminal here: " << strerror(errno);
        }
    } else {
        port.cable.CloseFar();
    }
    if (c.program == &kTalker) {
        running->TryWriteInput("x\n"); // it may have ended already
    }
    EXPECT_EQ(running->Wait(), 1);
    running->ReadOutputFor(kDeadline);
    // One message, not a flood of banners.
    EXPECT_EQ(running->output().substr(startup), c.after_start);
    EXPECT_EQ(ReadFile(options.error_file), PortMessage(*c.program, c.program->port, c.reason));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PortGoneTest,
    ::testing::Values(
        GoneCase{"ListenerFarEndCloses", &kListener, false, "read error\n", "the port hung up"},
        GoneCase{"ListenerHangUp", &kListener, true, "read error\n", "the port hung up"},
        // The port is seen gone before x is read.
        GoneCase{"TalkerFarEndCloses", &kTalker, false, "write error\n", "Input/output error"},
        GoneCase{"TalkerHangUp", &kTalker, true, "write error\n", "Input/output error"}),
    ::testing::PrintToStringParamName());

} // namespace
} // namespace wiretest
