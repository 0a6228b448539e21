// SPDX-License-Identifier: MIT
// The vm tier: what the pseudo-terminal tests cannot show, on real Linux serial drivers
// in a QEMU guest (tests/vm/scenarios/ holds each scenario's guest side). VmArch's tests
// run on both machines, the PC's 16550s and arm64's PL011 with a PCI 16550; Vm's on the
// PC alone, VmArm64's on arm64 alone; VmEveryPort's on the machine each case names.

#include <termios.h>

#include "port/serial_rates.h"
#include "vm_runner.h"
#include "wire_expect.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <termios.h>

namespace wirevm {
namespace {

using wiretest::Block;
using wiretest::Blocks;
using wiretest::Echo;
using wiretest::FirstDifference;
using wiretest::kBanner;
using wiretest::kDescriptorLine;
using wiretest::kTimeout;
using wiretest::Received;
using wiretest::StartupLength;

// The pieces wiretalk makes of typed text, as fgets takes them, up to a quit line.
std::vector<std::string> Pieces(const std::string &typed) {
    std::vector<std::string> pieces;
    bool line_start = true;
    for (size_t at = 0; at < typed.size();) {
        size_t newline = typed.find('\n', at);
        size_t end = std::min(
            {newline == std::string::npos ? typed.size() : newline + 1, at + 99, typed.size()});
        std::string piece = typed.substr(at, end - at);
        if (line_start && piece == "q\n") {
            break;
        }
        line_start = piece.back() == '\n';
        pieces.push_back(piece);
        at = end;
    }
    return pieces;
}

// The text of the pieces, as wirelisten prints it.
std::string Text(const std::vector<std::string> &pieces) {
    return std::accumulate(pieces.begin(), pieces.end(), std::string());
}

// What a receiver printed after its start-up lines.
std::string SinceStartup(const std::string &output) {
    size_t startup = StartupLength(output);
    EXPECT_NE(startup, std::string::npos) << "no start-up lines in: " << output.substr(0, 200);
    return startup == std::string::npos ? "" : output.substr(startup);
}

// Linux's speed bits for a rate with no B constant (BOTHER): the rate is in termios2's
// speed fields. The C library's <termios.h> does not name it.
const tcflag_t kOtherRate = 0010000;

// A port's settings as wire_guest reads them back: the programs' fixed ones at baud
// (speed_bits: its B constant, or kOtherRate), with frame's bits in c_cflag (the data
// bits, parity, stop bits and CRTSCTS) and soft flow control (XON/XOFF, VSTART ^Q and
// VSTOP ^S) where asked.
std::string Settings(tcflag_t speed_bits, unsigned long baud, tcflag_t frame = CS8,
                     bool soft_flow = false) {
    char text[200];
    snprintf(text, sizeof text,
             "iflag=%#x oflag=%#x cflag=%#x lflag=%#x vmin=0 vtime=0 vstart=%#x vstop=%#x "
             "speed=%lu",
             IGNBRK | INPCK | (soft_flow ? IXON | IXOFF : 0U), 0U,
             speed_bits | frame | CREAD | CLOCAL, 0U, soft_flow ? 0x11U : 0U,
             soft_flow ? 0x13U : 0U, baud);
    return text;
}

// The end of a link scenario (talk_typed in the guest): wiretalk ends well, the host's
// end of wiretalk's port took exactly the pieces' blocks, wirelisten printed exactly
// their text and wiretalk echoed each piece.
void ExpectCarriedExactly(Guest &guest, HostLine &line, size_t talk_end,
                          const std::vector<std::string> &pieces) {
    EXPECT_EQ(guest.Await("talk-status"), "0");
    const std::string blocks = Blocks(pieces);
    EXPECT_TRUE(line.AwaitTaken(talk_end, blocks.size(), milliseconds(30000)));
    guest.Tell("arrived");
    std::string wire = line.Taken(talk_end);
    EXPECT_TRUE(wire == blocks) << FirstDifference(wire, blocks);
    std::string printed = Received(SinceStartup(guest.AwaitBytes("listen")));
    EXPECT_TRUE(printed == Text(pieces)) << FirstDifference(printed, Text(pieces));
    EXPECT_EQ(guest.AwaitBytes("talk"), kDescriptorLine + Echo(pieces));
    EXPECT_TRUE(guest.Finish());
}

// A figure the tier measured: printed, and kept in the test's XML report.
void Measured(const std::string &name, const std::string &value) {
    std::cout << "[ MEASURED ] " << name << ": " << value << std::endl;
    ::testing::Test::RecordProperty(name, value);
}

// The last line of a report.
std::string LastLine(const std::string &report) {
    const size_t end = report.size() > 1 ? report.size() - 1 : 0;
    const size_t start = report.rfind('\n', end > 0 ? end - 1 : 0);
    return report.substr(start == std::string::npos ? 0 : start + 1);
}

// The summary of a wirelisten --test --json report: its last line.
std::string Summary(const std::string &report) {
    const std::string last = LastLine(report);
    EXPECT_NE(last.find("\"event\": \"summary\""), std::string::npos)
        << "no summary at the end of the report: " << report.substr(0, 300);
    return last;
}

// Whether a JSON report line has key (every key is unique in a line, the nested ones
// too).
bool HasKey(const std::string &json, const std::string &key) {
    return json.find("\"" + key + "\": ") != std::string::npos;
}

// The number at key in a JSON report line; -1 where the line has none.
double Field(const std::string &json, const std::string &key) {
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + key + "\": (-?[0-9][-+.0-9eE]*)"))) {
        return -1;
    }
    return std::stod(match[1]);
}

// The end of a link test scenario whose run is to pass: wiretalk sent blocks blocks and
// the end block, and wirelisten counted every one of them good and ended with status 0.
// Gives the receiver's summary.
std::string ExpectTestPassed(Guest &guest, int blocks) {
    EXPECT_EQ(guest.Await("talk-status"), "0");
    EXPECT_EQ(guest.Await("listen-status"), "0") << guest.AwaitBytes("listen-errors");
    const std::string summary = Summary(guest.AwaitBytes("listen"));
    EXPECT_NE(summary.find("\"verdict\": \"pass\""), std::string::npos) << summary;
    EXPECT_EQ(Field(summary, "good"), blocks) << summary;
    const std::string sent = "sent " + std::to_string(blocks) + " blocks and the end block";
    EXPECT_NE(guest.AwaitBytes("talk").find(sent), std::string::npos)
        << "wiretalk never said: " << sent;
    Measured("the receiver's summary", summary);
    Measured("bytes/s of good blocks the receiver counted",
             std::to_string(Field(summary, "bytes_per_second")));
    return summary;
}

// The rate a host pseudo-terminal's speed stands for, for a report.
std::string Baud(speed_t speed) {
    for (const SerialRate &rate : kSerialRates) {
        if (rate.constant == speed) {
            return std::to_string(rate.baud);
        }
    }
    return "speed_t " + std::to_string(speed);
}

// QEMU's monitor commands that unplug the FTDI adapter and plug it back in.
const char kUnplug[] = R"({"execute": "device_del", "arguments": {"id": "usbser0"}})";
const char kReplug[] = R"({"execute": "device_add", "arguments": {"driver": "usb-serial",)"
                       R"( "bus": "xhci.0", "chardev": "u0", "id": "usbser0"}})";

// The counters of a port's line in /proc/tty/driver/serial, by the driver's name, and
// by wirelisten's, in the order its line-error report gives them.
const std::pair<const char *, const char *> kDriverCounters[] = {{"fe", "framing"},
                                                                 {"pe", "parity"},
                                                                 {"oe", "overrun"},
                                                                 {"bo", "buffer overrun"},
                                                                 {"brk", "break"}};

// A counter of a port's line in /proc/tty/driver/serial ("1: uart:16550A ... rx:1638400
// bo:323584 ..."), 0 where the line leaves it out, as it does every counter that is 0.
unsigned long DriverCounter(const std::string &line, const std::string &name) {
    std::istringstream fields(line);
    for (std::string field; fields >> field;) {
        if (field.compare(0, name.size() + 1, name + ":") == 0) {
            return std::stoul(field.substr(name.size() + 1));
        }
    }
    return 0;
}

// Where the tier cannot run on arch here, the test skips and says why; under
// WIRE_VM_REQUIRED=1 (tests/run-all.sh sets it) it fails for that reason instead, since
// there the tier must run on both machines. Called from SetUp, last.
void RequireTheTier(const Arch &arch) {
    const std::string missing = Guest::Missing(arch);
    if (missing.empty()) {
        return;
    }
    const char *required = getenv("WIRE_VM_REQUIRED");
    if (required != nullptr && std::string(required) == "1") {
        GTEST_FAIL() << missing << " (WIRE_VM_REQUIRED=1: the vm tier may not be skipped)";
    }
    GTEST_SKIP() << missing;
}

