// SPDX-License-Identifier: MIT
// How wiretalk sends beyond its blocks: --raw from files, pipes and a terminal, --hex,
// each --eol, the pauses of --char-delay and --line-delay as the far end sees them, the
// progress of a file, and -r over an unplugged port. The far end of a pseudo-terminal
// compares every byte; a second pseudo-terminal in canonical mode plays the keyboard.

#include "pty_harness.h"
#include "wire_expect.h"
#include "wiretalk/talk_input.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace wiretest {
namespace {

using namespace std::string_literals;

// Slack for the far end's own wake-up when it times an arrival.
const milliseconds kWakeSlack{2};

// A pseudo-terminal in canonical mode, as a shell leaves one: its slave is the program's
// standard input (or error), its master the keyboard (or the screen). Enter sends CR,
// which the line discipline makes an LF; nothing is echoed.
struct Keyboard {
    Keyboard() {
        struct termios tio;
        EXPECT_EQ(tcgetattr(pty.slave(), &tio), 0);
        tio.c_iflag |= ICRNL;
        tio.c_lflag |= ICANON;
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tio.c_cc[VEOF] = 4; // Ctrl-D
        EXPECT_EQ(tcsetattr(pty.slave(), TCSANOW, &tio), 0);
    }
    void Type(const std::string &keys) const {
        pty.Write(keys);
    }
    PtyCable pty;
};

// One wiretalk on ttyS0, the pseudo-terminal whose master is the far end.
class TalkModeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cable.LinkAs(dir.File("ttyS0"));
    }

    Process::Options Options(const std::vector<std::string> &args) const {
        Process::Options options;
        options.cwd = dir.path();
        options.args = args;
        options.error_file = dir.File("stderr.txt");
        return options;
    }

    // Starts wiretalk and waits until it has set up its port.
    void StartReady(const Process::Options &options) {
        talker = std::make_unique<Process>(WIRETALK_UNDER_TEST, options);
        ASSERT_TRUE(talker->ReadOutputContaining(kDescriptorLine)) << talker->output();
    }

    // Reads the far end until expected's length has come and the program has ended
    // with status 0; gives what came.
    std::string WireAfterEnd(size_t expected) {
        std::string wire = cable.Read(expected);
        EXPECT_EQ(talker->Wait(), 0);
        return wire + cable.Drain(milliseconds(100));
    }

    std::string Errors() const {
        return ReadFile(dir.File("stderr.txt"));
    }

    ScratchDir dir;
    PtyCable cable;
    std::unique_ptr<Process> talker;
};

std::string RandomBytes(size_t count) {
    std::mt19937 random(24);
    std::string bytes(count, '\0');
    for (char &byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

std::string LinesHoldingQ() {
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += i % 7 == 0 ? "q\n" : "line " + std::to_string(i) + "\n";
    }
    return text + "q";
}

// --raw from a file or a pipe: byte for byte, nothing echoed, and --eol changes each LF.
struct RawCase {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    std::string wire; // empty: the input itself
    bool from_file;
};

class RawInputTest : public TalkModeTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawInputTest, SendsExactlyWhatItReads) {
    const RawCase &c = GetParam();
    Process::Options options = Options(c.args);
    if (c.from_file) {
        options.input_pipe = false;
        options.input_file = dir.File("input.bin");
        WriteText(options.input_file, c.input);
    }
    StartReady(options);
    std::thread feeder;
    if (!c.from_file) {
        feeder = std::thread([&] {
            talker->WriteInput(c.input);
            talker->CloseInput();
        });
    }
    const std::string &expected = c.wire.empty() ? c.input : c.wire;
    const std::string wire = WireAfterEnd(expected.size());
    if (feeder.joinable()) {
        feeder.join();
    }
    ASSERT_EQ(wire.size(), expected.size());
    EXPECT_TRUE(wire == expected) << FirstDifference(wire, expected);
    talker->ReadOutputFor(kDeadline);
    EXPECT_EQ(talker->output(), kDescriptorLine) << "raw mode echoes nothing";
    EXPECT_EQ(Errors(), "") << "no progress: standard error is no terminal";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, RawInputTest,
    ::testing::Values(RawCase{"EveryByteValueFromAFile", {"--raw"}, EveryByteValue(4), "", true},
                      RawCase{"EveryByteValueFromAPipe", {"--raw"}, EveryByteValue(4), "", false},
                      RawCase{
                          "OneMegabyteOfRandomBytes", {"--raw"}, RandomBytes(1 << 20), "", true},
                      RawCase{"LinesHoldingQAreData", {"--raw"}, LinesHoldingQ(), "", false},
                      RawCase{"ABreakLineFromAPipeIsData", {"--raw"}, "a\n\\break\nb\n", "", false},
                      RawCase{"EolCrlfFromAFile",
                              {"--raw", "--eol", "crlf"},
                              "AT\nATI\n\nlast",
                              "AT\r\nATI\r\n\r\nlast",
                              true},
                      RawCase{"EolCrFromAPipe",
                              {"--raw", "--eol=cr"},
                              std::string("a\0\n\rb\n", 6),
                              std::string("a\0\r\rb\r", 6),
                              false},
                      RawCase{"EolLfAndALineDelayKeepTheBytes",
                              {"--raw", "--eol", "lf", "--line-delay", "1"},
                              LinesHoldingQ(),
                              "",
                              false}),
    ::testing::PrintToStringParamName());

