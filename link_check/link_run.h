// SPDX-License-Identifier: MIT
// link_run.h - one receiving port's run of the link test, as both of the receiver's
// loops keep it (link_receiver.cpp for one port, link_receive_many.cpp for several):
// its port, tally, clock, report line, sources and the blocks that wait to go back
// under --reflect, and the steps each loop takes with it. Used by those two alone.
#ifndef LINK_RUN_H
#define LINK_RUN_H

#include "link_check/link_ports.h"
#include "link_check/link_receiver.h"
#include "link_check/link_report.h"
#include "link_check/link_tally.h"

#include <stddef.h>
#include <stdint.h>

const size_t kRunReadBytes = 4096; // the most one read takes in
const uint64_t kRunSecondNs = 1000000000ULL;
const uint64_t kRunSilenceNs = 10 * kRunSecondNs; // without --seconds, after the last block
const uint64_t kRunMostWaitMs = 1000000000;       // one wait, at the longest
const int kRunStopSeenMs = 1000;        // a stop that came just before a wait with no end is seen
                                        // by then
const size_t kReflectHoldBytes = 65536; // --reflect: what waits to go back, at the most

// --reflect: the blocks that wait to go back out of the port, in the order they came.
// Bytes from at to len are still to go.
struct ReflectHold {
    uint8_t bytes[kReflectHoldBytes];
    size_t at = 0;
    size_t len = 0;
    uint64_t not_reflected = 0; // blocks that found no room, and were dropped
};

// A run: the port, the tally, its clock and what its report lines need beside the tally.
struct Run {
    const LinkReceiving *how = nullptr;
    const char *device = nullptr; // as the lines name it
    Port *port = nullptr;
    LineErrors *errors = nullptr;
    TestTally tally;
    uint64_t start_ns = 0;
    uint64_t block_ns = 0;        // a block's time on the wire; 0 where the port runs no rate
    uint64_t counted_from_ns = 0; // the tally's first block, where the intervals start
    uint64_t good_at_interval = 0;
    uint64_t interval_ns = 0;
    uint32_t runs_said = 0;
    uint64_t aside_said = 0;
    TestReportLine line;
    ReflectHold hold;
    bool reflect_failed = false; // a block could not go back: the run ends
    int reflect_error = 0;       // and why
    int readable_yet_empty = 0;  // ReadGone's count
    // With several ports:
    size_t index = 0;    // among the receiver's ports
    bool many = false;   // the intact blocks' sources are kept
    LinkSources sources; // where its blocks came from
};

// How a read of the port went.
enum class RunRead {
    kNothing,       // nothing came, and the port is still there
    kTaken,         // bytes came and were counted
    kGone,          // the port is gone: why says how
    kStopped,       // a stop came while the log took nothing
    kLogFailed,     // the log failed: said on standard error
    kReflectFailed, // a block could not go back: said on standard error
    kOtherSettings, // a block of other settings came: said on standard error
};

// Starts run for how on *port (opened, its line errors in *errors), named device.
void RunStart(Run *run, const LinkReceiving &how, const char *device, Port *port,
              LineErrors *errors);

// Says why on standard error: "<program>: <device>: <why>".
void RunSay(const Run &run, const char *why);

// --reflect: sends what the port takes now of what waits to go back, and never waits.
void ReflectSend(Run &run);

// Whether blocks wait to go back and the port can still take them.
bool RunReflecting(const Run &run);

// Reads what is there once and takes it in: counts it, reflects it, logs it, and says
// a new run or where counting started. *why is set where the port is gone.
RunRead RunReadOnce(Run &run, const char **why);

// Writes a report line, an interval's or the summary, to standard output where shown,
// and hands an interval's to how's spool; then starts the next interval.
void RunReport(Run &run, uint64_t now_ns, bool summary, bool shown = true);

// Judges what is held at the end; where the receiver itself stopped (cut), a block
// still arriving is left out.
void RunJudge(Run &run, bool cut);

// When the run is to end, where nothing else comes first: the end block's grace, the
// --seconds limit, or the silence after the last block. 0: none yet.
uint64_t RunEndBy(const Run &run);

#endif