// The tests of one machine: Vm's on the PC, VmArm64's on the arm64 board.
template <const Arch &kArch> class VmOn : public ::testing::Test {
  protected:
    void SetUp() override {
        RequireTheTier(kArch);
    }
};
using Vm = VmOn<kAmd64>;
using VmArm64 = VmOn<kArm64>;

class VmArch : public ::testing::TestWithParam<Arch> {
  protected:
    void SetUp() override {
        RequireTheTier(GetParam());
    }
};

TEST_P(VmArch, SettingsReadBackOnARealUartAndReachTheHostPty) {
    const Arch &arch = GetParam();
    // The build's speed, and another that -b names.
    const unsigned long other = BUILD_BAUD == 9600 ? 19200 : 9600;
    const speed_t other_speed = other == 9600 ? B9600 : B19200;
    Guest guest(arch, "settings", Wiring{true, true, false}, {{"baud", std::to_string(other)}});
    EXPECT_EQ(guest.Await("listen-settings"), Settings(BUILD_SPEED, BUILD_BAUD));
    EXPECT_EQ(guest.Await("talk-settings"), Settings(BUILD_SPEED, BUILD_BAUD));
    EXPECT_EQ(guest.Await("fast-settings"), Settings(other_speed, other));
    guest.Await("ready");
    // The speed each port was last set to, as QEMU applied it to the host's side, on
    // the UARTs whose QEMU model passes it on.
    const std::map<size_t, speed_t> expected = {{guest.talk_end(), BUILD_SPEED},
                                                {guest.listen_end(), other_speed}};
    for (const auto &[end, speed] : expected) {
        if (arch.uarts[end].speed_reaches_host) {
            struct termios tio;
            ASSERT_EQ(tcgetattr(guest.host_pty(end).slave(), &tio), 0);
            EXPECT_EQ(cfgetospeed(&tio), speed) << "host pty of " << arch.uarts[end].device;
        }
    }
    guest.Tell("checked");
    EXPECT_TRUE(guest.Finish());
}

TEST_F(Vm, ASpeedTheDriverCannotRunIsRefusedAndThePortLeftAsItWas) {
    Guest guest(kAmd64, "refused_speed", Wiring{false, true, true});
    struct Port {
        const char *name;
        const char *rate;
        const char *nearest; // as the refusal names it
        HostLine &line;
        size_t end;
    };
    // The 16550 divides 115200 by a whole number, so 115200 is the nearest it runs; the
    // FTDI driver falls back to 9600, which is no nearest rate.
    for (const Port &port : {Port{"ttyS1", "230400", " (nearest 115200)", guest.uarts(), 1},
                             Port{"ttyUSB0", "4000000", "", guest.usb(), 0}}) {
        const std::string name = port.name;
        guest.Await(name + "-held");
        port.line.Write(port.end, "pending\n");
        guest.Tell(name + "-sent");
        EXPECT_EQ(guest.Await(name + "-status"), "255") << name;
        EXPECT_EQ(guest.AwaitBytes(name), kDescriptorLine) << name;
        const std::string program = name == "ttyS1" ? "wirelisten" : "wiretalk";
        EXPECT_EQ(guest.AwaitBytes(name + "-errors"), program + ": /dev/" + name +
                                                          ": port cannot run at " + port.rate +
                                                          " baud" + port.nearest + "\n")
            << name;
        const std::string before = guest.Await(name + "-before");
        EXPECT_NE(before, "") << name;
        EXPECT_EQ(guest.Await(name + "-after"), before) << name << ": settings not put back";
        EXPECT_EQ(guest.Await(name + "-pending-before"), "8") << name;
        EXPECT_EQ(guest.Await(name + "-pending-after"), "8") << name << ": input flushed";
    }
    EXPECT_EQ(guest.usb().Taken(0), "") << "the refused wiretalk sent something";
    EXPECT_TRUE(guest.Finish());
}

