// SPDX-License-Identifier: MIT
// Both programs' command lines: help, version, misuse, a port and a speed named at run
// time, and a port that cannot be opened. The build's port (ttyS0 or ttyS1 in the
// scratch directory) carries marker settings and pending input, which nothing but a
// run on it may change.

#include "pty_harness.h"
#include "serial_line.h"
#include "wire_expect.h"

#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <termios.h>

namespace wiretest {
namespace {

enum class Outcome {
    kHelp,      // usage text, status 0
    kVersion,   // "PROGRAM VERSION", status 0
    kMisuse,    // the reason and a hint on standard error, status 2
    kRuns,      // runs on the port named "other" (or "-other") at 115200 baud
    kOpenFails, // "fd====> -1" and the reason on standard error, status 255
    kList,      // the system's ports, a line each, status 0, no port touched
};

struct ArgsCase {
    const char *name;
    std::vector<std::string> args;
    Outcome outcome;
    std::string reason; // kMisuse: the first line on standard error, after "PROGRAM: "
};

const ArgsCase kArgsCases[] = {
    {"Help", {"-h"}, Outcome::kHelp, ""},
    {"LongHelp", {"--help"}, Outcome::kHelp, ""},
    {"Version", {"-V"}, Outcome::kVersion, ""},
    {"LongVersion", {"--version"}, Outcome::kVersion, ""},
    {"UnknownOption", {"-z"}, Outcome::kMisuse, "unknown option '-z'"},
    {"UnknownLongOption", {"--speed=9600"}, Outcome::kMisuse, "unknown option '--speed=9600'"},
    {"RateMissing", {"-b"}, Outcome::kMisuse, "option '-b' needs a rate"},
    {"LongRateMissing", {"--baud"}, Outcome::kMisuse, "option '--baud' needs a rate"},
    {"RateNotAWholeNumber",
     {"-b", "115k"},
     Outcome::kMisuse,
     "'115k' is not a whole number of baud"},
    {"RateNegative", {"-b", "-9600"}, Outcome::kMisuse, "'-9600' is not a whole number of baud"},
    {"RateBeyondAnyLine",
     {"-b", "99999999999"},
     Outcome::kMisuse,
     "this platform has no line speed of 99999999999 baud"},
    {"DataBitsNine",
     {"-d", "9"},
     Outcome::kMisuse,
     "'9' is not a number of data bits (5, 6, 7 or 8)"},
    {"StopBitsThree",
     {"--stopbits=3"},
     Outcome::kMisuse,
     "'3' is not a number of stop bits (1 or 2)"},
    {"ParityUnknown",
     {"--parity", "Even"},
     Outcome::kMisuse,
     "'Even' is not a parity (none, even, odd, mark or space)"},
    {"FlowUnknown",
     {"-f", "rts"},
     Outcome::kMisuse,
     "'rts' is not a flow control (none, hard or soft)"},
    {"DataBitsMissing", {"-d"}, Outcome::kMisuse, "option '-d' needs a number of data bits"},
    {"LongFlowMissing", {"--flow"}, Outcome::kMisuse, "option '--flow' needs a flow control"},
    {"RateZero", {"--baud=0"}, Outcome::kMisuse, "this platform has no line speed of 0 baud"},
    {"TwoDevices",
     {"other", "ttyS1"},
     Outcome::kMisuse,
     "more than one device: 'other' and 'ttyS1'"},
    {"DeviceAndSpeed", {"-b", "115200", "other"}, Outcome::kRuns, ""},
    {"SpeedAfterDevice", {"other", "--baud", "115200"}, Outcome::kRuns, ""},
    {"ClusteredSpeed", {"-b115200", "other"}, Outcome::kRuns, ""},
    {"DeviceStartingWithDash", {"--baud=115200", "--", "-other"}, Outcome::kRuns, ""},
    {"MissingDevice", {"missing"}, Outcome::kOpenFails, ""},
    {"List", {"-L"}, Outcome::kList, ""},
    {"LongListBeforeADevice", {"--list", "other"}, Outcome::kList, ""},
};

struct ProgramArgs {
    const Program *program;
    const ArgsCase *args;
};
void PrintTo(const ProgramArgs &c, std::ostream *os) {
    *os << c.program->name << "_" << c.args->name;
}

std::vector<ProgramArgs> AllCases() {
    std::vector<ProgramArgs> cases;
    for (const Program *program : {&kListener, &kTalker}) {
        for (const ArgsCase &args : kArgsCases) {
            cases.push_back({program, &args});
        }
    }
    return cases;
}

class CommandLineTest : public ::testing::TestWithParam<ProgramArgs> {
  protected:
    void SetUp() override {
        built.LinkAs(dir.File(GetParam().program->port));
        other.LinkAs(dir.File("other"));
        other.LinkAs(dir.File("-other"));
        // Marker settings and input waiting on the build's port.
        ASSERT_EQ(tcgetattr(built.slave(), &marked), 0);
        marked.c_cflag |= CSTOPB;
        ASSERT_EQ(tcsetattr(built.slave(), TCSANOW, &marked), 0);
        built.Write("pending\n");
        ASSERT_TRUE(built.WaitPending(8));
    }

    std::string Errors() const {
        return ReadFile(dir.File("stderr.txt"));
    }