// Block mode with each --eol: the piece's LF becomes the line end, the echo is as ever,
// and under crlf a piece holds at most 98 bytes so the block still ends in a zero byte.
struct BlockEolCase {
    const char *name;
    const char *eol;
    std::string input;
    std::vector<std::string> texts; // of each block on the wire
    std::vector<std::string> echo;  // of each piece
};

class BlockEolTest : public TalkModeTest, public ::testing::WithParamInterface<BlockEolCase> {};

TEST_P(BlockEolTest, ReplacesTheLineEndInEachBlock) {
    const BlockEolCase &c = GetParam();
    StartReady(Options({"--eol", c.eol}));
    talker->WriteInput(c.input);
    talker->CloseInput();
    const std::string expected = Blocks(c.texts);
    const std::string wire = WireAfterEnd(expected.size());
    EXPECT_EQ(wire, expected);
    talker->ReadOutputFor(kDeadline);
    EXPECT_EQ(talker->output(), kDescriptorLine + Echo(c.echo));
}

const std::string k98(98, 'x');

INSTANTIATE_TEST_SUITE_P(
    Ends, BlockEolTest,
    ::testing::Values(
        BlockEolCase{"Lf", "lf", "AT\nq\nnot sent\n", {"AT\n"}, {"AT\n"}},
        BlockEolCase{"Cr", "cr", "AT\n\n", {"AT\r", "\r"}, {"AT\n", "\n"}},
        BlockEolCase{"Crlf", "crlf", "AT\nlast", {"AT\r\n", "last"}, {"AT\n", "last"}},
        BlockEolCase{"CrlfLongLine", "crlf", k98 + "yz\n", {k98, "yz\r\n"}, {k98, "yz\n"}},
        BlockEolCase{"CrlfLineOf98", "crlf", k98 + "\n", {k98, "\r\n"}, {k98, "\n"}}),
    ::testing::PrintToStringParamName());

// The hex bytes of a line, or the column it is refused at (in-process).
struct HexCase {
    const char *name;
    std::string line;
    std::string bytes; // sent
    size_t column;     // 0: taken
};