TEST_F(Vm, UsbAdapterCarriesALinkExactlyAt230400Baud) {
    const std::string typed = "at 230400 baud\n" + std::string(150, 'y') + "\n\nq\n";
    const std::vector<std::string> pieces = Pieces(typed);
    Wiring wiring;
    wiring.carry = false;
    wiring.usb = true;
    wiring.usb_host_pty = true;
    wiring.usb_loopback = true;
    Guest guest(kAmd64, "usb_fast_link", wiring, {{"typed", typed}});
    EXPECT_EQ(guest.Await("settings"), Settings(B230400, 230400));
    guest.Await("ready");
    struct termios tio;
    ASSERT_EQ(tcgetattr(guest.host_pty(2).slave(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), speed_t{B230400}) << "the adapter's speed as QEMU applied it";
    guest.Tell("checked");
    ExpectCarriedExactly(guest, guest.usb(), 0, pieces);
}

TEST_F(Vm, A16550HoldsEachFrameAndRunsOnlyRatesItsDivisorMakes) {
    // wirelisten on ttyS1 with each in turn; the port keeps each run's settings for the
    // next, and a refused run must leave them as it found them.
    struct Run {
        const char *options;
        tcflag_t speed_bits;
        unsigned long baud;
        tcflag_t frame;
        const char *refusal; // "" where the port takes them
    };
    const Run runs[] = {
        {"-d 7 -p even -s 2", BUILD_SPEED, BUILD_BAUD, CS7 | PARENB | CSTOPB, ""},
        {"-p mark", BUILD_SPEED, BUILD_BAUD, CS8 | PARENB | CMSPAR | PARODD, ""},
        {"-d 6 -p space", BUILD_SPEED, BUILD_BAUD, CS6 | PARENB | CMSPAR, ""},
        {"-d 5 -p odd", BUILD_SPEED, BUILD_BAUD, CS5 | PARENB | PARODD, ""},
        {"-f hard", BUILD_SPEED, BUILD_BAUD, CS8 | CRTSCTS, ""},
        // The driver takes both and reports them, but its clock, baud_base 115200, can
        // only be divided by a whole number: by 4 (28800) and 1.
        {"-b 31250", 0, 0, 0, "port cannot run at 31250 baud (nearest 28800)"},
        {"-b 100000", 0, 0, 0, "port cannot run at 100000 baud (nearest 115200)"},
        {"-b 57600", B57600, 57600, CS8, ""},
    };
    std::string options;
    for (const Run &run : runs) {
        options += std::string(run.options) + "\n";
    }
    Guest guest(kAmd64, "uart_line_options", Wiring{false, false, false}, {{"options", options}});
    for (size_t n = 0; n < std::size(runs); ++n) {
        const Run &run = runs[n];
        const std::string at = std::to_string(n);
        const std::string refusal = run.refusal;
        if (refusal.empty()) {
            EXPECT_EQ(guest.Await("settings-" + at), Settings(run.speed_bits, run.baud, run.frame))
                << run.options;
            // Ended by the scenario's SIGTERM: it ran until then.
            EXPECT_EQ(guest.Await("status-" + at), "143") << run.options;
            EXPECT_EQ(guest.AwaitBytes("errors-" + at), "") << run.options;
        } else {
            EXPECT_EQ(guest.Await("status-" + at), "255") << run.options;
            EXPECT_EQ(guest.AwaitBytes("errors-" + at),
                      "wirelisten: /dev/ttyS1: " + refusal + "\n");
            EXPECT_EQ(guest.Await("settings-" + at), guest.Await("before-" + at))
                << run.options << ": settings not put back";
        }
    }
    EXPECT_TRUE(guest.Finish());
}

TEST_F(Vm, AnXoffFromTheFarEndHoldsTheSendersBlockUntilTheXon) {
    Guest guest(kAmd64, "soft_flow", Wiring{false, false, false});
    const size_t talk = guest.talk_end();
    EXPECT_EQ(guest.Await("settings"), Settings(BUILD_SPEED, BUILD_BAUD, CS8, true));
    guest.Await("talking");
    guest.uarts().Write(talk, "\x13");
    EXPECT_TRUE(guest.uarts().AwaitDelivered(talk, milliseconds(10000)));
    guest.Tell("stopped");
    // wiretalk wrote its block and quit; the port keeps the block, and wiretalk waits
    // for it to be sent.
    EXPECT_EQ(guest.Await("queued"), "100") << "bytes waiting in the port";
    EXPECT_EQ(guest.Await("draining"), "yes") << "wiretalk running";
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(guest.uarts().Taken(talk), "") << "sent while the far end held the line";
    EXPECT_FALSE(guest.Gave("talk-status")) << "wiretalk ended with its block unsent";
    guest.uarts().Write(talk, "\x11");
    EXPECT_EQ(guest.Await("talk-status"), "0");
    EXPECT_TRUE(guest.uarts().AwaitTaken(talk, 100, milliseconds(10000)));
    EXPECT_EQ(guest.uarts().Taken(talk), Block("held\n"));
    EXPECT_EQ(guest.AwaitBytes("talk"), kDescriptorLine + Echo({"held\n"}));
    EXPECT_TRUE(guest.Finish());
}

TEST_F(Vm, UsbAdapterRefuses6DataBitsTakes7O1AndCarriesALinkAt250000Baud) {
    const std::string typed = "at 250000 baud\n" + std::string(150, 'w') + "\nq\n";
    Wiring wiring;
    wiring.carry = false;
    wiring.usb = true;
    wiring.usb_host_pty = true;
    wiring.usb_loopback = true;
    Guest guest(kAmd64, "usb_line_options", wiring, {{"typed", typed}});
    EXPECT_EQ(guest.Await("six-status"), "255");
    EXPECT_EQ(guest.AwaitBytes("six-errors"),
              "wiretalk: /dev/ttyUSB0: port cannot take 6 data bits\n");
    EXPECT_EQ(guest.Await("after"), guest.Await("before")) << "settings not put back";
    // Already at the rate, the frame alone is new: still the frame is named.
    EXPECT_EQ(guest.Await("at-rate"), Settings(BUILD_SPEED, BUILD_BAUD));
    EXPECT_EQ(guest.Await("six-at-rate-status"), "255");
    EXPECT_EQ(guest.AwaitBytes("six-at-rate-errors"),
              "wiretalk: /dev/ttyUSB0: port cannot take 6 data bits\n");
    EXPECT_EQ(guest.Await("after-at-rate"), guest.Await("at-rate")) << "settings not put back";
    EXPECT_EQ(guest.Await("frame"),
              Settings(BUILD_SPEED, BUILD_BAUD, CS7 | PARENB | PARODD | CRTSCTS));
    EXPECT_EQ(guest.Await("settings"), Settings(kOtherRate, 250000));
    guest.Await("ready");
    EXPECT_EQ(guest.usb().Taken(0), "") << "the refused wiretalk sent something";
    // QEMU's adapter runs 250000 (its clock divides to it exactly), but QEMU gives a
    // host terminal only a B constant.
    struct termios tio;
    ASSERT_EQ(tcgetattr(guest.host_pty(2).slave(), &tio), 0);
    Measured("host pty speed behind the adapter at 250000 baud", Baud(cfgetospeed(&tio)));
    EXPECT_EQ(cfgetospeed(&tio), speed_t{B230400});
    guest.Tell("checked");
    ExpectCarriedExactly(guest, guest.usb(), 0, Pieces(typed));
}

TEST_P(VmArch, LinkCarriesEmptyLongUtf8AndBinaryLinesExactly) {
    const Arch &arch = GetParam();
    std::string binary;
    for (int c = 1; c < 256; ++c) {
        if (c != '\n') {
            binary += static_cast<char>(c);
        }
    }
    const std::string typed = "\n" + std::string(150, 'x') + "\n" +
                              "\xec\x95\x88\xeb\x85\x95 \xe2\x9c\x93 \xc3\xbc\n" + binary + "\nq\n";
    const std::vector<std::string> pieces = Pieces(typed);
    // On the PC the link crosses the 16550 pair. On arm64 both programs share the PL011,
    // which the host loops back to itself, so the PL011 carries it both ways.
    Wiring wiring;
    wiring.loopback = arch.name == kArm64.name;
    Guest guest(arch, "link", wiring, {{"typed", typed}});
    ExpectCarriedExactly(guest, guest.uarts(), guest.talk_end(), pieces);
}

TEST_P(VmArch, InputReceivedBeforeTheListenerStartsIsNeverPrinted) {
    Guest guest(GetParam(), "stale", Wiring{});
    EXPECT_GE(std::stoi("0" + guest.Await("stale-pending")), 100) << "the stale block never waited";
    EXPECT_EQ(Received(SinceStartup(guest.AwaitBytes("listen"))), "fresh\n");
    EXPECT_TRUE(guest.Finish());
}

TEST_P(VmArch, SenderWaitsIdleOnAHeldLineAndEndsOnlyOnceEveryBlockIsSent) {
    std::string typed;
    for (int i = 0; i < 3000; ++i) {
        typed += "line " + std::to_string(i) + "\n";
    }
    const std::vector<std::string> pieces = Pieces(typed);
    const std::string blocks = Blocks(pieces);
    Guest guest(GetParam(), "back_pressure", Wiring{}, {{"typed", typed}});
    const size_t talk = guest.talk_end();
    guest.uarts().Pause(talk); // long before the guest has booted

    const int ticks = std::stoi("0" + guest.Await("waiting-ticks"));
    EXPECT_LT(ticks, 15) << "clock ticks of CPU in 3 s of waiting on a held line";
    const int echoed = std::stoi("0" + guest.Await("echoed-while-held"));
    guest.Await("held");
    Measured("cpu ticks in 3 s on a held line", std::to_string(ticks));
    Measured("blocks wiretalk wrote before the held line stopped it",
             std::to_string(echoed > 0 ? echoed - 1 : 0));
    EXPECT_LT(echoed, static_cast<int>(pieces.size())) << "the line was never held";

    // Let the line go, and hold it again with the last 20 blocks unsent: they fit in the
    // port, so wiretalk has written them all and reached the end of its input, but it
    // must not end before the port has sent them.
    const size_t kUnsent = 20 * 100;
    guest.uarts().PauseAt(talk, blocks.size() - kUnsent);
    EXPECT_TRUE(guest.uarts().AwaitTaken(talk, blocks.size() - kUnsent, milliseconds(60000)));
    std::this_thread::sleep_for(milliseconds(2000));
    EXPECT_FALSE(guest.Gave("talk-status")) << "wiretalk ended with blocks still in its port";
    guest.uarts().Resume(talk);
    EXPECT_EQ(guest.Await("talk-status"), "0");
    EXPECT_TRUE(guest.uarts().AwaitTaken(talk, blocks.size(), milliseconds(10000)));
    guest.Tell("arrived");
    std::string wire = guest.uarts().Taken(talk);
    EXPECT_EQ(wire.size(), blocks.size());
    EXPECT_TRUE(wire == blocks) << "blocks lost, cut or out of order: "
                                << FirstDifference(wire, blocks);
    std::string printed = Received(SinceStartup(guest.AwaitBytes("listen")));
    EXPECT_TRUE(printed == typed) << FirstDifference(printed, typed);
    EXPECT_TRUE(guest.Finish());
}

TEST_F(Vm, BlocksAndTheLinkTestEachSleepOnA16550WhoseFarEndReadsNothing) {
    std::string typed;
    for (int i = 0; i < 3000; ++i) {
        typed += "line " + std::to_string(i) + "\n";
    }
    Guest guest(kAmd64, "stalled_senders", Wiring{}, {{"typed", typed}});
    const size_t talk = guest.talk_end();
    guest.uarts().Pause(talk); // long before the guest has booted

    // A sender that polled without sleeping would spend most of the 300 ticks.
    const int block_ticks = std::stoi("0" + guest.Await("block-ticks"));
    EXPECT_LT(block_ticks, 30) << "clock ticks of CPU in 3 s of blocks on a stalled port";
    EXPECT_EQ(guest.Await("block-held"), "yes") << "the blocks all went: the port never stalled";
    const int test_ticks = std::stoi("0" + guest.Await("test-ticks"));
    EXPECT_LT(test_ticks, 30) << "clock ticks of CPU in 3 s of --test on a stalled port";
    EXPECT_EQ(guest.Await("test-held"), "yes") << "the link test ended: the port never stalled";
    EXPECT_EQ(guest.Await("test-status"), "1");
    guest.uarts().Resume(talk);
    Measured("cpu ticks in 3 s of blocks on a stalled 16550", std::to_string(block_ticks));
    Measured("cpu ticks in 3 s of --test on a stalled 16550", std::to_string(test_ticks));
    EXPECT_TRUE(guest.Finish());
}

TEST_F(Vm, HeartbeatOnAnIdleUart) {
    Guest guest(kAmd64, "heartbeat", Wiring{});
    EXPECT_EQ(SinceStartup(guest.AwaitBytes("listen")), kTimeout + kBanner);
    EXPECT_TRUE(guest.Finish());
}

// The guests' programs link statically, without ports on other machines (a static
// getaddrinfo needs the C library's shared modules): a URL is refused as unreachable.
TEST_F(Vm, AStaticBuildRefusesAPortOnAnotherMachine) {
    Guest guest(kAmd64, "url_port", Wiring{});
    EXPECT_EQ(guest.Await("status"), "255");
    EXPECT_EQ(guest.AwaitBytes("out"), "fd====> -1\n");
    EXPECT_EQ(guest.AwaitBytes("errors"), "wirelisten: rfc2217://127.0.0.1:2217: cannot connect: "
                                          "this build has no ports on other machines\n");
    EXPECT_TRUE(guest.Finish());
}

TEST_F(Vm, AStoppedReaderKeepsWhatTheKernelBuffersAndCountsWhatTheDriverDropped) {
    // More than the kernel keeps (about 1.3 MB, measured), in lines that are each
    // unique, so a repeat or a gap shows.
    std::string sent;
    for (int i = 0; sent.size() < 1600 * 1024; ++i) {
        char line[32];
        snprintf(line, sizeof line, "sent line %07d\n", i);
        sent += line;
    }
    Wiring wiring;
    wiring.carry = false;
    wiring.breaks = true;
    Guest guest(kAmd64, "stopped_reader", wiring);
    HostLine &line = guest.uarts();
    const size_t listen = guest.listen_end();
    // A break before wirelisten opens the port, which its counts must leave out.
    guest.Await("held");
    line.Write(listen, kBreak);
    EXPECT_TRUE(line.AwaitDelivered(listen, milliseconds(10000)));
    guest.Tell("break-sent");
    // The flood, and a break once the kernel's buffers are full.
    guest.Await("stopped");
    line.Write(listen, sent);
    EXPECT_TRUE(line.AwaitDelivered(listen, milliseconds(60000)));
    line.Write(listen, kBreak);
    EXPECT_TRUE(line.AwaitDelivered(listen, milliseconds(10000)));
    guest.Tell("sent");
    const std::string in_ldisc = guest.Await("pending-in-line-discipline");
    std::string kept = Received(SinceStartup(guest.AwaitBytes("listen")));
    // What was kept is the start of what was sent, and the rest is dropped: no flow
    // control asks the sender to wait.
    EXPECT_TRUE(sent.compare(0, kept.size(), kept) == 0) << FirstDifference(kept, sent);
    EXPECT_LT(kept.size(), sent.size());
    EXPECT_GE(kept.size(), 4095u);
    Measured("bytes kept for a stopped wirelisten", std::to_string(kept.size()));
    Measured("of them in the line discipline's buffer", in_ldisc);
    Measured("seconds a stopped wirelisten may stay stopped at 4800 baud",
             std::to_string(kept.size() / 480));

    // Once it goes on, its first wait sees the counters moved: one line with the
    // driver's own counts since wirelisten opened the port (the buffer overruns and the
    // second break).
    const std::string before = guest.Await("counters-before");
    const std::string after = guest.Await("counters-after");
    EXPECT_NE(after, "") << "no line for the port in /proc/tty/driver/serial";
    std::string counts;
    for (const auto &[field, name] : kDriverCounters) {
        counts += std::string(counts.empty() ? "" : ", ") +
                  std::to_string(DriverCounter(after, field) - DriverCounter(before, field)) + " " +
                  name;
    }
    const unsigned long dropped = DriverCounter(after, "bo") - DriverCounter(before, "bo");
    EXPECT_GT(dropped, 0u) << "the driver counted nothing dropped: " << after;
    EXPECT_GT(DriverCounter(before, "brk"), 0u) << "no break before the start: " << before;
    EXPECT_GT(DriverCounter(after, "brk"), DriverCounter(before, "brk"))
        << "no break while wirelisten ran: " << after;
    const std::string errors = guest.AwaitBytes("listen-errors");
    const std::string expected =
        "wirelisten: /dev/ttyS1: line errors since start: " + counts + "\n";
    EXPECT_TRUE(errors == expected)
        << "standard error, " << std::count(errors.begin(), errors.end(), '\n')
        << " lines, begins:\n"
        << errors.substr(0, 2 * expected.size()) << "expected:\n"
        << expected;
    Measured("bytes the driver dropped and counted (bo)", std::to_string(dropped));
    Measured("driver counters after the run", after);
    EXPECT_TRUE(guest.Finish());
}

// A boot-log grabber on a real UART: the host plays the board, the driver hands the
// lines over in pieces of its own, CR LF ends them, and the login prompt comes over
// two reads. Every line is stamped once with the time since the first byte, the output
// ends at the prompt, and the log holds every read whole; a second run on the port
// gives up when its time is up, with status 3.
TEST_P(VmArch, ABootLogIsKeptAndStampedFromItsFirstByteUpToThePrompt) {
    const Arch &arch = GetParam();
    Wiring wiring;
    wiring.carry = false;
    Guest guest(arch, "boot_log", wiring);
    HostLine &line = guest.uarts();
    const size_t end = guest.listen_end();
    const std::string first = "U-Boot 2024.01 (Jan 01 2024 - 00:00:00 +0000)\r\n";
    std::string kernel = "Starting kernel ...\r\n\r\n";
    for (int i = 0; i < 24; ++i) {
        char text[80];
        snprintf(text, sizeof text, "[    0.%06d] boot line %02d of the kernel's log\r\n", 1000 * i,
                 i);
        kernel += text;
    }
    kernel += "Welcome\r\nbox log";
    const std::string rest = "in: root\r\n";
    guest.Await("grabbing");
    line.Write(end, first);
    guest.Await("first-shown");
    std::this_thread::sleep_for(milliseconds(500));
    line.Write(end, kernel);
    guest.Await("prompt-begun");
    line.Write(end, rest);
    EXPECT_EQ(guest.Await("grab-status"), "0") << guest.AwaitBytes("grab-errors");

    // What was shown is the log up to the prompt, one stamp a line, CR LF as a newline.
    const std::string sent = first + kernel + rest;
    const std::string through = sent.substr(0, sent.find("login: ") + 7);
    // The log takes descriptor 3, the port 4.
    const std::string out = guest.AwaitBytes("grab");
    const std::string first_line = "fd====> 4\n";
    EXPECT_EQ(out.compare(0, first_line.size(), first_line), 0) << out.substr(0, 200);
    const std::string shown = Received(
        SinceStartup(kDescriptorLine + out.substr(std::min(first_line.size(), out.size()))));
    const std::regex stamp(R"(\[(\d+)\.(\d{3})\] )");
    std::string text = std::regex_replace(shown, stamp, "");
    std::string lines = std::regex_replace(through, std::regex("\r\n"), "\n");
    EXPECT_TRUE(text == lines) << FirstDifference(text, lines);
    std::vector<long> ms;
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), stamp);
         it != std::sregex_iterator(); ++it) {
        ms.push_back(std::stol((*it)[1]) * 1000 + std::stol((*it)[2]));
    }
    ASSERT_EQ(ms.size(), static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n') + 1))
        << "not one stamp a line: " << shown;
    EXPECT_EQ(ms[0], 0) << "the first byte's stamp";
    EXPECT_TRUE(std::is_sorted(ms.begin(), ms.end())) << shown;
    EXPECT_GT(ms[1], 0) << "the pause the board made after its first line is not seen";
    Measured("the prompt's stamp, ms after the first byte (the host paused 500 ms)",
             std::to_string(ms.back()));
    const std::string log = guest.AwaitBytes("grab-log");
    EXPECT_TRUE(log.size() >= through.size() && sent.compare(0, log.size(), log) == 0)
        << "the log is not every read whole: " << FirstDifference(log, sent);
    EXPECT_EQ(guest.AwaitBytes("grab-errors"), "");

    EXPECT_EQ(guest.Await("late-status"), "3");
    EXPECT_EQ(guest.AwaitBytes("late-errors"),
              "wirelisten: " + arch.uarts[end].device +
                  ": the text awaited did not arrive within 1 s\n");
    EXPECT_TRUE(guest.Finish());
}

