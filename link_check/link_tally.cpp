// SPDX-License-Identifier: MIT
// link_tally.cpp - the receiver's side of the link test: the scanner that finds blocks in
// the byte stream, the count by sequence number, the latency histogram and the verdict.
#include "link_check/link_tally.h"

#include "link_check/link_runs.h"

#include <string.h>

namespace {

uint8_t DataMask(unsigned data_bits) {
    return static_cast<uint8_t>((1u << data_bits) - 1u);
}

bool Seen(const TestTally &tally, uint32_t sequence) {
    const uint32_t slot = sequence % kTestWindow;
    return ((tally.seen[slot / 8] >> (slot % 8)) & 1u) != 0;
}

void MarkSeen(TestTally *tally, uint32_t sequence) {
    const uint32_t slot = sequence % kTestWindow;
    tally->seen[slot / 8] = static_cast<uint8_t>(tally->seen[slot / 8] | 1u << (slot % 8));
}

// Forgets the sequence numbers from..to-1 (their slots are taken over by the new ones).
void ClearSeen(TestTally *tally, uint64_t from, uint64_t to) {
    if (to - from >= kTestWindow) {
        memset(tally->seen, 0, sizeof tally->seen);
        return;
    }
    for (uint64_t sequence = from; sequence < to; ++sequence) {
        const uint32_t slot = static_cast<uint32_t>(sequence % kTestWindow);
        tally->seen[slot / 8] = static_cast<uint8_t>(tally->seen[slot / 8] & ~(1u << (slot % 8)));
    }
}

// The sequence number after the highest one counted in this run.
uint64_t NextSequence(const TestTally &tally) {
    return tally.run_data ? static_cast<uint64_t>(tally.high) + 1 : tally.run_first;
}

// Where a sequence number falls in this run's count.
enum class Place { kNew, kSeen, kGap, kBefore, kOld };

Place PlaceOf(const TestTally &tally, uint32_t sequence) {
    const uint64_t next = NextSequence(tally);
    if (sequence >= next) {
        return Place::kNew;
    }
    if (sequence < tally.run_first) {
        return Place::kBefore;
    }
    if (next - sequence > kTestWindow) {
        return Place::kOld;
    }
    return Seen(tally, sequence) ? Place::kSeen : Place::kGap;
}

// Counts sequence as arrived in this run: a gap opened before it is lost at once, one it
// fills leaves lost. Returns where it fell.
Place Arrive(TestTally *tally, uint32_t sequence) {
    const Place place = PlaceOf(*tally, sequence);
    if (place == Place::kNew) {
        const uint64_t next = NextSequence(*tally);
        tally->counts.lost += sequence - next;
        ClearSeen(tally, next, static_cast<uint64_t>(sequence) + 1);
        tally->high = sequence;
        tally->run_data = true;
        MarkSeen(tally, sequence);
    } else if (place == Place::kGap) {
        --tally->counts.lost;
        MarkSeen(tally, sequence);
    }
    return place;
}

// A new run begins with block, which names its first (a data block's sequence number, the
// end block's count).
void BeginRun(TestTally *tally, const TestBlock &block, uint64_t now_ns) {
    const uint32_t run = block.run;
    const uint32_t first = block.sequence;
    if (!tally->started) {
        tally->started = true;
        tally->first_sequence = first;
        tally->first_block_ns = now_ns;
    } else if (!tally->ended) {
        ++tally->runs_without_end;
    }
    tally->run = run;
    ++tally->runs;
    tally->ended = false;
    tally->run_first = first;
    tally->run_data = false;
    tally->high = 0;
    memset(tally->seen, 0, sizeof tally->seen);
    RunsBegin(tally, block, now_ns);
}

void CountStray(TestTally *tally, uint64_t bytes) {
    tally->counts.stray_bytes += bytes;
    if (tally->started) {
        tally->stray_after_first += bytes;
    }
}

size_t PayloadBytes(const TestTally &tally) {
    return tally.settings.block_bytes - kTestHeaderBytes;
}

uint64_t BitsPerBlock(const TestTally &tally) {
    return PayloadBytes(tally) * tally.settings.data_bits;
}

// The bits of the held payload that differ from the one sequence would carry; with
// bits, counted there by position too.
unsigned PayloadErrors(const TestTally &tally, uint32_t sequence, TestBitCounts *bits) {
    uint8_t payload[kTestMostBlockBytes];
    const size_t len = PayloadBytes(tally);
    TestPayload(sequence, tally.settings, payload, len);
    return TestBitsCompare(tally.held + kTestHeaderBytes, payload, len, bits);
}

// The sequence number the header of the held (damaged) block names, if it still names a
// data block of this version: its header read back from bits 0-3, its CRC holding.
bool NamedSequence(const TestTally &tally, size_t length, uint32_t *sequence, uint32_t *run) {
    TestBlock block;
    if (length < kTestHeaderBytes ||
        TestHeaderRead(tally.held, &block, nullptr) != TestBlockRead::kIntact ||
        block.kind != TestBlockKind::kData) {
        return false;
    }
    *sequence = block.sequence;
    *run = block.run;
    return true;
}

// Whether the header of the held (damaged) block reads back as a name block's.
bool NamesAName(const TestTally &tally) {
    TestBlock block;
    return TestHeaderRead(tally.held, &block, nullptr) == TestBlockRead::kIntact &&
           block.kind == TestBlockKind::kName;
}

// Judges the first length held bytes (a marker and what followed it) as a damaged block.
void CountDamaged(TestTally *tally, size_t length, uint64_t now_ns) {
    ++tally->counts.damaged;
    tally->last_block_ns = now_ns;
    const size_t block_bytes = tally->settings.block_bytes;
    const bool whole = length == block_bytes;
    if (length < block_bytes) {
        tally->counts.missing_bytes += block_bytes - length;
    } else if (length > block_bytes) {
        tally->counts.extra_bytes += length - block_bytes;
    }

    if (length >= kTestHeaderBytes && NamesAName(*tally)) {
        return; // no data block: it names no sequence number, and is guessed as none
    }
    uint32_t named = 0;
    uint32_t run = 0;
    bool names = NamedSequence(*tally, length, &named, &run);
    if (!tally->started && !names) {
        return; // nothing to count it in yet
    }
    if (!tally->started) {
        // Its header reads back, its CRC holding: the count starts with it, so a line
        // that damages every block still tells where they were.
        // It tells no send time: taken as sent now, it is never an earlier run's.
        TestBlock first;
        first.sequence = named;
        first.run = run;
        first.boot = tally->own_boot;
        first.sent_ns = now_ns;
        BeginRun(tally, first, now_ns);
    }
    // The name fits: this run, and within the window either side of the highest.
    const uint64_t next = NextSequence(*tally);
    names = names && run == tally->run && named >= tally->run_first &&
            (named >= next ? named - next < kTestWindow : next - named <= kTestWindow);
    const uint32_t guess = static_cast<uint32_t>(next);
    uint32_t sequence = names ? named : guess;
    if (whole) {
        // A header hit by noise names a block whose payload is far from this one: the
        // payload tells which of the two it was.
        if (names && named != guess &&
            PayloadErrors(*tally, named, nullptr) > PayloadErrors(*tally, guess, nullptr)) {
            sequence = guess;
        }
        tally->counts.bits_compared += BitsPerBlock(*tally);
        tally->counts.bit_errors += PayloadErrors(*tally, sequence, &tally->bits);
    }
    Arrive(tally, sequence);
}

// An intact block, the callback told.
void CountIntact(TestTally *tally, const TestBlock &block, uint64_t now_ns) {
    if (RunsSetAside(tally, block, now_ns)) {
        return;
    }
    tally->last_block_ns = now_ns;
    if (block.boot != 0 && block.boot == tally->own_boot) {
        const uint64_t us = now_ns > block.sent_ns ? (now_ns - block.sent_ns) / 1000 : 0;
        TestLatencyAdd(&tally->run_latency, us);
        TestLatencyAdd(&tally->interval_latency, us);
    }
    const bool end = block.kind == TestBlockKind::kEnd;
    if (!tally->started || block.run != tally->run) {
        BeginRun(tally, block, now_ns);
    }
    ++tally->run_blocks;
    if (end) {
        // Copies of the end block say nothing new: the sender may repeat it.
        if (!tally->ended) {
            RunsCheckEnd(tally, block.sequence);
            tally->ended = true;
            tally->end_count = block.sequence;
            const uint64_t next = NextSequence(*tally);
            if (block.sequence > next) {
                tally->counts.lost += block.sequence - next;
                ClearSeen(tally, next, block.sequence);
                tally->high = block.sequence - 1;
                tally->run_data = true;
            }
            RunsEnded(tally, now_ns);
        } else {
            RunsCheckCopy(tally, block.sequence);
        }
        return;
    }
    RunsCheckData(tally, block.sequence);
    tally->counts.bits_compared += BitsPerBlock(*tally);
    switch (Arrive(tally, block.sequence)) {
    case Place::kNew:
        ++tally->counts.good;
        break;
    case Place::kGap:
    case Place::kBefore: // came after a later one, but was never counted lost
        ++tally->counts.reordered;
        break;
    case Place::kSeen:
    case Place::kOld: // its gap, if it left one, is final: it cannot be told from a copy
        ++tally->counts.duplicated;
        break;
    }
}

using IntactCallback = void (*)(const uint8_t *wire, size_t len, void *context);

// The held bytes have reached the length of a block: counted when they read back (or
// when they are another sender's, or of other settings: stray).
bool TryWhole(TestTally *tally, uint64_t now_ns, IntactCallback intact, void *context) {
    const size_t block_bytes = tally->settings.block_bytes;
    TestBlock block;
    TestSettings theirs;
    switch (TestBlockCheck(tally->held, tally->settings, &block, &theirs)) {
    case TestBlockRead::kIntact:
        if (intact != nullptr) {
            intact(tally->held, block_bytes, context);
        }
        if (block.kind == TestBlockKind::kName) {
            return true; // counted nowhere
        }
        CountIntact(tally, block, now_ns);
        if (block.kind == TestBlockKind::kData) {
            TestBitsCountOnes(&tally->bits, tally->held + kTestHeaderBytes, PayloadBytes(*tally));
        }
        return true;
    case TestBlockRead::kOtherSettings:
        if (!tally->other_settings) {
            tally->other_settings = true;
            tally->theirs = theirs;
        }
        CountStray(tally, block_bytes);
        return true;
    case TestBlockRead::kForeign:
        CountStray(tally, block_bytes);
        return true;
    case TestBlockRead::kDamaged:
        break;
    }
    return false;
}

// Nothing held.
void Clear(TestTally *tally) {
    tally->held_count = 0;
    tally->candidates = 0;
    tally->candidate_tried = 0;
}

// One byte outside any block (no more than a marker's start held). The marker is told
// by the low nibbles alone.
void Outside(TestTally *tally, uint8_t byte) {
    size_t &held = tally->held_count;
    if ((byte & 0x0Fu) == (kTestMarker[held] & 0x0Fu)) {
        tally->held[held++] = byte;
        return;
    }
    // The marker's nibbles differ from each other: a broken start holds no other start.
    CountStray(tally, held);
    held = 0;
    if ((byte & 0x0Fu) == (kTestMarker[0] & 0x0Fu)) {
        tally->held[held++] = byte;
    } else {
        CountStray(tally, 1);
    }
}

// Bytes held that are to be taken again, before those still to be taken again and any
// that comes after them.
void TakeAgain(TestTally *tally, const uint8_t *bytes, size_t len) {
    const size_t left = tally->again_count - tally->again_at;
    memmove(tally->again + len, tally->again + tally->again_at, left);
    memcpy(tally->again, bytes, len);
    tally->again_at = 0;
    tally->again_count = len + left;
}

// The held block ends where a later one's header reads back, at: the bytes before it are
// a damaged block, and the held bytes from it on are taken again.
void CutAt(TestTally *tally, size_t at, uint64_t now_ns) {
    CountDamaged(tally, at, now_ns);
    const size_t rest = tally->held_count - at;
    Clear(tally);
    TakeAgain(tally, tally->held + at, rest);
}

// Two blocks' worth held and no header read back after the first: the first block's
// length is judged a damaged block, the rest is taken again.
void Overflow(TestTally *tally, uint64_t now_ns) {
    const size_t block_bytes = tally->settings.block_bytes;
    const size_t rest = tally->held_count - block_bytes;
    tally->held_count = block_bytes;
    CountDamaged(tally, block_bytes, now_ns);
    Clear(tally);
    TakeAgain(tally, tally->held + block_bytes, rest);
}

// One byte, masked to the line's data bits. A block is tried whole at its length; one
// that does not read back ends where a later marker's header does, or, without one, at
// its length once two blocks' worth has come. A marker inside a payload costs nothing:
// the block it is in is tried first, and its header must read back besides.
void Scan(TestTally *tally, uint8_t byte, uint64_t now_ns, IntactCallback intact, void *context) {
    size_t &held = tally->held_count;
    if (held < kTestMarkerBytes) {
        Outside(tally, byte);
        return;
    }
    const size_t block_bytes = tally->settings.block_bytes;
    tally->held[held++] = byte;
    if (held >= 2 * kTestMarkerBytes && held - kTestMarkerBytes < 2 * block_bytes &&
        (byte & 0x0Fu) == (kTestMarker[kTestMarkerBytes - 1] & 0x0Fu) &&
        TestMarkerAt(tally->held + held - kTestMarkerBytes)) {
        tally->candidate[tally->candidates++] = static_cast<uint16_t>(held - kTestMarkerBytes);
    }
    if (held < block_bytes) {
        return;
    }
    if (held == block_bytes && TryWhole(tally, now_ns, intact, context)) {
        Clear(tally);
        return;
    }
    while (tally->candidate_tried < tally->candidates &&
           tally->candidate[tally->candidate_tried] + kTestHeaderBytes <= held) {
        const size_t at = tally->candidate[tally->candidate_tried];
        if (TestHeaderRead(tally->held + at, nullptr, nullptr) != TestBlockRead::kDamaged) {
            CutAt(tally, at, now_ns);
            return;
        }
        ++tally->candidate_tried;
    }
    if (held >= 2 * block_bytes && tally->candidate_tried == tally->candidates) {
        Overflow(tally, now_ns);
    }
}

} // namespace

