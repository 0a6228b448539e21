// SPDX-License-Identifier: MIT
// The modem-control outputs, RS-485 and the break as the programs set them: with the
// fault shim answering the modem-control calls as a port with lines would, each program
// is run with these options and the calls it made on its port are read back in order,
// with the time each was made. Nothing is called unless asked for, every setting is read
// back, a refusal raises or drops again what was changed, and a pulse and a break last
// at least as long as asked.

#include "pty_harness.h"
#include "wire_expect.h"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

const std::string kOpened = "TIOCMGET DTR RTS CTS DSR DCD"; // as an open leaves them

struct ModemCase {
    const char *name;
    const Program *program;
    std::vector<std::string> args;
    std::vector<std::string> shim; // WIRE_SHIM_LINES, WIRE_SHIM_RS485
    std::string refusal;           // "": it runs
    std::vector<std::string> calls;
    // A call that must come at least held_ms after another: a pulse or a break.
    const char *held_from = nullptr;
    const char *held_to = nullptr;
    double held_ms = 0;
};

class ModemCalls : public ::testing::Test {
  protected:
    // Starts program with args and the fault shim's settings, its calls noted.
    std::unique_ptr<Process> Start(const Program &program, const std::vector<std::string> &args,
                                   std::vector<std::string> shim) {
        WriteText(calls_, "");
        Process::Options options;
        options.wrap = false;
        shim.push_back("WIRE_SHIM_CALLS=" + calls_);
        options.env = WithFaultShim(shim);
        options.args = args;
        options.error_file = errors_;
        return port.Start(program, options);
    }

    // The calls noted, each without its time; and the times of from and to.
    std::vector<std::string> Calls(const char *from = nullptr, const char *to = nullptr,
                                   double *from_ms = nullptr, double *to_ms = nullptr) const {
        std::vector<std::string> calls;
        std::istringstream lines(ReadFile(calls_));
        for (std::string line; std::getline(lines, line);) {
            const size_t space = line.find(' ');
            const std::string call = line.substr(space + 1);
            const double at = atof(line.substr(0, space).c_str());
            if (from != nullptr && call.rfind(from, 0) == 0) {
                *from_ms = at;
            } else if (to != nullptr && call.rfind(to, 0) == 0) {
                *to_ms = at;
            }
            calls.push_back(call);
        }
        return calls;
    }

    OnePort port;
    const std::string calls_ = port.dir.File("calls.txt");
    const std::string errors_ = port.dir.File("stderr.txt");
};

class ModemLinesTest : public ModemCalls, public ::testing::WithParamInterface<ModemCase> {};

TEST_P(ModemLinesTest, MakesTheCallsAskedForAndNoOthers) {
    const ModemCase &c = GetParam();
    const bool talker = c.program == &kTalker;
    auto running = Start(*c.program, c.args, c.shim);

    if (!c.refusal.empty()) {
        EXPECT_EQ(running->Wait(), 255);
        EXPECT_EQ(ReadFile(errors_), PortMessage(*c.program, c.program->port, c.refusal));
    } else if (talker) {
        running->WriteInput("after the set-up\n");
        running->CloseInput();
        EXPECT_EQ(port.cable.Read(100), Block("after the set-up\n"));
        EXPECT_EQ(running->Wait(), 0);
        EXPECT_EQ(ReadFile(errors_), "");
    } else {
        ASSERT_NE(AwaitStartup(*running), std::string::npos) << running->output();
        port.cable.Write("after the set-up\n");
        EXPECT_TRUE(running->ReadOutputContaining("after the set-up\n")) << running->output();
        running->Signal(SIGTERM);
        EXPECT_EQ(running->Wait(), 128 + SIGTERM);
    }
    double from_ms = 0;
    double to_ms = 0;
    EXPECT_EQ(Calls(c.held_from, c.held_to, &from_ms, &to_ms), c.calls);
    if (c.held_from != nullptr) {
        EXPECT_GE(to_ms - from_ms, c.held_ms) << c.held_from << " to " << c.held_to;
    }
}

