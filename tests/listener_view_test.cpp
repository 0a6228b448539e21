// SPDX-License-Identifier: MIT
// wirelisten's views of the line: the view itself in-process, at arrival times of the
// test's choosing (text, hex rows as hexdump -C draws them, time stamps), and the
// program's: its hex rows read by read, its stamps, a quiet capture, a log of every
// byte, and a port it waits for and opens again.

#include "console/received_view.h"
#include "pty_harness.h"
#include "wire_expect.h"
#include "wirelisten/until_match.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace wiretest {
namespace {

const std::string kStamp = R"(\[[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\.[0-9]{3}\] )";

// What hexdump -C -v draws for bytes that stand at offset from of a file (each row,
// without the closing offset line).
std::string HexdumpRows(const std::string &bytes, const ScratchDir &dir, uint64_t from = 0) {
    const std::string path = dir.File("bytes");
    WriteText(path, "");
    const int fd = open(path.c_str(), O_WRONLY);
    const bool written = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(from)) ==
                         static_cast<ssize_t>(bytes.size());
    close(fd);
    EXPECT_TRUE(written) << path;
    FILE *out =
        popen(("hexdump -C -v -s " + std::to_string(from) + " '" + path + "'").c_str(), "r");
    std::string rows;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) {
        rows.append(buf, n);
    }
    pclose(out);
    rows.resize(rows.rfind('\n', rows.size() - 2) + 1); // the closing offset line
    return rows;
}

// ---- The view, in-process ----

// When the test's read i arrived: hours, minutes and seconds apart, and a millisecond
// that must be cut, not rounded.
struct timespec Arrival(size_t i) {
    struct timespec at = {};
    at.tv_sec = static_cast<time_t>(1700000000 + 3661 * i);
    at.tv_nsec = static_cast<long>((7 + 250 * i) * 1000000 + 999999);
    return at;
}

// The stamp for read i, in the local time of the test's own time zone.
std::string StampOf(size_t i) {
    const struct timespec at = Arrival(i);
    struct tm local;
    localtime_r(&at.tv_sec, &local);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03ld] ", local.tm_hour, local.tm_min,
             local.tm_sec, at.tv_nsec / 1000000);
    return stamp;
}

// Puts prefix before every line of rows.
std::string BeforeEachLine(const std::string &rows, const std::string &prefix) {
    std::string out;
    for (size_t at = 0; at < rows.size();) {
        const size_t end = rows.find('\n', at);
        const size_t next = end == std::string::npos ? rows.size() : end + 1;
        out += prefix + rows.substr(at, next - at);
        at = next;
    }
    return out;
}

// A stream in memory for a view to show on.
class MemoryOut {
  private:
    char *buf_ = nullptr;
    size_t size_ = 0;

  public:
    MemoryOut() : out(open_memstream(&buf_, &size_)) {}
    ~MemoryOut() {
        if (out != nullptr) {
            fclose(out);
        }
        free(buf_);
    }
    MemoryOut(const MemoryOut &) = delete;
    MemoryOut &operator=(const MemoryOut &) = delete;
    // All that was shown; the stream takes no more.
    std::string Text() {
        fclose(out);
        out = nullptr;
        return std::string(buf_, size_);
    }
    FILE *out;
};

struct ViewCase {
    const char *name;
    bool hex;
    bool stamps;
    std::vector<std::string> reads; // one ReceivedViewShow each, read i at Arrival(i)
    // Text: what the view shows, "{i}" standing for read i's stamp. Hex: every read in
    // rows of its own, as hexdump -C draws its bytes at their offset.
    std::string text;
    uint64_t offset = 0; // bytes received before the first read
    ReceivedEol eol = ReceivedEol::kLf;
    bool terminal = false; // the terminal's view, with map
    ReceivedMap map = ReceivedMap::kNone;
};