class HexLineTest : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexLineTest, TakesHexBytesOrSaysWhereTheLineIsNone) {
    const HexCase &c = GetParam();
    std::vector<char> out(c.line.size() + 1);
    const TalkLine taken =
        TalkTakeLine(c.line.data(), c.line.size(), true, false, TalkEol::kAsRead, out.data());
    if (c.column != 0) {
        EXPECT_EQ(taken.kind, TalkLineKind::kRefused);
        EXPECT_EQ(taken.column, c.column);
        return;
    }
    ASSERT_EQ(taken.kind, TalkLineKind::kData);
    EXPECT_EQ(std::string(out.data(), taken.length), c.bytes);
    EXPECT_FALSE(taken.line_end) << "no line end unless one is chosen";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, HexLineTest,
    ::testing::Values(HexCase{"Spaced", "01 03 00 00 00 0a\n", "\x01\x03\x00\x00\x00\x0a"s, 0},
                      HexCase{"RunTogetherMixedCase", "0A0b\n", "\x0a\x0b", 0},
                      HexCase{"BlanksAroundAndCrlf", "\t ff  7F \r\n", "\xff\x7f", 0},
                      HexCase{"NoLineEnd", "41", "A", 0}, HexCase{"Empty", "\n", "", 0},
                      HexCase{"NotHex", "zz\n", "", 1}, HexCase{"OddDigits", "01 0\n", "", 4},
                      HexCase{"SpaceInsideAByte", "0 1\n", "", 1},
                      HexCase{"ThreeDigits", "010\n", "", 3},
                      HexCase{"BadSecondDigit", "01 0g\n", "", 4},
                      HexCase{"Prefix", "0x01\n", "", 1}),
    ::testing::PrintToStringParamName());

// Standard input read a piece of a line at a time, as fgets gives it, from a pipe
// (in-process): the pieces, and whether the reader then holds more without a read.
struct PieceCase {
    const char *name;
    std::string input;
    size_t size; // of each piece, its zero byte included
    std::vector<std::string> pieces;
    bool ended; // the writer closes the pipe: then the end of input follows
};

class ReadPieceTest : public ::testing::TestWithParam<PieceCase> {};

TEST_P(ReadPieceTest, GivesEachPieceAsFgetsWould) {
    const PieceCase &c = GetParam();
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_TRUE(TryWriteAll(ends[1], c.input));
    if (c.ended) {
        close(ends[1]);
    }
    TalkReader reader;
    reader.fd = ends[0];
    std::vector<char> piece(c.size);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
        const long length = TalkReadPiece(&reader, piece.data(), piece.size());
        ASSERT_GE(length, 0) << "piece " << i;
        EXPECT_EQ(std::string(piece.data(), static_cast<size_t>(length)), c.pieces[i])
            << "piece " << i;
        EXPECT_EQ(piece[static_cast<size_t>(length)], '\0') << "piece " << i;
        // A wait for input must not sleep past a piece held, nor skip the wait for none.
        if (i + 1 < c.pieces.size()) {
            EXPECT_TRUE(TalkReaderHolds(reader)) << "after piece " << i;
        } else if (!c.ended) {
            EXPECT_FALSE(TalkReaderHolds(reader)) << "after the last piece";
        }
    }
    if (c.ended) {
        EXPECT_EQ(TalkReadPiece(&reader, piece.data(), piece.size()), 0);
        EXPECT_EQ(TalkReadPiece(&reader, piece.data(), piece.size()), 0) << "the end stays";
    } else {
        close(ends[1]);
    }
    close(ends[0]);
}

const std::string kLongLine = std::string(5000, 'x') + "\n"; // past one read's bytes

INSTANTIATE_TEST_SUITE_P(
    Pieces, ReadPieceTest,
    ::testing::Values(PieceCase{"LinesOneAtATime", "ab\ncd\n", 100, {"ab\n", "cd\n"}, true},
                      PieceCase{"HeldLinesAndAnOpenPipe", "ab\ncd\n", 100, {"ab\n", "cd\n"}, false},
                      PieceCase{"LongLineInPieces", "abcdef\n", 4, {"abc", "def", "\n"}, true},
                      PieceCase{"NulBytesCount", "a\0b\n"s, 100, {"a\0b\n"s}, true},
                      PieceCase{"EndInTheMiddleOfALine", "ab\ncd", 100, {"ab\n", "cd"}, true},
                      PieceCase{"NothingAtAll", "", 100, {}, true},
                      PieceCase{"LineLongerThanOneRead", kLongLine, 8192, {kLongLine}, true},
                      PieceCase{"LongLineAcrossReads",
                                kLongLine,
                                4096,
                                {kLongLine.substr(0, 4095), kLongLine.substr(4095)},
                                true}),
    ::testing::PrintToStringParamName());