void TestTallyStart(TestTally *tally, const TestSettings &settings, uint32_t own_boot) {
    *tally = TestTally();
    const unsigned bits = settings.data_bits;
    const size_t bytes = settings.block_bytes;
    tally->settings = settings;
    tally->settings.data_bits = bits < 5 ? 5 : bits > 8 ? 8 : bits;
    tally->settings.block_bytes = bytes < kTestLeastBlockBytes  ? kTestLeastBlockBytes
                                  : bytes > kTestMostBlockBytes ? kTestMostBlockBytes
                                                                : bytes;
    tally->own_boot = own_boot;
}

void TestTallyTake(TestTally *tally, const uint8_t *bytes, size_t len, uint64_t now_ns,
                   void (*intact)(const uint8_t *wire, size_t len, void *context), void *context) {
    const uint8_t mask = DataMask(tally->settings.data_bits);
    for (size_t i = 0; i < len; ++i) {
        Scan(tally, static_cast<uint8_t>(bytes[i] & mask), now_ns, intact, context);
        // What a block's end gave back, masked already.
        while (tally->again_at < tally->again_count) {
            Scan(tally, tally->again[tally->again_at++], now_ns, intact, context);
        }
    }
    if (tally->held_count > 0 && len > 0) {
        tally->held_ns = now_ns; // the last byte taken is held
    }
}

