// SPDX-License-Identifier: MIT
// link_tally.cpp - the receiver's side of the link test: the scanner that finds blocks in
// the byte stream, the count by sequence number, the latency histogram and the verdict.
#include "link_check/link_tally.h"

#include "link_check/link_runs.h"

#include <string.h>

namespace {

const size_t kContentAt = kTestMarkerBytes; // the first content byte's wire byte
const size_t kPayloadWireAt = kContentAt + 2 * kTestPayloadOffset;
const size_t kPayloadWireBytes = 2 * kTestPayloadBytes;
// The wire bytes a damaged block needs for its header to name a block: through the run.
const size_t kNamingWireBytes = kContentAt + size_t{2} * 10;

uint8_t DataMask(unsigned data_bits) {
    return static_cast<uint8_t>((1u << data_bits) - 1u);
}

unsigned BitsSet(uint8_t byte) {
    unsigned count = 0;
    for (; byte != 0; byte = static_cast<uint8_t>(byte & (byte - 1))) {
        ++count;
    }
    return count;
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

uint64_t BitsPerBlock(const TestTally &tally) {
    return kPayloadWireBytes * tally.data_bits;
}

// The bits of the held payload that differ from the one sequence would carry.
unsigned PayloadErrors(const TestTally &tally, uint32_t sequence) {
    uint8_t payload[kTestPayloadBytes];
    TestPayload(sequence, payload);
    const uint8_t mask = DataMask(tally.data_bits);
    const uint8_t *got = tally.held + kPayloadWireAt;
    unsigned errors = 0;
    for (size_t i = 0; i < kTestPayloadBytes; ++i) {
        errors += BitsSet(static_cast<uint8_t>((got[2 * i] ^ (payload[i] >> 4)) & mask));
        errors += BitsSet(static_cast<uint8_t>((got[2 * i + 1] ^ (payload[i] & 0x0Fu)) & mask));
    }
    return errors;
}

// The sequence number the header of the held (damaged) block names, if it still names a
// data block of this version: every wire byte of it through the run a nibble.
bool NamedSequence(const TestTally &tally, size_t length, uint32_t *sequence, uint32_t *run) {
    if (length < kNamingWireBytes) {
        return false;
    }
    uint8_t header[10];
    for (size_t i = 0; i < sizeof header; ++i) {
        const uint8_t high = tally.held[kContentAt + 2 * i];
        const uint8_t low = tally.held[kContentAt + 2 * i + 1];
        if ((high | low) > 0x0Fu) {
            return false;
        }
        header[i] = static_cast<uint8_t>(high << 4 | low);
    }
    if (header[0] != kTestBlockVersion || header[1] != static_cast<uint8_t>(TestBlockKind::kData)) {
        return false;
    }
    *sequence = static_cast<uint32_t>(header[2]) << 24 | static_cast<uint32_t>(header[3]) << 16 |
                static_cast<uint32_t>(header[4]) << 8 | header[5];
    *run = static_cast<uint32_t>(header[6]) << 24 | static_cast<uint32_t>(header[7]) << 16 |
           static_cast<uint32_t>(header[8]) << 8 | header[9];
    return true;
}

// Judges the first length held bytes (a marker and what followed it) as a damaged block.
void CountDamaged(TestTally *tally, size_t length, uint64_t now_ns) {
    ++tally->counts.damaged;
    tally->last_block_ns = now_ns;
    const bool whole = length == kTestBlockBytes;
    if (length < kTestBlockBytes) {
        tally->counts.missing_bytes += kTestBlockBytes - length;
    } else if (length > kTestBlockBytes) {
        tally->counts.extra_bytes += length - kTestBlockBytes;
    }

    uint32_t named = 0;
    uint32_t run = 0;
    bool names = NamedSequence(*tally, length, &named, &run);
    if (!tally->started) {
        // Nothing to count it in yet: its payload is compared with the one it names.
        if (whole && names) {
            tally->counts.bits_compared += BitsPerBlock(*tally);
            tally->counts.bit_errors += PayloadErrors(*tally, named);
        }
        return;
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
        const unsigned guess_errors = PayloadErrors(*tally, guess);
        unsigned errors = guess_errors;
        if (names && named != guess) {
            const unsigned named_errors = PayloadErrors(*tally, named);
            if (named_errors <= guess_errors) {
                errors = named_errors;
            } else {
                sequence = guess;
            }
        }
        tally->counts.bits_compared += BitsPerBlock(*tally);
        tally->counts.bit_errors += errors;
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

using IntactCallback = void (*)(const uint8_t (&wire)[kTestBlockBytes], void *context);

// The held bytes have reached the length of a block: counted when they read back.
bool TryWhole(TestTally *tally, uint64_t now_ns, IntactCallback intact, void *context) {
    uint8_t wire[kTestBlockBytes];
    memcpy(wire, tally->held, sizeof wire);
    TestBlock block;
    switch (TestBlockCheck(wire, &block)) {
    case TestBlockRead::kIntact:
        if (intact != nullptr) {
            intact(wire, context);
        }
        CountIntact(tally, block, now_ns);
        return true;
    case TestBlockRead::kForeign:
        CountStray(tally, kTestBlockBytes);
        return true;
    case TestBlockRead::kDamaged:
        break;
    }
    return false;
}

// One byte outside any block (no more than a marker's start held).
void Outside(TestTally *tally, uint8_t byte) {
    size_t &held = tally->held_count;
    if (byte == kTestMarker[held]) {
        tally->held[held++] = byte;
        return;
    }
    // The marker's bytes differ from each other: a broken start holds no other start.
    CountStray(tally, held);
    held = 0;
    if (byte == kTestMarker[0]) {
        tally->held[held++] = byte;
    } else {
        CountStray(tally, 1);
    }
}

// Two blocks' worth held and no marker: the first block's length is judged a damaged
// block, the rest is taken again outside any block (stray, but for a marker's start at
// its end).
void Overflow(TestTally *tally, uint64_t now_ns) {
    uint8_t rest[sizeof tally->held - kTestBlockBytes];
    memcpy(rest, tally->held + kTestBlockBytes, sizeof rest);
    CountDamaged(tally, kTestBlockBytes, now_ns);
    tally->held_count = 0;
    for (const uint8_t byte : rest) {
        Outside(tally, byte);
    }
}

// One byte, masked to the line's data bits.
void Scan(TestTally *tally, uint8_t byte, uint64_t now_ns, IntactCallback intact, void *context) {
    size_t &held = tally->held_count;
    if (held < kTestMarkerBytes) {
        Outside(tally, byte);
        return;
    }
    tally->held[held++] = byte;
    if (byte == kTestMarker[kTestMarkerBytes - 1] && held >= 2 * kTestMarkerBytes &&
        memcmp(tally->held + held - kTestMarkerBytes, kTestMarker, kTestMarkerBytes) == 0) {
        // The next block's marker: the one held ends before it.
        CountDamaged(tally, held - kTestMarkerBytes, now_ns);
        memcpy(tally->held, kTestMarker, kTestMarkerBytes);
        held = kTestMarkerBytes;
        return;
    }
    if (held == kTestBlockBytes) {
        if (TryWhole(tally, now_ns, intact, context)) {
            held = 0;
        }
    } else if (held == sizeof tally->held) {
        Overflow(tally, now_ns);
    }
}

} // namespace

void TestTallyStart(TestTally *tally, unsigned data_bits, uint32_t own_boot) {
    *tally = TestTally();
    tally->data_bits = data_bits < 5 ? 5 : data_bits > 8 ? 8 : data_bits;
    tally->own_boot = own_boot;
}

void TestTallyTake(TestTally *tally, const uint8_t *bytes, size_t len, uint64_t now_ns,
                   void (*intact)(const uint8_t (&wire)[kTestBlockBytes], void *context),
                   void *context) {
    const uint8_t mask = DataMask(tally->data_bits);
    for (size_t i = 0; i < len; ++i) {
        Scan(tally, static_cast<uint8_t>(bytes[i] & mask), now_ns, intact, context);
    }
    if (tally->held_count > 0 && len > 0) {
        tally->held_ns = now_ns; // the last byte taken is held
    }
}

void TestTallyFlush(TestTally *tally, uint64_t now_ns) {
    (void)now_ns; // what is held arrived at held_ns
    if (tally->held_count >= kTestMarkerBytes) {
        CountDamaged(tally, tally->held_count, tally->held_ns);
    } else {
        CountStray(tally, tally->held_count);
    }
    tally->held_count = 0;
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
           tally.end_fault == TestEndFault::kNone;
}