TEST_F(TalkModeTest, HexSendsGoodLinesEchoedAndRefusesBadOnesAndGoesOn) {
    StartReady(Options({"--hex", "--eol", "cr"}));
    talker->WriteInput("01 03 00 00 00 0a\nzz\nq\n0A0b\n01 0\n\n" + std::string(5000, '4') +
                       "\n42");
    talker->CloseInput();
    const std::string expected = "\x01\x03\x00\x00\x00\x0a\r"s + "\x0a\x0b\r" + "\r" + "B\r";
    const std::string wire = WireAfterEnd(expected.size());
    EXPECT_EQ(wire, expected) << "q is no hex byte, the empty line sends its line end, and a "
                                 "last line without its LF goes";
    talker->ReadOutputFor(kDeadline);
    EXPECT_EQ(talker->output(), kDescriptorLine + "data : 01 03 00 00 00 0a 0d\n" +
                                    "data : 0a 0b 0d\n" + "data : 0d\n" + "data : 42 0d\n");
    EXPECT_EQ(Errors(), "wiretalk: standard input: line 2, column 1: not a hex byte\n"
                        "wiretalk: standard input: line 3, column 1: not a hex byte\n"
                        "wiretalk: standard input: line 5, column 4: not a hex byte\n"
                        "wiretalk: standard input: line 7: longer than 4095 bytes\n");
}

// Typed at a terminal, --raw goes a line at a time, each with its line end; q is data and
// Ctrl-D ends the input.
TEST_F(TalkModeTest, RawAtATerminalSendsEachLineTypedWithItsEnd) {
    Keyboard keyboard;
    Process::Options options = Options({"--raw", "--eol", "crlf"});
    options.input_pipe = false;
    options.input_file = keyboard.pty.slave_name();
    StartReady(options);
    keyboard.Type("AT\r");
    EXPECT_EQ(cable.Read(4), "AT\r\n");
    keyboard.Type("q\r\r");
    EXPECT_EQ(cable.Read(5), "q\r\n\r\n");
    EXPECT_FALSE(talker->Ended()) << "q ended the raw input";
    keyboard.Type("\x04");
    EXPECT_EQ(WireAfterEnd(0), "");
    talker->ReadOutputFor(kDeadline);
    EXPECT_EQ(talker->output(), kDescriptorLine);
}

// A line holding just \break typed at a terminal sends a break, after the bytes before
// it, for --break's length or 250 ms; under --hex too (where --break sends one at the
// set-up first). The fault shim notes the calls.
TEST_F(TalkModeTest, ABreakLineTypedSendsABreakInsteadOfItsBytes) {
    const struct {
        std::vector<std::string> args;
        std::string keys, wire;
        int breaks;
        double held_ms; // the typed one
    } cases[] = {{{"--raw"}, "ab\r\\break\rcd\r", "ab\ncd\n", 1, 250},
                 {{"--hex", "--break", "40"}, "01\r\\break\r02\r", "\x01\x02", 2, 40}};
    for (const auto &c : cases) {
        Keyboard keyboard;
        const std::string calls = dir.File("calls.txt");
        WriteText(calls, "");
        Process::Options options = Options(c.args);
        options.input_pipe = false;
        options.input_file = keyboard.pty.slave_name();
        options.env = WithFaultShim({"WIRE_SHIM_CALLS=" + calls});
        options.wrap = false; // the shim answers the break calls, not a checker around it
        StartReady(options);
        keyboard.Type(c.keys);
        EXPECT_EQ(cable.Read(c.wire.size()), c.wire);
        keyboard.Type("\x04");
        EXPECT_EQ(talker->Wait(), 0);
        const std::string noted = ReadFile(calls);
        const std::regex held(R"(^(?:[0-9.]+ TIOCSBRK\n[0-9.]+ TIOCCBRK\n)*)"
                              R"(([0-9.]+) TIOCSBRK\n([0-9.]+) TIOCCBRK\n$)");
        std::smatch times;
        ASSERT_TRUE(std::regex_match(noted, times, held)) << noted;
        EXPECT_EQ(std::count(noted.begin(), noted.end(), '\n'), 2 * c.breaks) << noted;
        EXPECT_GE(std::stod(times[2]) - std::stod(times[1]), c.held_ms);
        EXPECT_EQ(Errors(), "");
    }
}