const ViewCase kViewCases[] = {
    {"TextWithoutZeroBytes",
     false,
     false,
     {std::string("a\0b\0\0c\n", 7), std::string(40, '\0'), "no newline of its own", "\xff\n"},
     "abc\nno newline of its own\xff\n"},
    // Zero filler after a newline gets no stamp; a line over two reads gets the first's.
    {"TextStampedOncePerLineAcrossReads",
     false,
     true,
     {"one\ntw", "o\n" + std::string(40, '\0'), std::string("\0three\n\0", 8), "fo", "ur"},
     "{0}one\n{0}two\n{2}three\n{3}four"},
    {"HexRowsAsHexdumpDrawsThem",
     true,
     false,
     {std::string("hello\n\0\x01\x7f\x80\xff \x1b[0m|", 16) + "0123456789abcdef" + "01234567" +
      std::string("~\0", 2)},
     ""},
    {"HexOffsetsGoOnAcrossReads",
     true,
     false,
     {"hello\n", "0123456789abcdef", "01234567", Block("from wiretalk\n"), "x"},
     ""},
    {"StampedHexRows", true, true, {std::string(20, 'a'), "bc", std::string(33, '\0')}, ""},
    {"HexOffsetsPast4GiB", true, false, {"0123456789abcdefXYZ", "after"}, "", 0xfffffff8},
    // What ends a line is shown as a newline and starts the next stamp; the other CRs and
    // LFs are shown as they came.
    {"LfShowsACrAsItIs", false, true, {"a\r\nb\rc"}, "{0}a\r\n{0}b\rc"},
    {"CrEndsLinesAndAnLfIsShownAsItIs",
     false,
     true,
     {"one\rtwo\n", "\rthree\r"},
     "{0}one\n{0}two\n\n{1}three\n",
     0,
     ReceivedEol::kCr},
    // A CR that ends a read waits for the next byte; one still held at the end is shown.
    {"CrLfEndsLinesEvenAcrossReads",
     false,
     true,
     {"a\r", "\nb\rc\n", std::string("d\r\0", 3), std::string("\0e\r\r\nf\r", 7)},
     "{0}a\n{1}b\rc\nd\re\r\n{3}f\r",
     0,
     ReceivedEol::kCrLf},
    {"AnyEndsEachLineOnceEvenAcrossReads",
     false,
     true,
     {"one\r", "\ntwo\n", std::string("\r\nthree\r\0", 10), "\nfour\n\n"},
     "{0}one\n{1}two\n{2}\n{2}three\n{3}four\n{3}\n",
     0,
     ReceivedEol::kAny},
    {"AnyWithoutStamps",
     false,
     false,
     {"a\r\nb\rc\nd\r", "\r\n"},
     "a\nb\nc\nd\n\n",
     0,
     ReceivedEol::kAny},
    {"HexRowsWhateverEndsALine", true, true, {"AT\r\r\nOK\r\n", "\r"}, "", 0, ReceivedEol::kAny},
    // The terminal's view passes every byte on, zero bytes and escape sequences too.
    {"TerminalPassesEveryByte",
     false,
     false,
     {std::string("a\0b\x1b[1m\r\n", 9), "\x7f\t\r"},
     std::string("a\0b\x1b[1m\r\n\x7f\t\r", 12),
     0,
     ReceivedEol::kLf,
     true},
    // A stamp after each LF and each lone CR, known once the next byte is no LF.
    {"TerminalStampsAfterAnLfOrALoneCr",
     false,
     true,
     {"one\r\ntwo\rthr", "ee\r", "\nfour\n"},
     "{0}one\r\n{0}two\r{0}three\r\n{2}four\n",
     0,
     ReceivedEol::kLf,
     true},
    {"TerminalShowsALoneCrAsCrLf",
     false,
     true,
     {"a\rb\r", "\nc\r\n\n"},
     "{0}a\r\n{0}b\r\n{1}c\r\n{1}\n",
     0,
     ReceivedEol::kLf,
     true,
     ReceivedMap::kCr},
    {"TerminalShowsAnLfAsCrLf",
     false,
     false,
     {"a\nb\r\nc"},
     "a\r\nb\r\r\nc",
     0,
     ReceivedEol::kLf,
     true,
     ReceivedMap::kLf},
};

class ReceivedViewTest : public ::testing::TestWithParam<ViewCase> {
  protected:
    ScratchDir dir;
};

TEST_P(ReceivedViewTest, ShowsEachReadAsItArrived) {
    const ViewCase &c = GetParam();
    MemoryOut shown;
    ASSERT_NE(shown.out, nullptr);
    const ReceivedStamp stamp = c.stamps ? ReceivedStamp::kClock : ReceivedStamp::kNone;
    ReceivedView view =
        c.terminal ? ReceivedViewTerminal(stamp, c.map) : ReceivedViewStart(c.hex, stamp, c.eol);
    view.offset = c.offset;
    std::string expected = c.text;
    uint64_t offset = c.offset;
    for (size_t i = 0; i < c.reads.size(); ++i) {
        const std::string &bytes = c.reads[i];
        ReceivedViewShow(&view, bytes.data(), bytes.size(), {Arrival(i), 0}, shown.out);
        if (c.hex) {
            expected += BeforeEachLine(HexdumpRows(bytes, dir, offset), c.stamps ? StampOf(i) : "");
        } else {
            const std::string mark = "{" + std::to_string(i) + "}";
            for (size_t at; (at = expected.find(mark)) != std::string::npos;) {
                expected.replace(at, mark.size(), StampOf(i));
            }
        }
        offset += bytes.size();
    }
    ReceivedViewEnd(&view, shown.out);
    EXPECT_EQ(shown.Text(), expected);
    EXPECT_EQ(view.offset, offset) << "the bytes received";
}

INSTANTIATE_TEST_SUITE_P(Views, ReceivedViewTest, ::testing::ValuesIn(kViewCases),
                         ::testing::PrintToStringParamName());

// Each stamp format for one pattern of arrivals. The wall clock reads 2023-11-14
// 22:13:20.007999999 UTC, and steps back an hour by the last read, which the steady
// clock's stamps do not see: they count from 5.000000123 s, the first byte (a zero byte,
// shown nowhere), then 1.234999999 s, 0.0009 s and 3721.769 s later.
const struct timespec kWall = {1700000000, 7999999};
const uint64_t kFirstNs = 5000000123ULL;
const ReceivedArrival kArrivals[] = {
    {kWall, kFirstNs},
    {{kWall.tv_sec + 1, 242999999}, kFirstNs + 1234999999ULL},
    {{kWall.tv_sec + 1, 243899999}, kFirstNs + 1235899999ULL},
    {{kWall.tv_sec - 3600, 0}, kFirstNs + 3723004000000ULL},
};
const char *const kStampReads[] = {"\0", "one\ntwo\n", "three\n", "four\n"};

struct StampCase {
    const char *name;
    ReceivedStamp format;
    const char *zone; // TZ
    bool hex;
    std::string shown;
};