TEST_P(VmArch, ASecondReceiverOnTheUartIsRefused) {
    Guest guest(GetParam(), "second_receiver", Wiring{});
    EXPECT_EQ(guest.Await("second-status"), "255");
    EXPECT_EQ(guest.AwaitBytes("second"), kDescriptorLine);
    EXPECT_EQ(guest.AwaitBytes("second-errors"), "wirelisten: " + guest.Await("listen-port") +
                                                     ": in use by process " +
                                                     guest.Await("first-pid") + "\n");
    EXPECT_EQ(guest.Await("first-running"), "yes");
    EXPECT_TRUE(guest.Finish());
}

TEST_P(VmArch, UnpluggedUsbAdapterEndsBothProgramsAndAReplugWorks) {
    Guest guest(GetParam(), "usb_unplug", Wiring{false, true, true});
    guest.Await("listening");
    guest.usb().Write(0, "hello\n");

    guest.Await("unplug");
    auto unplugged = Clock::now();
    guest.Qmp(kUnplug);
    EXPECT_EQ(guest.Await("listen-status"), "1");
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - unplugged);
    Measured("ms from the unplug to wirelisten's end", std::to_string(took.count()));
    EXPECT_LT(took.count(), 1000);
    // The hang-up is what the port reports: one message, no flood of banners.
    EXPECT_EQ(SinceStartup(guest.AwaitBytes("listen")), "hello\n" + kBanner + "read error\n");

    guest.Await("replug");
    EXPECT_TRUE(guest.AwaitQmpEvent("DEVICE_DELETED", milliseconds(10000)));
    guest.Qmp(kReplug);

    guest.Await("unplug-again");
    EXPECT_TRUE(guest.usb().AwaitTaken(0, 100, milliseconds(10000)));
    EXPECT_EQ(guest.usb().Taken(0), Block("one\n")) << "the run after the replug";
    guest.Qmp(kUnplug);
    EXPECT_EQ(guest.Await("talk-status"), "1");
    // The hang-up is seen while wiretalk waits for input: "two", typed once the adapter is
    // gone, is not read.
    EXPECT_EQ(guest.AwaitBytes("talk"), kDescriptorLine + Echo({"one\n"}) + "write error\n");
    EXPECT_TRUE(guest.Finish());
}

