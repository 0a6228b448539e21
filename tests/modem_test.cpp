// SPDX-License-Identifier: MIT
// The modem-control inputs and breaks as wirelisten -m shows them, and the wiring check:
// in-process, the marks a port puts in the stream decoded however the reads cut them,
// a note among the view's lines, and the wiring map made from what a listener saw; as
// processes on a pseudo-terminal (which has no modem-control lines), the inputs
// scripted by the fault shim, a port without them, and each end of the check.

#include "port/local/port_marks.h"
#include "pty_harness.h"
#include "wire_expect.h"
#include "wirelisten/received_view.h"
#include "wiring/wiring.h"

#include <cctype>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <termios.h>

namespace wiretest {
namespace {

// text with every "[HH:MM:SS.mmm] " at a line's start made "<stamp>".
std::string Stamps(const std::string &text) {
    const std::string shape = "[00:00:00.000] ";
    std::string out;
    for (size_t at = 0; at < text.size();) {
        bool stamp = (at == 0 || text[at - 1] == '\n') && text.size() - at >= shape.size();
        for (size_t i = 0; stamp && i < shape.size(); ++i) {
            stamp = shape[i] == '0' ? isdigit(static_cast<unsigned char>(text[at + i])) != 0
                                    : text[at + i] == shape[i];
        }
        out += stamp ? "<stamp>" : text.substr(at, 1);
        at += stamp ? shape.size() : 1;
    }
    return out;
}

// The plain bytes of a marked stream, with "<break>" where each break came.
std::string Decoded(const std::string &marked, const std::vector<size_t> &cuts) {
    PortMarks marks;
    std::string got;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(marked.size());
    for (size_t end : ends) {
        const auto *in = reinterpret_cast<const unsigned char *>(marked.data()) + from;
        for (size_t at = 0; at < end - from;) {
            std::vector<unsigned char> out(end - from - at + 1);
            size_t used = 0;
            bool brk = false;
            const size_t count =
                PortMarksDecode(&marks, in + at, end - from - at, out.data(), &used, &brk);
            EXPECT_LE(count, out.size());
            got.append(reinterpret_cast<const char *>(out.data()), count);
            got += brk ? "<break>" : "";
            at += used;
        }
        from = end;
    }
    return got;
}

struct MarksCase {
    const char *name;
    std::string marked;
    std::string plain;
};

const MarksCase kMarksCases[] = {
    {"PlainBytes", "hello\n", "hello\n"},
    {"AReceived0xff",
     std::string("a\xff\xff"
                 "b"),
     std::string("a\xff"
                 "b")},
    {"ABreak", std::string("ab\xff\0\0cd", 7), "ab<break>cd"},
    {"ByteInError",
     std::string("a\xff\0X"
                 "b",
                 5),
     std::string("a\0b", 3)},
    {"BreaksBackToBack", std::string("\xff\0\0\xff\0\0", 6), "<break><break>"},
    {"ZeroBytesStay", std::string("\0\0x\0", 4), std::string("\0\0x\0", 4)},
    {"LoneMarkKept",
     std::string("\xff"
                 "A"),
     std::string("\xff"
                 "A")},
    {"0xffThenBreak", std::string("\xff\xff\xff\0\0", 5), std::string("\xff<break>")},
};

class MarksTest : public ::testing::TestWithParam<MarksCase> {};

TEST_P(MarksTest, DecodesWholeAndInAnyPieces) {
    const MarksCase &c = GetParam();
    EXPECT_EQ(Decoded(c.marked, {}), c.plain);
    for (size_t cut = 1; cut < c.marked.size(); ++cut) {
        EXPECT_EQ(Decoded(c.marked, {cut}), c.plain) << "cut after " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, MarksTest, ::testing::ValuesIn(kMarksCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A long random stream, marked as the kernel marks it, read back in random pieces.
TEST(MarksStream, RandomBytesAndBreaksInRandomPieces) {
    std::mt19937 random(25);
    std::string marked;
    std::string plain;
    for (int i = 0; i < 20000; ++i) {
        const int kind = static_cast<int>(random() % 20);
        const char byte = static_cast<char>(random() % 256);
        if (kind == 0) {
            marked += std::string("\xff\0\0", 3);
            plain += "<break>";
        } else if (kind == 1 && byte != '\0') {
            marked += std::string("\xff\0", 2) + byte;
            plain += '\0';
        } else if (byte == '\xff') {
            marked += "\xff\xff";
            plain += byte;
        } else {
            marked += byte;
            plain += byte;
        }
    }
    std::vector<size_t> cuts;
    for (size_t at = random() % 7; at < marked.size(); at += 1 + random() % 300) {
        cuts.push_back(at);
    }
    EXPECT_EQ(Decoded(marked, cuts), plain);
}

// A note stands on a line of its own: after text left mid-line a newline first (a CR
// held under crlf shown as it came), between hex rows as it is, and stamped under -t,
// elapsed time from the first byte, or 0 before it.
TEST(ViewNote, StandsOnALineOfItsOwn) {
    const struct {
        bool hex;
        ReceivedStamp stamp;
        ReceivedEol eol;
        std::string before;
        std::string shown;
    } cases[] = {
        {false, ReceivedStamp::kNone, ReceivedEol::kLf, "abc", "abc\nbreak\nxy"},
        {false, ReceivedStamp::kNone, ReceivedEol::kLf, "abc\n", "abc\nbreak\nxy"},
        {false, ReceivedStamp::kNone, ReceivedEol::kCrLf, "abc\r", "abc\r\nbreak\nxy"},
        {true, ReceivedStamp::kNone, ReceivedEol::kLf, "abc",
         "00000000  61 62 63                                          |abc|\nbreak\n"
         "00000003  78 79                                             |xy|\n"},
        {false, ReceivedStamp::kClock, ReceivedEol::kLf, "ab",
         "<stamp>ab\n<stamp>break\n<stamp>xy"},
        {false, ReceivedStamp::kElapsed, ReceivedEol::kLf, "", "[0.000] break\n[0.000] xy"},
    };
    for (const auto &c : cases) {
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        ReceivedView view = ReceivedViewStart(c.hex, c.stamp, c.eol);
        const ReceivedArrival first = {{0, 0}, 5000000000ULL};
        const ReceivedArrival later = {{2, 0}, 7000000000ULL};
        ReceivedViewShow(&view, c.before.data(), c.before.size(), first, out);
        ReceivedViewNote(&view, "break", first, out);
        ReceivedViewShow(&view, "xy", 2, later, out);
        fclose(out);
        EXPECT_EQ(Stamps(std::string(text, size)), c.shown) << c.before;
        free(text);
    }
}

// What a listener saw, as the steps would show it: the first byte at rx_ms (-1: none),
// and each input's first change (-1: none) and state at the start.
struct WiringCase {
    const char *name;
    long rx_ms;
    long change_ms[kWiringInputs]; // CTS, DSR, DCD, RI
    unsigned on_at_start;
    bool same_port;
    std::string report;
};

const WiringCase kWiringCases[] = {
    {"NullModemFull",
     500,
     {710, 1105, 1095, -1},
     kPortCts | kPortDsr | kPortDcd,
     false,
     "TX → RX; RTS → CTS; DTR → DSR, DCD; RI not driven\nRI always off\n"
     "cable: null-modem with full handshake\n"},
    {"LoopbackPlug",
     40,
     {240, 640, -1, -1},
     kPortCts | kPortDsr,
     true,
     "TX → RX; RTS → CTS; DTR → DSR; DCD, RI not driven\nDCD always off; RI always off\n"
     "cable: a loopback plug\n"},
    {"NullModemBare",
     300,
     {-1, -1, -1, -1},
     kPortCts | kPortDsr | kPortDcd,
     false,
     "TX → RX; RTS → nothing; DTR → nothing; CTS, DSR, DCD, RI not driven\n"
     "CTS always on; DSR always on; DCD always on; RI always off\n"
     "cable: null-modem without handshake\n"},
    // Without a byte the first change is taken as RTS going off.
    {"NoTxByOrder",
     -1,
     {-1, 1200, 1210, -1},
     kPortCts | kPortDsr,
     false,
     "TX → nothing; RTS → DSR, DCD; DTR → nothing; CTS, RI not driven\n"
     "CTS always on; RI always off\n"},
    {"NoTxSecondStep",
     -1,
     {3000, 3400, -1, -1},
     0,
     false,
     "TX → nothing; RTS → CTS; DTR → DSR; DCD, RI not driven\nDCD always off; RI always off\n"},
    {"ChangedOutsideTheSteps",
     100,
     {-1, -1, -1, 2500},
     0,
     false,
     "TX → RX; RTS → nothing; DTR → nothing; CTS, DSR, DCD not driven; RI changed on its own\n"
     "CTS always off; DSR always off; DCD always off\ncable: null-modem without handshake\n"},
    {"Nothing",
     -1,
     {-1, -1, -1, -1},
     kPortCts,
     false,
     "nothing arrived and no input changed: no cable, or a straight-through one\n"},
};

class WiringMapTest : public ::testing::TestWithParam<WiringCase> {};

TEST_P(WiringMapTest, ReportsWhichOutputDrivesWhichInput) {
    const WiringCase &c = GetParam();
    WiringSeen seen;
    seen.rx = c.rx_ms >= 0;
    seen.rx_marked = seen.rx;
    seen.rx_ms = c.rx_ms;
    seen.same_port = c.same_port;
    const unsigned inputs[kWiringInputs] = {kPortCts, kPortDsr, kPortDcd, kPortRi};
    for (int i = 0; i < kWiringInputs; ++i) {
        seen.inputs[i].changed = c.change_ms[i] >= 0;
        seen.inputs[i].first_change_ms = c.change_ms[i];
        seen.inputs[i].on_at_start = (c.on_at_start & inputs[i]) != 0;
    }
    const WiringMap map = WiringMapOf(seen);
    char report[1024];
    WiringDescribe(seen, map, report, sizeof report);
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(map.nothing, std::string(c.name) == "Nothing");
}

INSTANTIATE_TEST_SUITE_P(Seen, WiringMapTest, ::testing::ValuesIn(kWiringCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WiringMap, BytesThatAreNotTheMarkSaySo) {
    WiringSeen seen;
    seen.rx = true;
    seen.lines = false;
    char report[1024];
    WiringDescribe(seen, WiringMapOf(seen), report, sizeof report);
    EXPECT_STREQ(report, "TX → RX\nRX: bytes arrived, but not the ones sent: check the line "
                         "settings\n");
}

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
