// SPDX-License-Identifier: MIT
// listen_options.h - wirelisten's own options, the rows it adds to the shared ones
// (command_line.h). They change what is shown and kept, never what is read:
//
//   -x, --hex            every byte received, zero bytes too, as hexdump -C rows
//   -t, --timestamp      the time of arrival before each line (or row) received
//   -q, --quiet          what arrived on standard output, and nothing else
//   -l, --log FILE       every byte received appended to FILE, exactly
//   -r, --reconnect      a port that is gone or missing is waited for and opened again
//   --eol EOL            what ends a line of text and its stamp: lf, cr, crlf or any
//   --stamp FORMAT       -t, its stamps as clock, iso, elapsed or delta (received_view.h)
//   --until TEXT         end with status 0 once TEXT has arrived (until_match.h)
//   --test               count the test blocks of wiretalk --test (link_tally.h) and end
//                        with a verdict: a report alone on standard output
//   --reflect            --test, writing each intact block back on the port first
//   --json               with --test: the report as one JSON object a line
//   --block-bytes N      with --test: blocks of N bytes on the wire, as wiretalk sends
//   --seconds S          end after S seconds (decimal); with --test, of the test run
//   --interval S         with --test: a report line every S seconds (1 unless told)
//   --expect A=B,...     with --test: port A is to be fed by the sending port named B
//   --junit FILE         with --test: a JUnit XML report, a test case a port
//   -m, --modem          the modem-control inputs at the open and at each change, and
//                        each break received, in the stream (modem_watch.h)
//   --wiring             the listening end of the wiring check (wiring.h)
// --test and --reflect take several DEVICEs, each counted apart.
// --test and --reflect are a view of their own: -x, -t, -q, --eol, --stamp, --until and
// -m cannot go with them. --wiring is one too, and goes with none of wirelisten's own
// options.
#ifndef LISTEN_OPTIONS_H
#define LISTEN_OPTIONS_H

#include "command_line/command_line.h"
#include "console/view_options.h"
#include "wirelisten/until_match.h"

struct ListenChoices : ViewChoices { // -t, --stamp and -l (view_options.h)
    bool hex = false;
    bool quiet = false;
    bool reconnect = false;
    bool test = false; // --test, or --reflect
    bool reflect = false;
    bool json = false;
    unsigned long block_bytes = 0; // --block-bytes; 0: not given (kTestBlockBytes)
    double seconds = 0;            // 0: no limit
    double interval = 0;           // --interval: between report lines; 0: 1 s
    const char *expect = nullptr;  // --expect: "A=B,..." which source feeds which port
    const char *junit = nullptr;   // --junit: the JUnit report's path
    ReceivedEol eol = ReceivedEol::kLf;
    UntilText until; // length 0: none
    bool modem = false;
    bool wiring = false;
};

// The rows; every one of them takes its value into a ListenChoices.
extern const CommandLineOption kListenOptions[];
extern const size_t kListenOptionCount;

#endif
