// SPDX-License-Identifier: MIT
// link_runs.cpp - the end block checked, the blocks of an earlier run set aside, and the
// block the receiver's stop cut left out.
#include "link_check/link_runs.h"

#include <stdio.h>
#include <string.h>

namespace {

// Decides which run of blocks the tally counts and whether that run's end block agrees with its
// data. RunsBegin saves the counts as a run starts, so that SetAside can later roll back to them;
// RunsSetAside does this when a different run shows the first to be a leftover. The RunsCheck
// functions compare sequence numbers with the end block's count and record a fault, which
// TestTallyReason puts into words. All state lives in the TestTally.
const uint64_t kFirstSecondNs = 1000000000ULL;

// Keeps the first fault found.
void Fault(TestTally *tally, TestEndFault fault, uint32_t count, uint32_t other) {
    if (tally->end_fault != TestEndFault::kNone) {
        return;
    }
    tally->end_fault = fault;
    tally->end_fault_count = count;
    tally->end_fault_other = other;
}

// The run being counted (the first) could be a leftover, should another run follow it: it
// came in the receiver's first second, sent before the receiver started.
bool MayBeLeftOver(const TestTally &tally) {
    // The test against opened_ns comes before the subtraction, which is unsigned and would wrap to
    // a huge value for an earlier time.
    return tally.leftovers && tally.started && tally.runs == 1 && tally.run_sent_before &&
           tally.run_first_ns >= tally.opened_ns &&
           tally.run_first_ns - tally.opened_ns < kFirstSecondNs;
}

// The run being counted is set aside: the tally is as it was before its first block.
void SetAside(TestTally *tally) {
    // Must be added before counts is restored below: run_blocks 40 with damaged risen from 1 to 3
    // adds 42.
    tally->set_aside += tally->run_blocks + (tally->counts.damaged - tally->run_base.damaged);
    tally->aside = true;
    tally->aside_run = tally->run;
    // Stray bytes survive the rollback, unlike the other counts.
    const uint64_t stray = tally->counts.stray_bytes;
    tally->counts = tally->run_base;
    tally->counts.stray_bytes = stray;
    tally->stray_after_first = 0;
    tally->run_latency = TestLatency();
    tally->interval_latency = TestLatency();
    tally->started = false;
    tally->first_sequence = 0;
    tally->first_block_ns = 0;
    tally->run = 0;
    tally->runs = 0;
    tally->runs_without_end = 0;
    tally->ended = false;
    tally->end_count = 0;
    tally->end_fault = TestEndFault::kNone;
    tally->end_fault_count = 0;
    tally->end_fault_other = 0;
    tally->run_first = 0;
    tally->run_data = false;
    tally->high = 0;
    tally->run_blocks = 0;
    memset(tally->seen, 0, sizeof tally->seen);
}

} // namespace

void RunsBegin(TestTally *tally, const TestBlock &block, uint64_t now_ns) {
    tally->run_base = tally->counts;
    tally->run_blocks = 0;
    tally->run_first_ns = now_ns;
    const bool shared = block.boot != 0 && block.boot == tally->own_boot;
    // Without a shared boot tag the two clocks cannot be compared, so the run is taken as sent
    // before and only arrival times decide.
    tally->run_sent_before = !shared || block.sent_ns < tally->opened_ns;
    tally->end_count = 0;
}

bool RunsSetAside(TestTally *tally, const TestBlock &block, uint64_t now_ns) {
    // Late blocks of the run already set aside stop here, so they cannot start a run again.
    if (tally->aside && block.run == tally->aside_run) {
        ++tally->set_aside;
        return true;
    }
    if (block.run == tally->run || !MayBeLeftOver(*tally)) {
        return false;
    }
    const bool ended_at_once =
        tally->ended && tally->run_end_ns - tally->opened_ns < kFirstSecondNs;
    // The order test guards the unsigned gap; a gap of exactly at_once_ns still counts as at once.
    const bool followed_at_once =
        now_ns >= tally->last_block_ns && now_ns - tally->last_block_ns <= tally->at_once_ns;
    if (ended_at_once || followed_at_once) {
        SetAside(tally); // and the block begins the count
    }
    // False even after SetAside, so the caller goes on to count this block, now against an emptied
    // tally.
    return false;
}

void RunsCheckEnd(TestTally *tally, uint32_t count) {
    // Sequences start at 0, so a count of 100 allows 99 at the highest, and 100 is a fault.
    // Without run_data, a run of no data with count 0 would fail against high's initial 0.
    if (tally->run_data && count <= tally->high) {
        Fault(tally, TestEndFault::kBelowSeen, count, tally->high);
    }
}

void RunsEnded(TestTally *tally, uint64_t now_ns) {
    tally->run_end_ns = now_ns;
}

void RunsCheckCopy(TestTally *tally, uint32_t count) {
    if (count != tally->end_count) {
        Fault(tally, TestEndFault::kDisagree, tally->end_count, count);
    }
}

void RunsCheckData(TestTally *tally, uint32_t sequence) {
    // A late block below the count is no fault: after an end block saying 100, block 99 passes and
    // block 100 does not.
    if (tally->ended && sequence >= tally->end_count) {
        Fault(tally, TestEndFault::kAfterEnd, tally->end_count, sequence);
    }
}

void TestTallySetAsideFrom(TestTally *tally, uint64_t opened_ns, uint64_t at_once_ns) {
    tally->leftovers = true;
    tally->opened_ns = opened_ns;
    tally->at_once_ns = at_once_ns;
}

void TestTallyLeaveOut(TestTally *tally, uint64_t recent_ns) {
    if (tally->held_count == 0) {
        return;
    }
    // A block held since before recent_ns is judged as of held_ns; a newer one is dropped
    // uncounted, except in left_out.
    if (tally->held_ns < recent_ns) {
        TestTallyFlush(tally, tally->held_ns); // it stopped coming: the line cut it
        return;
    }
    ++tally->left_out;
    tally->held_count = 0;
}

bool TestTallyReason(const TestTally &tally, char *out, size_t size) {
    const unsigned count = tally.end_fault_count;
    // Its meaning follows the fault: the highest sequence seen, the late block's sequence, or the
    // later end block's count.
    const unsigned other = tally.end_fault_other;
    const char *blocks = count == 1 ? "block was" : "blocks were";
    switch (tally.end_fault) {
    case TestEndFault::kNone:
        return false;
    case TestEndFault::kBelowSeen:
        snprintf(out, size, "the end block says %u %s sent, but block %u came", count, blocks,
                 other);
        break;
    case TestEndFault::kAfterEnd:
        snprintf(out, size,
                 "blocks of a run came after its end block (block %u, the end block saying %u "
                 "%s sent)",
                 other, count, blocks);
        break;
    case TestEndFault::kDisagree:
        snprintf(out, size, "two end blocks of one run disagree (one says %u %s sent, another %u)",
                 count, blocks, other);
        break;
    }
    return true;
}