TEST_F(Vm, AReconnectingListenerWaitsOutAnUnplugAndGoesOnWithItsOwnSettings) {
    Guest guest(kAmd64, "usb_reconnect", Wiring{false, true, true});
    guest.Await("listening");
    guest.usb().Write(0, "hello\n");

    guest.Await("unplug");
    guest.Qmp(kUnplug);
    EXPECT_EQ(guest.Await("running-while-gone"), "yes") << "wirelisten -r ended";
    EXPECT_EQ(guest.Await("locks-while-gone"), "") << "locked while it waits";

    guest.Await("replug");
    EXPECT_TRUE(guest.AwaitQmpEvent("DEVICE_DELETED", milliseconds(10000)));
    auto replugged = Clock::now();
    guest.Qmp(kReplug);
    guest.Await("reopened");
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - replugged);
    Measured("ms from the replug to wirelisten's new descriptor line (0.1 s steps)",
             std::to_string(took.count()));
    // The adapter comes back at the tty layer's defaults (9600 8N1): these are wirelisten's.
    EXPECT_EQ(guest.Await("settings"), Settings(B57600, 57600, CS8 | CSTOPB));
    EXPECT_EQ(guest.Await("locks-while-back"), "LCK..ttyUSB0");
    guest.usb().Write(0, "again\n");

    guest.Await("unplug-again");
    guest.Qmp(kUnplug);
    EXPECT_EQ(guest.Await("locks-while-gone-again"), "") << "locked while it waits";
    // SIGINT while it waits ends it by the signal, as at any other time.
    EXPECT_EQ(guest.Await("listen-status"), "130");
    EXPECT_EQ(guest.Await("locks-after"), "");
    // Each time the port is gone: the read error, and nothing more until it is back;
    // then the descriptor line, no thread line, and the banners again.
    const std::string printed = SinceStartup(guest.AwaitBytes("listen"));
    EXPECT_TRUE(
        std::regex_match(printed, std::regex("hello\n" + kBanner + "read error\nfd====> [0-9]+\n" +
                                             kBanner + "again\n" + kBanner + "read error\n")))
        << printed;
    // Standard error: every line about the port, and a wait for it after each unplug.
    std::istringstream errors(guest.AwaitBytes("listen-errors"));
    const std::string about = "wirelisten: /dev/ttyUSB0: ";
    int waits = 0;
    for (std::string line; std::getline(errors, line);) {
        EXPECT_EQ(line.compare(0, about.size(), about), 0) << line;
        const std::string said = line.substr(std::min(about.size(), line.size()));
        waits += said.find("wait") != std::string::npos && said.find("port") != std::string::npos;
    }
    EXPECT_EQ(waits, 2) << "lines that say wirelisten waits for the port";
    EXPECT_TRUE(guest.Finish());
}

// wiretalk -r over an unplug of the FTDI adapter in the middle of a block paced a byte at
// a time: the block is said with the bytes the port had not taken, and every line read
// after the replug arrives once, in order.
TEST_F(Vm, AReconnectingSenderSaysTheCutBlockAndSendsEveryLaterLineOnce) {
    Guest guest(kAmd64, "usb_talk_reconnect", Wiring{false, true, true});
    guest.Await("sending");
    // 30 bytes into the second block, which takes 2 s.
    ASSERT_TRUE(guest.usb().AwaitTaken(0, 130, milliseconds(20000)));
    guest.Qmp(kUnplug);
    guest.Await("replug");
    EXPECT_TRUE(guest.AwaitQmpEvent("DEVICE_DELETED", milliseconds(10000)));
    guest.Qmp(kReplug);
    EXPECT_EQ(guest.Await("talk-status"), "0");
    const std::string errors = guest.AwaitBytes("talk-errors");
    std::smatch cut;
    ASSERT_TRUE(std::regex_search(
        errors, cut,
        std::regex("wiretalk: /dev/ttyUSB0: not sent: ([0-9]+) of the 100 bytes of a block of "
                   "line 2\n")))
        << errors;
    EXPECT_NE(errors.find("wiretalk: /dev/ttyUSB0: waiting for the port\n"), std::string::npos)
        << errors;
    Measured("bytes of the cut block the FTDI adapter's port had not taken", cut[1]);
    const size_t untaken = std::stoul(cut[1]);
    ASSERT_TRUE(untaken > 0 && untaken <= 70) << untaken;
    EXPECT_NE(guest.AwaitBytes("talk").find("write error\nfd====> "), std::string::npos)
        << "the port went and came back";
    // Each byte had left before the next was written, so what the port took of the cut
    // block arrived, and nothing of it again; then each later line once.
    const std::string expected = Block("before\n") + Block("cut\n").substr(0, 100 - untaken) +
                                 Blocks({"one\n", "two\n", "after\n"});
    const std::string taken = guest.usb().Taken(0);
    EXPECT_TRUE(taken == expected) << FirstDifference(taken, expected);
    EXPECT_TRUE(guest.Finish());
}

TEST_P(VmArch, ListNamesEachPortWithItsDriverAndLeavesOutThoseWithNoUart) {
    const Arch &arch = GetParam();
    Guest guest(arch, "list", Wiring{false, true, true});
    const std::string by_id = guest.Await("by-id");
    const std::string listener = guest.Await("listener");
    EXPECT_EQ(guest.Await("list-status"), "0");
    EXPECT_EQ(guest.AwaitBytes("list-errors"), "");
    // The UARTs in the order of their names, wirelisten's in use, then the adapter.
    std::vector<std::string> lines;
    for (size_t end = 0; end < arch.uarts.size(); ++end) {
        lines.push_back(arch.uarts[end].device + "  " + arch.uarts[end].driver +
                        (end == guest.listen_end() ? "  in use by process " + listener : ""));
    }
    std::sort(lines.begin(), lines.end());
    lines.push_back("/dev/ttyUSB0  ftdi_sio  QEMU QEMU USB SERIAL  " + by_id);
    std::string expected;
    for (const std::string &line : lines) {
        expected += line + "\n";
    }
    EXPECT_EQ(guest.AwaitBytes("list"), expected);
    // The kernel registers more ttyS ports than there are UARTs; none of those is listed.
    const std::string no_uart = guest.Await("no-uart");
    EXPECT_NE(no_uart, "") << "no port of type 0 to leave out";
    Measured("ttyS ports with no UART", no_uart);
    EXPECT_TRUE(guest.Finish());
}

TEST_F(Vm, LinkTestAcrossThe16550PairPassesAt115200Baud) {
    const int kBlocks = 2000;
    Guest guest(kAmd64, "test_link", Wiring{},
                {{"count", std::to_string(kBlocks)}, {"options", "-b 115200"}});
    const std::string summary = ExpectTestPassed(guest, kBlocks);
    // A 16550 runs a real rate and keeps line-error counts. QEMU does not pace its line,
    // so the rate is only shown, never held against the time the run took.
    EXPECT_TRUE(HasKey(summary, "line_bytes_per_second")) << summary;
    EXPECT_TRUE(HasKey(summary, "line_errors")) << summary;
    EXPECT_TRUE(guest.Finish());
}

// Seven data bits and even parity on real UARTs: the payload takes every value of 7
// bits, and each is compared at 7 bits.
TEST_F(Vm, LinkTestAcrossThe16550PairPassesAtSevenDataBitsEvenParity) {
    const int kBlocks = 2000;
    Guest guest(kAmd64, "test_link", Wiring{},
                {{"count", std::to_string(kBlocks)}, {"options", "-b 115200 -d 7 -p even"}});
    const std::string summary = ExpectTestPassed(guest, kBlocks);
    EXPECT_EQ(Field(summary, "bits_compared"), 38.0 * 7 * kBlocks) << summary;
    EXPECT_EQ(Field(summary, "bit_errors"), 0) << summary;
    EXPECT_NE(summary.find("\"stuck_bits\": []"), std::string::npos) << summary;
    EXPECT_TRUE(guest.Finish());
}

TEST_F(Vm, LinkTestPassesOnOneUsbAdapterLoopedBackAt250000Baud) {
    const int kBlocks = 1000;
    Wiring wiring;
    wiring.carry = false;
    wiring.usb = true;
    wiring.usb_loopback = true;
    Guest guest(kAmd64, "usb_test_link", wiring, {{"count", std::to_string(kBlocks)}});
    ExpectTestPassed(guest, kBlocks);
    EXPECT_TRUE(guest.Finish());
}

// The first line of text that starts with start; "" where none does.
std::string LineStarting(const std::string &text, const std::string &start) {
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        if (text.compare(at, start.size(), start) == 0) {
            return text.substr(at, end - at);
        }
        at = end + 1;
    }
    return "";
}

