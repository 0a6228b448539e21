// SPDX-License-Identifier: MIT
// link_report.h - how wirelisten --test reports what its tally (link_tally.h) counted:
// one line a second and a summary, as text or, with --json, as one JSON object a line.
//
// Text:
//   "     3 s: good 1380, lost 0, duplicated 0, reordered 0, damaged 0, stray bytes 0;
//    bit errors 0 in 485760 bits; 46000 bytes/s of the line's 46080; latency p50 1.20 ms,
//    p99 2.31 ms, max 3.05 ms (a block takes 2.17 ms on the wire); line errors: 0
//    framing, 0 parity, 0 overrun, 0 buffer overrun, 0 break"
// (one line), the summary starting "summary: pass, from block 0, ". A damaged block not
// whole adds "(M bytes missing, E extra)"; bits stuck (TestTallyStuck) are named after
// the bit errors: "; bit 5 stuck at 0", "; bits 5, 6, 7 stuck at 0", "; bits 0, 1 stuck
// at 0, bit 7 stuck at 1". The summary ends with its notes, where there are any: "; set
// aside N blocks of an earlier run", "; left out 1 block cut by the receiver's stop" and
// "; fails: " with why the end block's check failed. The shares the port cannot give are
// left out: the line's rate where it runs none (a pseudo-terminal), latency where the
// sender does not share this machine's clock, line errors where the port keeps no counts.
//
// JSON: {"event": "interval" or "summary", "seconds", "good", "lost", "duplicated",
// "reordered", "damaged", "stray_bytes", "bit_errors", "bits_compared",
// "bit_error_rate", "missing_bytes", "extra_bytes", "bytes_per_second",
// "bit_errors_by_position": {"zero_to_one", "one_to_zero"} (8 counts each, bit 0 first),
// "stuck_bits": [{"bit", "stuck_at"}, ...] (empty where none is),
// "line_bytes_per_second" and "block_wire_ms" (where the port runs a real rate),
// "latency_ms": {"p50", "p99", "max"} (where the clock is shared), "line_errors":
// {"framing", "parity", "overrun", "buffer_overrun", "break"} (where the port keeps
// them); the summary adds "verdict": "pass" or "fail", "first_sequence", "set_aside",
// "left_out", and "reason" where the end block's check failed}. An interval gives the
// latency over the interval, the summary over the run.
//
// With several ports, each line names its port first ("PORT: ", or JSON "port"); a
// summary names the port's sources too ("PORT ← SOURCE: summary: ..."; JSON "source"),
// "; crossed" where another port fed it (JSON "crossed": true, "expected" where
// --expect named one) and "; fails: WHY" where the port failed beside its counts (JSON
// "fault"): it went, it could not be opened, or --expect's source did not feed it.
//
// Under --reflect each line ends "; not reflected N" (JSON: "not_reflected"): the intact
// blocks that were not written back because the port took nothing while they came and
// the blocks that waited to go back filled their room. The far end counts them as lost.
//
// bytes_per_second counts the bytes of good blocks, block_bytes each, over the time they
// came (the summary's from the first block counted to the last, an interval's over its
// second, the first from the first block), so it stands beside the characters a second
// the line carries at its rate and frame (a start bit, the data bits, a parity bit where
// there is parity, the stop bits).
#ifndef LINK_REPORT_H
#define LINK_REPORT_H

#include "link_check/link_tally.h"
#include "port/port.h"

#include <stdint.h>
#include <stdio.h>

// What a report line says beside the tally.
struct TestReportLine {
    bool summary = false;
    bool json = false;
    double seconds = 0;          // since the receiver started
    double bytes_per_second = 0; // of good blocks, over the interval (or the run)
    unsigned long rate = 0;      // the line's rate in baud; 0: it runs none
    unsigned bits_per_char = 10; // start, data, parity and stop bits
    bool counting = false;       // the port keeps line-error counts: errors
    PortCounts errors;           // since the port was opened
    bool reflecting = false;     // --reflect: not_reflected is said
    uint64_t not_reflected = 0;  // blocks that found no room to go back, since the start
    // With several ports (link_ports.h), and nothing of it with one:
    const char *port = nullptr;     // the line starts "PORT: " (JSON: "port" after "event")
    const char *source = nullptr;   // a summary's: "PORT ← SOURCE: summary: ..." ("source")
    const char *expected = nullptr; // a crossed port's expected source ("expected")
    bool crossed = false;           // fed by another port: "; crossed" ("crossed": true)
    const char *fault = nullptr;    // why the port fails beside its counts (it went, it could
                                    // not be opened, it was crossed): "; fails: FAULT"
                                    // ("fault"), the verdict fail
};

// The verdict of a summary: the tally's, and no fault.
bool TestReportPassed(const TestTally &tally, const TestReportLine &line);

// Writes one report line of tally to out.
void TestReportWrite(const TestTally &tally, const TestReportLine &line, FILE *out);

#endif