    // The build's port as it was before the program ran.
    void ExpectBuiltPortUntouched() {
        struct termios now;
        ASSERT_EQ(tcgetattr(built.slave(), &now), 0);
        EXPECT_EQ(now.c_cflag, marked.c_cflag) << "the build's port was set";
        EXPECT_EQ(built.Pending(), 8u) << "the build's port was flushed or read";
        EXPECT_EQ(built.Drain(milliseconds(50)), "") << "something was sent on the build's port";
    }

    ScratchDir dir;
    PtyCable built;
    PtyCable other;
    struct termios marked = {};
};

TEST_P(CommandLineTest, DoesWhatTheArgumentsSay) {
    const Program &program = *GetParam().program;
    const ArgsCase &c = *GetParam().args;
    const std::string name = program.name;
    const bool talker = &program == &kTalker;
    Process::Options options;
    options.cwd = dir.path();
    options.args = c.args;
    options.error_file = dir.File("stderr.txt");
    options.input_pipe = talker && c.outcome == Outcome::kRuns;
    Process run(program.exe, options);

    if (c.outcome == Outcome::kRuns) {
        ASSERT_TRUE(run.ReadOutputContaining(kDescriptorLine)) << run.output();
        if (talker) {
            run.WriteInput("named port\n");
            run.CloseInput();
            EXPECT_EQ(other.Read(100), Block("named port\n"));
            EXPECT_EQ(run.Wait(), 0);
        } else {
            ASSERT_NE(AwaitStartup(run), std::string::npos) << run.output();
            other.Write("named port\n");
            EXPECT_TRUE(run.ReadOutputContaining("named port\n")) << run.output();
        }
        struct termios tio;
        ASSERT_EQ(tcgetattr(other.slave(), &tio), 0);
        ExpectLineSettings(tio, B115200);
        EXPECT_EQ(Errors(), "");
        ExpectBuiltPortUntouched();
        return;
    }

    const int status = run.Wait();
    run.ReadOutputFor(kDeadline);
    if (c.outcome == Outcome::kHelp) {
        EXPECT_EQ(status, 0);
        const std::string &out = run.output();
        const std::string listener_options = talker ? "" : "[-xtqr] [-l FILE] ";
        EXPECT_EQ(out.rfind("Usage: " + name +
                                " [-b RATE] [-d BITS] [-p PARITY] [-s BITS] [-f FLOW] " +
                                listener_options + "[DEVICE]\n",
                            0),
                  0u)
            << out;
        for (const char *option : {"--baud", "--databits", "--parity", "--stopbits", "--flow",
                                   "--list", "--help", "--version"}) {
            EXPECT_NE(out.find(option), std::string::npos) << option << " not in:\n" << out;
        }
        EXPECT_NE(out.find("(default: " + std::string(program.port) + ")"), std::string::npos)
            << out;
        EXPECT_NE(out.find("(default: " + std::to_string(BUILD_BAUD) + ")"), std::string::npos)
            << out;
        EXPECT_EQ(Errors(), "");
    } else if (c.outcome == Outcome::kVersion) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(run.output(), name + " " + PROJECT_VERSION + "\n");
        EXPECT_EQ(Errors(), "");
    } else if (c.outcome == Outcome::kMisuse) {
        EXPECT_EQ(status, 2);
        EXPECT_EQ(run.output(), "");
        EXPECT_EQ(Errors(),
                  name + ": " + c.reason + "\nTry '" + name + " --help' for more information.\n");
    } else if (c.outcome == Outcome::kList) {
        EXPECT_EQ(status, 0);
        // Whatever ports this machine has: a path, two spaces and a driver on each line.
        std::istringstream lines(run.output());
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.rfind("/dev/", 0), 0u) << line;
            EXPECT_NE(line.find("  "), std::string::npos) << line;
        }
        EXPECT_EQ(Errors(), "");
    } else {
        EXPECT_EQ(status, 255);
        EXPECT_EQ(run.output(), "fd====> -1\n");
        EXPECT_EQ(Errors(), name + ": missing: No such file or directory\n");
    }
    ExpectBuiltPortUntouched();
}

INSTANTIATE_TEST_SUITE_P(Args, CommandLineTest, ::testing::ValuesIn(AllCases()),
                         ::testing::PrintToStringParamName());

// The record the port is set with carries the speed in its speed fields, which the
// BSDs and Cygwin read; on Linux the calls that set them set the baud bits too.
TEST(SerialLineSettings, SetsTheSpeedThroughTheSpeedCallsAlone) {
    struct termios tio;
    SerialLineSettings(115200, kSerialLineDefaultFrame, &tio);
    EXPECT_EQ(tio.c_ispeed, speed_t{B115200});
    EXPECT_EQ(tio.c_ospeed, speed_t{B115200});
    ExpectLineSettings(tio, B115200);
    for (cc_t c : tio.c_cc) {
        EXPECT_EQ(c, 0);
    }
}

// Help that cannot be written is no success.
class HelpOutputTest : public ::testing::TestWithParam<Program> {};

TEST_P(HelpOutputTest, HelpIntoAFullDeviceEndsWithOutputError) {
    ScratchDir dir;
    Process::Options options;
    options.cwd = dir.path();
    options.input_pipe = false;
    options.args = {"--help"};
    options.output_file = "/dev/full";
    options.error_file = dir.File("stderr.txt");
    Process run(GetParam().exe, options);
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_EQ(ReadFile(options.error_file), "output error\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, HelpOutputTest, ::testing::Values(kListener, kTalker),
                         ::testing::PrintToStringParamName());

} // namespace
} // namespace wiretest