const StampCase kStampCases[] = {
    {"ClockInLocalTime", ReceivedStamp::kClock, "IST-5:30", false,
     "[03:43:21.242] one\n[03:43:21.242] two\n[03:43:21.243] three\n[02:43:20.000] four\n"},
    {"IsoEastOfUtc", ReceivedStamp::kIso, "IST-5:30", false,
     "[2023-11-15T03:43:21.242+05:30] one\n[2023-11-15T03:43:21.242+05:30] two\n"
     "[2023-11-15T03:43:21.243+05:30] three\n[2023-11-15T02:43:20.000+05:30] four\n"},
    {"IsoWestOfUtc", ReceivedStamp::kIso, "NST3:30", false,
     "[2023-11-14T18:43:21.242-03:30] one\n[2023-11-14T18:43:21.242-03:30] two\n"
     "[2023-11-14T18:43:21.243-03:30] three\n[2023-11-14T17:43:20.000-03:30] four\n"},
    {"IsoAtUtc", ReceivedStamp::kIso, "UTC0", false,
     "[2023-11-14T22:13:21.242+00:00] one\n[2023-11-14T22:13:21.242+00:00] two\n"
     "[2023-11-14T22:13:21.243+00:00] three\n[2023-11-14T21:13:20.000+00:00] four\n"},
    // From the first byte received, shown or not; milliseconds cut.
    {"ElapsedSinceTheFirstByte", ReceivedStamp::kElapsed, "UTC0", false,
     "[1.234] one\n[1.234] two\n[1.235] three\n[3723.004] four\n"},
    // The first is +0.000, and they add up to the elapsed time: 1.234 + 0.001 + 3721.769.
    {"DeltaSinceTheStampBefore", ReceivedStamp::kDelta, "UTC0", false,
     "[+0.000] one\n[+0.000] two\n[+0.001] three\n[+3721.769] four\n"},
    {"DeltaOnHexRows", ReceivedStamp::kDelta, "UTC0", true,
     "[+0.000] 00000000  00                                                |.|\n"
     "[+1.234] 00000001  6f 6e 65 0a 74 77 6f 0a                           |one.two.|\n"
     "[+0.001] 00000009  74 68 72 65 65 0a                                 |three.|\n"
     "[+3721.769] 0000000f  66 6f 75 72 0a                                    |four.|\n"},
    {"ElapsedOnHexRows", ReceivedStamp::kElapsed, "UTC0", true,
     "[0.000] 00000000  00                                                |.|\n"
     "[1.234] 00000001  6f 6e 65 0a 74 77 6f 0a                           |one.two.|\n"
     "[1.235] 00000009  74 68 72 65 65 0a                                 |three.|\n"
     "[3723.004] 0000000f  66 6f 75 72 0a                                    |four.|\n"},
};

class StampTest : public ::testing::TestWithParam<StampCase> {
  protected:
    void SetUp() override {
        const char *zone = getenv("TZ");
        had_zone_ = zone != nullptr;
        zone_ = had_zone_ ? zone : "";
        setenv("TZ", GetParam().zone, 1);
        tzset();
    }
    void TearDown() override {
        had_zone_ ? setenv("TZ", zone_.c_str(), 1) : unsetenv("TZ");
        tzset();
    }

  private:
    bool had_zone_ = false;
    std::string zone_;
};

TEST_P(StampTest, StampsEachLineOrRowAsTheFormatSays) {
    const StampCase &c = GetParam();
    MemoryOut shown;
    ASSERT_NE(shown.out, nullptr);
    ReceivedView view = ReceivedViewStart(c.hex, c.format, ReceivedEol::kLf);
    for (size_t i = 0; i < sizeof kStampReads / sizeof kStampReads[0]; ++i) {
        const std::string bytes = i == 0 ? std::string(1, '\0') : kStampReads[i];
        ReceivedViewShow(&view, bytes.data(), bytes.size(), kArrivals[i], shown.out);
    }
    EXPECT_EQ(shown.Text(), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Formats, StampTest, ::testing::ValuesIn(kStampCases),
                         ::testing::PrintToStringParamName());

// A note stands on a line of its own: after text left mid-line a newline first (a CR
// held under crlf shown as it came), between hex rows as it is, and stamped under -t,
// elapsed time from the first byte, or 0 before it.
// A line of the terminal's own stands on a line of its own, however the shown text ended.
TEST(ViewOwnLine, BreaksTheTerminalsLineWhereItWasLeftMidLine) {
    const struct {
        const char *shown;
        const char *breaks;
    } cases[] = {{"", ""}, {"abc", "\r\n"}, {"abc\n", ""}, {"abc\r", "\r\n"}, {"abc\r\n", ""}};
    for (const auto &c : cases) {
        MemoryOut shown;
        ReceivedView view = ReceivedViewTerminal(ReceivedStamp::kNone, ReceivedMap::kNone);
        ReceivedViewShow(&view, c.shown, strlen(c.shown), {Arrival(0), 0}, shown.out);
        ReceivedViewOwnLine(&view, shown.out);
        EXPECT_EQ(shown.Text(), std::string(c.shown) + c.breaks) << c.shown;
        EXPECT_TRUE(view.line_start) << c.shown;
    }
}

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

// --until's search finds the text's first whole arrival however the reads cut the
// stream: in two pieces cut at every place, and a byte at a time.
struct UntilCase {
    const char *name;
    std::string text;
    std::string stream;
};

const UntilCase kUntilCases[] = {
    {"Plain", "login:", "boot\nlogin: root\nlogin:"},
    {"AtTheVeryStart", "OK", "OK\r\n"},
    {"AStartThatFailsLeavesAnotherStart", "aab", "aaab"},
    {"OverlapsItself", "abab", "abaabacababab"},
    {"ZeroBytesAndLineEnds", std::string("\0\r\n", 3), Block("AT\r\n")},
    {"EveryByteValue", std::string("\xff\x00\x80", 3), std::string("\xff\xff\x00\x80\x00", 5)},
    {"NeverComes", "ready", "read\neady\nreadY"},
};

class UntilMatchTest : public ::testing::TestWithParam<UntilCase> {
  protected:
    // Where the search of the stream in pieces of the sizes given finds the text: the
    // offset just past its last byte, or npos.
    size_t FoundIn(const std::vector<size_t> &pieces) {
        const UntilCase &c = GetParam();
        UntilText text;
        memcpy(text.bytes, c.text.data(), c.text.size());
        text.length = c.text.size();
        UntilMatch match;
        UntilMatchStart(&match, text);
        size_t at = 0;
        for (size_t piece : pieces) {
            const size_t through = UntilMatchFind(
                &match, reinterpret_cast<const unsigned char *>(c.stream.data()) + at, piece);
            if (through != 0) {
                EXPECT_LE(through, piece);
                return at + through;
            }
            at += piece;
        }
        return std::string::npos;
    }
};

TEST_P(UntilMatchTest, FindsTheFirstArrivalHoweverTheReadsCutIt) {
    const UntilCase &c = GetParam();
    const size_t first = c.stream.find(c.text);
    const size_t expected = first == std::string::npos ? first : first + c.text.size();
    for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
        EXPECT_EQ(FoundIn({cut, c.stream.size() - cut}), expected) << "cut at " << cut;
    }
    EXPECT_EQ(FoundIn(std::vector<size_t>(c.stream.size(), 1)), expected) << "a byte at a time";
}

