// SPDX-License-Identifier: MIT
// Both programs' command lines. Every row of the option table is parsed in this process,
// for each program's rows: values taken, misuse with its reason, help and version asked
// for. Then each program runs once for help, version, misuse, a run on a named port, a
// port that cannot be opened and -L; the build's port (ttyS0 or ttyS1 in the scratch
// directory) carries marker settings and pending input, which nothing but a run on it
// may change.

#include "command_line/command_line.h"
#include "pty_harness.h"
#include "wire_expect.h"
#include "wirelisten/listen_options.h"
#include "wiretalk/talk_options.h"

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <termios.h>

namespace wiretest {
namespace {

// ---- The rows, in this process ----

const CommandLineProgram kTalkRows = {"wiretalk", "", "", "", kTalkOptions, kTalkOptionCount};
// The rows come from the program's own option header, so an option added there reaches the checks
// on rows and manuals below without a second list to keep.
const CommandLineProgram kListenRows = {"wirelisten",      "", "", "", kListenOptions,
                                        kListenOptionCount};

// One row of the parse table. The members after verdict have defaults, so a row may stop early; a
// row without a reason then demands an empty error text, since the reason is compared whatever the
// verdict. The two functions are called only for a run, and expect_talk only for the talker's
// rows.
struct ParseCase {
    const char *name;
    bool listener; // the listener's rows, or the talker's
    std::vector<std::string> args;
    CommandLineVerdict verdict;
    std::string reason = ""; // kMisuse: the reason
    // kRun: what must have been chosen
    std::function<void(const ListenChoices &)> expect = [](const ListenChoices &) {};
    // kRun, the talker's own choices
    std::function<void(const TalkChoices &)> expect_talk = [](const TalkChoices &) {};
};

// The talker's choices of the last parse of its rows.
TalkChoices talk_chosen;

// The choices point into the arguments, which last until the next parse.
ListenChoices Parse(const ParseCase &c, CommandLineVerdict *verdict, CommandLineError *error) {
    // Static because device, log and the other text choices point into these strings after Parse
    // has returned. The next call overwrites them, so a caller must finish with one result before
    // it parses again.
    static std::vector<std::string> words;
    words = {c.listener ? "wirelisten" : "wiretalk"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    // The pointers are taken only once words is complete, since a vector that grows may move its
    // strings and leave earlier pointers dangling.
    for (std::string &word : words) {
        argv.push_back(&word[0]);
    }
    // The list ends with a null pointer, as a real argv does. The count passed on is words.size(),
    // which leaves it out.
    argv.push_back(nullptr);
    ListenChoices chosen;
    // "built" and 4800 stand for the defaults a program would set before the parse. A row that
    // names no device or rate must find them unchanged.
    chosen.device = "built";
    chosen.baud = 4800;
    if (c.listener) {
        *verdict = CommandLineParse(static_cast<int>(words.size()), argv.data(), kListenRows,
                                    chosen, *error);
        return chosen;
    }
    // The talker's rows take their values into a TalkChoices; what both take is shown in
    // a ListenChoices too, so one check serves both.
    talk_chosen = TalkChoices();
    // talk_chosen was just reset, so nothing of an earlier row survives; the two defaults are
    // copied in to give both programs the same start.
    talk_chosen.device = chosen.device;
    talk_chosen.baud = chosen.baud;
    *verdict = CommandLineParse(static_cast<int>(words.size()), argv.data(), kTalkRows, talk_chosen,
                                *error);
    // Only the part common to both programs is copied. Fields that belong to the listener alone
    // keep their defaults here, and the talker's own have to be checked through expect_talk.
    static_cast<CommandLine &>(chosen) = talk_chosen;
    return chosen;
}

using V = CommandLineVerdict;

// --test and n DEVICEs, p0 to p(n-1).
std::vector<std::string> Devices(int n) {
    // --test comes first because more than one device is accepted only in a test run. Devices(64)
    // names p0 to p63 and is the largest list accepted; Devices(65) is refused.
    std::vector<std::string> args = {"--test"};
    for (int i = 0; i < n; ++i) {
        args.push_back("p" + std::to_string(i));
    }
    return args;
}

// Each row gives a name, whose rows are used, the arguments, the verdict, the reason and the
// checks. Limits are tested from both sides where they matter, such as 60000 and 60001
// milliseconds, and rows with several conflicts fix which one is reported. Reasons are compared as
// whole strings, so a change of wording in the parser has to be made here too.
const ParseCase kParseCases[] = {
    {"Defaults",
     false,
     {},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // With no arguments the device and rate set before the parse come through, and the line
         // is 8 data bits, no parity, 1 stop bit and no flow control.
         EXPECT_STREQ(c.device, "built");
         EXPECT_EQ(c.baud, 4800u);
         EXPECT_EQ(c.frame.data_bits, PortDataBits::k8);
         EXPECT_EQ(c.frame.parity, PortParity::kNone);
         EXPECT_EQ(c.frame.stop_bits, PortStopBits::k1);
         EXPECT_EQ(c.frame.flow, PortFlow::kNone);
         EXPECT_FALSE(c.list);
     }},
    {"Help", false, {"-h"}, V::kHelp},
    {"LongHelp", true, {"--help"}, V::kHelp},
    {"HelpEndsTheParse", true, {"-hz"}, V::kHelp},
    {"Version", true, {"-V"}, V::kVersion},
    {"LongVersion", false, {"--version"}, V::kVersion},
    {"UnknownOption", false, {"-z"}, V::kMisuse, "unknown option '-z'"},
    {"UnknownLongOption", true, {"--speed=9600"}, V::kMisuse, "unknown option '--speed=9600'"},
    {"FlagWithAValue", true, {"--hex=1"}, V::kMisuse, "unknown option '--hex=1'"},
    {"RateMissing", false, {"-b"}, V::kMisuse, "option '-b' needs a rate"},
    {"LongRateMissing", true, {"--baud"}, V::kMisuse, "option '--baud' needs a rate"},
    {"RateNotAWholeNumber",
     false,
     {"-b", "115k"},
     V::kMisuse,
     "'115k' is not a whole number of baud"},
    {"RateNegative", true, {"-b", "-9600"}, V::kMisuse, "'-9600' is not a whole number of baud"},
    {"RateBeyondAnyLine",
     false,
     {"-b", "99999999999"},
     V::kMisuse,
     "'99999999999' is out of range: a line runs at 1 to 4294967295 baud"},
    // Past what a speed field holds, and past what a number here holds.
    {"RateJustBeyondAnyLine",
     true,
     {"-b", "4294967296"},
     V::kMisuse,
     "'4294967296' is out of range: a line runs at 1 to 4294967295 baud"},
    {"RateBeyondAnyNumber",
     false,
     {"--baud=18446744073709551616"},
     V::kMisuse,
     "'18446744073709551616' is out of range: a line runs at 1 to 4294967295 baud"},
    {"RateZero", true, {"--baud=0"}, V::kMisuse, "'0' is no rate: a line runs at 1 baud or more"},
    {"RateZeroClustered",
     false,
     {"-b0"},
     V::kMisuse,
     "'0' is no rate: a line runs at 1 baud or more"},
    {"DataBitsNine",
     false,
     {"-d", "9"},
     V::kMisuse,
     "'9' is not a number of data bits (5, 6, 7 or 8)"},
    {"DataBitsNoNumber", true, {"-d", "x"}, V::kMisuse, "'x' is not a number of data bits"},
    {"StopBitsThree",
     true,
     {"--stopbits=3"},
     V::kMisuse,
     "'3' is not a number of stop bits (1 or 2)"},
    {"ParityUnknown",
     false,
     {"--parity", "Even"},
     V::kMisuse,
     "'Even' is not a parity (none, even, odd, mark or space)"},
    {"FlowUnknown",
     true,
     {"-f", "rts"},
     V::kMisuse,
     "'rts' is not a flow control (none, hard or soft)"},
    {"DataBitsMissing", false, {"-d"}, V::kMisuse, "option '-d' needs a number of data bits"},
    {"LongFlowMissing", true, {"--flow"}, V::kMisuse, "option '--flow' needs a flow control"},
    {"LogMissing", true, {"-qx", "-l"}, V::kMisuse, "option '-l' needs a file"},
    {"TwoDevices",
     false,
     {"other", "ttyS1"},
     V::kMisuse,
     "more than one device: 'other' and 'ttyS1'"},
    {"ListenerOptionToTheTalker",
     false,
     {"-x"},
     V::kMisuse,
     "option '-x' is an option of wirelisten; wiretalk takes '--hex'"},
    {"ListenerLongOptionToTheTalker",
     false,
     {"--until", "ok"},
     V::kMisuse,
     "option '--until' is an option of wirelisten"},
    {"DeviceAndSpeed",
     true,
     {"-b", "115200", "other"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // The rate is a word of its own after -b, and is not mistaken for the device that follows
         // it.
         EXPECT_STREQ(c.device, "other");
         EXPECT_EQ(c.baud, 115200u);
     }},
    {"SpeedAfterDevice",
     false,
     {"other", "--baud", "115200"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // A device does not end the options: --baud after it is still read, and its value is not
         // counted as a second device.
         EXPECT_STREQ(c.device, "other");
         EXPECT_EQ(c.baud, 115200u);
     }},
    {"ClusteredSpeed",
     false,
     {"-b115200", "other"},
     V::kRun,
     "",
     [](const ListenChoices &c) { EXPECT_EQ(c.baud, 115200u); }},
    {"DeviceStartingWithDash",
     true,
     {"--baud=115200", "--", "-other"},
     V::kRun,
     "",
     [](const ListenChoices &c) { EXPECT_STREQ(c.device, "-other"); }},
    {"EveryFrameSetting",
     false,
     {"-d", "7", "--parity=odd", "-s2", "--flow", "hard"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // The four settings are given in four forms: a short option with a separate value, a long
         // one with '=', a short one with its value attached, and a long one with a separate
         // value.
         EXPECT_EQ(c.frame.data_bits, PortDataBits::k7);
         EXPECT_EQ(c.frame.parity, PortParity::kOdd);
         EXPECT_EQ(c.frame.stop_bits, PortStopBits::k2);
         EXPECT_EQ(c.frame.flow, PortFlow::kHard);
     }},
    {"BitsAsNumbers",
     true,
     {"-d", "05", "-s", "01"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // Bit counts are read as numbers and not compared as text, so the leading zeros in "05"
         // and "01" change nothing.
         EXPECT_EQ(c.frame.data_bits, PortDataBits::k5);
         EXPECT_EQ(c.frame.stop_bits, PortStopBits::k1);
     }},
    {"ListenerOptions",
     true,
     {"-xtq", "--reconnect", "--log=capture"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // The cluster -xtq is three flags in one word. The two long options that follow show that
         // the parse goes on properly after a cluster.
         EXPECT_TRUE(c.hex && c.timestamp && c.quiet && c.reconnect);
         EXPECT_STREQ(c.log, "capture");
     }},
    {"ClusteredLog",
     true,
     {"-rlcapture"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // In "-rlcapture" the r is a flag, and l takes a value, so the rest of the word,
         // "capture", is the file name and not more letters.
         EXPECT_TRUE(c.reconnect);
         EXPECT_STREQ(c.log, "capture");
     }},
    {"List", false, {"-L"}, V::kRun, "", [](const ListenChoices &c) { EXPECT_TRUE(c.list); }},
    {"LongListBeforeADevice",
     true,
     {"--list", "other"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // Unlike help and version, --list does not end the parse: it gives a run with a flag set,
         // and the device after it is still taken.
         EXPECT_TRUE(c.list);
         EXPECT_STREQ(c.device, "other");
     }},
    {"TalkerTest",
     false,
     {"--test", "--count", "500", "--seconds=2.5"},
     V::kRun,
     "",
     [](const ListenChoices &) {},
     [](const TalkChoices &c) {
         // Both ways of giving a value to a long option are used, and --seconds accepts a
         // fraction.
         EXPECT_TRUE(c.test);
         EXPECT_EQ(c.count, 500u);
         EXPECT_DOUBLE_EQ(c.seconds, 2.5);
     }},
    {"ListenerTest",
     true,
     {"--json", "--test", "--seconds", "3"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // --json needs --test but stands before it here. It is accepted, so such needs are judged
         // on the whole command line and not at the moment an option is read.
         EXPECT_TRUE(c.test && c.json);
         EXPECT_FALSE(c.reflect);
         EXPECT_DOUBLE_EQ(c.seconds, 3.0);
     }},
    {"ReflectIsATest",
     true,
     {"--reflect", "-l", "log"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // --reflect was given without --test, yet test is set as well. Options that need a test
         // run are therefore accepted beside --reflect alone.
         EXPECT_TRUE(c.test && c.reflect);
         EXPECT_STREQ(c.log, "log");
     }},
    {"TalkerSendingModes",
     false,
     {"--raw", "--eol", "crlf", "--char-delay", "5", "--line-delay=60000", "-r"},
     V::kRun,
     "",
     [](const ListenChoices &) {},
     [](const TalkChoices &c) {
         // --raw goes with a line end, both delays and -r, though not with --hex. The line delay
         // is the longest accepted; 60001 is refused in a row below.
         EXPECT_TRUE(c.raw && c.reconnect);
         EXPECT_FALSE(c.hex);
         EXPECT_EQ(c.eol, TalkEol::kCrlf);
         EXPECT_EQ(c.char_delay_ms, 5u);
         EXPECT_EQ(c.line_delay_ms, 60000u);
     }},
    {"TalkerHexWithoutEol",
     false,
     {"--hex"},
     V::kRun,
     "",
     [](const ListenChoices &) {},
     [](const TalkChoices &c) {
         // Without --eol the choice stays at kAsRead, which sets it apart from a line end that was
         // asked for.
         EXPECT_TRUE(c.hex);
         EXPECT_EQ(c.eol, TalkEol::kAsRead);
     }},
    {"RawWithHex", false, {"--hex", "--raw"}, V::kMisuse, "option '--raw' cannot go with '--hex'"},
    {"EolUpperCase",
     false,
     {"--eol", "CRLF"},
     V::kMisuse,
     "'CRLF' is not a line end (lf, cr or crlf)"},
    {"EolMissing", false, {"--eol"}, V::kMisuse, "option '--eol' needs a line end"},
    {"CharDelayDecimal",
     false,
     {"--char-delay", "1.5"},
     V::kMisuse,
     "'1.5' is not a number of milliseconds, 1 to 60000"},
    {"LineDelayPastAMinute",
     false,
     {"--line-delay", "60001"},
     V::kMisuse,
     "'60001' is not a number of milliseconds, 1 to 60000"},
    {"RawInTheWiringCheck",
     false,
     {"--wiring", "--raw"},
     V::kMisuse,
     "option '--raw' cannot go with '--wiring'"},
    {"RawInATestRun",
     false,
     {"--test", "--raw"},
     V::kMisuse,
     "option '--raw' cannot go with '--test'"},
    {"ReconnectInATestRun",
     false,
     {"-r", "--test"},
     V::kRun,
     "",
     [](const ListenChoices &) {},
     [](const TalkChoices &c) { EXPECT_TRUE(c.reconnect && c.test); }},
    {"ReconnectInTheWiringCheck",
     false,
     {"-r", "--wiring"},
     V::kMisuse,
     "option '-r' cannot go with '--wiring'"},
    {"TestOnSeveralDevices",
     false,
     {"--test", "a", "rfc2217://h:1", "--interval", "2.5", "tcp://h:2"},
     V::kRun,
     "",
     [](const ListenChoices &) {},
     [](const TalkChoices &c) {
         // The count is asserted, not just expected, because the next lines read devices[1] and
         // devices[2]. An option between two devices does not split the list, and device is the
         // first of them.
         ASSERT_EQ(c.device_count, 3u);
         EXPECT_STREQ(c.device, "a");
         EXPECT_STREQ(c.devices[1], "rfc2217://h:1");
         EXPECT_STREQ(c.devices[2], "tcp://h:2");
         EXPECT_EQ(c.interval, 2.5);
     }},
    {"TestNamedAfterTheDevices", false, {"a", "b", "--test"}, V::kRun},
    {"SeveralDevicesWithoutTest",
     false,
     {"a", "b", "--count", "5"},
     V::kMisuse,
     "more than one device: 'a' and 'b'"},
    {"SeveralDevicesBeforeAWrongOption",
     false,
     {"a", "b", "--bogus", "--test"},
     V::kMisuse,
     "more than one device: 'a' and 'b'"},
    {"SeveralDevicesOneNoURL",
     false,
     {"--test", "a", "rfc2217://h"},
     V::kMisuse,
     "'rfc2217://h' is no device server's port (rfc2217://HOST:PORT or tcp://HOST:PORT): "
     "no ':PORT' after the host"},
    {"SixtyFiveDevices", false, Devices(65), V::kMisuse, "more than 64 devices"},
    {"SixtyFourDevices", false, Devices(64), V::kRun, "", [](const ListenChoices &) {},
     [](const TalkChoices &c) { EXPECT_STREQ(c.devices[63], "p63"); }},
    {"ReflectOnSeveralDevices",
     true,
     {"--reflect", "a", "b", "--expect", "a=b", "--junit", "r.xml"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // --expect and --junit need a test run; --reflect brings one with it, so no --test is
         // necessary. Several devices are allowed for the same reason.
         EXPECT_EQ(c.device_count, 2u);
         EXPECT_TRUE(c.test && c.reflect);
         EXPECT_STREQ(c.expect, "a=b");
         EXPECT_STREQ(c.junit, "r.xml");
     }},
    {"ExpectWithoutTest",
     true,
     {"--expect", "a=b"},
     V::kMisuse,
     "option '--expect' needs '--test'"},
    {"JunitWithoutTest", true, {"--junit", "r.xml"}, V::kMisuse, "option '--junit' needs '--test'"},
    {"IntervalWithoutTest",
     false,
     {"--interval", "5"},
     V::kMisuse,
     "option '--interval' needs '--test'"},
    {"CountWithoutTest", false, {"--count", "5"}, V::kMisuse, "option '--count' needs '--test'"},
    {"TalkerSecondsWithoutTest",
     false,
     {"--seconds", "5"},
     V::kMisuse,
     "option '--seconds' needs '--test'"},
    {"CountZero",
     false,
     {"--test", "--count", "0"},
     V::kMisuse,
     "'0' is not a number of blocks (1 or more)"},
    {"SecondsNoNumber",
     true,
     {"--test", "--seconds", "1.5s"},
     V::kMisuse,
     "'1.5s' is not a number of seconds above 0"},
    {"JsonForTheTalker",
     false,
     {"--test", "--json"},
     V::kMisuse,
     "option '--json' is an option of wirelisten"},
    {"ReflectForTheTalker",
     false,
     {"--reflect"},
     V::kMisuse,
     "option '--reflect' is an option of wirelisten"},
    {"JsonWithoutTest", true, {"--json"}, V::kMisuse, "option '--json' needs '--test'"},
    // Its default too, given outside a test run.
    {"TalkerBlockBytesWithoutTest",
     false,
     {"--block-bytes", "100"},
     V::kMisuse,
     "option '--block-bytes' needs '--test'"},
    {"ListenerBlockBytesWithoutTest",
     true,
     {"--block-bytes", "100"},
     V::kMisuse,
     "option '--block-bytes' needs '--test'"},
    {"BlockBytesBelowTheHeader",
     false,
     {"--test", "--block-bytes", "77"},
     V::kMisuse,
     "'77' is not a number of bytes, 78 to 4096"},
    {"BlockBytesPastTheMost",
     true,
     {"--test", "--block-bytes", "4097"},
     V::kMisuse,
     "'4097' is not a number of bytes, 78 to 4096"},
    {"BlockBytesForTheReflector",
     true,
     {"--reflect", "--block-bytes", "4096"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // 4096 is the largest block accepted, and 4097 is refused above. The option needs a test
         // run, which --reflect supplies.
         EXPECT_TRUE(c.test);
         EXPECT_EQ(c.block_bytes, 4096u);
     }},
    {"ListenerSecondsAlone",
     true,
     {"--seconds", "1.5"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // For the listener --seconds stands on its own and does not start a test. The talker is
         // refused the same option without --test.
         EXPECT_FALSE(c.test);
         EXPECT_DOUBLE_EQ(c.seconds, 1.5);
     }},
    {"ListenerLinesStampsAndText",
     true,
     {"--eol", "crlf", "--stamp=delta", "--until", "OK\\r\\n\\x00\\xfF\\\\x"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // --eol and --stamp need no test run in the listener; a test run would refuse both of
         // these values.
         EXPECT_EQ(c.eol, ReceivedEol::kCrLf);
         EXPECT_TRUE(c.timestamp) << "--stamp is -t";
         EXPECT_EQ(ViewStamps(c), ReceivedStamp::kDelta);
         // The argument's escapes become single bytes: O, K, CR, LF, 0x00, 0xff, a backslash and
         // x, which makes 8. The expected string is given its length because a zero byte lies in
         // the middle, and \xfF shows that hex digits may be of either case.
         EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.until.bytes), c.until.length),
                   std::string("OK\r\n\0\xff\\x", 8));
     }},
    {"ListenerDefaultsNoStampsAndLf",
     true,
     {},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // No text to wait for is shown by a length of 0. An empty --until is refused, so the
         // length cannot be 0 by request.
         EXPECT_EQ(c.eol, ReceivedEol::kLf);
         EXPECT_EQ(ViewStamps(c), ReceivedStamp::kNone);
         EXPECT_EQ(c.until.length, 0u);
     }},
    {"TimestampAloneIsTheClock",
     true,
     {"-t"},
     V::kRun,
     "",
     [](const ListenChoices &c) { EXPECT_EQ(ViewStamps(c), ReceivedStamp::kClock); }},
    {"TheLongestText",
     true,
     {"--until", std::string(1023, 'a') + "\\x00"},
     V::kRun,
     "",
     [](const ListenChoices &c) { EXPECT_EQ(c.until.length, 1024u); }},
    {"EolNoLineEnd",
     true,
     {"--eol", "CRLF"},
     V::kMisuse,
     "'CRLF' is not a line end (lf, cr, crlf or any)"},
    {"StampNoFormat",
     true,
     {"--stamp", "utc"},
     V::kMisuse,
     "'utc' is not a stamp format (clock, iso, elapsed or delta)"},
    {"UntilNoEscape",
     true,
     {"--until", "a\\tb"},
     V::kMisuse,
     "'a\\tb' is no text to wait for: '\\t' is no escape (\\r, \\n, \\xHH or \\\\)"},
    {"UntilHalfAByte",
     true,
     {"--until=\\x4"},
     V::kMisuse,
     "'\\x4' is no text to wait for: '\\x4' is no escape (\\r, \\n, \\xHH or \\\\)"},
    {"UntilEndsInABackslash",
     true,
     {"--until", "OK\\"},
     V::kMisuse,
     "'OK\\' is no text to wait for: '\\' is no escape (\\r, \\n, \\xHH or \\\\)"},
    {"UntilEmpty", true, {"--until="}, V::kMisuse, "'' is no text to wait for: it is empty"},
    {"UntilTooLong",
     true,
     {"--until", std::string(1025, 'a')},
     V::kMisuse,
     "'" + std::string(1025, 'a') + "' is no text to wait for: it is longer than 1024 bytes"},
    {"TestWithUntil",
     true,
     {"--test", "--until", "x"},
     V::kMisuse,
     "option '--until' cannot go with '--test'"},
    {"ReflectWithEol",
     true,
     {"--eol", "cr", "--reflect"},
     V::kMisuse,
     "option '--eol' cannot go with '--reflect'"},
    {"TestWithStamp",
     true,
     {"--test", "--stamp", "iso"},
     V::kMisuse,
     "option '--stamp' cannot go with '--test'"},
    {"StampForTheTalker",
     false,
     {"--stamp", "iso"},
     V::kMisuse,
     "option '--stamp' needs '--terminal'"},
    {"TestWithHex", true, {"--test", "-x"}, V::kMisuse, "option '-x' cannot go with '--test'"},
    {"ReflectWithStamps",
     true,
     {"-t", "--reflect"},
     V::kMisuse,
     "option '-t' cannot go with '--reflect'"},
    {"TestQuiet", true, {"-q", "--test"}, V::kMisuse, "option '-q' cannot go with '--test'"},
    {"CountAbove32Bits",
     false,
     {"--test", "--count", "4294967296"},
     V::kMisuse,
     "'4294967296' is not a number of blocks (1 or more)"},
    {"SecondsBeyondAnyRun",
     false,
     {"--test", "--seconds", "99999999999999999999"},
     V::kRun,
     "",
     [](const ListenChoices &) {},
     [](const TalkChoices &c) { EXPECT_DOUBLE_EQ(c.seconds, 1e9); }},
    {"TalkerSecondsZero",
     false,
     {"--test", "--seconds", "0"},
     V::kMisuse,
     "'0' is not a number of seconds above 0"},
    {"ReflectWithHex",
     true,
     {"--reflect", "-x"},
     V::kMisuse,
     "option '-x' cannot go with '--reflect'"},
    {"JsonWithReflect",
     true,
     {"--reflect", "--json"},
     V::kRun,
     "",
     [](const ListenChoices &c) { EXPECT_TRUE(c.test && c.reflect && c.json); }},
    // Ports on other machines: a URL is the device, whole, and takes the options it can.
    {"Rfc2217UrlWithItsLine",
     true,
     {"-b", "115200", "-p", "even", "rfc2217://lab-pi.local:2217", "--connect-timeout", "0.5"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         EXPECT_STREQ(c.device, "rfc2217://lab-pi.local:2217");
         EXPECT_EQ(c.baud, 115200u);
         EXPECT_EQ(c.frame.parity, PortParity::kEven);
         EXPECT_DOUBLE_EQ(c.connect_timeout, 0.5);
     }},
    {"Rfc2217UrlOfAnIpv6Address", false, {"rfc2217://[::1]:7000"}, V::kRun},
    {"TcpUrlAlone",
     true,
     {"-xt", "tcp://192.168.1.20:4001"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         EXPECT_STREQ(c.device, "tcp://192.168.1.20:4001");
         EXPECT_DOUBLE_EQ(c.connect_timeout, 5);
     }},
    {"OtherSchemeIsALocalPath", false, {"serial://x"}, V::kRun},
    {"TcpUrlWithARate",
     false,
     {"tcp://host:4001", "-b", "9600"},
     V::kMisuse,
     "option '-b' cannot go with a tcp:// port, which sets nothing"},
    {"TcpUrlWithTheDefaultFrameNamed",
     true,
     {"--databits=8", "tcp://host:4001"},
     V::kMisuse,
     "option '-d' cannot go with a tcp:// port, which sets nothing"},
    {"TcpUrlWithParity",
     false,
     {"-p", "none", "tcp://host:4001"},
     V::kMisuse,
     "option '-p' cannot go with a tcp:// port, which sets nothing"},
    {"TcpUrlWithStopBits",
     true,
     {"-s2", "tcp://host:4001"},
     V::kMisuse,
     "option '-s' cannot go with a tcp:// port, which sets nothing"},
    {"TcpUrlWithFlow",
     false,
     {"tcp://host:4001", "--flow", "hard"},
     V::kMisuse,
     "option '-f' cannot go with a tcp:// port, which sets nothing"},
    {"UrlWithoutPort",
     true,
     {"rfc2217://host"},
     V::kMisuse,
     "'rfc2217://host' is no device server's port (rfc2217://HOST:PORT or tcp://HOST:PORT): no "
     "':PORT' after the host"},
    {"UrlWithPortZero",
     false,
     {"tcp://host:0"},
     V::kMisuse,
     "'tcp://host:0' is no device server's port (rfc2217://HOST:PORT or tcp://HOST:PORT): the "
     "port is not 1 to 65535"},
    {"UrlWithPortPastTheLast",
     true,
     {"rfc2217://host:65536"},
     V::kMisuse,
     "'rfc2217://host:65536' is no device server's port (rfc2217://HOST:PORT or "
     "tcp://HOST:PORT): the port is not 1 to 65535"},
    {"UrlWithAPath",
     false,
     {"tcp://host:4001/ttyS0"},
     V::kMisuse,
     "'tcp://host:4001/ttyS0' is no device server's port (rfc2217://HOST:PORT or "
     "tcp://HOST:PORT): something after the port number"},
    {"UrlWithoutHost",
     true,
     {"tcp://:4001"},
     V::kMisuse,
     "'tcp://:4001' is no device server's port (rfc2217://HOST:PORT or tcp://HOST:PORT): no "
     "host before ':PORT'"},
    {"UrlWithAnOpenBracket",
     false,
     {"rfc2217://[::1:4001"},
     V::kMisuse,
     "'rfc2217://[::1:4001' is no device server's port (rfc2217://HOST:PORT or "
     "tcp://HOST:PORT): an IPv6 address without its closing ']'"},
    {"UrlWithAnUnbracketedIpv6Address",
     true,
     {"tcp://::1:4001"},
     V::kMisuse,
     "'tcp://::1:4001' is no device server's port (rfc2217://HOST:PORT or tcp://HOST:PORT): the "
     "host is no name or address"},
    {"DtrOverTcp",
     true,
     {"--dtr", "on", "tcp://host:4001"},
     V::kMisuse,
     "option '--dtr' cannot go with a tcp:// port, which sets nothing"},
    {"ModemInputsOverTcp",
     true,
     {"-m", "tcp://host:4001"},
     V::kMisuse,
     "option '-m' cannot go with a tcp:// port, which sets nothing"},
    {"PulseOverTcp",
     false,
     {"tcp://host:4001", "--pulse", "dtr,100"},
     V::kMisuse,
     "option '--pulse' cannot go with a tcp:// port, which sets nothing"},
    {"DtrAndBreakOverRfc2217",
     false,
     {"--dtr", "off", "--break", "250", "rfc2217://host:4001"},
     V::kRun},
    {"Rs485OverRfc2217",
     true,
     {"--rs485", "rfc2217://host:4001"},
     V::kMisuse,
     "option '--rs485' needs a local port, not 'rfc2217://host:4001'"},
    {"WiringOverRfc2217",
     false,
     {"--wiring", "rfc2217://host:4001"},
     V::kMisuse,
     "option '--wiring' needs a local port, not 'rfc2217://host:4001'"},
    {"ConnectTimeoutZero",
     false,
     {"--connect-timeout=0", "rfc2217://host:1"},
     V::kMisuse,
     "'0' is not a number of seconds above 0"},
    // The modem-control outputs, RS-485, the pulse and the break.
    {"OutputsLeftAsOpened",
     false,
     {},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // Three states are needed here and not two: an output nobody mentioned is kAsOpened,
         // which differs from one that was asked to be off.
         EXPECT_EQ(c.dtr, PortLevel::kAsOpened);
         EXPECT_EQ(c.rts, PortLevel::kAsOpened);
         EXPECT_FALSE(c.rs485.enabled);
     },
     [](const TalkChoices &c) { EXPECT_TRUE(c.pulse_line == 0 && c.break_ms == 0); }},
    {"DtrAndRts",
     true,
     {"--dtr", "off", "--rts=on"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // Opposite levels for the two lines show that neither option writes the other's field.
         EXPECT_EQ(c.dtr, PortLevel::kOff);
         EXPECT_EQ(c.rts, PortLevel::kOn);
     }},
    {"Rs485WithDelays",
     false,
     {"--rs485-delay", "0,100", "--rs485", "--dtr", "on", "-f", "soft"},
     V::kRun,
     "",
     [](const ListenChoices &c) {
         // The delays come before --rs485, which they need, so here too the order is free. 0 and
         // 100 are the two ends of the accepted range; 101 is refused below. DTR and soft flow
         // control go with RS-485, while RTS and hard flow control do not.
         EXPECT_TRUE(c.rs485.enabled);
         EXPECT_EQ(c.rs485.before_ms, 0u);
         EXPECT_EQ(c.rs485.after_ms, 100u);
         EXPECT_EQ(c.dtr, PortLevel::kOn);
     }},
    {"PulseAndBreak",
     false,
     {"--pulse", "rts,250", "--break=60000", "--dtr", "off"},
     V::kRun,
     "",
     [](const ListenChoices &) {},
     [](const TalkChoices &c) {
         // The pulse is on RTS while DTR is set off, and these do not conflict; only a pulse on
         // the line that was set off is refused. 60000 is the longest break accepted.
         EXPECT_EQ(c.pulse_line, unsigned{kPortRts});
         EXPECT_EQ(c.pulse_ms, 250u);
         EXPECT_EQ(c.break_ms, 60000u);
     }},
    {"LevelNotOnOrOff", true, {"--dtr", "1"}, V::kMisuse, "'1' is not on or off"},
    {"LevelMissing", false, {"--rts"}, V::kMisuse, "option '--rts' needs on or off"},
    {"RtsWithHardFlow",
     true,
     {"--rts", "off", "-f", "hard"},
     V::kMisuse,
     "option '--rts' cannot go with '-f hard'"},
    {"Rs485WithHardFlow",
     false,
     {"--flow=hard", "--rs485"},
     V::kMisuse,
     "option '--rs485' cannot go with '-f hard'"},
    {"Rs485WithRts",
     true,
     {"--rs485", "--rts", "on"},
     V::kMisuse,
     "option '--rs485' cannot go with '--rts'"},
    {"DelayWithoutRs485",
     true,
     {"--rs485-delay", "1,1"},
     V::kMisuse,
     "option '--rs485-delay' needs '--rs485'"},
    {"DelayPastTheKernels",
     false,
     {"--rs485", "--rs485-delay", "101,0"},
     V::kMisuse,
     "'101,0' is not two delays in milliseconds, BEFORE,AFTER, each 0 to 100"},
    {"DelayHalf",
     true,
     {"--rs485", "--rs485-delay", "5"},
     V::kMisuse,
     "'5' is not two delays in milliseconds, BEFORE,AFTER, each 0 to 100"},
    {"PulseOfNoLine",
     false,
     {"--pulse", "cts,10"},
     V::kMisuse,
     "'cts,10' is not dtr or rts and milliseconds (dtr,100)"},
    {"PulseOfNoTime",
     false,
     {"--pulse", "dtr,0"},
     V::kMisuse,
     "'0' is not a number of milliseconds, 1 to 60000"},
    {"PulseOfRtsWithHardFlow",
     false,
     {"-f", "hard", "--pulse", "rts,10"},
     V::kMisuse,
     "option '--pulse rts' cannot go with '-f hard'"},
    {"PulseOfRtsWithRs485",
     false,
     {"--rs485", "--pulse", "rts,10"},
     V::kMisuse,
     "option '--pulse rts' cannot go with '--rs485'"},
    {"PulseOfALineSetOff",
     false,
     {"--pulse", "dtr,10", "--dtr", "off"},
     V::kMisuse,
     "option '--pulse dtr' cannot go with '--dtr off'"},
    {"BreakPastAMinute",
     false,
     {"--break", "60001"},
     V::kMisuse,
     "'60001' is not a number of milliseconds, 1 to 60000"},
    {"BreakForTheListener",
     true,
     {"--break", "100"},
     V::kMisuse,
     "option '--break' is an option of wiretalk"},
    {"PulseForTheListener",
     true,
     {"--pulse=dtr,1"},
     V::kMisuse,
     "option '--pulse' is an option of wiretalk"},
    {"TalkerWiringWithDtr",
     false,
     {"--dtr", "on", "--wiring"},
     V::kMisuse,
     "option '--wiring' cannot go with '--dtr'"},
    {"TalkerWiringWithBreak",
     false,
     {"--wiring", "--break", "10"},
     V::kMisuse,
     "option '--wiring' cannot go with '--break'"},
    {"ModemWithTheView",
     true,
     {"-mxt", "--modem"},
     V::kRun,
     "",
     [](const ListenChoices &c) { EXPECT_TRUE(c.modem && c.hex && c.timestamp); }},
    {"ModemWithTest", true, {"--test", "-m"}, V::kMisuse, "option '-m' cannot go with '--test'"},
    {"ModemWithReflect",
     true,
     {"--modem", "--reflect"},
     V::kMisuse,
     "option '-m' cannot go with '--reflect'"},
    {"ModemForTheTalker", false, {"-m"}, V::kMisuse, "option '-m' is an option of wirelisten"},
    // The other program's options, long and short, both ways; a flag of the other's
    // given a value is no option of either, and an option of neither is unknown.
    {"PulseAloneForTheListener",
     true,
     {"--pulse"},
     V::kMisuse,
     "option '--pulse' is an option of wiretalk"},
    {"CountForTheListener",
     true,
     {"--count", "5"},
     V::kMisuse,
     "option '--count' is an option of wiretalk"},
    {"RawForTheListener", true, {"--raw"}, V::kMisuse, "option '--raw' is an option of wiretalk"},
    {"CharDelayForTheListener",
     true,
     {"--char-delay=5"},
     V::kMisuse,
     "option '--char-delay' is an option of wiretalk"},
    {"RawWithAValueForTheListener", true, {"--raw=1"}, V::kMisuse, "unknown option '--raw=1'"},
    {"LongHexForTheListener", true, {"--hex"}, V::kRun},
    {"TimestampForTheTalker", false, {"--timestamp"}, V::kMisuse, "option '-t' needs '--terminal'"},
    {"TimestampWithAValueForTheTalker",
     false,
     {"--timestamp=1"},
     V::kMisuse,
     "unknown option '--timestamp=1'"},
    {"QuietInAClusterForTheTalker",
     false,
     {"-rq"},
     V::kMisuse,
     "option '-q' is an option of wirelisten"},
    {"HexInAClusterForTheTalker",
     false,
     {"-rx"},
     V::kMisuse,
     "option '-x' is an option of wirelisten; wiretalk takes '--hex'"},
    {"LogValueForTheTalker", false, {"-lcapture"}, V::kMisuse, "option '-l' needs '--terminal'"},
    {"UntilForTheTalker",
     false,
     {"--until=OK"},
     V::kMisuse,
     "option '--until' is an option of wirelisten"},
    {"NeitherProgramsLetter", true, {"-rz"}, V::kMisuse, "unknown option '-z'"},
    {"NeitherProgramsName", false, {"--pulses"}, V::kMisuse, "unknown option '--pulses'"},
    {"Wiring",
     true,
     {"--wiring", "-b", "9600"},
     V::kRun,
     "",
     [](const ListenChoices &c) { EXPECT_TRUE(c.wiring); }},
    {"TalkerWiring",
     false,
     {"--wiring"},
     V::kRun,
     "",
     [](const ListenChoices &) {},
     [](const TalkChoices &c) { EXPECT_TRUE(c.wiring); }},
    {"WiringWithModem",
     true,
     {"--wiring", "-m"},
     V::kMisuse,
     "option '-m' cannot go with '--wiring'"},
    {"WiringWithQuiet",
     true,
     {"-q", "--wiring"},
     V::kMisuse,
     "option '-q' cannot go with '--wiring'"},
    {"WiringWithReconnect",
     true,
     {"--wiring", "-r"},
     V::kMisuse,
     "option '-r' cannot go with '--wiring'"},
    {"WiringWithUntil",
     true,
     {"--wiring", "--until", "ok"},
     V::kMisuse,
     "option '--until' cannot go with '--wiring'"},
    {"WiringWithTest",
     true,
     {"--test", "--wiring"},
     V::kMisuse,
     "option '--test' cannot go with '--wiring'"},
    {"TalkerWiringWithTest",
     false,
     {"--wiring", "--test"},
     V::kMisuse,
     "option '--wiring' cannot go with '--test'"}, // Several conflicts at once: the one named is
                                                   // always the same, whatever the order of
    // the arguments.
    {"WiringTestAndRaw",
     false,
     {"--raw", "--test", "--wiring"},
     V::kMisuse,
     "option '--wiring' cannot go with '--test'"},
    {"CountWithoutTestInTheWiringCheck",
     false,
     {"--wiring", "--dtr", "on", "--count", "5"},
     V::kMisuse,
     "option '--count' needs '--test'"},
    {"RawHexInTheWiringCheck",
     false,
     {"--wiring", "--hex", "--raw"},
     V::kMisuse,
     "option '--raw' cannot go with '--hex'"},
    {"SendingBeforeTheOutputsInTheWiringCheck",
     false,
     {"--dtr", "on", "--wiring", "-r"},
     V::kMisuse,
     "option '-r' cannot go with '--wiring'"},
    {"OutputsBeforeThePulse",
     false,
     {"--pulse", "rts,10", "-f", "hard", "--wiring"},
     V::kMisuse,
     "option '--wiring' cannot go with '--pulse'"},
    {"SharedBeforeTheTalkers",
     false,
     {"--wiring", "--test", "--rts", "on", "-f", "hard"},
     V::kMisuse,
     "option '--rts' cannot go with '-f hard'"},
    {"SharedBeforeTheListeners",
     true,
     {"--wiring", "-x", "--rs485", "--rts", "on"},
     V::kMisuse,
     "option '--rs485' cannot go with '--rts'"},
    {"HardFlowBeforeRtsForRs485",
     false,
     {"--rts", "on", "--rs485", "--flow=hard"},
     V::kMisuse,
     "option '--rts' cannot go with '-f hard'"},
    {"DelayNeedsRs485AfterTheLine",
     true,
     {"--rs485-delay", "1,1", "--rts", "on", "-f", "hard"},
     V::kMisuse,
     "option '--rts' cannot go with '-f hard'"},
    {"PulseOfRtsWithRs485AndSoftFlow",
     false,
     {"--rs485", "--pulse", "rts,10", "-f", "soft"},
     V::kMisuse,
     "option '--pulse rts' cannot go with '--rs485'"},
    {"PulseOfRtsWithRtsOff",
     false,
     {"--rts", "off", "--pulse", "rts,10"},
     V::kMisuse,
     "option '--pulse rts' cannot go with '--rts off'"},
    {"PulseOfRtsWithRtsOn", false, {"--rts", "on", "--pulse", "rts,10", "--dtr", "off"}, V::kRun},
    {"HardFlowTakenBack", true, {"-f", "hard", "--rts", "on", "-f", "none"}, V::kRun},
    {"WiringBeforeTheTestView",
     true,
     {"--test", "-m", "--wiring"},
     V::kMisuse,
     "option '-m' cannot go with '--wiring'"},
    {"StampBeforeQuietBesideTheWiring",
     true,
     {"-q", "--wiring", "--stamp", "iso"},
     V::kMisuse,
     "option '--stamp' cannot go with '--wiring'"},
    {"EolBeforeQuietBesideTheWiring",
     true,
     {"-q", "--eol", "cr", "--wiring"},
     V::kMisuse,
     "option '--eol' cannot go with '--wiring'"},
    {"ReflectNamedBesideTest",
     true,
     {"--test", "-x", "--reflect"},
     V::kMisuse,
     "option '-x' cannot go with '--reflect'"},
    {"ModemFirstInTheTestView",
     true,
     {"-x", "-t", "--test", "-m"},
     V::kMisuse,
     "option '-m' cannot go with '--test'"},
    {"StampBeforeTimestampInTheTestView",
     true,
     {"-t", "--stamp", "iso", "--test"},
     V::kMisuse,
     "option '--stamp' cannot go with '--test'"},
    {"DefaultEolInATestRun", true, {"--eol", "lf", "--test"}, V::kRun},
    {"JsonBesideTheWiring",
     true,
     {"--json", "--wiring"},
     V::kMisuse,
     "option '--json' cannot go with '--wiring'"},
};