// The pauses, as the gaps between what the far end receives: at least the delay.
struct DelayCase {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    std::string wire;
    std::vector<size_t> paced_after; // the bytes after which a pause must come
    milliseconds delay;
};

class DelayTest : public TalkModeTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(DelayTest, TheFarEndSeesAGapOfAtLeastTheDelay) {
    const DelayCase &c = GetParam();
    StartReady(Options(c.args));
    talker->WriteInput(c.input);
    talker->CloseInput();
    // Each byte with the time it arrived.
    std::string wire;
    std::vector<Clock::time_point> arrived;
    const auto deadline = Clock::now() + kDeadline;
    while (wire.size() < c.wire.size() && Clock::now() < deadline) {
        const std::string got = cable.ReadAvailable(c.wire.size() - wire.size(), kDeadline);
        const auto now = Clock::now();
        wire += got;
        arrived.resize(wire.size(), now);
    }
    EXPECT_EQ(talker->Wait(), 0);
    ASSERT_EQ(wire, c.wire);
    // The far end's own wake-ups can bunch two arrivals: the median gap, and all the gaps
    // together, show the pauses.
    std::vector<std::chrono::microseconds> gaps;
    for (size_t after : c.paced_after) {
        gaps.push_back(std::chrono::duration_cast<std::chrono::microseconds>(arrived[after + 1] -
                                                                             arrived[after]));
    }
    std::vector<std::chrono::microseconds> sorted = gaps;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_GE(sorted[sorted.size() / 2], c.delay - kWakeSlack) << "the median gap";
    EXPECT_GE(std::accumulate(gaps.begin(), gaps.end(), std::chrono::microseconds(0)),
              c.delay * static_cast<int>(gaps.size()) - kWakeSlack)
        << "the gaps together";
}

std::vector<size_t> Every(size_t from, size_t step, size_t upto) {
    std::vector<size_t> at;
    for (size_t i = from; i < upto; i += step) {
        at.push_back(i);
    }
    return at;
}

INSTANTIATE_TEST_SUITE_P(Pauses, DelayTest,
                         ::testing::Values(DelayCase{"CharDelayRaw",
                                                     {"--raw", "--char-delay", "25"},
                                                     "abc\nd",
                                                     "abc\nd",
                                                     {0, 1, 2, 3},
                                                     milliseconds(25)},
                                           DelayCase{
                                               "LineDelayRawAfterEachLineEnd",
                                               {"--raw", "--eol", "crlf", "--line-delay", "40"},
                                               "ab\ncd\ne",
                                               "ab\r\ncd\r\ne",
                                               {3, 7},
                                               milliseconds(40)},
                                           DelayCase{"LineDelayAfterEachBlock",
                                                     {"--line-delay=40"},
                                                     "one\ntwo\nthree\n",
                                                     Blocks({"one\n", "two\n", "three\n"}),
                                                     {99, 199},
                                                     milliseconds(40)},
                                           DelayCase{"CharDelayOverTheBlockFiller",
                                                     {"--char-delay", "4"},
                                                     "a\n",
                                                     Block("a\n"),
                                                     Every(0, 1, 99),
                                                     milliseconds(4)},
                                           DelayCase{"LineDelayAfterEachHexLine",
                                                     {"--hex", "--line-delay", "40"},
                                                     "41 42\n43\n",
                                                     "ABC",
                                                     {1},
                                                     milliseconds(40)}),
                         ::testing::PrintToStringParamName());

