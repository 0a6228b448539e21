// SPDX-License-Identifier: MIT
// link_tally.h - the receiver's side of the link test: test blocks found in a byte
// stream wherever they start, each counted once, and the verdict.
//
// The stream is taken in pieces of any size. A block starts at a marker (link_block.h,
// told by the low nibbles of its bytes) and reaches to its block_bytes when they read
// back intact, or else to the next marker whose header reads back. Each block that
// arrives counts in exactly one of:
//   good        intact, its sequence number seen for the first time, in order
//   duplicated  intact, its sequence number seen before (intact or damaged)
//   reordered   intact, arriving after a later one, into a gap: it leaves lost
//   damaged     a marker, then bytes that do not read back: a header CRC that fails, a
//               header byte that is no nibble, a payload other than the one its
//               sequence number makes, bytes missing or extra. Its sequence number counts
//               as seen when its header still names one that fits (this run, within
//               the window); otherwise it is taken as the next one. With its length
//               whole, the bits of its payload that differ from the regenerated payload
//               are counted in bit_errors; otherwise missing_bytes or extra_bytes say by
//               how many bytes it is short or long.
// and lost counts the sequence numbers skipped: at once, as a gap opens; a block that
// fills it later moves from lost to reordered. Stray bytes are those outside any block
// (noise, text from something else), a block of another format version (or a kind this
// version does not know) whose header CRC holds, and one of other settings than this
// end's (other data bits, XON and XOFF, or length; other_settings is set, with theirs):
// their block_bytes.
//
// Where a block ends: its block_bytes when they read back; otherwise the first marker
// after its start whose header reads back, looked for once its block_bytes have come, so
// a marker inside the payload of an intact block costs nothing. Once two blocks' worth
// has come without one, the first block_bytes are judged a damaged block of whole length
// and the rest is taken again. TestTallyFlush judges what is held: a block cut short, or
// a marker's start alone, which is stray. Every byte is masked to the data bits before it
// is looked at.
//
// A damaged block's header names a sequence number that fits when it reads back (its
// CRC holding, from bits 0-3) as a data block of this version and this run, at or above
// the run's first, and at most kTestWindow either side of the highest; with its length
// whole, it must also come closer to the payload it names than to that of the next one
// (high + 1), so a header hit by noise does not open a gap. Which one it is taken for, it
// counts as seen. A damaged block before the first block counted starts the count where
// its header reads back as a data block (a line that damages every block still tells
// which came); otherwise it is counted damaged and nothing else.
//
// The window: sequence numbers down to kTestWindow below the next expected one are told
// apart; a gap older than that is final, and a block that would fill it counts as
// duplicated (it cannot be told from a copy). A block below the run's first block came
// after a later one: reordered, but it leaves lost as it is (it was never counted in it).
//
// The first block seen starts the count (first_sequence): a receiver started after the
// sender counts from there, and blocks before it are neither lost nor good. A block of
// another run (a restarted sender) closes the run it was counting: the gaps below its
// highest sequence number stay lost, what it may have sent after that is not counted,
// and a run closed without its end block fails the test. The new run is counted from
// its first block on, the counts adding up across runs. The end block (the number of
// data blocks sent) counts the sequence numbers after the highest seen as lost; a block
// that comes after it into those gaps is reordered. The end block counts in none of good,
// duplicated, reordered and damaged, and its copies count nowhere: a sender may repeat
// it, so that one lost does not leave the run without its end.
//
// Name blocks (link_names.h) count nowhere: not good, not stray, no run, no latency, not
// in last_block_ns. Each intact one is handed to intact as any intact block is, for the
// program to gather the names. A damaged block whose header still reads back as a name
// block's counts damaged (and in missing_bytes or extra_bytes), and nothing else: it
// names no sequence number, and none is taken for it.
//
// bits_compared counts the payload bits of every block that was compared, whole or
// damaged, at data_bits a byte; bit_errors those that differed. The unit is the wire
// bit: a data block (good, duplicated, reordered) or a damaged block of whole length adds
// its payload bytes (block_bytes less kTestHeaderBytes) times the data bits, and its
// errors are the bits set in each received byte XOR the one expected, both within the
// data bits; so bit_errors over bits_compared is the line's bit error rate over those
// bytes. The same bytes are counted in bits by position: how many were to have each bit
// set, and the errors 0 to 1 and 1 to 0 of each bit apart (TestTallyStuck). Latency
// (arrival minus send time, 0 if negative, of every intact block, data or end) is kept
// where the sender's boot tag is this machine's and not 0, so the two share
// CLOCK_MONOTONIC, in a histogram of fixed size: 32 buckets to each power of two, below
// 64 us exact; p50 and p99 are the middle of their bucket (within 1/64 of the value), max
// exact.
//
// The end block is checked (the first fault found is kept, in end_fault): its count may
// not be below the highest sequence number seen plus one, no data block of its run at or
// above its count may come after it, and a second end block of the run (a copy) must say
// the same count.
//
// Blocks of an earlier run left in some buffer are set aside, once TestTallySetAsideFrom
// is called. When a new run's first block comes, the first run seen is set aside if its
// first block came within the receiver's first second and was sent before the receiver
// started (or the clock is not shared), and its end block came within that first second
// too, or the new run's first block followed its last one at once (within at_once_ns).
// Its blocks, and any of its run that come later, count in set_aside and nowhere else:
// not in the counts, the latency, first_sequence or the verdict; the new run is counted
// as the first. A run no other follows is the one under test: a live sender started
// before the receiver is still counted from the first block seen.
//
// Passed: at least one data block came good, the end block came and its check found no
// fault, every block from first_sequence to the end block's count arrived once, in order
// and intact, no run was closed without its end block, no stray byte came after the first
// block, no block came of other settings, and nothing is held (flush first, or leave out what the
// receiver's stop cut).
//
// Fixed size, no allocation, no I/O; the program says what the events mean.
#ifndef LINK_TALLY_H
#define LINK_TALLY_H