const std::vector<std::string> kBothAnswered = {"WIRE_SHIM_LINES=taken", "WIRE_SHIM_RS485=taken"};

INSTANTIATE_TEST_SUITE_P(
    Calls, ModemLinesTest,
    ::testing::Values(
        // Without these options the port's lines and RS-485 are left alone.
        ModemCase{"ListenerAskedNothing", &kListener, {"-b", "9600"}, kBothAnswered, "", {}},
        ModemCase{"TalkerAskedNothing", &kTalker, {"-f", "hard"}, kBothAnswered, "", {}},
        ModemCase{"TalkerDtrOff",
                  &kTalker,
                  {"--dtr", "off"},
                  kBothAnswered,
                  "",
                  {kOpened, "TIOCMBIC DTR", "TIOCMGET RTS CTS DSR DCD"}},
        ModemCase{"ListenerDtrOffRtsOn",
                  &kListener,
                  {"--rts", "on", "--dtr", "off"},
                  kBothAnswered,
                  "",
                  {kOpened, "TIOCMBIC DTR", "TIOCMGET RTS CTS DSR DCD", "TIOCMBIS RTS",
                   "TIOCMGET RTS CTS DSR DCD"}},
        ModemCase{"ListenerRs485",
                  &kListener,
                  {"--rs485", "--rs485-delay", "3,100"},
                  kBothAnswered,
                  "",
                  {"TIOCGRS485", "TIOCSRS485", "TIOCGRS485"}},
        // RS-485 refused after DTR was taken: the earlier RS-485 setting and DTR put back.
        ModemCase{"TalkerRs485RefusedAfterDtr",
                  &kTalker,
                  {"--dtr", "off", "--rs485"},
                  {"WIRE_SHIM_LINES=taken", "WIRE_SHIM_RS485=stuck"},
                  "port cannot take RS-485",
                  {kOpened, "TIOCMBIC DTR", "TIOCMGET RTS CTS DSR DCD", "TIOCGRS485", "TIOCSRS485",
                   "TIOCGRS485", "TIOCSRS485", "TIOCMBIS DTR"}},
        ModemCase{"TalkerDtrStuckPutBack",
                  &kTalker,
                  {"--dtr", "off"},
                  {"WIRE_SHIM_LINES=stuck"},
                  "port cannot take DTR off",
                  {kOpened, "TIOCMBIC DTR", kOpened, "TIOCMBIS DTR"}},
        ModemCase{"TalkerPulseThenBreak",
                  &kTalker,
                  {"--break", "120", "--pulse", "dtr,80"},
                  kBothAnswered,
                  "",
                  {kOpened, "TIOCMBIC DTR", "TIOCMGET RTS CTS DSR DCD", "TIOCMBIS DTR", kOpened,
                   "TIOCSBRK", "TIOCCBRK"},
                  "TIOCMBIC DTR",
                  "TIOCMBIS DTR",
                  80},
        // A pseudo-terminal takes a break, and sends nothing.
        ModemCase{"TalkerBreakOnAPty",
                  &kTalker,
                  {"--break", "250"},
                  {},
                  "",
                  {"TIOCSBRK", "TIOCCBRK"},
                  "TIOCSBRK",
                  "TIOCCBRK",
                  250}),
    ::testing::PrintToStringParamName());

// A signal that ends wiretalk while it holds the line in break ends the break first.
TEST_F(ModemCalls, ABreakCutShortBySigtermIsEnded) {
    auto talker = Start(kTalker, {"--break", "60000"}, {});
    EXPECT_TRUE(Eventually([&] { return ReadFile(calls_).find("TIOCSBRK") != std::string::npos; }))
        << ReadFile(calls_);
    talker->Signal(SIGTERM);
    EXPECT_EQ(talker->Wait(), 128 + SIGTERM);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"TIOCSBRK", "TIOCCBRK"}));
}

} // namespace
} // namespace wiretest
