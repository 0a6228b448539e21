// SPDX-License-Identifier: MIT
#include "wirelisten/listen_options.h"

#include "link_check/link_block.h"

#include <cstdio>

namespace {

using Verdict = CommandLineVerdict;
using L = ListenChoices;
using K = CommandLineReach;
using U = CommandLineUnit;

// Handler of the --until row. chosen must be the ListenChoices that kListenOptions fills, since
// the downcast is unchecked. Nothing else records that --until was given: WaitUpTo and Show in the
// listening loop go by until.length, where 0 means no text is awaited. A refusal leaves its
// message in error.text and returns kMisuse.
Verdict TakeUntil(const CommandLineOption &, CommandLine &chosen, const char *value,
                  CommandLineError &error) {
    char why[64];
    // The text is decoded straight into the choices, so what the session searches for is bytes and
    // not the spelling typed: OK\r\n is six characters on the command line and four bytes in
    // until. On a refusal the decoder leaves its reason in why.
    if (UntilTextDecode(value, &static_cast<ListenChoices &>(chosen).until, why, sizeof why)) {
        return Verdict::kRun;
    }
    // Quotes the value as typed, escapes and all, so the user can find the faulty part. snprintf
    // holds the message to the size of error.text, whatever the length of the argument.
    snprintf(error.text, sizeof error.text, "'%s' is no text to wait for: %s", value, why);
    return Verdict::kMisuse;
}

// The words --eol accepts and the value each stores in ListenChoices::eol, which starts as kLf, so
// lf is the default the help shows. The help text of the --eol row spells these words out by hand,
// so a word added here has to be added there too. The choice bears on the view alone: the
// listening loop writes the bytes to the log before it shows them.
constexpr CommandLineWord kEols[] = {{"lf", ReceivedEol::kLf},
                                     {"cr", ReceivedEol::kCr},
                                     {"crlf", ReceivedEol::kCrLf},
                                     {"any", ReceivedEol::kAny}};

} // namespace

// --test (and --reflect, which is --test) is a view of its own, and --wiring is one too,
// which goes with none of wirelisten's own options; both are checked in the order the
// lists give.
// clang-format off
constexpr CommandLineOption kListenOptions[] = {
    CommandLineFlag<&L::hex>('x', "hex", "show every byte received, zero bytes too, as hexdump -C rows"),
    kViewTimestampRow,
    CommandLineFlag<&L::quiet>('q', "quiet", "print what arrived and nothing else"),
    kViewLogRow,
    CommandLineFlag<&L::reconnect>('r', "reconnect", "wait for a port that is gone or missing, and go on with it"),
    CommandLineWords<&L::eol>('\0', "eol", "EOL", "a line end", kEols, "a line end", "what ends a line of text and starts a stamp:\n"
                                                                                      "lf, cr, crlf or any").ShowsDefault(),
    kViewStampRow,
    CommandLineTake('\0', "until", "TEXT", "a text", TakeUntil, "end with status 0 once TEXT has arrived\n"
                                                                "(with \\r, \\n, \\xHH and \\\\ for their bytes)"),
    CommandLineFlag<&L::test>('\0', "test", "count wiretalk --test's blocks and end with a verdict;\n"
                                           "several DEVICEs, each its own verdict")
        .ShutsOut("-m, -x, --stamp, -t, -q, --eol, --until").ManyDevices(),
    CommandLineFlag<&L::reflect>('\0', "reflect", "--test, and write each intact block back first")
        .Implies("--test").ManyDevices(),
    CommandLineFlag<&L::json>('\0', "json", "with --test: the report as JSON, one object a line")
        .Needs("--test"),
    CommandLineNumber<&L::interval>('\0', "interval", "S", "a number of seconds", U::kSeconds, 0, 0, "with --test: a report line every S seconds (1 unless told)")
        .Needs("--test"),
    CommandLineText<&L::expect>('\0', "expect", "A=B,...", "a list of ports", "with --test: port A is fed by the sender's port B;\n"
                                                                           "another source fails A")
        .Needs("--test"),
    CommandLineText<&L::junit>('\0', "junit", "FILE", "a file", "with --test: write a JUnit XML report to FILE,\n"
                                                            "a test case a port")
        .Needs("--test"),
    CommandLineNumber<&L::block_bytes>('\0', "block-bytes", "N", "a number of bytes", U::kBytes, kTestLeastBlockBytes, kTestMostBlockBytes, "with --test: blocks of N bytes, as wiretalk is given")
        .Needs("--test"),
    CommandLineNumber<&L::seconds>('\0', "seconds", "S", "a number of seconds", U::kSeconds, 0, 0, "end after S seconds (with --until: status 3)"),
    CommandLineFlag<&L::modem>('m', "modem", "show the modem-control inputs at the open and each change,\nand each break received").Reach(K::kSetsLine),
    CommandLineFlag<&L::wiring>('\0', "wiring", "map which far output reaches which input (wiretalk --wiring)").Reach(K::kLocalOnly)
        .CheckedFirst().ShutsOut("-x, --stamp, -t, --eol, --until, -q, -l, -r, -m, --reflect, --test, --json, --seconds"),
};
// clang-format on
const size_t kListenOptionCount = sizeof kListenOptions / sizeof kListenOptions[0];