void TestTallyFlush(TestTally *tally, uint64_t now_ns) {
    (void)now_ns; // what is held arrived at held_ns
    // Once a block of other settings came, what is held is theirs too: stray.
    const size_t held = tally->held_count;
    if (held >= kTestMarkerBytes && !tally->other_settings) {
        // Past a block's length, a marker whose header has not come yet ends the block.
        size_t end = held;
        for (size_t i = tally->candidate_tried; i < tally->candidates; ++i) {
            if (tally->candidate[i] >= tally->settings.block_bytes) {
                end = tally->candidate[i];
                break;
            }
        }
        CountDamaged(tally, end, tally->held_ns);
        if (end < held) {
            memmove(tally->held, tally->held + end, held - end);
            CountDamaged(tally, held - end, tally->held_ns);
        }
    } else {
        CountStray(tally, held);
    }
    Clear(tally);
}

TestStuckBits TestTallyStuck(const TestTally &tally) {
    return TestBitsStuck(tally.bits, tally.settings.data_bits);
}

void TestTallyNewInterval(TestTally *tally) {
    tally->interval_latency = TestLatency();
}

void TestLatencyAdd(TestLatency *latency, uint64_t us) {
    size_t bucket;
    if (us < 64) {
        bucket = static_cast<size_t>(us);
    } else {
        unsigned top = 63; // the highest bit set
        while ((us >> top) == 0) {
            --top;
        }
        // The five bits after the highest one pick the bucket in its power of two.
        bucket = static_cast<size_t>(top - 5) * 32 + static_cast<size_t>(us >> (top - 5));
    }
    if (bucket >= kTestLatencyBuckets) {
        bucket = kTestLatencyBuckets - 1;
    }
    ++latency->bucket[bucket];
    ++latency->count;
    if (us > latency->max_us) {
        latency->max_us = us;
    }
}

