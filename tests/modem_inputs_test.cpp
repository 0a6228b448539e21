// SPDX-License-Identifier: MIT
// The modem-control inputs and breaks as the programs read them on one pseudo-terminal
// (which has no modem-control lines): wirelisten -m with the inputs the fault shim
// scripts, a port without them, a talker joining a listener that watches them, and each
// end of the wiring check.

#include "pty_harness.h"
#include "wire_expect.h"
#include "wiring/wiring.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <termios.h>

namespace wiretest {
namespace {

// The programs on one pseudo-terminal, its master the far end; the listener's standard
// error in a file.
class ModemProgramTest : public ::testing::Test {
  protected:
    std::unique_ptr<Process> Start(const Program &program, std::vector<std::string> args,
                                   std::vector<std::string> env = {}) {
        Process::Options options;
        options.args = std::move(args);
        options.env = std::move(env);
        options.wrap = options.env.empty();
        options.error_file = port.dir.File(std::string(program.name) + ".err");
        options.input_pipe = false;
        error_file = options.error_file;
        return port.Start(program, options);
    }
    std::string Errors() const {
        return ReadFile(error_file);
    }

    OnePort port;
    std::string error_file;
};

// The inputs as scripted: shown at the open, at a change, and at a pulse the lines
// cannot show but the counts tell; nothing else under -q.
TEST_F(ModemProgramTest, ShowsTheInputsAtTheOpenAndAtEachChange) {
    auto listener =
        Start(kListener, {"-q", "-m"},
              WithFaultShim({"WIRE_SHIM_MODEM=cd/0,0,0,0 d/1,0,0,0 d/1,2,0,0 dkr/1,2,1,0"}));
    const std::string expected = "modem: CTS on, DSR on, DCD off, RI off\n"
                                 "modem: CTS off, DSR on, DCD off, RI off\n"
                                 "modem: CTS off, DSR on, DCD off, RI off (2 changes)\n"
                                 "modem: CTS off, DSR on, DCD on, RI on\n";
    EXPECT_TRUE(listener->ReadOutputUntil(
        [&](const std::string &out) { return out.size() >= expected.size(); }));
    port.cable.Write("hi\n");
    EXPECT_TRUE(listener->ReadOutputContaining("hi\n"));
    EXPECT_EQ(listener->output(), expected + "hi\n");
    EXPECT_EQ(Errors(), "");
}

// Under -t every modem line carries a stamp, as a line received does.
TEST_F(ModemProgramTest, StampsTheModemLines) {
    auto listener =
        Start(kListener, {"-qtm"}, WithFaultShim({"WIRE_SHIM_MODEM=c/0,0,0,0 -/1,0,0,0"}));
    const std::string expected = "<stamp>modem: CTS on, DSR off, DCD off, RI off\n"
                                 "<stamp>modem: CTS off, DSR off, DCD off, RI off\n";
    EXPECT_TRUE(listener->ReadOutputUntil([&](const std::string &out) {
        return Stamps(out) == expected;
    })) << listener->output();
}

// A pseudo-terminal has no modem lines: said once, and the session goes on; a received
// 0xff is still one 0xff in the view and the log, though the port marks it.
TEST_F(ModemProgramTest, PortWithoutModemLinesIsSaidOnceAndTheSessionGoesOn) {
    auto listener = Start(kListener, {"-qxm", "-l", "log"});
    ASSERT_TRUE(Eventually([&] { return Errors() != ""; }));
    const std::string bytes("a\xff\0b", 4);
    port.cable.Write(bytes);
    EXPECT_TRUE(listener->ReadOutputContaining("|a..b|\n"));
    EXPECT_EQ(listener->output(),
              "00000000  61 ff 00 62                                       |a..b|\n");
    EXPECT_TRUE(Eventually([&] { return ReadFile(port.dir.File("log")) == bytes; }));
    EXPECT_EQ(Errors(), PortMessage(kListener, "ttyS1", "port has no modem-control lines"));
}

// Under -m the port marks breaks; a talker that joins the listener's port as its loopback
// partner keeps that, and the listener still sees a 0xff as one.
TEST_F(ModemProgramTest, TalkerKeepsTheInputBitsOfItsPartner) {
    auto listener = Start(kListener, {"-qxm"});
    ASSERT_TRUE(Eventually([&] { return Errors() != ""; }));
    struct termios tio;
    ASSERT_EQ(tcgetattr(port.cable.slave(), &tio), 0);
    EXPECT_EQ(tio.c_iflag, tcflag_t{PARMRK | INPCK});
    Process::Options options;
    options.args = {"-b", "9600"};
    auto talker = port.Start(kTalker, options);
    ASSERT_TRUE(talker->ReadOutputContaining(kDescriptorLine)) << talker->output();
    ASSERT_EQ(tcgetattr(port.cable.slave(), &tio), 0);
    EXPECT_EQ(tio.c_iflag, tcflag_t{PARMRK | INPCK});
    EXPECT_EQ(cfgetospeed(&tio), speed_t{B9600});
    port.cable.Write("\xff");
    EXPECT_TRUE(listener->ReadOutputContaining("|.|\n"));
    EXPECT_EQ(listener->output(),
              "00000000  ff                                                |.|\n");
}

// Each end of the wiring check on a pseudo-terminal: the sender's TX step goes out and
// its outputs cannot be stepped; the listener maps TX alone, or finds nothing.
TEST_F(ModemProgramTest, WiringSenderStepsTxThenFindsNoModemLines) {
    auto talker = Start(kTalker, {"--wiring"});
    EXPECT_EQ(port.cable.Read(sizeof kWiringMark - 1), kWiringMark);
    EXPECT_EQ(talker->Wait(), 1);
    EXPECT_TRUE(talker->ReadOutputContaining("TX: marked bytes\n"));
    EXPECT_EQ(Errors(), PortMessage(kTalker, "ttyS0", "port has no modem-control lines"));
}

TEST_F(ModemProgramTest, WiringListenerMapsTxAlone) {
    auto listener = Start(kListener, {"--wiring"});
    ASSERT_TRUE(Eventually([&] { return Errors() != ""; }));
    port.cable.Write(kWiringMark);
    EXPECT_TRUE(listener->ReadOutputContaining("\n"));
    EXPECT_EQ(listener->Wait(), 0);
    EXPECT_EQ(listener->output(), "TX → RX\n");
    EXPECT_EQ(
        Errors(),
        PortMessage(kListener, "ttyS1",
                    "watching the wires: start wiretalk --wiring at the other end") +
            PortMessage(kListener, "ttyS1", "port has no modem-control lines: only TX is mapped"));
}

TEST_F(ModemProgramTest, WiringListenerWithNothingArrivingEndsWithStatus3) {
    auto listener = Start(kListener, {"--wiring"});
    EXPECT_TRUE(listener->ReadOutputContaining("\n", milliseconds(20000)));
    EXPECT_EQ(listener->Wait(), 3);
    EXPECT_EQ(listener->output(),
              "nothing arrived and no input changed: no cable, or a straight-through one\n");
}

} // namespace
} // namespace wiretest