INSTANTIATE_TEST_SUITE_P(Texts, UntilMatchTest, ::testing::ValuesIn(kUntilCases),
                         ::testing::PrintToStringParamName());

// ---- The program's views ----

// How a listener shows it has set up its port.
enum class Ready { kStartup, kStartupAfterTheLog, kQuiet };

// Waits until a quiet listener has set up the port behind cable, which it shows by its
// settings alone, and a little more, so it waits on the port.
void AwaitSetUp(const PtyCable &cable) {
    Eventually(
        [&] {
            struct termios tio = {};
            return tcgetattr(cable.slave(), &tio) != 0 || tio.c_iflag == tcflag_t{IGNBRK | INPCK};
        },
        kDeadline, milliseconds(5));
    std::this_thread::sleep_for(milliseconds(100));
}

// A listener's options for a port named ttyS1 in dir, which may come and go, with its
// standard error in dir's stderr.txt.
Process::Options InDir(const ScratchDir &dir, std::vector<std::string> args) {
    Process::Options options;
    options.cwd = dir.path();
    options.input_pipe = false;
    options.args = std::move(args);
    options.error_file = dir.File("stderr.txt");
    return options;
}

// A listener with options on a port of its own, which the test fills one read at a time.
class ListenerViewTest : public ::testing::Test {
  protected:
    void Start(std::vector<std::string> args, Ready ready = Ready::kStartup) {
        Process::Options options;
        options.args = std::move(args);
        options.input_pipe = false;
        options.error_file = port.dir.File("stderr.txt");
        listener = port.Start(kListener, options);
        if (ready == Ready::kQuiet) {
            AwaitSetUp(port.cable); // nothing on its output to wait for
            return;
        }
        // The log takes descriptor 3, the port 4.
        const std::string first = ready == Ready::kStartup ? kDescriptorLine : "fd====> 4\n";
        listener->ReadOutputUntil([&](const std::string &out) {
            return out.rfind(first, 0) == 0 &&
                   StartupLength(kDescriptorLine + out.substr(first.size())) != std::string::npos;
        });
        const std::string &out = listener->output();
        ASSERT_EQ(out.rfind(first, 0), 0u) << out;
        startup = StartupLength(kDescriptorLine + out.substr(first.size()));
        ASSERT_NE(startup, std::string::npos) << out;
    }
    // Sends bytes so the listener takes them in one read, and waits until it has.
    void OneRead(const std::string &bytes) {
        listener->Pause();
        port.cable.Write(bytes);
        ASSERT_TRUE(port.cable.WaitPending(bytes.size()));
        listener->Resume();
        ASSERT_TRUE(port.cable.WaitPending(0));
    }
    // Waits until the listener's output ends with expected_end; gives all it printed
    // after its start-up lines.
    std::string Shown(const std::string &expected_end) {
        listener->ReadOutputUntil([&](const std::string &out) {
            return out.size() >= expected_end.size() &&
                   out.compare(out.size() - expected_end.size(), expected_end.size(),
                               expected_end) == 0;
        });
        return listener->output().substr(startup);
    }
    std::string Errors() const {
        return ReadFile(port.dir.File("stderr.txt"));
    }

    OnePort port;
    std::unique_ptr<Process> listener;
    size_t startup = 0;
};