uint64_t TestLatencyQuantile(const TestLatency &latency, double share) {
    if (latency.count == 0) {
        return 0;
    }
    // The nearest rank: the smallest sample with at least share of them at or below it.
    double wanted = share * static_cast<double>(latency.count);
    uint64_t rank = static_cast<uint64_t>(wanted);
    if (static_cast<double>(rank) < wanted) {
        ++rank;
    }
    if (rank < 1) {
        rank = 1;
    }
    if (rank >= latency.count) {
        return latency.max_us; // the slowest sample is the max itself
    }
    uint64_t below = 0;
    size_t bucket = 0;
    while (bucket < kTestLatencyBuckets - 1 && below + latency.bucket[bucket] < rank) {
        below += latency.bucket[bucket];
        ++bucket;
    }
    // The middle of the bucket: within 1/64 of any value in it. The last one holds all
    // above it too.
    uint64_t value;
    if (bucket == kTestLatencyBuckets - 1) {
        value = latency.max_us;
    } else if (bucket < 64) {
        value = bucket;
    } else {
        const unsigned shift = static_cast<unsigned>(bucket / 32) - 1;
        const uint64_t low = static_cast<uint64_t>(32 + bucket % 32) << shift;
        value = low + ((1ull << shift) >> 1);
    }
    return value < latency.max_us ? value : latency.max_us;
}

bool TestTallyPassed(const TestTally &tally) {
    const TestCounts &c = tally.counts;
    return tally.started && tally.ended && c.good > 0 && c.lost == 0 && c.duplicated == 0 &&
           c.reordered == 0 && c.damaged == 0 && tally.runs_without_end == 0 &&
           tally.stray_after_first == 0 && tally.held_count == 0 &&
           tally.end_fault == TestEndFault::kNone && !tally.other_settings;
}
