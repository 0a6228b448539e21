// SPDX-License-Identifier: MIT
#include "wiretalk/talk_options.h"

#include "link_check/link_block.h"

#include <cstdio>
#include <cstring>

namespace {

using Verdict = CommandLineVerdict;
using T = TalkChoices;
using K = CommandLineReach;
using U = CommandLineUnit;

// --pulse dtr,MS or rts,MS.
Verdict TakePulse(const CommandLineOption &, CommandLine &chosen, const char *value,
                  CommandLineError &error) {
    // The cast holds only while the object being filled really is a TalkChoices, as it is for the
    // rows of kTalkOptions. In the table of a program with another choices type, this function
    // would write outside what that type holds.
    TalkChoices &talk = static_cast<TalkChoices &>(chosen);
    // Four characters are compared so that the comma counts too: "dtr" alone and "dtrx,5" both
    // fail. Case matters, so "DTR,100" fails as well. A value shorter than four characters is no
    // trouble, as strncmp stops at its zero byte.
    const bool dtr = strncmp(value, "dtr,", 4) == 0;
    // Past this check the value starts with one of the two prefixes, so the flag dtr alone is
    // enough to choose the line below.
    if (!dtr && strncmp(value, "rts,", 4) != 0) {
        snprintf(error.text, sizeof error.text, "'%s' is not dtr or rts and milliseconds (dtr,100)",
                 value);
        return Verdict::kMisuse;
    }
    // A pulse_line other than 0 is what asks for a pulse. It is set before the milliseconds are
    // looked at, so it stays set even if they are then refused; the choices count only when the
    // verdict is good.
    talk.pulse_line = dtr ? kPortDtr : kPortRts;
    // Skips the prefix: "rts,50" leaves "50". With "dtr," an empty text is passed on, and the
    // verdict on it is that of CommandLineTakeMs.
    return CommandLineTakeMs(value + 4, &talk.pulse_ms, error);
}

// kAsRead has no word, as it stands for --eol not being given. It differs from lf under --hex: the
// line "01 03" sends two bytes without --eol, but three, 01 03 0a, with lf.
constexpr CommandLineWord kEols[] = {
    {"lf", TalkEol::kLf}, {"cr", TalkEol::kCr}, {"crlf", TalkEol::kCrlf}};
constexpr CommandLineWord kMaps[] = {{"cr", ReceivedMap::kCr}, {"lf", ReceivedMap::kLf}};
// These words go to the --pulse row through Spelled, while TakePulse compares the text by itself.
// A line added to one has to be added to the other.
constexpr CommandLineWord kPulseLines[] = {{"dtr", kPortDtr}, {"rts", kPortRts}};
// The most that --count takes, 4294967295, is the largest 32-bit number, so it fits an unsigned
// long even where that has only 32 bits. The row starts at 1, which leaves 0 in TalkChoices free
// to mean no limit.
constexpr unsigned long kMostBlocks = 0xffffffffUL;

} // namespace

// A test run and the wiring check each send what they make, and the options from --raw
// to -r say how what is typed is sent. A pulse of RTS cannot go with what else holds RTS,
// nor of a line with that line set off.
// clang-format off
constexpr CommandLineOption kTalkOptions[] = {
    CommandLineFlag<&T::test>('\0', "test", "send numbered test blocks for wirelisten --test to check;\n"
                                           "several DEVICEs, each its own run")
        .ShutsOut("--wiring").ManyDevices(),
    CommandLineNumber<&T::count>('\0', "count", "N", "a number of blocks", U::kBlocks, 1, kMostBlocks, "with --test: send N blocks")
        .Needs("--test"),
    CommandLineNumber<&T::seconds>('\0', "seconds", "S", "a number of seconds", U::kSeconds, 0, 0, "with --test: send for S seconds (10 without --count)")
        .Needs("--test"),
    CommandLineNumber<&T::interval>('\0', "interval", "S", "a number of seconds", U::kSeconds, 0, 0, "with --test: a status line every S seconds (1 unless told)")
        .Needs("--test"),
    CommandLineNumber<&T::block_bytes>('\0', "block-bytes", "N", "a number of bytes", U::kBytes, kTestLeastBlockBytes, kTestMostBlockBytes, "with --test: blocks of N bytes (wirelisten is given\nthe same)")
        .Needs("--test"),
    CommandLineFlag<&T::raw>('\0', "raw", "send what is read as it comes: no blocks, no echo, q is data")
        .CannotGoWith("--hex, --test, --wiring"),
    CommandLineFlag<&T::hex>('\0', "hex", "hex on this program's side: each line holds hex bytes\n(01 03 0a), sent as exactly those bytes")
        .CannotGoWith("--test, --wiring"),
    CommandLineWords<&T::eol>('\0', "eol", "EOL", "a line end", kEols, "a line end", "the line end sent for each line: lf, cr or crlf")
        .CannotGoWith("--test, --wiring"),
    CommandLineNumber<&T::char_delay_ms>('\0', "char-delay", "MS", "a number of milliseconds", U::kMilliseconds, 1, kCommandLineMostMs, "pause MS milliseconds after every byte has left")
        .CannotGoWith("--test, --wiring"),
    CommandLineNumber<&T::line_delay_ms>('\0', "line-delay", "MS", "a number of milliseconds", U::kMilliseconds, 1, kCommandLineMostMs, "pause MS milliseconds after every line end (block) has left")
        .CannotGoWith("--test, --wiring"),
    CommandLineFlag<&T::reconnect>('r', "reconnect", "wait for a port that is gone or missing, and go on with it")
        .CannotGoWith("--wiring"),
    CommandLineFlag<&T::wiring>('\0', "wiring", "step TX, RTS and DTR for wirelisten --wiring to map").Reach(K::kLocalOnly)
        .CannotGoWith("--dtr, --rts, --rs485, --pulse, --break"),
    CommandLineTake<&T::pulse_line>('\0', "pulse", "dtr|rts,MS", "a line and milliseconds", TakePulse, "drop DTR or RTS for MS ms once the port is set up").Reach(K::kSetsLine)
        .Spelled(kPulseLines).CannotGoWith("rts: -f hard, --rs485, --rts off; dtr: --dtr off"),
    CommandLineNumber<&T::break_ms>('\0', "break", "MS", "milliseconds", U::kMilliseconds, 1, kCommandLineMostMs, "send a break of MS ms once the port is set up").Reach(K::kSetsLine),
    CommandLineFlag<&T::terminal>('T', "terminal", "a terminal on the device: each key sent as it is typed,\n"
                                                   "what arrives shown as it comes; Ctrl-T ? lists the keys")
        .CannotGoWith("--test, --wiring, --raw, --hex, --char-delay, --line-delay"),
    CommandLineFlag<&T::local_echo>('\0', "local-echo", "with --terminal: show the keys typed")
        .Needs("--terminal"),
    CommandLineWords<&T::map_in>('\0', "map-in", "cr|lf", "a line end", kMaps, "a line end", "with --terminal: show a lone CR, or an LF, as CR LF")
        .Needs("--terminal"),
    CommandLineRowMaker(kViewTimestampRow).Needs("--terminal"),
    CommandLineRowMaker(kViewStampRow).Needs("--terminal"),
    CommandLineRowMaker(kViewLogRow).Needs("--terminal"),
};
// clang-format on
const size_t kTalkOptionCount = sizeof kTalkOptions / sizeof kTalkOptions[0];