// The text at key in a JSON report line; "(none)" where the line has none.
std::string TextField(const std::string &json, const std::string &key) {
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + key + "\": \"([^\"]*)\""))) {
        return "(none)";
    }
    return match[1];
}

// The link test on every port of a guest at once: its two UARTs and the FTDI adapter,
// one wiretalk --test and one wirelisten --test on all three. The host carries each
// port's bytes to a port: the same one (a loopback plug on each) or, with the UARTs
// crossed (a null-modem cable), the other UART; the adapter keeps its plug.
struct EveryPortCase {
    enum class Expect {
        kNone,    // no --expect
        kAsWired, // --expect names the port that feeds each
        kPlugs,   // --expect names each port as its own source
    };
    enum class Hitch {
        kNone,
        kHeld,      // the host reads nothing of wirelisten's UART until the other two
                    // ports have sent every block and their end blocks (a length in
                    // blocks, not in seconds)
        kUnplugged, // the adapter is unplugged once it has carried 10 kB
    };
    const char *name;
    const Arch *arch;
    bool crossed;
    Expect expect;
    Hitch hitch;
};
void PrintTo(const EveryPortCase &test, std::ostream *os) {
    *os << test.name;
}

class VmEveryPort : public ::testing::TestWithParam<EveryPortCase> {
  protected:
    void SetUp() override {
        RequireTheTier(*GetParam().arch);
    }
};

// Whether bytes a port sent hold a link test's end block: a marker, and in the header's
// byte 1 (wire bytes 6 and 7, a nibble each) the kind 1.
bool HasEndBlock(const std::string &bytes) {
    const std::string marker = "\x1e\x1b\x1d\x16";
    for (size_t at = bytes.find(marker); at != std::string::npos && at + 8 <= bytes.size();
         at = bytes.find(marker, at + 1)) {
        if ((bytes[at + 7] & 0x0f) == 1) {
            return true;
        }
    }
    return false;
}

// Each receiving port has its own verdict and counts, the blocks of the sending port the
// host wired to it, and names that port as its source; a crossing shows, and fails the
// port where --expect named another source. A port whose line is held holds up none of
// the others; one that goes fails alone.
TEST_P(VmEveryPort, OneSenderAndOneReceiverJudgeEachPortByItsOwnSource) {
    using Expect = EveryPortCase::Expect;
    using Hitch = EveryPortCase::Hitch;
    const EveryPortCase &test = GetParam();
    const Arch &arch = *test.arch;
    const std::vector<std::string> ports = {arch.uarts[arch.talk_end].device,
                                            arch.uarts[arch.listen_end].device, "/dev/ttyUSB0"};
    // Per port: the port whose sender feeds its receiver, the one --expect names, whether
    // it goes, and whether its receiver passes.
    const std::vector<size_t> fed_by =
        test.crossed ? std::vector<size_t>{1, 0, 2} : std::vector<size_t>{0, 1, 2};
    const std::vector<size_t> named =
        test.expect == Expect::kAsWired ? fed_by : std::vector<size_t>{0, 1, 2};
    std::vector<bool> gone(ports.size(), false);
    gone[2] = test.hitch == Hitch::kUnplugged;
    std::vector<bool> passes(ports.size());
    size_t passing = 0;
    for (size_t i = 0; i < ports.size(); ++i) {
        passes[i] = (test.expect == Expect::kNone || named[i] == fed_by[i]) && !gone[i];
        passing += passes[i] ? 1 : 0;
    }

    const int kHeldBlocks = 300;
    std::map<std::string, std::string> files = {
        {"length",
         test.hitch == Hitch::kHeld ? "--count " + std::to_string(kHeldBlocks) : "--seconds 3"},
        {"options", "-b 115200"}};
    if (test.expect != Expect::kNone) {
        for (size_t i = 0; i < ports.size(); ++i) {
            files["expect"] += (i == 0 ? "" : ",") + ports[i] + "=" + ports[named[i]];
        }
    }
    Wiring wiring;
    wiring.plugs = !test.crossed;
    wiring.usb = true;
    wiring.usb_loopback = true;
    Guest guest(arch, "every_port_link", wiring, files);
    if (test.hitch == Hitch::kHeld) {
        // The held port's sender fills the port and waits (a 16550 gives EAGAIN) while
        // the others send all they have.
        HostLine &uarts = guest.uarts();
        uarts.Pause(guest.listen_end());
        const auto until = Clock::now() + milliseconds(30000);
        while (!(HasEndBlock(uarts.Taken(guest.talk_end())) && HasEndBlock(guest.usb().Taken(0)))) {
            ASSERT_LT(Clock::now(), until) << "the other ports never sent their end blocks";
            std::this_thread::sleep_for(milliseconds(20));
        }
        Measured("bytes the other ports sent while one was held",
                 std::to_string(uarts.Taken(guest.talk_end()).size()) + ", " +
                     std::to_string(guest.usb().Taken(0).size()));
        uarts.Resume(guest.listen_end());
    } else if (test.hitch == Hitch::kUnplugged) {
        EXPECT_TRUE(guest.usb().AwaitTaken(0, 10000, milliseconds(60000)));
        guest.Qmp(kUnplug);
    }
    EXPECT_EQ(guest.Await("ports"), ports[0] + " " + ports[1] + " " + ports[2]);
    EXPECT_EQ(guest.Await("talk-status"), test.hitch == Hitch::kUnplugged ? "1" : "0")
        << guest.AwaitBytes("talk-errors");
    EXPECT_EQ(guest.Await("listen-status"), passing == ports.size() ? "0" : "3")
        << guest.AwaitBytes("listen-errors");

    // Each sending port sent its own blocks and, unless it went, its end block.
    const std::string talk = guest.AwaitBytes("talk");
    const std::regex sent_line(": summary  sent ([0-9]+) blocks( and the end block)?, [0-9]+ "
                               "bytes in [.0-9]+ s, ([0-9]+) bytes/s");
    std::vector<double> sent(ports.size(), -1);
    for (size_t i = 0; i < ports.size(); ++i) {
        const std::string line = LineStarting(talk, ports[i] + ": summary  ");
        std::smatch match;
        EXPECT_TRUE(std::regex_search(line, match, sent_line)) << ports[i] << " in:\n" << talk;
        if (!match.empty()) {
            sent[i] = std::stod(match[1]);
            EXPECT_EQ(match[2].matched, !gone[i]) << line;
            Measured(ports[i] + ": bytes/s the sender put in the port, side by side", match[3]);
        }
        EXPECT_GT(sent[i], 0) << ports[i];
        if (test.hitch == Hitch::kHeld) {
            EXPECT_EQ(sent[i], kHeldBlocks) << ports[i];
        }
    }
    const std::string total_sent = LineStarting(talk, "total  ");
    EXPECT_NE(total_sent.find("total  sent " +
                              std::to_string(std::lround(sent[0] + sent[1] + sent[2])) +
                              " blocks on 3 ports, "),
              std::string::npos)
        << talk;
    if (test.hitch == Hitch::kUnplugged) {
        Measured("what the sender said on standard error", guest.AwaitBytes("talk-errors"));
    }
    const size_t notes = total_sent.find(';');
    EXPECT_EQ(notes == std::string::npos ? "" : total_sent.substr(notes),
              test.hitch == Hitch::kUnplugged ? "; 1 of 3 ports went" : "")
        << talk;

    // Each receiving port counted its source's blocks, every one good but where its port
    // went.
    const std::string report = guest.AwaitBytes("listen");
    double good = 0;
    for (size_t i = 0; i < ports.size(); ++i) {
        const std::string summary =
            LineStarting(report, R"({"event": "summary", "port": ")" + ports[i] + "\"");
        const bool crossed = test.expect == Expect::kNone ? fed_by[i] != i : named[i] != fed_by[i];
        EXPECT_EQ(TextField(summary, "verdict"), passes[i] ? "pass" : "fail") << summary;
        if (gone[i]) {
            EXPECT_LE(Field(summary, "good"), sent[fed_by[i]]) << summary;
            EXPECT_EQ(TextField(summary, "fault").rfind("the port went: ", 0), 0u) << summary;
            Measured(ports[i] + ": the receiver's summary of the port that went", summary);
        } else {
            EXPECT_EQ(Field(summary, "good"), sent[fed_by[i]]) << summary;
            for (const char *count :
                 {"lost", "duplicated", "reordered", "damaged", "stray_bytes"}) {
                EXPECT_EQ(Field(summary, count), 0) << count << ": " << summary;
            }
            EXPECT_EQ(TextField(summary, "fault"), crossed && test.expect != Expect::kNone
                                                       ? "not fed by " + ports[named[i]]
                                                       : "(none)")
                << summary;
        }
        EXPECT_EQ(TextField(summary, "source"), ports[fed_by[i]] + " (this machine)") << summary;
        EXPECT_NE(summary.find(std::string("\"crossed\": ") + (crossed ? "true" : "false")),
                  std::string::npos)
            << summary;
        const std::string expected = !crossed                       ? "(none)"
                                     : test.expect == Expect::kNone ? ports[i]
                                                                    : ports[named[i]];
        EXPECT_EQ(TextField(summary, "expected"), expected) << summary;
        good += Field(summary, "good");
        Measured(ports[i] + ": bytes/s of good blocks the receiver counted, side by side",
                 std::to_string(Field(summary, "bytes_per_second")));
    }
    // The total, last, sums the ports.
    const std::string total = LastLine(report);
    EXPECT_EQ(TextField(total, "event"), "total") << report;
    EXPECT_EQ(TextField(total, "verdict"), passing == ports.size() ? "pass" : "fail") << total;
    EXPECT_EQ(Field(total, "ports"), ports.size()) << total;
    EXPECT_EQ(Field(total, "passed"), passing) << total;
    EXPECT_EQ(Field(total, "failed"), ports.size() - passing) << total;
    EXPECT_EQ(Field(total, "good"), good) << total;
    EXPECT_TRUE(guest.Finish());
}