// Rows exactly as hexdump -C -v draws the bytes of one read, zero bytes and all.
TEST_F(ListenerViewTest, HexRowsAreHexdumpsRowsOneReadAtATime) {
    const std::vector<std::string> reads = {
        "hello\n",
        "0123456789abcdef",                        // one full row
        "01234567",                                // the eighth byte's extra space
        Block("from wiretalk\n"),                  // 100 bytes, zero filler shown
        std::string("\x01\x7f\x80\xff \x1b[0m", 9) // nothing unprintable reaches the terminal
    };
    Start({"-x"});
    // The listener's offsets go on from read to read; hexdump's start at 0.
    const std::regex offset("(^|\n)[0-9a-f]{8}");
    for (const std::string &bytes : reads) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        OneRead(bytes);
        const std::string rows = HexdumpRows(bytes, port.dir);
        listener->ReadOutputUntil([&](const std::string &out) {
            return BackWaiting(out) && out.size() >= startup + rows.size() + kBanner.size();
        });
        listener->ReadOutputFor(milliseconds(50));
        const std::string &out = listener->output();
        const std::string tail = out.substr(out.size() - rows.size() - kBanner.size());
        EXPECT_EQ(std::regex_replace(tail, offset, "$1OFFSET"),
                  std::regex_replace(rows + kBanner, offset, "$1OFFSET"));
    }
    // The offsets count every byte received, across reads.
    const std::string all = Received(listener->output().substr(startup));
    EXPECT_NE(all.find("\n00000016  30 31 32 33"), std::string::npos) << all;
    EXPECT_NE(all.find("\n0000001e  66 72 6f 6d"), std::string::npos) << all;
}

// One stamp a line of text, however the line arrives; zero filler after a newline gets
// none. With -x, one stamp a hex row, the same for every row of a read.
TEST_F(ListenerViewTest, StampsEachLineOnceAndEachRow) {
    Start({"--timestamp"});
    OneRead("one\ntw");
    OneRead("o\n" + std::string(40, '\0'));
    OneRead(std::string("\0three\n", 7));
    std::string text = Received(Shown("three\n" + kBanner));
    EXPECT_TRUE(std::regex_match(
        text, std::regex(kStamp + "one\n" + kStamp + "two\n" + kStamp + "three\n")))
        << text;

    listener.reset(); // it gives the port back before the next one comes
    Start({"-x", "-t"});
    OneRead(std::string(20, 'a'));
    std::string rows = Received(Shown("|aaaa|\n" + kBanner));
    EXPECT_TRUE(std::regex_match(rows, std::regex("(" + kStamp +
                                                  ")00000000  (61 ){8} (61 ){8} \\|a{16}\\|\n"
                                                  "(?:\\1)00000010  (61 ){4}.*\\|aaaa\\|\n")))
        << rows;
}

// Standard output holds what arrived and nothing else; the end's reason is on standard
// error alone.
struct QuietCase {
    const char *name;
    std::vector<std::string> args;
    std::string sent;
    std::string shown;
};
class QuietTest : public ListenerViewTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietTest, ShowsWhatArrivedAndNothingElse) {
    const QuietCase &c = GetParam();
    Start(c.args, Ready::kQuiet);
    OneRead(c.sent);
    listener->ReadOutputUntil([&](const std::string &out) { return out.size() >= c.shown.size(); });
    port.cable.CloseFar();
    EXPECT_EQ(listener->Wait(), 1);
    listener->ReadOutputFor(kDeadline);
    EXPECT_EQ(listener->output(), c.shown);
    EXPECT_EQ(Errors(), PortMessage(kListener, "ttyS1", "the port hung up"));
}

INSTANTIATE_TEST_SUITE_P(
    Views, QuietTest,
    ::testing::Values(QuietCase{"Text", {"-q"}, Block("a line\n"), "a line\n"},
                      QuietCase{
                          "Hex",
                          {"--quiet", "-x"},
                          std::string("ab\0", 3),
                          "00000000  61 62 00                                          |ab.|\n"}),
    ::testing::PrintToStringParamName());

// Every byte the port gave, zero bytes too, appended to the log as it came.
TEST_F(ListenerViewTest, LogsEveryByteExactlyAndAppends) {
    const std::string log = port.dir.File("capture.log");
    WriteText(log, "kept from before\n");
    Start({"-l", log}, Ready::kStartupAfterTheLog);
    std::string sent;
    for (const std::string &bytes : {Block("one\n"), std::string("\0\xff\n", 3), Block("two\n")}) {
        OneRead(bytes);
        sent += bytes;
    }
    Eventually([&] { return ReadFile(log).size() >= sent.size() + 17; }, kDeadline,
               milliseconds(5));
    EXPECT_TRUE(ReadFile(log) == "kept from before\n" + sent) << "the log is not the bytes sent";
    EXPECT_EQ(Received(Shown("two\n" + kBanner)), "one\n\xff\ntwo\n");
}

TEST_F(ListenerViewTest, ALogThatCannotBeOpenedEndsItBeforeThePortIsTouched) {
    port.cable.Write("pending\n");
    ASSERT_TRUE(port.cable.WaitPending(8));
    const std::string log = port.dir.File("no-such-dir/capture.log");
    Process::Options options;
    options.args = {"--log", log};
    options.input_pipe = false;
    options.error_file = port.dir.File("stderr.txt");
    auto refused = port.Start(kListener, options);
    EXPECT_EQ(refused->Wait(), 1);
    refused->ReadOutputFor(kDeadline);
    EXPECT_EQ(refused->output(), "");
    EXPECT_EQ(Errors(), "wirelisten: " + log + ": No such file or directory\n");
    EXPECT_EQ(port.cable.Pending(), 8u) << "the port was touched";
}