// A file sent --raw shows its progress on standard error while that is a terminal; a
// pipe (no size) or standard error that is no terminal shows none.
enum class ErrorTo { kTerminal, kFile, kPipe };

struct ProgressCase {
    const char *name;
    bool from_file;
    ErrorTo error_to;
};

class ProgressTest : public TalkModeTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressTest, ShowsProgressOnlyForAFileWhileStandardErrorIsATerminal) {
    const ProgressCase &c = GetParam();
    const std::string input = RandomBytes(300000);
    PtyCable screen;
    Process::Options options = Options({"--raw"});
    int pipe_end = -1; // the reading end of standard error as a FIFO
    if (c.error_to == ErrorTo::kTerminal) {
        options.error_file = screen.slave_name();
    } else if (c.error_to == ErrorTo::kPipe) {
        options.error_file = dir.File("stderr.fifo");
        ASSERT_EQ(mkfifo(options.error_file.c_str(), 0600), 0);
        pipe_end = open(options.error_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(pipe_end, 0);
    }
    if (c.from_file) {
        options.input_pipe = false;
        options.input_file = dir.File("input.bin");
        WriteText(options.input_file, input);
    }
    StartReady(options);
    std::thread feeder;
    if (!c.from_file) {
        feeder = std::thread([&] {
            talker->WriteInput(input);
            talker->CloseInput();
        });
    }
    const std::string wire = WireAfterEnd(input.size());
    if (feeder.joinable()) {
        feeder.join();
    }
    EXPECT_TRUE(wire == input) << FirstDifference(wire, input);
    std::string shown;
    if (c.error_to == ErrorTo::kTerminal) {
        shown = screen.Drain(milliseconds(200));
    } else if (c.error_to == ErrorTo::kFile) {
        shown = Errors();
    } else {
        char buf[4096];
        for (ssize_t n; (n = read(pipe_end, buf, sizeof buf)) > 0;) {
            shown.append(buf, static_cast<size_t>(n));
        }
        close(pipe_end);
    }
    if (!c.from_file || c.error_to != ErrorTo::kTerminal) {
        EXPECT_EQ(shown, "");
        return;
    }
    // A line redrawn in place (\r), and the end's line with the bytes and the time.
    EXPECT_TRUE(
        std::regex_search(shown, std::regex("^\r[0-9]+ of 300000 bytes \\([0-9]+%\\)[^\n]*\r")))
        << shown;
    EXPECT_TRUE(std::regex_search(
        shown, std::regex("\rsent 300000 of 300000 bytes in [0-9]+\\.[0-9]{2} s *\n$")))
        << shown;
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, ProgressTest,
    ::testing::Values(ProgressCase{"FileToATerminal", true, ErrorTo::kTerminal},
                      ProgressCase{"FileToAFile", true, ErrorTo::kFile},
                      ProgressCase{"FileToAPipe", true, ErrorTo::kPipe},
                      ProgressCase{"PipeToATerminal", false, ErrorTo::kTerminal}),
    ::testing::PrintToStringParamName());

// Ctrl-C while a file goes, its progress shown: what went is said, and the signal ends
// the program as ever.
TEST_F(TalkModeTest, ProgressEndsWithWhatWentWhenInterrupted) {
    PtyCable screen;
    Process::Options options = Options({"--raw"});
    options.error_file = screen.slave_name();
    options.input_pipe = false;
    options.input_file = dir.File("input.bin");
    WriteText(options.input_file, RandomBytes(1 << 20));
    StartReady(options);
    // Nobody reads the far end: the port fills and the sender waits on it.
    std::string shown;
    ASSERT_TRUE(Eventually([&] {
        shown += screen.Drain(milliseconds(300));
        return shown.find(" of 1048576 bytes") != std::string::npos;
    }));
    talker->Signal(SIGINT);
    EXPECT_EQ(talker->Wait(), 128 + SIGINT);
    shown += screen.Drain(milliseconds(200));
    EXPECT_TRUE(std::regex_search(
        shown, std::regex("\rsent [0-9]+ of 1048576 bytes in [0-9]+\\.[0-9]{2} s *\n$")))
        << shown;
}

// -r: a port missing at the start is waited for; one unplugged while a block is half
// written is said, with the bytes it had not taken, and waited for again; every line
// read after it is back arrives once, in order.
TEST(TalkReconnect, SaysTheCutBlockAndSendsEveryLaterLineOnce) {
    ScratchDir dir;
    Process::Options options;
    options.cwd = dir.path();
    options.args = {"-r", "ttyS0"};
    options.error_file = dir.File("stderr.txt");
    Process talker(WIRETALK_UNDER_TEST, options);
    ASSERT_TRUE(talker.ReadOutputContaining("fd====> -1\n"));
    auto errors = [&] { return ReadFile(options.error_file); };
    const std::string waiting = PortMessage(kTalker, "ttyS0", "waiting for the port");
    ASSERT_TRUE(Eventually([&] { return errors().find(waiting) != std::string::npos; }));

    auto first = std::make_unique<PtyCable>();
    first->LinkAs(dir.File("ttyS0"));
    ASSERT_TRUE(talker.ReadOutputContaining(kDescriptorLine)) << talker.output();
    talker.WriteInput("before\n");
    EXPECT_EQ(first->Read(100), Block("before\n"));

    // Nobody reads: the port fills within a few hundred lines, and then it goes.
    const int kLines = 3000;
    std::string typed;
    for (int i = 0; i < kLines; ++i) {
        typed += "line " + std::to_string(i) + "\n";
    }
    std::thread feeder([&] {
        talker.WriteInput(typed);
        talker.CloseInput();
    });
    size_t queued = 0;
    ASSERT_TRUE(Eventually(
        [&] {
            const size_t before = queued;
            std::this_thread::sleep_for(milliseconds(100));
            int now = 0;
            ioctl(first->master(), FIONREAD, &now);
            queued = static_cast<size_t>(now);
            return queued > 0 && queued == before;
        },
        kDeadline, milliseconds(0)));
    first->CloseFar();
    unlink(dir.File("ttyS0").c_str());
    ASSERT_TRUE(Eventually([&] {
        return errors().find(waiting, errors().find(waiting) + 1) != std::string::npos;
    })) << errors();
    first.reset();
    std::smatch cut;
    const std::string said = errors();
    ASSERT_TRUE(std::regex_search(
        said, cut,
        std::regex("wiretalk: ttyS0: not sent: ([0-9]+) of the 100 bytes of a block of line "
                   "([0-9]+)\n")))
        << said;
    EXPECT_GE(std::stoi(cut[1]), 1);
    // Line 1 is "before"; the block of line n carries "line n-2".
    const int cut_line = std::stoi(cut[2]) - 2;

    PtyCable second;
    second.LinkAs(dir.File("ttyS0"));
    std::vector<std::string> later;
    for (int i = cut_line + 1; i < kLines; ++i) {
        later.push_back("line " + std::to_string(i) + "\n");
    }
    const std::string expected = Blocks(later);
    std::string wire = second.Read(expected.size());
    feeder.join();
    EXPECT_EQ(talker.Wait(), 0);
    wire += second.Drain(milliseconds(100));
    ASSERT_EQ(wire.size(), expected.size()) << FirstDifference(wire, expected);
    EXPECT_TRUE(wire == expected) << FirstDifference(wire, expected);
    talker.ReadOutputFor(kDeadline);
    const std::string out = talker.output();
    EXPECT_NE(out.find("write error\n" + kDescriptorLine), std::string::npos)
        << "the port went and came back";
    EXPECT_EQ(said.find(PortMessage(kTalker, "ttyS0", "No such file or directory") + waiting), 0u)
        << said;
    EXPECT_NE(said.find(PortMessage(kTalker, "ttyS0", "Input/output error")), std::string::npos)
        << said;
}

// A port that hangs up while wiretalk waits for input, in every mode: it is seen gone
// before the next line is read. The far end closes while nothing is being written.
struct OutageCase {
    const char *name;
    std::vector<std::string> args;
    bool typed;       // at a terminal, rather than through a pipe
    std::string line; // typed while the port is gone
    std::string wire; // what it sends
    std::string echo; // what it shows
};

class OutageTest : public TalkModeTest, public ::testing::WithParamInterface<OutageCase> {
  protected:
    // Starts wiretalk with the case's options and reconnect's, its input a terminal or a
    // pipe, and pulls the cable once it has set up its port.
    void StartAndPull(bool reconnect) {
        const OutageCase &c = GetParam();
        std::vector<std::string> args = c.args;
        if (reconnect) {
            args.push_back("-r");
        }
        Process::Options options = Options(args);
        if (c.typed) {
            keyboard = std::make_unique<Keyboard>();
            options.input_pipe = false;
            options.input_file = keyboard->pty.slave_name();
        }
        StartReady(options);
        cable.CloseFar();
        unlink(dir.File("ttyS0").c_str());
    }
    void Type(const std::string &keys) const {
        if (keyboard != nullptr) {
            keyboard->Type(keys);
        } else {
            talker->WriteInput(keys);
        }
    }
    // Ctrl-D at a terminal, the end of a pipe.
    void EndInput() const {
        if (keyboard != nullptr) {
            keyboard->Type("\x04");
        } else {
            talker->CloseInput();
        }
    }
    std::unique_ptr<Keyboard> keyboard;
};

// -r: the port is waited for and standard input is not read meanwhile, so a line typed
// while it is gone goes once it is back, once, and nothing is said unsent.
TEST_P(OutageTest, UnderReconnectALineTypedWhileThePortIsGoneArrivesOnceItIsBack) {
    const OutageCase &c = GetParam();
    StartAndPull(true);
    Type(c.line);
    const std::string waiting = PortMessage(kTalker, "ttyS0", "waiting for the port");
    ASSERT_TRUE(Eventually([&] { return Errors().find(waiting) != std::string::npos; }))
        << Errors();

    PtyCable back;
    back.LinkAs(dir.File("ttyS0"));
    EXPECT_EQ(back.Read(c.wire.size()), c.wire) << Errors();
    EndInput();
    EXPECT_EQ(talker->Wait(), 0);
    EXPECT_EQ(back.Drain(milliseconds(100)), "") << "the line went more than once";
    talker->ReadOutputFor(kDeadline);
    EXPECT_EQ(talker->output(), kDescriptorLine + "write error\n" + kDescriptorLine + c.echo);
    EXPECT_EQ(Errors(), PortMessage(kTalker, "ttyS0", "Input/output error") + waiting);
}

// Without -r the session ends at once, as a failed write ends it, with nothing typed.
TEST_P(OutageTest, WithoutReconnectTheSessionEndsAsAFailedWriteEndsIt) {
    StartAndPull(false);
    EXPECT_EQ(talker->Wait(), 1);
    talker->ReadOutputFor(kDeadline);
    EXPECT_EQ(talker->output(), kDescriptorLine + "write error\n");
    EXPECT_EQ(Errors(), PortMessage(kTalker, "ttyS0", "Input/output error"));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, OutageTest,
    ::testing::Values(
        OutageCase{"Blocks", {}, false, "typed\n", Block("typed\n"), Echo({"typed\n"})},
        OutageCase{"BlocksTyped", {}, true, "typed\n", Block("typed\n"), Echo({"typed\n"})},
        OutageCase{"RawFromAPipe", {"--raw"}, false, "typed\n", "typed\n", ""},
        OutageCase{"RawTyped", {"--raw"}, true, "typed\n", "typed\n", ""},
        OutageCase{"Hex", {"--hex"}, false, "41 42 0a\n", "AB\n", "data : 41 42 0a\n"}),
    ::testing::PrintToStringParamName());

} // namespace
} // namespace wiretest