using Expect = EveryPortCase::Expect;
using Hitch = EveryPortCase::Hitch;
INSTANTIATE_TEST_SUITE_P(
    Cases, VmEveryPort,
    ::testing::Values(
        EveryPortCase{"amd64Plugs", &kAmd64, false, Expect::kNone, Hitch::kNone},
        EveryPortCase{"amd64CrossedAsExpected", &kAmd64, true, Expect::kAsWired, Hitch::kNone},
        EveryPortCase{"amd64CrossedUnexpected", &kAmd64, true, Expect::kNone, Hitch::kNone},
        EveryPortCase{"amd64CrossedWherePlugsAreExpected", &kAmd64, true, Expect::kPlugs,
                      Hitch::kNone},
        EveryPortCase{"amd64PlugsOneHeld", &kAmd64, false, Expect::kNone, Hitch::kHeld},
        EveryPortCase{"amd64PlugsAdapterUnplugged", &kAmd64, false, Expect::kNone,
                      Hitch::kUnplugged},
        EveryPortCase{"arm64Plugs", &kArm64, false, Expect::kNone, Hitch::kNone}),
    ::testing::PrintToStringParamName());

TEST_F(Vm, LinkTestWithAStoppedReceiverCountsAsLostWhatTheDriverDropped) {
    // 2 MB of blocks, more than the kernel keeps for a stopped reader (about 1.3 MB); it
    // goes on once the driver has dropped 100 kB, while wiretalk still sends.
    const int kBlocks = 20000;
    Guest guest(kAmd64, "stopped_test_reader", Wiring{},
                {{"count", std::to_string(kBlocks)}, {"drop", "100000"}});
    EXPECT_EQ(guest.Await("sending-at-continue"), "yes") << "the gap is not inside the run";
    EXPECT_EQ(guest.Await("talk-status"), "0");
    EXPECT_EQ(guest.Await("listen-status"), "3") << guest.AwaitBytes("listen-errors");
    const std::string summary = Summary(guest.AwaitBytes("listen"));
    const double dropped = DriverCounter(guest.Await("counters-after"), "bo") -
                           DriverCounter(guest.Await("counters-before"), "bo");
    EXPECT_EQ(Field(summary, "buffer_overrun"), dropped) << summary;
    EXPECT_GT(dropped, 0) << summary;
    const double lost = Field(summary, "lost");
    const double damaged = Field(summary, "damaged");
    EXPECT_NE(summary.find("\"verdict\": \"fail\""), std::string::npos) << summary;
    EXPECT_EQ(Field(summary, "first_sequence"), 0) << summary;
    EXPECT_EQ(Field(summary, "duplicated"), 0) << summary;
    EXPECT_EQ(Field(summary, "reordered"), 0) << summary;
    // Every block sent came good, came cut (damaged) or is lost.
    EXPECT_EQ(Field(summary, "good") + damaged + lost, kBlocks) << summary;
    // The bytes the driver dropped, every one of them, are those of the lost blocks, less
    // what is left of them: a dropped run of bytes cuts the block it starts in (damaged,
    // short by what it lost), takes every block whose marker falls inside it (lost), and
    // the tail of the last of these joins the cut block (extra bytes, where the two come
    // to more than a block) or, after a block that came whole, stands alone (stray). So
    // per gap lost * 100 is within about a block of the bytes dropped either way, and
    // over all gaps the account is exact.
    EXPECT_EQ(dropped, 100 * lost + Field(summary, "missing_bytes") -
                           Field(summary, "extra_bytes") - Field(summary, "stray_bytes"))
        << summary;
    Measured("the receiver's summary", summary);
    Measured("bytes the driver dropped (bo)", std::to_string(static_cast<long>(dropped)));
    Measured("blocks lost, damaged", std::to_string(static_cast<long>(lost)) + ", " +
                                         std::to_string(static_cast<long>(damaged)));
    EXPECT_TRUE(guest.Finish());
}

TEST_F(VmArm64, LinkTestRoundTripThroughAReflectorPassesAndShowsItsLatency) {
    // wiretalk and the receiver share the PCI 16550; wirelisten --reflect is on the
    // PL011, and the host carries the blocks both ways.
    const int kBlocks = 500;
    Guest guest(kArm64, "reflected_link", Wiring{}, {{"count", std::to_string(kBlocks)}});
    const std::string summary = ExpectTestPassed(guest, kBlocks);
    EXPECT_EQ(guest.Await("reflect-status"), "0") << guest.AwaitBytes("reflect-errors");
    // One machine, one clock: the round trip is timed.
    EXPECT_TRUE(HasKey(summary, "latency_ms")) << summary;
    Measured("round trip latency p50, p99, max (ms)",
             std::to_string(Field(summary, "p50")) + ", " + std::to_string(Field(summary, "p99")) +
                 ", " + std::to_string(Field(summary, "max")));
    EXPECT_TRUE(guest.Finish());
}

TEST_F(VmArm64, Pl011RunsARateWithNoConstantAndCarriesALinkAt31250Baud) {
    // The PL011 divides its clock in 64ths, so it comes within a fraction of a percent of
    // a rate like this; from QEMU's 24 MHz, 31250 is 48 exactly (a 16550 runs 28800).
    const std::string typed = "at 31250 baud\n" + std::string(150, 'm') + "\nq\n";
    Wiring wiring;
    wiring.loopback = true; // both programs on the PL011
    Guest guest(kArm64, "link", wiring, {{"typed", typed}, {"options", "-b 31250"}});
    EXPECT_EQ(guest.Await("listen-settings"), Settings(kOtherRate, 31250));
    ExpectCarriedExactly(guest, guest.uarts(), guest.talk_end(), Pieces(typed));
}

// -m on a 16550 in its internal loopback: at the open its own RTS reads as CTS, DTR as
// DSR and OUT2 as DCD; RTS dropped by the holder shows after the next wait, which the
// holder's own byte ends (QEMU sets no change bits there, so no TIOCMIWAIT wakes); and
// so does OUT2, which the holder drops, as DCD.
TEST_F(Vm, ModemLinesOfA16550InLoopbackAtTheOpenAndAfterAChange) {
    Wiring wiring;
    wiring.carry = false;
    Guest guest(kAmd64, "modem_loopback", wiring);
    EXPECT_EQ(guest.AwaitBytes("listen"), "modem: CTS on, DSR on, DCD on, RI off\n"
                                          "modem: CTS off, DSR on, DCD on, RI off\n"
                                          "x"
                                          "\nmodem: CTS off, DSR on, DCD off, RI off\n"
                                          "x");
    EXPECT_EQ(guest.AwaitBytes("listen-errors"), "");
    EXPECT_TRUE(guest.Finish());
}

// The wiring check with both ends on one 16550 in its internal loopback: its own
// outputs, and OUT2 (read as DCD) where a holder makes it follow DTR.
TEST_F(Vm, WiringCheckOnA16550InLoopbackMapsItsOwnOutputs) {
    const struct {
        const char *holder;
        const char *map;
    } cases[] = {{"loop", "TX → RX; RTS → CTS; DTR → DSR; DCD, RI not driven\n"},
                 {"loop-dcd", "TX → RX; RTS → CTS; DTR → DSR, DCD; RI not driven\n"}};
    for (const auto &c : cases) {
        Wiring wiring;
        wiring.carry = false;
        Guest guest(kAmd64, "wiring_loopback", wiring, {{"holder", c.holder}});
        EXPECT_EQ(guest.Await("talk-status"), "0") << c.holder;
        EXPECT_EQ(guest.Await("listen-status"), "0") << c.holder;
        const std::string report = guest.AwaitBytes("listen");
        Measured(std::string("wiring check of a 16550 in loopback, held by ") + c.holder, report);
        EXPECT_EQ(report.rfind(c.map, 0), 0u) << c.holder << ": " << report;
        EXPECT_NE(report.find("cable: a loopback plug\n"), std::string::npos) << report;
        EXPECT_EQ(guest.AwaitBytes("talk"),
                  "fd====> 3\nTX: marked bytes\nRTS off\nRTS on\nDTR off\nDTR on\n");
        EXPECT_TRUE(guest.Finish());
    }
}