TEST_F(ListenerViewTest, ALogOnAFullDiskEndsItWithTheReason) {
    const std::string small = port.dir.File("small");
    mkdir(small.c_str(), 0755);
    if (mount("wiretest", small.c_str(), "tmpfs", 0, "size=8k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    const std::string log = small + "/capture.log";
    Start({"-l", log}, Ready::kStartupAfterTheLog);
    std::string sent;
    for (int i = 0; i < 200 && !listener->Ended(); ++i) {
        const std::string bytes(100, static_cast<char>('a' + i % 26));
        port.cable.Write(bytes);
        sent += bytes;
        std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_EQ(listener->Wait(), 1);
    EXPECT_EQ(Errors(), "wirelisten: " + log + ": No space left on device\n");
    const std::string logged = ReadFile(log);
    EXPECT_GE(logged.size(), 4096u);
    EXPECT_TRUE(sent.compare(0, logged.size(), logged) == 0) << "the log is no prefix";
    umount2(small.c_str(), MNT_DETACH);
}

// -r: a port missing at start, and one that hangs up, are waited for and opened again
// with the same settings; Ctrl-C ends the wait.
TEST(Reconnect, WaitsForThePortAndGoesOnWithItsSettings) {
    ScratchDir dir;
    const Process::Options options = InDir(dir, {"-r", "-s", "2", "ttyS1"});
    Process listener(WIRELISTEN_UNDER_TEST, options);
    ASSERT_TRUE(listener.ReadOutputContaining("fd====> -1\n"));
    auto errors = [&] { return ReadFile(options.error_file); };
    const std::string waiting = PortMessage(kListener, "ttyS1", "waiting for the port");

    // Waits for text to be printed after the first from bytes of output.
    auto printed_after = [&](size_t from, const std::string &text) {
        return listener.ReadOutputUntil(
            [&](const std::string &out) { return out.find(text, from) != std::string::npos; });
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const size_t before = listener.output().size();
        auto cable = std::make_unique<PtyCable>();
        cable->LinkAs(dir.File("ttyS1"));
        ASSERT_TRUE(printed_after(before, kDescriptorLine + kBanner)) << listener.output();
        struct termios tio;
        ASSERT_EQ(tcgetattr(cable->slave(), &tio), 0);
        EXPECT_EQ(tio.c_cflag & CSTOPB, tcflag_t{CSTOPB}) << "its settings were not put back";
        const std::string text = "round " + std::to_string(round) + "\n";
        cable->Write(text);
        ASSERT_TRUE(printed_after(before, text + kBanner)) << listener.output();
        // Unplugged: the far end goes and the name with it.
        const size_t shown = listener.output().size();
        cable->CloseFar();
        unlink(dir.File("ttyS1").c_str());
        ASSERT_TRUE(printed_after(shown, "read error\n"));
        listener.ReadOutputFor(milliseconds(300));
        EXPECT_EQ(listener.output().substr(shown), "read error\n") << "no wait is silent";
        cable.reset();
    }
    EXPECT_FALSE(listener.Ended());
    listener.Signal(SIGINT);
    EXPECT_EQ(listener.Wait(), 128 + SIGINT);
    const std::string said = errors();
    EXPECT_EQ(said.find(PortMessage(kListener, "ttyS1", "No such file or directory") + waiting), 0u)
        << said;
    EXPECT_NE(said.find(PortMessage(kListener, "ttyS1", "the port hung up") + waiting),
              std::string::npos)
        << said;
}

// ---- Line ends, stamps and the ends of a script, in the program ----

// Every stamp's place, for comparing shown text whatever the stamps say.
const std::regex kAnyStamp(R"(\[[-+:.T0-9]+\] )");

std::string StampsMarked(const std::string &shown) {
    return std::regex_replace(shown, kAnyStamp, "[S] ");
}

struct LineEndCase {
    const char *name;
    const char *eol;
    std::vector<std::string> reads;
    std::string shown; // "[S] " where a stamp stands
};

class LineEndTest : public ListenerViewTest, public ::testing::WithParamInterface<LineEndCase> {};

// What ends a line is shown as a newline and starts the next stamp, across reads too.
TEST_P(LineEndTest, EndsLinesWhereTheOptionSays) {
    const LineEndCase &c = GetParam();
    Start({"-q", "-t", "--eol", c.eol}, Ready::kQuiet);
    for (const std::string &bytes : c.reads) {
        OneRead(bytes);
    }
    EXPECT_TRUE(listener->ReadOutputUntil([&](const std::string &out) {
        return StampsMarked(out) == c.shown;
    })) << listener->output();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LineEndTest,
    ::testing::Values(LineEndCase{"Lf", "lf", {"one\r\ntw", "o\n"}, "[S] one\r\n[S] two\n"},
                      LineEndCase{"CrFromADeviceThatSendsCrAlone",
                                  "cr",
                                  {"one\rtw", "o\r", "three\r"},
                                  "[S] one\n[S] two\n[S] three\n"},
                      LineEndCase{"CrLfHeldOverAReadBoundary",
                                  "crlf",
                                  {"OK\r", "\r\nAT\n"},
                                  "[S] OK\r\n[S] AT\n"},
                      LineEndCase{"AnyWithAnLfInTheNextRead",
                                  "any",
                                  {"one\r", "\ntwo\nthree\r\n"},
                                  "[S] one\n[S] two\n[S] three\n"}),
    ::testing::PrintToStringParamName());

// A stamp's milliseconds, as elapsed or delta show them ("[+1.234] " is 1234).
int64_t StampMs(const std::string &stamp) {
    const size_t dot = stamp.find('.');
    const size_t from = stamp[1] == '+' ? 2 : 1;
    return std::stoll(stamp.substr(from, dot - from)) * 1000 + std::stoll(stamp.substr(dot + 1, 3));
}

// A wall-clock stamp's time, in milliseconds since the epoch: clock's (today, here) or
// iso's (with its offset, which must be the test's own).
int64_t WallStampMs(const std::string &stamp, const struct tm &today) {
    struct tm at = today;
    int ms = 0;
    char sign = '+';
    int zone_hours = 0;
    int zone_minutes = 0;
    if (stamp.size() == 15) {
        EXPECT_EQ(sscanf(stamp.c_str(), "[%d:%d:%d.%d] ", &at.tm_hour, &at.tm_min, &at.tm_sec, &ms),
                  4);
        return static_cast<int64_t>(mktime(&at)) * 1000 + ms;
    }
    EXPECT_EQ(sscanf(stamp.c_str(), "[%d-%d-%dT%d:%d:%d.%d%c%d:%d] ", &at.tm_year, &at.tm_mon,
                     &at.tm_mday, &at.tm_hour, &at.tm_min, &at.tm_sec, &ms, &sign, &zone_hours,
                     &zone_minutes),
              10);
    char zone[8];
    strftime(zone, sizeof zone, "%z", &today);
    EXPECT_EQ(stamp.substr(24, 6), std::string(zone).insert(3, ":")) << "not this machine's offset";
    at.tm_year -= 1900;
    at.tm_mon -= 1;
    const int64_t offset = (sign == '-' ? -1 : 1) * (zone_hours * 3600 + zone_minutes * 60);
    return (static_cast<int64_t>(timegm(&at)) - offset) * 1000 + ms;
}

int64_t WallNowMs() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

class StampFormatTest : public ListenerViewTest,
                        public ::testing::WithParamInterface<const char *> {};

// Three lines with gaps the far end made between them: each line arrives after the
// test saw the one before shown (after[i-1]) and took the time (before[i]), so the
// listener's steady-clock step between them is at least that gap and at most the time
// from before[i-1] to after[i]; a wall-clock stamp lies between the test's own readings.
TEST_P(StampFormatTest, StampsFollowTheGapsTheFarEndMade) {
    const std::string format = GetParam();
    Start({"-q", "--stamp", format}, Ready::kQuiet);
    const std::vector<std::string> lines = {"one\n", "two\n", "three\n"};
    const milliseconds gaps[] = {milliseconds(0), milliseconds(150), milliseconds(300)};
    std::vector<Clock::time_point> before, after;
    std::vector<int64_t> wall_before, wall_after;
    std::string all;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::this_thread::sleep_for(gaps[i]);
        before.push_back(Clock::now());
        wall_before.push_back(WallNowMs());
        port.cable.Write(lines[i]);
        all += lines[i];
        ASSERT_TRUE(listener->ReadOutputUntil([&](const std::string &out) {
            return std::regex_replace(out, kAnyStamp, "") == all;
        })) << listener->output();
        after.push_back(Clock::now());
        wall_after.push_back(WallNowMs());
    }
    const std::string out = listener->output();
    std::vector<std::string> stamps;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), kAnyStamp);
         it != std::sregex_iterator(); ++it) {
        stamps.push_back(it->str());
    }
    ASSERT_EQ(stamps.size(), lines.size()) << out;
    const std::map<std::string, std::string> shapes = {
        {"clock", R"(\[\d\d:\d\d:\d\d\.\d{3}\] )"},
        {"iso", R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[-+]\d\d:\d\d\] )"},
        {"elapsed", R"(\[\d+\.\d{3}\] )"},
        {"delta", R"(\[\+\d+\.\d{3}\] )"}};
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
    time_t now = time(nullptr);
    struct tm today;
    localtime_r(&now, &today);
    for (size_t i = 0; i < stamps.size(); ++i) {
        SCOPED_TRACE(stamps[i]);
        EXPECT_TRUE(std::regex_match(stamps[i], std::regex(shapes.at(format))));
        if (format == "clock" || format == "iso") {
            const int64_t at = WallStampMs(stamps[i], today);
            if (format == "iso" || wall_after[i] / 86400000 == wall_before[i] / 86400000) {
                EXPECT_GE(at, wall_before[i]);
                EXPECT_LE(at, wall_after[i]);
            }
            continue;
        }
        // The step from the stamp before: delta's own value, or elapsed's difference.
        const int64_t step = format == "delta"
                                 ? StampMs(stamps[i])
                                 : StampMs(stamps[i]) - (i == 0 ? 0 : StampMs(stamps[i - 1]));
        if (i == 0) {
            EXPECT_EQ(step, 0) << "the first stamp";
            EXPECT_EQ(StampMs(stamps[i]), 0);
            continue;
        }
        EXPECT_GE(step, ms(before[i] - after[i - 1])) << "shorter than the gap the far end made";
        EXPECT_LE(step, ms(after[i] - before[i - 1]) + 1) << "longer than the test saw";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, StampFormatTest,
                         ::testing::Values("clock", "iso", "elapsed", "delta"));