class CommandLineParseTest : public ::testing::TestWithParam<ParseCase> {};

// Each row goes through Parse once. The verdict and the error text are compared for every row, so
// a parse that succeeds must also leave no text behind.
TEST_P(CommandLineParseTest, GivesWhatTheArgumentsSay) {
    const ParseCase &c = GetParam();
    CommandLineVerdict verdict = V::kRun;
    CommandLineError error;
    const ListenChoices chosen = Parse(c, &verdict, &error);
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(error.text, c.reason);
    // Choices are checked only after a run, because a parse that stopped for help or misuse may
    // have filled in just some of them. If the verdict is wrong, the comparison above has already
    // reported it.
    if (verdict == V::kRun) {
        c.expect(chosen);
        if (!c.listener) {
            c.expect_talk(talk_chosen);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CommandLineParseTest, ::testing::ValuesIn(kParseCases),
                         ::testing::PrintToStringParamName());

// A parse that stopped inside a cluster leaves the next one to start afresh.
TEST(CommandLineParse, StartsAfreshAfterAParseThatStoppedInACluster) {
    CommandLineVerdict verdict = V::kRun;
    CommandLineError error;
    // The h ends the parse in the middle of "-qhx", with the x still unread. A parser that kept
    // its place in the word between calls would resume there.
    Parse({"", true, {"-qhx"}, V::kHelp}, &verdict, &error);
    ASSERT_EQ(verdict, V::kHelp);
    const ListenChoices chosen = Parse({"", true, {"-t", "other"}, V::kRun}, &verdict, &error);
    EXPECT_EQ(verdict, V::kRun) << error.text;
    // If the leftover x had been read in this parse, hex would be set. The flag and the device
    // show that the new arguments were read from their start.
    EXPECT_FALSE(chosen.hex);
    EXPECT_TRUE(chosen.timestamp);
    EXPECT_STREQ(chosen.device, "other");
}

// ---- The rows themselves ----

// Every option a row names is one of the program's, with a value it takes.
TEST(CommandLineRows, NameOnlyTheirProgramsOptions) {
    // Both programs go through the same check that the bad rows below are made to fail, so that a
    // misspelled option in a real row is found here and not by a user.
    for (const CommandLineProgram *program : {&kTalkRows, &kListenRows}) {
        CommandLineError error;
        EXPECT_EQ(CommandLineCheckRows(*program, error), V::kRun) << error.text;
    }
}

// The table the other program's errors are made from holds each program's own rows,
// in order, as they are spelled and whether they take a value.
TEST(CommandLineRows, AreTheTableOfEachProgramsOwnOptions) {
    std::vector<std::string> table, rows;
    for (const CommandLineOwnOption &own : CommandLineEveryOwnOption()) {
        // Each option becomes one line of text, with '_' for a missing letter: an option "own" of
        // "prog" with no letter and no value gives "prog _ own". Compared as text, a mismatch
        // shows readable lines in the failure.
        table.push_back(std::string(own.program) + " " + (own.letter ? own.letter : '_') + " " +
                        own.name + (own.takes_value ? " VALUE" : ""));
    }
    for (const CommandLineProgram *program : {&kTalkRows, &kListenRows}) {
        for (size_t i = 0; i < program->own_count; ++i) {
            // A row takes a value exactly when it has a metavar, which is what the table's
            // takes_value has to agree with.
            const CommandLineOption &row = program->own[i];
            rows.push_back(std::string(program->name) + " " + (row.letter ? row.letter : '_') +
                           " " + row.name + (row.metavar != nullptr ? " VALUE" : ""));
        }
    }
    // Vectors are compared in order, so the table must list the talker's rows first and then the
    // listener's, each in the order of its program's own array.
    EXPECT_EQ(table, rows);
}

// Each option of one program's own rows that the other lacks, by each of its spellings,
// is named as the first program's when the other is given it.
TEST(CommandLineRows, NameTheOtherProgramsOptionsAsTheirs) {
    const CommandLineProgram *programs[] = {&kTalkRows, &kListenRows};
    size_t named = 0;
    for (size_t p = 0; p < 2; ++p) {
        const CommandLineProgram &mine = *programs[p];
        // With two programs, 1 - p is the one that is not p. Each pass gives the options of other
        // to the parser of mine.
        const CommandLineProgram &other = *programs[1 - p];
        for (size_t i = 0; i < other.own_count; ++i) {
            const CommandLineOption &row = other.own[i];
            std::vector<std::string> spellings = {std::string("--") + row.name};
            if (row.letter != '\0') {
                spellings.push_back(std::string("-") + row.letter);
            }
            for (const std::string &spelled : spellings) {
                // The second character tells the two forms apart: "-x" has a letter there, "--hex"
                // another hyphen.
                const bool letter = spelled[1] != '-';
                const CommandLineOption *same = nullptr; // mine by that spelling
                const CommandLineOption *same_name = nullptr;
                for (size_t j = 0; j < mine.own_count; ++j) {
                    const CommandLineOption &candidate = mine.own[j];
                    // same is an option of mine with the very spelling being tried, while
                    // same_name has the same long name however it was spelled. For the listener's
                    // -x the talker has no such letter, so same stays null, but its --hex is found
                    // as same_name.
                    same = (letter ? candidate.letter == row.letter
                                   : strcmp(candidate.name, row.name) == 0)
                               ? &candidate
                               : same;
                    same_name = strcmp(candidate.name, row.name) == 0 ? &candidate : same_name;
                }
                if (same != nullptr) {
                    // The spelling is valid for this program too, so it would not be reported as
                    // the other's.
                    continue;
                }
                std::vector<std::string> args = {spelled};
                if (row.metavar != nullptr) {
                    // The value need not be one the option would accept: the error expected is
                    // about whose option it is, not about what it was given.
                    args.push_back("1");
                }
                CommandLineVerdict verdict = V::kRun;
                CommandLineError error;
                // p is 1 for the listener, as in the programs array. Parse uses only the listener
                // flag and the arguments, so the empty name and the verdict in this case do not
                // matter.
                Parse({"", p == 1, args, V::kMisuse}, &verdict, &error);
                std::string reason = "option '" + spelled + "' is an option of " + other.name;
                // When the program has the option under its long name only, the error also points
                // there, as in "option '-x' is an option of wirelisten; wiretalk takes '--hex'".
                if (same_name != nullptr) {
                    reason += std::string("; ") + mine.name + " takes '--" + same_name->name + "'";
                }
                EXPECT_EQ(verdict, V::kMisuse) << mine.name << " " << spelled;
                EXPECT_EQ(error.text, reason) << mine.name << " " << spelled;
                ++named;
            }
        }
    }
    // The count shows that the loops did not skip everything and pass without a check. It has to
    // be changed when a program gains or loses an option, or a letter, that the other lacks.
    EXPECT_EQ(named, 20u); // wiretalk: 10 spellings of its own; wirelisten: 10
}

// The words the row in AGroupForAValueOfNone may take as its value. "three" is left out so that a
// group for it is an error.
const CommandLineWord kTwoWords[] = {{"one", 1}, {"two", 2}};
// A row has to name a function that takes its value, but these rows are only checked and not
// parsed, so it has nothing to do.
CommandLineVerdict TakeNothing(const CommandLineOption &, CommandLine &, const char *,
                               CommandLineError &) {
    return V::kRun;
}

// A row with one wrong reference in it, and the text by which the check must name that reference.
struct BadRowCase {
    const char *name;
    CommandLineOption row;
    std::string reason;
};

// Each row has a single fault. Where good and bad references are mixed, as in "--rts, -Z", only
// the bad one may be reported. Values count as well: "--rts of" names a real option with a word it
// does not take. --dtr cannot be implied, since it needs a value and is thus no flag.
const BadRowCase kBadRows[] = {
    {"NeedsNoOption",
     CommandLineTake('\0', "own", nullptr, nullptr, TakeNothing, "").Needs("--tset"),
     "--own names '--tset', which prog does not take"},
    {"CannotGoWithAnUnknownLetter",
     CommandLineTake('\0', "own", nullptr, nullptr, TakeNothing, "").CannotGoWith("--rts, -Z"),
     "--own names '-Z', which prog does not take"},
    {"CannotGoWithAValueNotTaken",
     CommandLineTake('\0', "own", nullptr, nullptr, TakeNothing, "").CannotGoWith("-f rts"),
     "--own names '-f rts', which prog does not take"},
    {"AWordNotTaken",
     CommandLineTake('\0', "own", nullptr, nullptr, TakeNothing, "").CannotGoWith("--rts of"),
     "--own names '--rts of', which prog does not take"},
    {"AGroupForAValueOfNone",
     CommandLineTake('\0', "own", "X", "x", TakeNothing, "")
         .Spelled(kTwoWords)
         .CannotGoWith("one: --rts; three: --dtr"),
     "--own names 'three: --dtr', which prog does not take"},
    {"ShutsOutNoOption",
     CommandLineTake('\0', "own", nullptr, nullptr, TakeNothing, "").ShutsOut("-x"),
     "--own names '-x', which prog does not take"},
    {"ImpliesNoFlag",
     CommandLineTake('\0', "own", nullptr, nullptr, TakeNothing, "").Implies("--dtr"),
     "--own implies '--dtr', which is no flag"},
};

class CommandLineBadRowTest : public ::testing::TestWithParam<BadRowCase> {};

TEST_P(CommandLineBadRowTest, IsFound) {
    // The program has just this one row of its own. Names such as --rts are still known, because
    // the check also looks among the rows both programs share; -x belongs to the listener alone
    // and is therefore unknown to "prog".
    const CommandLineProgram program = {"prog", "", "", "", &GetParam().row, 1};
    CommandLineError error;
    EXPECT_EQ(CommandLineCheckRows(program, error), V::kMisuse);
    EXPECT_EQ(error.text, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Rows, CommandLineBadRowTest, ::testing::ValuesIn(kBadRows),
                         ::testing::PrintToStringParamName());

// The text of a manual page with its hyphens as they print.
std::string ManualText(const char *path) {
    std::string text = ReadFile(path);
    // Only the backslash is erased, so the next search starts on the hyphen it stood before:
    // "\-\-rs485\-delay" becomes "--rs485-delay". Without this no option would be found in the
    // page by its plain spelling.
    for (size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-", at)) {
        text.erase(at, 1);
    }
    return text;
}

// Whether text holds option as a word of its own: "--rs485" is not in "--rs485-delay".
bool HoldsOption(const std::string &text, const std::string &option) {
    // A match inside a longer name does not end the search. In "--rs485-delay --rs485" the first
    // hit, at 0, is followed by a hyphen and passed over, and the one at 14 counts.
    for (size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        // The end of the text is treated like a space, so an option that is the very last word is
        // found too.
        const char after = at + option.size() < text.size() ? text[at + option.size()] : ' ';
        const bool before_ok = at == 0 || text[at - 1] != '-';
        // isalnum is defined only for unsigned char values and EOF, hence the cast: a byte above
        // 127, such as part of a UTF-8 character in the docs, may be negative as a plain char.
        if (before_ok && !isalnum(static_cast<unsigned char>(after)) && after != '-') {
            return true;
        }
    }
    return false;
}

// The manual page's options: each line that follows a .TP.
std::string ManualEntries(const std::string &manual) {
    std::string entries;
    std::istringstream lines(manual);
    bool after_tp = false;
    for (std::string line; std::getline(lines, line);) {
        if (after_tp) {
            entries += line + "\n";
        }
        // Set after the line has been handled, so the flag applies to the following line and not
        // to the .TP line itself. The test is on the start of the line, so ".TP 4" counts as well.
        after_tp = line.rfind(".TP", 0) == 0;
    }
    return entries;
}

// README.md and the files under docs/ that it links to.
std::string ReadmeAndItsDocs() {
    std::string text = ReadFile(README_FILE);
    // The search runs over this copy while text grows with each file. Links inside the docs are
    // therefore not followed, and the loop ends with the last link of the README itself.
    const std::string readme = text;
    const std::string link = "](docs/";
    for (size_t at = readme.find(link); at != std::string::npos; at = readme.find(link, at + 1)) {
        const size_t name = at + link.size();
        const size_t end = readme.find(')', name);
        // The file name is what stands between "](docs/" and the next ')': "](docs/usage.md)"
        // leads to usage.md in DOCS_DIR. A file linked twice is added twice, which makes no
        // difference to a search.
        text += ReadFile(std::string(DOCS_DIR) + "/" + readme.substr(name, end - name));
    }
    return text;
}

struct ManualCase {
    const char *name;
    const CommandLineProgram *program;
    const char *manual;
};

class CommandLineDocsTest : public ::testing::TestWithParam<ManualCase> {};

// Every long option of a program's rows is an entry of its manual page and is in the
// README or the docs it links to.
TEST_P(CommandLineDocsTest, ShowEveryOption) {
    // Only the entry lines are kept, so an option that is merely mentioned in some other paragraph
    // of the manual does not count as documented there.
    const std::string entries = ManualEntries(ManualText(GetParam().manual));
    const std::string readme = ReadmeAndItsDocs();
    std::vector<const CommandLineOption *> rows;
    for (const CommandLineOption &row : CommandLineSharedRows()) {
        rows.push_back(&row);
    }
    // The program's own rows join the shared ones, so one loop holds both kinds to the same two
    // checks.
    for (size_t i = 0; i < GetParam().program->own_count; ++i) {
        rows.push_back(&GetParam().program->own[i]);
    }
    for (const CommandLineOption *row : rows) {
        const std::string option = std::string("--") + row->name;
        // Both checks are expectations and not assertions, so a single run lists every option that
        // is missing somewhere.
        EXPECT_TRUE(HoldsOption(entries, option))
            << option << " has no entry in " << GetParam().manual;
        EXPECT_TRUE(HoldsOption(readme, option))
            << option << " is not in " << README_FILE << " nor the docs it links to";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, CommandLineDocsTest,
    ::testing::Values(ManualCase{"wiretalk", &kTalkRows, WIRETALK_MAN_FILE},
                      ManualCase{"wirelisten", &kListenRows, WIRELISTEN_MAN_FILE}),
    [](const ::testing::TestParamInfo<ManualCase> &info) { return std::string(info.param.name); });

// ---- Each program, as a process ----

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

// One case for each outcome, since the details of parsing are covered by the table above.
// "missing" is a name that SetUp does not create in the scratch directory, so opening it fails.
const ArgsCase kArgsCases[] = {
    {"Help", {"--help"}, Outcome::kHelp, ""},
    {"Version", {"-V"}, Outcome::kVersion, ""},
    {"Misuse", {"-z"}, Outcome::kMisuse, "unknown option '-z'"},
    {"DeviceAndSpeed", {"-b", "115200", "other"}, Outcome::kRuns, ""},
    {"MissingDevice", {"missing"}, Outcome::kOpenFails, ""},
    {"List", {"-L"}, Outcome::kList, ""},
};

// Pointers serve here because the programs and the cases last as long as the process. The talker
// is also recognised by its address, which a copy would lose.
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
        // Taken by reference on purpose: the address stored below has to be that of the array's
        // element, not of a loop variable that is gone after each pass. Two programs and six cases
        // make twelve tests.
        for (const ArgsCase &args : kArgsCases) {
            cases.push_back({program, &args});
        }
    }
    return cases;
}

class CommandLineTest : public ::testing::TestWithParam<ProgramArgs> {
  protected:
    void SetUp() override {
        // The build's port name is made to lead to a pseudo-terminal inside the scratch directory,
        // where the program is started, so a run that wrongly used its default port would show on
        // this cable and not on real hardware.
        built.LinkAs(dir.File(GetParam().program->port));
        other.LinkAs(dir.File("other"));
        other.LinkAs(dir.File("-other"));
        // Marker settings and input waiting on the build's port.
        ASSERT_EQ(tcgetattr(built.slave(), &marked), 0);
        // Two stop bits are not the default, so a program that set up this port without being
        // asked would clear the flag and be noticed.
        marked.c_cflag |= CSTOPB;
        ASSERT_EQ(tcsetattr(built.slave(), TCSANOW, &marked), 0);
        built.Write("pending\n");
        // "pending\n" is 8 bytes. Waiting until they have arrived keeps a slow delivery from
        // looking later as if the program had taken them.
        ASSERT_TRUE(built.WaitPending(8));
    }

    std::string Errors() const {
        return ReadFile(dir.File("stderr.txt"));
    }

    // The build's port as it was before the program ran.
    void ExpectBuiltPortUntouched() {
        // Three traces are looked for: changed line settings, input that was flushed or read, and
        // bytes sent. The first uses only c_cflag, where the stop bit marker is.
        struct termios now;
        ASSERT_EQ(tcgetattr(built.slave(), &now), 0);
        EXPECT_EQ(now.c_cflag, marked.c_cflag) << "the build's port was set";
        EXPECT_EQ(built.Pending(), 8u) << "the build's port was flushed or read";
        // Output may take a moment to cross the cable, so this listens for 50 milliseconds before
        // it concludes that nothing was sent.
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
    // Compared by address: AllCases stores pointers to kListener and kTalker themselves.
    const bool talker = &program == &kTalker;
    Process::Options options;
    // Relative names such as "other" and "missing" are looked up from here, so the program meets
    // the links made in SetUp and not files of the machine.
    options.cwd = dir.path();
    options.args = c.args;
    // Errors go to a file of their own, so what belongs on standard output and what on standard
    // error can be checked apart.
    options.error_file = dir.File("stderr.txt");
    // Only the talker's run is given text to send; in the other cases the program has to manage
    // without an input pipe.
    options.input_pipe = talker && c.outcome == Outcome::kRuns;
    Process run(program.exe, options);

    if (c.outcome == Outcome::kRuns) {
        ASSERT_TRUE(run.ReadOutputContaining(kDescriptorLine)) << run.output();
        if (talker) {
            run.WriteInput("named port\n");
            // The end of input is what lets the talker finish, so it comes before the wait for its
            // status.
            run.CloseInput();
            EXPECT_EQ(other.Read(100), Block("named port\n"));
            EXPECT_EQ(run.Wait(), 0);
        } else {
            // The line is sent only after start-up has been seen, so that it reaches a listener
            // that is ready to read. If the listener never gets that far, the assertion stops the
            // test here and shows its output.
            ASSERT_NE(AwaitStartup(run), std::string::npos) << run.output();
            other.Write("named port\n");
            EXPECT_TRUE(run.ReadOutputContaining("named port\n")) << run.output();
        }
        struct termios tio;
        // The settings are read from the test's own descriptor on the terminal. They belong to the
        // terminal and not to a descriptor, so what the program set is visible here.
        ASSERT_EQ(tcgetattr(other.slave(), &tio), 0);
        ExpectLineSettings(tio, B115200);
        EXPECT_EQ(Errors(), "");
        ExpectBuiltPortUntouched();
        // The checks below are for programs that end by themselves after help, version, misuse,
        // the list or a failed open.
        return;
    }

    const int status = run.Wait();
    // The rest of the output is gathered before it is compared, since the exit of the program does
    // not mean that everything it wrote has been read here.
    run.ReadOutputFor(kDeadline);
    if (c.outcome == Outcome::kHelp) {
        EXPECT_EQ(status, 0);
        const std::string &out = run.output();
        // The flags in the usage line differ by program, while the options before them and DEVICE
        // at the end are common to both.
        const std::string own_options = talker ? "[-rTt] [-l FILE] " : "[-xtqrm] [-l FILE] ";
        // rfind with position 0 matches only at the very start, so the usage line must be the
        // first thing printed. The newline in the expected text means that nothing more may stand
        // on that line.
        EXPECT_EQ(out.rfind("Usage: " + name +
                                " [-b RATE] [-d BITS] [-p PARITY] [-s BITS] [-f FLOW] " +
                                own_options + "[DEVICE]\n",
                            0),
                  0u)
            << out;
        for (const char *option : {"--baud", "--databits", "--parity", "--stopbits", "--flow",
                                   "--list", "--help", "--version"}) {
            EXPECT_NE(out.find(option), std::string::npos) << option << " not in:\n" << out;
        }
        // The defaults shown must be those this build was made with, so the expected port and rate
        // come from the build's own values and not from fixed text.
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
        // On misuse standard output stays empty, so a script that reads it does not take an error
        // for data.
        EXPECT_EQ(run.output(), "");
        EXPECT_EQ(Errors(),
                  name + ": " + c.reason + "\nTry '" + name + " --help' for more information.\n");
    } else if (c.outcome == Outcome::kList) {
        EXPECT_EQ(status, 0);
        // Whatever ports this machine has: a path, two spaces and a driver on each line.
        std::istringstream lines(run.output());
        // A machine without ports gives no lines, and the loop then checks nothing. That is
        // accepted, because the test cannot know what hardware is present; the status and the
        // empty error file are checked either way.
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.rfind("/dev/", 0), 0u) << line;
            EXPECT_NE(line.find("  "), std::string::npos) << line;
        }
        EXPECT_EQ(Errors(), "");
    } else {
        // An exit status keeps only its low eight bits, so a status of -1 is seen by the parent as
        // 255.
        EXPECT_EQ(status, 255);
        EXPECT_EQ(run.output(), "fd====> -1\n");
        // The reason after the device name is the system's own text for ENOENT.
        EXPECT_EQ(Errors(), name + ": missing: No such file or directory\n");
    }
    // This holds for the failed open as well: a device that cannot be opened must not make the
    // program fall back on the build's port.
    ExpectBuiltPortUntouched();
}

INSTANTIATE_TEST_SUITE_P(Args, CommandLineTest, ::testing::ValuesIn(AllCases()),
                         ::testing::PrintToStringParamName());

// Help that cannot be written is no success.
class HelpOutputTest : public ::testing::TestWithParam<Program> {};

// Each write to /dev/full fails with ENOSPC. With buffered output the failure may show only when
// the buffer is flushed at the end, so a program that did not check there would report success
// with its help text lost.
TEST_P(HelpOutputTest, HelpIntoAFullDeviceEndsWithOutputError) {
    ScratchDir dir;
    Process::Options options;
    options.cwd = dir.path();
    options.input_pipe = false;
    options.args = {"--help"};
    options.output_file = "/dev/full";
    options.error_file = dir.File("stderr.txt");
    Process run(GetParam().exe, options);
    // Status 1 sets a failed write apart from misuse, which ends with 2, and from a port that
    // cannot be opened, which ends with 255.
    EXPECT_EQ(run.Wait(), 1);
    EXPECT_EQ(ReadFile(options.error_file), "output error\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, HelpOutputTest, ::testing::Values(kListener, kTalker),
                         ::testing::PrintToStringParamName());

} // namespace
} // namespace wiretest