#include "link_check/link_bits.h"
#include "link_check/link_block.h"

#include <stddef.h>
#include <stdint.h>

// What the check of the end block found (link_runs.h).
enum class TestEndFault : uint8_t {
    kNone,
    kBelowSeen, // its count is below the highest sequence number seen plus one
    kAfterEnd,  // a data block of its run, not below its count, came after it
    kDisagree,  // another end block of the run says another count
};

struct TestCounts {
    uint64_t good = 0, lost = 0, duplicated = 0, reordered = 0, damaged = 0;
    uint64_t stray_bytes = 0, bit_errors = 0, bits_compared = 0;
    uint64_t missing_bytes = 0, extra_bytes = 0; // of damaged blocks not whole
};

// Latencies in microseconds: 32 buckets to each power of two.
const size_t kTestLatencyBuckets = size_t{32} * 40;
struct TestLatency {
    uint64_t count = 0;
    uint64_t max_us = 0;
    uint32_t bucket[kTestLatencyBuckets] = {};
};

// The sequence numbers behind the highest one that gaps are remembered for.
const uint32_t kTestWindow = 1u << 16;

struct TestTally {
    // What the program reads:
    TestCounts counts;
    TestLatency run_latency;      // since the first block
    TestLatency interval_latency; // since TestTallyNewInterval
    bool started = false;         // a block came: first_sequence is set
    uint32_t first_sequence = 0;
    uint32_t run = 0;                             // the run being counted
    uint32_t runs = 0;                            // runs seen
    uint32_t runs_without_end = 0;                // runs closed before their end block
    bool ended = false;                           // the end block of the run came
    uint64_t last_block_ns = 0;                   // when the last block (of any kind) arrived
    uint64_t stray_after_first = 0;               // stray bytes once the first block came
    uint64_t first_block_ns = 0;                  // when the first block counted arrived
    TestEndFault end_fault = TestEndFault::kNone; // the first one found
    uint32_t end_fault_count = 0;                 // the count of the end block it concerns
    uint32_t end_fault_other = 0; // the block that came, or the other end block's count
    uint64_t set_aside = 0;       // blocks of an earlier run, left in a buffer
    uint64_t left_out = 0;        // blocks cut by the receiver's own stop

    TestBitCounts bits;          // the payload compared, by bit position
    bool other_settings = false; // a block came of other settings than this end's
    TestSettings theirs;         // the first such block's