// --until: standard output ends at the text's last byte, however the reads cut it, and
// the log holds every read whole; status 0, nothing on standard error.
struct UntilRunCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> reads;
    std::string shown; // after the start-up lines, if any
};

class UntilTest : public ListenerViewTest, public ::testing::WithParamInterface<UntilRunCase> {};

TEST_P(UntilTest, EndsAtTheTextsLastByteWithTheLogWhole) {
    const UntilRunCase &c = GetParam();
    const std::string log = port.dir.File("capture.log");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-l", log});
    const bool quiet = std::find(args.begin(), args.end(), "-q") != args.end();
    Start(args, quiet ? Ready::kQuiet : Ready::kStartupAfterTheLog);
    std::string sent;
    for (const std::string &bytes : c.reads) {
        OneRead(bytes);
        sent += bytes;
    }
    EXPECT_EQ(listener->Wait(), 0);
    listener->ReadOutputFor(kDeadline);
    EXPECT_EQ(listener->output().substr(startup), c.shown);
    EXPECT_TRUE(ReadFile(log) == sent) << "the log is not every read whole";
    EXPECT_EQ(Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UntilTest,
    ::testing::Values(UntilRunCase{"SplitOverTwoReads",
                                   {"-q", "--until", "login:"},
                                   {"boot\nlog", "in: root\n"},
                                   "boot\nlogin:"},
                      UntilRunCase{"ZeroBytesInTheText",
                                   {"-q", "--until", "\\x00\\x00end"},
                                   {std::string("a\0", 2), std::string("\0end\0more", 9)},
                                   "aend"},
                      UntilRunCase{
                          "HexRowsEndThere",
                          {"-q", "-x", "--until", "OK\\r\\n"},
                          {"AT\r\r\nO", "K\r\nmore"},
                          "00000000  41 54 0d 0d 0a 4f                                 |AT...O|\n"
                          "00000006  4b 0d 0a                                          |K..|\n"},
                      UntilRunCase{"NoBannerAfterIt",
                                   {"--until", "$ ", "--seconds", "600"},
                                   {"prompt", "$ ls\n"},
                                   "prompt" + kBanner + "$ "}),
    ::testing::PrintToStringParamName());

// --seconds, counted from the start: with --until's text not yet come, status 3 and
// the reason; alone, status 0. What came is shown and logged.
struct SecondsCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string errors;
};

