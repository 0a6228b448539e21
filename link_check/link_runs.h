// SPDX-License-Identifier: MIT
// link_runs.h - the tally's runs (link_tally.h): the end block checked, and the blocks of
// an earlier run set aside. Called by the tally as each intact block is counted.
#ifndef LINK_RUNS_H
#define LINK_RUNS_H

#include "link_check/link_block.h"
#include "link_check/link_tally.h"

#include <stdint.h>

// A run begins with block, which arrived at now_ns: what setting it aside needs.
void RunsBegin(TestTally *tally, const TestBlock &block, uint64_t now_ns);

// Before block is counted: true when it is set aside (a block of the run set aside, or
// one whose new run sets the first run aside), and counts nowhere else.
bool RunsSetAside(TestTally *tally, const TestBlock &block, uint64_t now_ns);

// The run's first end block, saying count, came (before it is counted).
void RunsCheckEnd(TestTally *tally, uint32_t count);

// The run's first end block has been counted at now_ns.
void RunsEnded(TestTally *tally, uint64_t now_ns);

// Another end block of the run, saying count, came.
void RunsCheckCopy(TestTally *tally, uint32_t count);

// A data block of the run with this sequence number came.
void RunsCheckData(TestTally *tally, uint32_t sequence);

#endif