    // The tally's own:
    TestSettings settings;
    uint32_t own_boot = 0;
    uint32_t high = 0;      // the highest sequence number seen in this run (with run_data)
    uint32_t run_first = 0; // this run's first block: a data block's sequence, or the end's count
    bool run_data = false;  // a data block of this run was counted: high is set
    uint8_t seen[kTestWindow / 8] = {}; // by sequence number modulo kTestWindow
    uint8_t held[2 * kTestMostBlockBytes + kTestHeaderBytes] = {};
    size_t held_count = 0;
    // Where a marker starts among the held bytes after the first: a block cut short ends
    // at the first of them whose header reads back.
    uint16_t candidate[2 * kTestMostBlockBytes / kTestMarkerBytes] = {};
    size_t candidates = 0;
    size_t candidate_tried = 0; // those before it read back no header
    // Held bytes given back once a block's end was found, to be taken again.
    uint8_t again[2 * kTestMostBlockBytes + kTestHeaderBytes] = {};
    size_t again_at = 0;
    size_t again_count = 0;
    uint64_t held_ns = 0;   // when the last byte held arrived
    uint32_t end_count = 0; // this run's end block's count (with ended)
    // Setting aside (link_runs.h): on from TestTallySetAsideFrom.
    bool leftovers = false;
    uint64_t opened_ns = 0;  // when the receiver started
    uint64_t at_once_ns = 0; // no longer between a run's last block and the next run's first
    bool aside = false;      // a run was set aside: aside_run
    uint32_t aside_run = 0;
    bool run_sent_before = false; // this run's first block was sent before opened_ns, or
                                  // its clock is not shared
    uint64_t run_first_ns = 0;    // when this run's first block came
    uint64_t run_end_ns = 0;      // when its end block came (with ended)
    uint64_t run_blocks = 0;      // intact blocks of this run, end blocks too
    TestCounts run_base;          // the counts before this run
};

// Starts a tally for a receiver given settings (its line's data bits, whether XON and
// XOFF are left out, the block's length), on a machine whose boot tag is own_boot
// (TestBootTag); the data bits are taken within 5 to 8, the length within
// kTestLeastBlockBytes to kTestMostBlockBytes.
void TestTallyStart(TestTally *tally, const TestSettings &settings, uint32_t own_boot);

// Takes the len bytes that arrived at now_ns (CLOCK_MONOTONIC). Each block found intact
// is handed to intact(wire, len, context), if given, before it is counted.
void TestTallyTake(TestTally *tally, const uint8_t *bytes, size_t len, uint64_t now_ns,
                   void (*intact)(const uint8_t *wire, size_t len, void *context), void *context);

// The bits stuck, as TestStuckBits says, within the tally's data bits.
TestStuckBits TestTallyStuck(const TestTally &tally);

// The stream has paused or ended: bytes held waiting for a next marker are judged now. A
// block judged here arrived when its last byte did (held_ns). Call it only after a pause
// longer than a block takes on the line, as it ends a block cut there.
void TestTallyFlush(TestTally *tally, uint64_t now_ns);

// Sets aside the blocks of an earlier run left in a buffer (as above), for a receiver
// that started at opened_ns; at_once_ns is the longest pause between one run's last block
// and the next run's first that still counts as none.
void TestTallySetAsideFrom(TestTally *tally, uint64_t opened_ns, uint64_t at_once_ns);

// The receiver stopped (a signal, or its --seconds) while bytes were held: the block they
// start is left out, neither damaged nor lost, and counts in left_out. Held bytes that
// stopped coming before recent_ns are a block the line cut, judged as TestTallyFlush does.
void TestTallyLeaveOut(TestTally *tally, uint64_t recent_ns);

// Writes why the end block's check failed to out (size bytes, terminated); returns false,
// writing nothing, when it found no fault.
bool TestTallyReason(const TestTally &tally, char *out, size_t size);

// Starts the next interval's latency.
void TestTallyNewInterval(TestTally *tally);

// Adds a sample of us microseconds.
void TestLatencyAdd(TestLatency *latency, uint64_t us);

// The latency below which share (0.5, 0.99) of the samples fall, in microseconds; 0
// without samples.
uint64_t TestLatencyQuantile(const TestLatency &latency, double share);

// Whether the test passed, as above.
bool TestTallyPassed(const TestTally &tally);

#endif