class SecondsTest : public ListenerViewTest, public ::testing::WithParamInterface<SecondsCase> {};

TEST_P(SecondsTest, EndsWhenTheTimeHasPassed) {
    const SecondsCase &c = GetParam();
    const std::string log = port.dir.File("capture.log");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-q", "-l", log});
    Start(args, Ready::kQuiet);
    OneRead("not yet\nrea");
    EXPECT_EQ(listener->Wait(), c.status);
    listener->ReadOutputFor(kDeadline);
    EXPECT_EQ(listener->output(), "not yet\nrea");
    EXPECT_EQ(ReadFile(log), "not yet\nrea");
    EXPECT_EQ(Errors(), c.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SecondsTest,
    ::testing::Values(SecondsCase{"BeforeTheText",
                                  {"--seconds", "3", "--until", "ready"},
                                  3,
                                  PortMessage(kListener, "ttyS1",
                                              "the text awaited did not arrive within 3 s")},
                      SecondsCase{"Alone", {"--seconds", "3"}, 0, ""}),
    ::testing::PrintToStringParamName());

// The time counts the wait for a port that never comes (-r).
TEST(Seconds, CountTheWaitForThePort) {
    for (const bool until : {false, true}) {
        SCOPED_TRACE(until ? "with --until" : "alone");
        ScratchDir dir;
        Process::Options options = InDir(dir, {"-r", "-q", "--seconds", "0.5"});
        if (until) {
            options.args.insert(options.args.end(), {"--until", "x"});
        }
        Process listener(WIRELISTEN_UNDER_TEST, options);
        EXPECT_EQ(listener.Wait(), until ? 3 : 0);
        EXPECT_EQ(ReadFile(options.error_file),
                  PortMessage(kListener, "ttyS1", "No such file or directory") +
                      PortMessage(kListener, "ttyS1", "waiting for the port") +
                      (until ? PortMessage(kListener, "ttyS1",
                                           "the text awaited did not arrive within 0.5 s")
                             : ""));
    }
}

// Elapsed time runs from the first byte of the session, not of each port (-r).
TEST(Reconnect, ElapsedStampsGoOnOverAReconnect) {
    ScratchDir dir;
    const Process::Options options = InDir(dir, {"-r", "-q", "--stamp", "elapsed"});
    auto cable = std::make_unique<PtyCable>();
    cable->LinkAs(dir.File("ttyS1"));
    Process listener(WIRELISTEN_UNDER_TEST, options);
    AwaitSetUp(*cable);
    cable->Write("one\n");
    ASSERT_TRUE(listener.ReadOutputContaining("one\n")) << listener.output();
    const Clock::time_point first_shown = Clock::now();
    cable->CloseFar();
    unlink(dir.File("ttyS1").c_str());
    ASSERT_TRUE(Eventually(
        [&] { return ReadFile(options.error_file).find("waiting") != std::string::npos; }));
    cable = std::make_unique<PtyCable>();
    cable->LinkAs(dir.File("ttyS1"));
    AwaitSetUp(*cable);
    const int64_t gap =
        std::chrono::duration_cast<milliseconds>(Clock::now() - first_shown).count();
    cable->Write("two\n");
    ASSERT_TRUE(listener.ReadOutputContaining("two\n")) << listener.output();
    std::smatch stamps;
    const std::string out = listener.output();
    ASSERT_TRUE(std::regex_match(out, stamps,
                                 std::regex(R"((\[\d+\.\d{3}\] )one\n(\[\d+\.\d{3}\] )two\n)")))
        << out;
    EXPECT_EQ(stamps[1].str(), "[0.000] ");
    EXPECT_GE(StampMs(stamps[2].str()), gap) << "the time started again with the port";
    listener.Signal(SIGTERM);
    EXPECT_EQ(listener.Wait(), 128 + SIGTERM);
}
} // namespace
} // namespace wiretest