// Across the 16550 pair behind sockets: TX reaches RX, and no back end carries a
// handshake line, so the inputs stand still.
TEST_F(Vm, WiringCheckAcrossThe16550PairFindsTxAndConstantInputs) {
    Guest guest(kAmd64, "wiring_pair", Wiring{});
    EXPECT_EQ(guest.Await("talk-status"), "0");
    EXPECT_EQ(guest.Await("listen-status"), "0");
    EXPECT_EQ(guest.AwaitBytes("listen"),
              "TX → RX; RTS → nothing; DTR → nothing; CTS, DSR, DCD, RI not driven\n"
              "CTS always on; DSR always on; DCD always on; RI always off\n"
              "cable: null-modem without handshake\n");
    EXPECT_TRUE(guest.Finish());
}

// A break from the host, after the text before it was delivered, shows in its place
// under -m; the log holds the text alone.
TEST_P(VmArch, ModemShowsABreakWhereItCameInTheStream) {
    Wiring wiring;
    wiring.breaks = true;
    Guest guest(GetParam(), "modem_break", wiring);
    HostLine &line = guest.uarts();
    const size_t listen = guest.listen_end();
    guest.Await("ready");
    line.Write(listen, "before\n");
    EXPECT_TRUE(line.AwaitDelivered(listen, milliseconds(10000)));
    guest.Await("before-shown");
    line.Write(listen, kBreak);
    EXPECT_TRUE(line.AwaitDelivered(listen, milliseconds(10000)));
    line.Write(listen, "after\n");
    EXPECT_TRUE(line.AwaitDelivered(listen, milliseconds(10000)));
    guest.Tell("sent");
    const std::string shown = guest.AwaitBytes("listen");
    const size_t modem_line = shown.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(shown.substr(0, modem_line),
                                 std::regex("modem: CTS (on|off), DSR (on|off), DCD (on|off), "
                                            "RI (on|off)\n")))
        << shown;
    Measured("modem lines of " + GetParam().name + "'s port at the open",
             shown.substr(0, modem_line));
    EXPECT_EQ(shown.substr(modem_line), "before\nbreak\nafter\n");
    EXPECT_EQ(guest.AwaitBytes("listen-log"), "before\nafter\n");
    EXPECT_TRUE(guest.Finish());
}

// ---- The modem-control outputs and RS-485 on real drivers ----

// The byte QEMU's monitor read from a port: "0x0b" of "portb[0x03fc] = 0x0b\r\n".
std::string PortByte(const std::string &printed) {
    const size_t at = printed.find("= ");
    return at == std::string::npos ? printed : printed.substr(at + 2, 4);
}

TEST_F(Vm, DtrOrRtsSetOffShowsInThe16550sRegisterAndNeitherAdapterTakesRs485) {
    Wiring wiring;
    wiring.usb = true;
    Guest guest(kAmd64, "modem_out", wiring);
    // ttyS0's modem-control register: DTR 0x01, RTS 0x02, OUT2 0x08 (the interrupt gate,
    // which TIOCMBIC and TIOCMBIS leave alone). A pulse ends with the line raised again,
    // and without these options the lines are as the open raised them.
    const struct {
        const char *name;
        std::vector<std::string> off, on;
        const char *register_byte;
    } runs[] = {{"dtr", {"DTR"}, {"RTS"}, "0x0a"},
                {"rts", {"RTS"}, {"DTR"}, "0x09"},
                {"pulse", {}, {"DTR", "RTS"}, "0x0b"},
                {"none", {}, {"DTR", "RTS"}, "0x0b"}};
    for (const auto &run : runs) {
        const std::string name = run.name;
        const std::string lines = guest.Await(name + "-lines");
        guest.Await(name + "-held");
        EXPECT_EQ(PortByte(guest.Monitor("i /b 0x3fc")), run.register_byte) << name;
        guest.Tell(name + "-checked");
        EXPECT_EQ(guest.Await(name + "-status"), "143") << guest.AwaitBytes(name + "-errors");
        // The driver's view: "0: uart:16550A port:000003F8 irq:4 tx:0 rx:0 RTS|CTS|DSR|CD".
        for (const std::string &line : run.off) {
            EXPECT_EQ(lines.find(line), std::string::npos) << name << ": " << lines;
        }
        for (const std::string &line : run.on) {
            EXPECT_NE(lines.find(line), std::string::npos) << name << ": " << lines;
        }
    }
    for (const std::string port : {"ttyS0", "ttyUSB0"}) {
        EXPECT_EQ(guest.Await(port + "-rs485-status"), "255") << port;
        EXPECT_EQ(guest.AwaitBytes(port + "-rs485-errors"),
                  "wiretalk: /dev/" + port + ": port cannot take RS-485\n");
    }
    EXPECT_TRUE(guest.Finish());
}

// The byte of PortByte as a number.
unsigned PortValue(const std::string &printed) {
    return static_cast<unsigned>(std::stoul(PortByte(printed), nullptr, 16));
}

// wiretalk --terminal on ttyS0, its console a pseudo-terminal in the guest, and
// wirelisten -m on ttyS1: Ctrl-T d and r each say the new level of DTR or RTS, which
// the UART's modem-control register holds; Ctrl-T b sets the break bit of its
// line-control register until it says the break was sent (QEMU puts no break on the
// socket, so the far end cannot count it). What is typed reaches the far end as it is,
// Ctrl-T Ctrl-T as one Ctrl-T, and the commands put nothing on the line.
TEST_F(Vm, TerminalKeysToggleDtrAndRtsInThe16550sRegisterAndHoldABreak) {
    Guest guest(kAmd64, "terminal", Wiring{});
    // ttyS0's modem-control register after each key: DTR 0x01, RTS 0x02, OUT2 0x08.
    const struct {
        const char *said;
        const char *register_byte;
    } steps[] = {{"DTR off", "0x0a"}, {"RTS off", "0x08"}, {"DTR on", "0x09"}, {"RTS on", "0x0b"}};
    std::string said;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const std::string step = std::to_string(i + 1);
        guest.Await(step + "-said");
        EXPECT_EQ(PortByte(guest.Monitor("i /b 0x3fc")), steps[i].register_byte) << steps[i].said;
        guest.Tell(step + "-checked");
        said += std::string("wiretalk: ") + steps[i].said + "\r\n";
    }
    // ttyS0's line-control register: 8 data bits 0x03, no parity and one stop bit (0x08
    // and 0x04 clear); the break bit 0x40. It is read until the break is said.
    const unsigned lcr = PortValue(guest.Monitor("i /b 0x3fb"));
    EXPECT_EQ(lcr & 0x4f, 0x03u);
    guest.Tell("break");
    std::set<unsigned> seen;
    for (auto until = Clock::now() + milliseconds(30000);
         !guest.Gave("break-said") && Clock::now() < until;) {
        seen.insert(PortValue(guest.Monitor("i /b 0x3fb")));
    }
    EXPECT_EQ(seen, (std::set<unsigned>{lcr, lcr | 0x40}));
    EXPECT_EQ(PortValue(guest.Monitor("i /b 0x3fb")), lcr);
    HostLine &line = guest.uarts();
    const std::string typed = "hi\r\x03\x14";
    EXPECT_TRUE(line.AwaitTaken(guest.talk_end(), typed.size(), milliseconds(10000)));
    guest.Tell("arrived");
    EXPECT_EQ(guest.Await("term-status"), "0");
    EXPECT_EQ(line.Taken(guest.talk_end()), typed);
    EXPECT_EQ(guest.AwaitBytes("console"), "wiretalk: /dev/ttyS0 at " + std::to_string(BUILD_BAUD) +
                                               " 8N1; Ctrl-T ? for help\r\n" + said +
                                               "wiretalk: break sent (250 ms)\r\n");
    const std::string shown = guest.AwaitBytes("listen");
    EXPECT_EQ(shown.substr(shown.find('\n') + 1), typed) << shown;
    EXPECT_TRUE(guest.Finish());
}

TEST_F(VmArm64, Rs485IsTakenAndReadBackOnThePl011AndRefusedOnThePci16550) {
    Guest guest(kArm64, "rs485", Wiring{});
    // SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND, and the delays asked for.
    EXPECT_EQ(guest.Await("pl011-rs485"), "flags=0x3 before=2 after=3");
    EXPECT_EQ(guest.Await("pl011-status"), "143") << guest.AwaitBytes("pl011-errors");
    EXPECT_EQ(guest.Await("uart-status"), "255");
    EXPECT_EQ(guest.AwaitBytes("uart-errors"), "wiretalk: /dev/ttyS0: port cannot take RS-485\n");
    EXPECT_TRUE(guest.Finish());
}

INSTANTIATE_TEST_SUITE_P(Machines, VmArch, ::testing::Values(kAmd64, kArm64),
                         ::testing::PrintToStringParamName());

} // namespace
} // namespace wirevm
