// SPDX-License-Identifier: MIT
// The link test's tally in-process: the receiver's count over streams built from a list
// of steps, each fed whole, a byte at a time and in pieces of random size, the line's
// data bits, and the latency.

#include "link_blocks.h"
#include "link_check/link_block.h"
#include "link_check/link_names.h"
#include "link_check/link_report.h"
#include "link_check/link_tally.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

// ---- Streams ----

// A stream from steps, separated by spaces:
//   N      data block N of the current run          eN   the end block: N data blocks sent
//   NfK    block N, payload wire bit K flipped       rN   the run is N from here on
//   NcK    block N, K payload bytes cut              tK   K bytes of text
//   NiK    block N, K nibbles inserted in its payload
//   Nh     block N, a bit of its sequence number flipped (the header names another)
//   Nv     block N as another version would send it, its CRC holding
//   pN     the last half of block N (a receiver started in the middle of it)
//   m      a marker's first three bytes             M    a marker alone
//   nK     the name blocks of a name of K bytes, of the current run
//   nKf    those, the first's payload wire bit 9 flipped
//   nKc    those, 5 bytes of the first's payload cut
// Every block carries the boot tag boot.
Bytes Stream(const std::string &steps, const TestSettings &settings = Settings(),
             uint32_t boot = 0) {
    // Blocks are appended exactly in the order of the steps, and nothing is numbered
    // automatically: "0 2 1 3 e4" really puts block 2 ahead of block 1, and a gap is simply a
    // number left out.
    Bytes stream;
    // Only an r step changes the run, and the sequence numbers do not restart with it, so a
    // restart has to be spelled out, as in "0 1 r2 0 1 2 e3". Every call starts from kRun again,
    // whatever an earlier call ended with.
    uint32_t run = kRun;
    std::istringstream in(steps);
    // The first character alone picks the kind of step, and whatever matches no letter is read as
    // a data block. That branch calls std::stoul, which throws on a step with no leading digit, so
    // a mistyped letter stops the test rather than yielding an odd stream.
    for (std::string step; in >> step;) {
        const char first = step[0];
        if (first == 'e') {
            // An end block holds its count where a data block holds its sequence number: e4 closes
            // a run whose last data block was 3, so it is built as block 4 and then given the end
            // kind.
            TestBlock end = Data(static_cast<uint32_t>(std::stoul(step.substr(1))), run);
            end.kind = TestBlockKind::kEnd;
            end.boot = boot;
            const Bytes wire = Wire(end, settings);
            stream.insert(stream.end(), wire.begin(), wire.end());
        } else if (first == 'n') {
            // std::stoul stops at the first character that is no digit, so "n9f" gives a length of
            // 9 and leaves the f to be read from the back of the step. A plain "n9" ends in a
            // digit, which matches neither kind of damage.
            const std::string name(std::stoul(step.substr(1)), 'n');
            const char how = step.back();
            // The name blocks take their run and boot tag from this pattern block, so they belong
            // to the run in force at this step.
            TestBlock from = Data(0, run);
            from.boot = boot;
            TestBlock blocks[kTestMostNameBlocks];
            const size_t count = TestNameBlocks(name.c_str(), from, blocks);
            for (size_t i = 0; i < count; ++i) {
                Bytes wire = Wire(blocks[i], settings);
                // Only the first block of a name is hit. A name of 9 bytes takes two blocks, so
                // "n9f" gives one damaged block and one intact one. Wire bit 9 is bit 1 of payload
                // byte 1, hence the mask 0x02.
                if (i == 0 && how == 'f') {
                    wire[kPayloadWireAt + 1] ^= 0x02;
                } else if (i == 0 && how == 'c') {
                    wire.erase(wire.begin() + kPayloadWireAt, wire.begin() + kPayloadWireAt + 5);
                }
                stream.insert(stream.end(), wire.begin(), wire.end());
            }
        } else if (first == 'r') {
            run = static_cast<uint32_t>(std::stoul(step.substr(1)));
        } else if (first == 't') {
            stream.insert(stream.end(), std::stoul(step.substr(1)), 'x');
        } else if (first == 'p') {
            // Without its first 50 bytes the block has no marker left to be found by, so a
            // receiver can only count the rest as stray: 50 bytes for one block of 100.
            const Bytes wire =
                Wire(Data(static_cast<uint32_t>(std::stoul(step.substr(1))), run), settings);
            stream.insert(stream.end(), wire.begin() + 50, wire.end());
        } else if (first == 'm' || first == 'M') {
            // Three bytes could still become a marker, so a receiver has to hold them until more
            // arrives or it is flushed; four are a marker with no block behind it.
            stream.insert(stream.end(), kTestMarker, kTestMarker + (first == 'm' ? 3 : 4));
        } else {
            size_t end = 0;
            // stoul reports through end where the digits stopped, which is where the letter of a
            // damaged block stands. In "1f9" end is 1, so the letter is f and the number after it
            // 9.
            const uint32_t sequence = static_cast<uint32_t>(std::stoul(step, &end));
            TestBlock data = Data(sequence, run);
            data.boot = boot;
            Bytes wire = Wire(data, settings);
            const char how = end < step.size() ? step[end] : ' ';
            // A letter with no number after it, as in "1h", leaves k at 0. The length check also
            // keeps substr and stoul from being handed an empty rest.
            const size_t k = end + 1 < step.size() ? std::stoul(step.substr(end + 1)) : 0;
            if (how == 'f') {
                // Wire bits count from the low bit of the first payload byte: "1f9" flips bit 1 of
                // byte 1, since 9 / 8 is 1 and 9 % 8 is 1, and "1f7" flips the top bit of byte 0.
                wire[kPayloadWireAt + k / 8] =
                    static_cast<uint8_t>(wire[kPayloadWireAt + k / 8] ^ (1u << (k % 8)));
            } else if (how == 'c') {
                // The bytes go from the front of the payload, behind an untouched marker and
                // header, so the receiver still learns which block this is and can count "1c5" as
                // block 1 damaged with 5 bytes missing.
                wire.erase(wire.begin() + kPayloadWireAt, wire.begin() + kPayloadWireAt + k);
            } else if (how == 'i') {
                // Placed between the header and the payload, the added bytes make the block too
                // long while its header still reads well, so they count as extra bytes of a
                // damaged block and not as stray ones.
                wire.insert(wire.begin() + kPayloadWireAt, k, 0x05);
            } else if (how == 'h') {
                // Four marker bytes come first and each header byte takes two wire bytes, so this
                // is wire byte 21, the second half of header byte 8. Block 1 would then claim to
                // be block 5, and the tally must not believe it: the stream "0 1h 2 e3" expects
                // one damaged block and none lost.
                wire[4 + 2 * 8 + 1] ^= 0x04; // the sequence number's bit 2
            } else if (how == 'v') {
                // The header is decoded, changed and encoded anew so that nothing but the version
                // is odd about the block. It then counts as no block at all: its 100 bytes are
                // stray and its sequence number is lost, where a bad CRC would have made it a
                // damaged block.
                Bytes header = HeaderOf(wire);
                header[0] = kTestBlockVersion + 1;
                wire = WithHeader(wire, header);
            }
            stream.insert(stream.end(), wire.begin(), wire.end());
        }
    }
    return stream;
}

// The same bytes cut in different ways must give the same tally, so whatever the tally carries
// from one call to the next is put to the test by the last two: a marker, a header or a payload
// may be split at each byte.
enum class Feed { kWhole, kByteAtATime, kRandomPieces };

// The tally of stream fed as asked, then flushed.
std::unique_ptr<TestTally> TallyOf(const Bytes &stream, Feed feed, const TestSettings &settings,
                                   uint32_t seed = 1, uint32_t own_boot = 0) {
    auto tally = std::make_unique<TestTally>();
    TestTallyStart(tally.get(), settings, own_boot);
    // The output of std::mt19937 for a seed is fixed by the standard, and the sizes are taken with
    // a plain remainder, so a failing seed cuts the stream at the same places on each machine.
    std::mt19937 random(seed);
    for (size_t at = 0; at < stream.size();) {
        size_t piece = stream.size() - at;
        if (feed == Feed::kByteAtATime) {
            piece = 1;
        } else if (feed == Feed::kRandomPieces) {
            // Sizes run from 1 to 150, so one piece may split a marker and another may cover a
            // whole 100-byte block and part of the next. The min keeps the last piece inside the
            // stream.
            piece = std::min<size_t>(piece, 1 + random() % 150);
        }
        // The offset of the piece stands in for the arrival time, which gives times that only
        // grow. No callback is passed, since these tests look at nothing but the final tally.
        TestTallyTake(tally.get(), stream.data() + at, piece, at, nullptr, nullptr);
        at += piece;
    }
    // The flush has to come before the counts are read: a stream ending in a block cut short, such
    // as "0 1 2c30", still holds that block here, and only the flush judges it as damaged with 30
    // bytes missing.
    TestTallyFlush(tally.get(), stream.size());
    return tally;
}

// The boot tag of the receiver stays at 0 here, and with that no latency is kept, so tallies made
// this way compare by counts alone.
std::unique_ptr<TestTally> Tally(const Bytes &stream, Feed feed, unsigned data_bits = 8,
                                 uint32_t seed = 1) {
    return TallyOf(stream, feed, Settings(data_bits), seed);
}

// This line is more than a message for failures: the random damage test and the name block tests
// compare it as the result. A field left out here is one that those tests no longer check.
std::string Describe(const TestTally &t) {
    const TestCounts &c = t.counts;
    std::ostringstream out;
    out << "good " << c.good << " lost " << c.lost << " duplicated " << c.duplicated
        << " reordered " << c.reordered << " damaged " << c.damaged << " stray " << c.stray_bytes
        << " (after first " << t.stray_after_first << ") bit errors " << c.bit_errors << " of "
        << c.bits_compared << " missing " << c.missing_bytes << " extra " << c.extra_bytes
        << " runs " << t.runs << " without end " << t.runs_without_end << (t.ended ? " ended" : "")
        << " first " << t.first_sequence << (TestTallyPassed(t) ? " passed" : " failed");
    return out.str();
}

// The rows of the table are filled by position, and most of these fields share one type, so moving
// a field shifts every row without an error from the compiler. A damaged block still uses up its
// sequence number: "0 1f9 2 e3" has 2 good, 1 damaged and none lost.
struct StreamCase {
    const char *name;
    const char *steps;
    uint64_t good, lost, duplicated, reordered, damaged, stray, bit_errors, missing, extra;
    // This is more than the good blocks: copies, late blocks and damaged blocks of the right
    // length are compared too, while a block that was cut or lengthened is not. "0 1 1 2 e3" has 3
    // good blocks and 4 compared.
    uint64_t compared; // blocks whose payload was compared
    uint32_t runs_without_end;
    bool passed;
};

// GoogleTest finds this by the type of its argument and prints the steps when a case fails;
// without it the message would show the raw bytes of the struct.
void PrintTo(const StreamCase &c, std::ostream *out) {
    *out << c.name << ": " << c.steps;
}

// The counts and the verdict, as one line to compare.
std::string Summary(const TestCounts &c, uint32_t runs_without_end, bool passed) {
    // Both the expected and the counted side are written by this one function, so a failed
    // comparison shows all the counts next to each other and can never come from a difference in
    // wording.
    std::ostringstream out;
    out << "good " << c.good << " lost " << c.lost << " duplicated " << c.duplicated
        << " reordered " << c.reordered << " damaged " << c.damaged << " stray " << c.stray_bytes
        << " bit errors " << c.bit_errors << " of " << c.bits_compared << " missing "
        << c.missing_bytes << " extra " << c.extra_bytes << " runs without end " << runs_without_end
        << (passed ? " passed" : " failed");
    return out.str();
}

std::string Expected(const StreamCase &c) {
    TestCounts n;
    n.good = c.good, n.lost = c.lost, n.duplicated = c.duplicated, n.reordered = c.reordered;
    n.damaged = c.damaged, n.stray_bytes = c.stray, n.bit_errors = c.bit_errors;
    n.missing_bytes = c.missing, n.extra_bytes = c.extra;
    // Compared blocks are turned into bits with the whole payload at 8 data bits, so these cases
    // hold only for a tally started with that setting.
    n.bits_compared = c.compared * kPayloadBits;
    return Summary(n, c.runs_without_end, c.passed);
}

// The first sequence number is left out on purpose of the comparison: the tests of markers in
// payloads compare streams that start at different blocks and must still agree here.
std::string Got(const TestTally &t) {
    return Summary(t.counts, t.runs_without_end, TestTallyPassed(t));
}

// Two cases show how far back the tally remembers a gap. In "0 2 60000 1" the late block 1 is
// known as missing, so it is reordered and 59997 of the 60001 numbers stay lost. In "0 2 70000 1"
// it is too far back, counts as a copy, and 69998 stay lost.
class TestTallyStreams : public testing::TestWithParam<StreamCase> {};

// Each case has a single expected line that all the ways of feeding must reach. In "0 M 1 e2" the
// lone marker is taken for block 1 with 96 of its 100 bytes missing, so the true block 1 that
// follows counts as a copy.
TEST_P(TestTallyStreams, CountsEachBlockOnceHoweverTheStreamIsCut) {
    const StreamCase &c = GetParam();
    const Bytes stream = Stream(c.steps);
    const std::string expected = Expected(c);
    EXPECT_EQ(Got(*Tally(stream, Feed::kWhole)), expected) << "whole";
    EXPECT_EQ(Got(*Tally(stream, Feed::kByteAtATime)), expected) << "a byte at a time";
    // One seed might happen to cut only at harmless places; five give the marker, header and
    // payload of each case several chances to be split.
    for (uint32_t seed = 1; seed <= 5; ++seed) {
        EXPECT_EQ(Got(*Tally(stream, Feed::kRandomPieces, 8, seed)), expected)
            << "random pieces, seed " << seed;
    }
}

// clang-format off
const StreamCase kStreams[] = {
//   name                    steps                      good lost dup reord dmg stray bits miss extra cmp unended passed
    {"InOrder",              "0 1 2 3 e4",                4,  0,  0,  0,  0,   0,  0,  0,  0,  4, 0, true},
    {"Dropped",              "0 1 3 e4",                  3,  1,  0,  0,  0,   0,  0,  0,  0,  3, 0, false},
    {"Duplicated",           "0 1 1 2 e3",                3,  0,  1,  0,  0,   0,  0,  0,  0,  4, 0, false},
    {"Swapped",              "0 2 1 3 e4",                3,  0,  0,  1,  0,   0,  0,  0,  0,  4, 0, false},
    {"ReorderedThenCopied",  "0 2 1 1 e3",                2,  0,  1,  1,  0,   0,  0,  0,  0,  4, 0, false},
    {"PayloadBitFlipped",    "0 1f9 2 e3",                2,  0,  0,  0,  1,   0,  1,  0,  0,  3, 0, false},
    {"PayloadHighBitFlipped","0 1f7 2 e3",                2,  0,  0,  0,  1,   0,  1,  0,  0,  3, 0, false},
    {"DamagedBeforeTheEnd",  "0 1 2f0 e3",                2,  0,  0,  0,  1,   0,  1,  0,  0,  3, 0, false},
    {"DamagedLastOfStream",  "0 1 2f0",                   2,  0,  0,  0,  1,   0,  1,  0,  0,  3, 0, false},
    {"DamagedAfterAGap",     "0 2f3 3 e4",                2,  1,  0,  0,  1,   0,  1,  0,  0,  3, 0, false},
    {"HeaderHit",            "0 1h 2 e3",                 2,  0,  0,  0,  1,   0,  0,  0,  0,  3, 0, false},
    {"DamagedBeforeFirst",   "0f0 1 2 e3",                2,  0,  0,  0,  1,   0,  1,  0,  0,  3, 0, false},
    {"BytesCut",             "0 1c5 2 e3",                2,  0,  0,  0,  1,   0,  0,  5,  0,  2, 0, false},
    {"BytesCutLastOfStream", "0 1 2c30",                  2,  0,  0,  0,  1,   0,  0, 30,  0,  2, 0, false},
    {"BytesInserted",        "0 1i7 2 e3",                2,  0,  0,  0,  1,   0,  0,  0,  7,  2, 0, false},
    {"BytesInsertedMany",    "0 1i96 2 e3",               2,  0,  0,  0,  1,   0,  0,  0, 96,  2, 0, false},
    {"TextAfterDamaged",     "0 1f0 t300 2 e3",           2,  0,  0,  0,  1, 300,  1,  0,  0,  3, 0, false},
    {"MarkerAlone",          "0 M 1 e2",                  1,  0,  1,  0,  1,   0,  0, 96,  0,  2, 0, false},
    {"StrayBeforeFirst",     "t20 0 1 e2",                2,  0,  0,  0,  0,  20,  0,  0,  0,  2, 0, true},
    {"TailOfABlockFirst",    "p0 1 2 e3",                 2,  0,  0,  0,  0,  50,  0,  0,  0,  2, 0, true},
    {"StrayBetweenBlocks",   "0 t20 1 e2",                2,  0,  0,  0,  0,  20,  0,  0,  0,  2, 0, false},
    {"MarkerStartAtTheEnd",  "0 1 e2 m",                  2,  0,  0,  0,  0,   3,  0,  0,  0,  2, 0, false},
    {"MarkerStartThenText",  "0 m t5 1 e2",               2,  0,  0,  0,  0,   8,  0,  0,  0,  2, 0, false},
    {"AnotherVersion",       "0 1v 2 e3",                 2,  1,  0,  0,  0, 100,  0,  0,  0,  2, 0, false},
    {"EndCountsTrailingLoss","0 1 e4",                    2,  2,  0,  0,  0,   0,  0,  0,  0,  2, 0, false},
    {"EndRepeated",          "0 1 e2 e2",                 2,  0,  0,  0,  0,   0,  0,  0,  0,  2, 0, true},
    {"ReorderedAfterEnd",    "0 2 e3 1",                  2,  0,  0,  1,  0,   0,  0,  0,  0,  3, 0, false},
    {"EndAlone",             "e0",                        0,  0,  0,  0,  0,   0,  0,  0,  0,  0, 0, false},
    {"NoEnd",                "0 1 2",                     3,  0,  0,  0,  0,   0,  0,  0,  0,  3, 0, false},
    {"Nothing",              "",                          0,  0,  0,  0,  0,   0,  0,  0,  0,  0, 0, false},
    {"StartedMidStream",     "5 6 7 e8",                  3,  0,  0,  0,  0,   0,  0,  0,  0,  3, 0, true},
    {"BeforeTheFirstOfRun",  "5 6 4 7 e8",                3,  0,  0,  1,  0,   0,  0,  0,  0,  4, 0, false},
    {"RestartWithoutEnd",    "0 1 r2 0 1 2 e3",           5,  0,  0,  0,  0,   0,  0,  0,  0,  5, 1, false},
    {"RestartAfterEnd",      "0 1 e2 r2 0 e1",            3,  0,  0,  0,  0,   0,  0,  0,  0,  3, 0, true},
    {"GapStaysAtRestart",    "0 2 r2 5 6 e7",             4,  1,  0,  0,  0,   0,  0,  0,  0,  4, 1, false},
    {"GapWithinTheWindow",   "0 2 60000 1",               3, 59997, 0, 1, 0,  0,  0,  0,  0,  4, 0, false},
    {"GapPastTheWindow",     "0 2 70000 1",               3, 69998, 1, 0, 0,  0,  0,  0,  0,  4, 0, false},
    // A name block counts nowhere; hit by noise, damaged, and no sequence number is taken
    // for it.
    {"NameBlocksBetween",    "n9 0 n1 1 n128 2 e3 n8",    3,  0,  0,  0,  0,   0,  0,  0,  0,  3, 0, true},
    {"NameBlockHit",         "0 1 n9f 2 e3",              3,  0,  0,  0,  1,   0,  0,  0,  0,  3, 0, false},
    {"NameBlockCut",         "0 1 n9c 2 e3",              3,  0,  0,  0,  1,   0,  0,  5,  0,  3, 0, false},
    {"NameBlockHitFirst",    "n9f 0 1 e2",                2,  0,  0,  0,  1,   0,  0,  0,  0,  2, 0, false},
    {"NameBlockHitLast",     "0 1 e2 n9f",                2,  0,  0,  0,  1,   0,  0,  0,  0,  2, 0, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Steps, TestTallyStreams, testing::ValuesIn(kStreams),
                         [](const testing::TestParamInfo<StreamCase> &info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names and wants them unique within the suite, so a new row needs a
                             // name of that kind.
                             return std::string(info.param.name);
                         });

// ---- Markers inside payloads ----

// Where in the payload of block sequence a marker stands (its low nibbles, as the
// receiver looks for it; with exact, its very bytes), or -1.
long MarkerInPayload(uint32_t sequence, const TestSettings &settings, bool exact) {
    // The block is encoded as the sender would do it and then searched, so the answer follows the
    // settings: the same sequence number may hold a marker under one set of data bits and none
    // under another.
    const Bytes wire = Wire(Data(sequence), settings);
    // The search starts behind the header, so the true marker of the block is never reported, and
    // it goes on to the last place where a whole marker still fits.
    for (size_t at = kPayloadWireAt; at + kTestMarkerBytes <= wire.size(); ++at) {
        if (exact ? std::equal(kTestMarker, kTestMarker + kTestMarkerBytes, wire.begin() + at)
                  : TestMarkerAt(wire.data() + at)) {
            return static_cast<long>(at - kPayloadWireAt);
        }
    }
    return -1;
}

// The first sequence number from 1 whose payload holds a marker.
uint32_t HoldingAMarker(const TestSettings &settings, bool exact, long *at) {
    // Sequence 0 is passed over because the steps also use the block before this one, and 0 - 1
    // would wrap round to the largest 32-bit number. The loop has no upper limit: it relies on
    // some payload holding a marker under the given settings.
    for (uint32_t sequence = 1;; ++sequence) {
        *at = MarkerInPayload(sequence, settings, exact);
        if (*at >= 0) {
            return sequence;
        }
    }
}

// The damage in the steps is relative to the marker, so one list of cases serves for any settings
// and any block that happens to hold one.
struct InPayloadCase {
    const char *name;
    // Steps around block A, whose payload holds a marker at payload byte M: "A", "A-1",
    // "A+1" and "M" are put in; every case is also tallied with a block B that holds
    // none in A's place, and must count the same.
    const char *steps;
};

void PrintTo(const InPayloadCase &c, std::ostream *out) {
    *out << c.name << ": " << c.steps;
}

// The steps with A and M put in.
std::string Put(std::string steps, uint32_t a, long m) {
    // Longer words must come before the words they contain: with A replaced first, "A-1" would
    // turn into "12-1". For a = 12 and m = 20, "A-1 AfM+5" becomes "11 12f201", as (20 + 5) * 8 +
    // 1 is 201, while "AfM" becomes "12f162", bit 2 of the marker's first byte.
    const std::pair<std::string, std::string> words[] = {
        {"A-1", std::to_string(a - 1)},           {"A+1", std::to_string(a + 1)},
        {"A+2", std::to_string(a + 2)},           {"A", std::to_string(a)},
        {"M+5", std::to_string((m + 5) * 8 + 1)}, {"M", std::to_string(m * 8 + 2)},
    };
    for (const auto &word : words) {
        // Searching from the start again each time still ends, because what is put in consists of
        // digits and can hold no further A or M.
        for (size_t at; (at = steps.find(word.first)) != std::string::npos;) {
            steps.replace(at, word.first.size(), word.second);
        }
    }
    return steps;
}

const InPayloadCase kInPayload[] = {
    {"Clean", "A-1 A A+1 eA+2"},
    {"First", "A A+1 eA+2"},
    {"Last", "A-1 A eA+1"},
    {"Alone", "A eA+1"},
    {"AfterText", "A-1 t20 A A+1 eA+2"},
    {"AfterADamagedOne", "A-1f3 A A+1 eA+2"},
    {"AfterOneCutShort", "A-1c9 A A+1 eA+2"},
    {"AfterOneTooLong", "A-1i9 A A+1 eA+2"},
    {"ItsMarkerHit", "A-1 AfM A+1 eA+2"},
    {"ABitAfterItsMarkerHit", "A-1 AfM+5 A+1 eA+2"},
    {"CutShort", "A-1 Ac7 A+1 eA+2"},
    {"TooLong", "A-1 Ai7 A+1 eA+2"},
    {"Twice", "A-1 A A A+1 eA+2"},
    {"Dropped", "A-1 A+1 eA+2"},
    {"HeaderHit", "A-1 Ah A+1 eA+2"},
    {"LastAndCutShort", "A-1 Ac30"},
};

struct InPayloadSettings {
    const char *name;
    TestSettings settings;
    bool exact; // the marker's very bytes, not only its low nibbles
};

// Each list of steps runs with each of the line settings, and the expected counts come from a
// second stream rather than from a table, so a new case needs only its steps.
class TestTallyMarkerInPayload
    : public testing::TestWithParam<std::tuple<InPayloadSettings, InPayloadCase>> {};

// A marker inside a payload costs no block: it counts as a block with none would.
TEST_P(TestTallyMarkerInPayload, CountsAsABlockWithoutOne) {
    const InPayloadSettings &line = std::get<0>(GetParam());
    const InPayloadCase &c = std::get<1>(GetParam());
    long m = 0;
    // Both the block and the place of its marker are searched for at run time, so the test keeps
    // working if the payload pattern or the block size changes.
    const uint32_t a = HoldingAMarker(line.settings, line.exact, &m);
    // B: a run of three with no marker in any payload, at once after A's.
    uint32_t b = a + 3;
    // The looser match by low nibbles is used here even where the other block was found by its
    // exact bytes, so that the plain stream offers the receiver no false marker of either kind.
    // The neighbours are checked as well, since the steps send them too.
    while (MarkerInPayload(b - 1, line.settings, false) >= 0 ||
           MarkerInPayload(b, line.settings, false) >= 0 ||
           MarkerInPayload(b + 1, line.settings, false) >= 0) {
        ++b;
    }
    const Bytes holding = Stream(Put(c.steps, a, m), line.settings);
    // The same m goes into both streams, so the same payload bit is flipped in each and the only
    // difference left is whether a marker stood there.
    const Bytes plain = Stream(Put(c.steps, b, m), line.settings);
    const std::string expected = Got(*TallyOf(plain, Feed::kWhole, line.settings));
    EXPECT_EQ(Got(*TallyOf(holding, Feed::kWhole, line.settings)), expected)
        << "block " << a << ", marker at " << m;
    EXPECT_EQ(Got(*TallyOf(holding, Feed::kByteAtATime, line.settings)), expected);
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        EXPECT_EQ(Got(*TallyOf(holding, Feed::kRandomPieces, line.settings, seed)), expected)
            << "random pieces, seed " << seed;
    }
    // Equal counts would also be met by two streams that fail alike. The undamaged case therefore
    // has to pass outright as well.
    if (std::string(c.name) == "Clean") {
        EXPECT_TRUE(TestTallyPassed(*TallyOf(holding, Feed::kWhole, line.settings)));
    }
}

const InPayloadSettings kInPayloadLines[] = {
    {"LowNibbles", Settings(), false},
    // Five data bits and the longest block: the marker's very bytes.
    {"WholeMarker", Settings(5, false, kTestMostBlockBytes), true},
};

INSTANTIATE_TEST_SUITE_P(
    Payloads, TestTallyMarkerInPayload,
    testing::Combine(testing::ValuesIn(kInPayloadLines), testing::ValuesIn(kInPayload)),
    [](const testing::TestParamInfo<std::tuple<InPayloadSettings, InPayloadCase>> &info) {
        // Both names are needed to keep the combined tests apart, giving names such as
        // LowNibbles_CutShort.
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// No expected counts are worked out here. What is tested is that the result depends on the bytes
// and not on how they were cut, with the stream fed whole as the measure for the other two.
TEST(TestTally, RandomDamageCountsTheSameHoweverTheStreamIsCut) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(seed);
        Bytes stream;
        for (uint32_t sequence = 0; sequence < 300; ++sequence) {
            Bytes wire = Wire(Data(sequence));
            // Six of the twelve draws do something to the block and the other six leave it alone,
            // so about half of the blocks arrive intact and the receiver has to find its place
            // again and again.
            switch (random() % 12) {
            case 0:
                // The continue belongs to the loop and not to the switch: it skips the insert
                // below, so nothing of this block reaches the stream.
                continue; // dropped
            case 1:
                // Any byte may be hit, the marker and the header included, and any of its eight
                // bits, so some of these flips hide a block and others only spoil its payload.
                wire[random() % wire.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 2:
                wire.erase(wire.begin() + random() % wire.size());
                break;
            case 3:
                wire.insert(wire.begin() + random() % wire.size(), random() % 256);
                break;
            case 4:
                // Up to 249 equal bytes follow the block, more than two blocks' worth, so noise
                // may outlast the length the receiver expects of a block.
                wire.insert(wire.end(), random() % 250, static_cast<uint8_t>(random()));
                break;
            case 5:
                // Between none and three marker bytes are added, so a marker is begun but never
                // completed, directly ahead of the true marker of the next block.
                wire.insert(wire.end(), kTestMarker, kTestMarker + random() % 4);
                break;
            default:
                break;
            }
            stream.insert(stream.end(), wire.begin(), wire.end());
        }
        const std::string whole = Describe(*Tally(stream, Feed::kWhole));
        EXPECT_EQ(Describe(*Tally(stream, Feed::kByteAtATime)), whole) << seed;
        EXPECT_EQ(Describe(*Tally(stream, Feed::kRandomPieces, 8, seed)), whole) << seed;
    }
}

// ---- The bits by position, and stuck bits ----

struct StuckCase {
    const char *name;
    unsigned data_bits;
    // The first mask is applied with AND and the second with OR, in that order. With kept 0xbf and
    // set 0x01 the byte 0x46 becomes 0x06 and then 0x07.
    uint8_t kept, set;  // each byte's bits kept, then those set
    // The cases that change one of the bits 0 to 3 set this. Markers are looked for by their low
    // nibbles, so the same change to a marker or a header would keep the blocks from being
    // recognised at all.
    bool payload_only;  // the marker and header left alone
    // What the tally should report is kept apart from the masks, because a mask may touch bits
    // outside the data bits: with 7 data bits, setting 0x80 must name no bit at all.
    uint8_t at_0, at_1; // the bits named stuck
};

void PrintTo(const StuckCase &c, std::ostream *out) {
    *out << c.name;
}

class TestTallyStuckBits : public testing::TestWithParam<StuckCase> {};

// Every byte of a run's blocks changed alike: each wrong bit is counted at its position
// and the way it went, and named stuck; the others count nothing.
TEST_P(TestTallyStuckBits, NamesTheBitsAndCountsEachOne) {
    const StuckCase &c = GetParam();
    const TestSettings settings = Settings(c.data_bits);
    std::string steps;
    // Forty data blocks and the end block make 41 blocks of equal length, so the position in the
    // stream divided by the block size gives the number of the block, which the checks below rely
    // on.
    for (int i = 0; i < 40; ++i) {
        steps += std::to_string(i) + " ";
    }
    Bytes stream = Stream(steps + "e40", settings);
    // The bytes as they were sent are kept aside, since the expected errors are worked out below
    // by comparing them with the changed ones.
    std::vector<uint8_t> expected = stream;
    for (size_t at = 0; at < stream.size(); ++at) {
        // The remainder is the position within a block. That works because the stream holds whole
        // blocks only, with no text or cut block to shift the later ones.
        if (!c.payload_only || at % kTestBlockBytes >= kTestHeaderBytes) {
            stream[at] = static_cast<uint8_t>((stream[at] & c.kept) | c.set);
        }
    }
    const auto tally = TallyOf(stream, Feed::kRandomPieces, settings);
    const TestStuckBits stuck = TestTallyStuck(*tally);
    EXPECT_EQ(stuck.at_0, c.at_0) << Describe(*tally);
    EXPECT_EQ(stuck.at_1, c.at_1) << Describe(*tally);
    // Within the data bits, the end block changed as well.
    const uint8_t line = static_cast<uint8_t>((1u << c.data_bits) - 1);
    // Bits above the data bits are filled in before the test, so clearing them counts as no
    // change. With 7 data bits, kept 0x3f gives 0xbf and is a change, while kept 0xff with set
    // 0x80 is none. The outer 0xff drops the high bits that the integer promotion of ~line brings
    // in.
    const bool changed = ((c.kept | ~line) & 0xff) != 0xff || (c.set & line) != 0;
    // It is all or nothing: either the 40 data blocks and the end block are damaged, or not one of
    // the 41 is. The payloads have to hold both values of each changed bit for that.
    EXPECT_EQ(tally->counts.damaged, changed ? 41u : 0u) << Describe(*tally);
    EXPECT_EQ(tally->counts.stray_bytes, 0u) << Describe(*tally);
    EXPECT_FALSE(changed && TestTallyPassed(*tally));
    // The errors by position, as the bytes were changed.
    const uint8_t mask = static_cast<uint8_t>((1u << c.data_bits) - 1);
    TestBitCounts want;
    for (size_t at = 0; at < stream.size(); ++at) {
        // An end block adds to the bit counts only when it is damaged, when its payload is
        // compared as that of block 40. An intact one is left out of the bytes, so the sum here
        // has to leave it out as well.
        if (at % kTestBlockBytes < kTestHeaderBytes || (!changed && at / kTestBlockBytes == 40)) {
            continue; // the marker, the header, the end block where it is intact
        }
        const uint8_t sent = static_cast<uint8_t>(expected[at] & mask);
        const uint8_t got = static_cast<uint8_t>(stream[at] & mask);
        ++want.bytes;
        for (unsigned k = 0; k < 8; ++k) {
            // The ones are counted from what was sent, not from what came, because they say how
            // many bytes had the chance to show a bit wrongly at 0; the rest of the bytes could
            // show it wrongly at 1.
            const unsigned was = (sent >> k) & 1u, is = (got >> k) & 1u;
            want.ones[k] += was;
            want.zero_to_one[k] += !was && is;
            want.one_to_zero[k] += was && !is;
        }
    }
    const TestBitCounts &bits = tally->bits;
    EXPECT_EQ(bits.bytes, want.bytes);
    uint64_t errors = 0;
    for (unsigned k = 0; k < 8; ++k) {
        EXPECT_EQ(bits.ones[k], want.ones[k]) << "bit " << k;
        EXPECT_EQ(bits.zero_to_one[k], want.zero_to_one[k]) << "bit " << k;
        EXPECT_EQ(bits.one_to_zero[k], want.one_to_zero[k]) << "bit " << k;
        errors += want.zero_to_one[k] + want.one_to_zero[k];
    }
    // The total and the counts by position are kept side by side in the tally, so this holds them
    // to the same sum.
    EXPECT_EQ(tally->counts.bit_errors, errors);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TestTallyStuckBits,
    testing::Values(StuckCase{"Clean", 8, 0xff, 0, false, 0, 0},
                    StuckCase{"BitsFiveToSevenCleared", 8, 0x1f, 0, false, 0xe0, 0},
                    StuckCase{"BitSevenSet", 8, 0xff, 0x80, false, 0, 0x80},
                    StuckCase{"BitFourCleared", 8, 0xef, 0, false, 0x10, 0},
                    StuckCase{"BitZeroSetBitSixCleared", 8, 0xbf, 0x01, true, 0x40, 0x01},
                    StuckCase{"LowNibbleCleared", 8, 0xf0, 0, true, 0x0f, 0},
                    StuckCase{"SevenBitsBitSixCleared", 7, 0x3f, 0, false, 0x40, 0},
                    StuckCase{"SevenBitsBitSevenSetIsNotLookedAt", 7, 0xff, 0x80, false, 0, 0},
                    StuckCase{"FiveBitsBitFourSet", 5, 0xff, 0x10, true, 0, 0x10}),
    [](const testing::TestParamInfo<StuckCase> &info) { return std::string(info.param.name); });

// A bit flipped here and there is counted, but named stuck only where it is wrong in more
// than half of the bytes where it was to differ.
TEST(TestTally, AFewFlippedBitsAreNoStuckBit) {
    // The wire bits 7, 15 and 23 are all bit 7 of their byte, in payload bytes 0, 1 and 2, so the
    // three errors fall on a single position and still must not make it a stuck bit.
    const auto few = Tally(Stream("0 1f7 2 3f15 4f23 5 e6"), Feed::kWhole);
    EXPECT_EQ(few->bits.zero_to_one[7] + few->bits.one_to_zero[7], 3u) << Describe(*few);
    EXPECT_EQ(TestTallyStuck(*few).at_0 | TestTallyStuck(*few).at_1, 0);
    // Bit 3 of every payload byte turned over: wrong both ways, so stuck neither way.
    Bytes turned = Stream("0 1 2 3 e4");
    for (size_t at = 0; at < turned.size(); ++at) {
        if (at % kTestBlockBytes >= kTestHeaderBytes) {
            turned[at] ^= 0x08;
        }
    }
    const auto tally = Tally(turned, Feed::kWhole);
    // All five blocks are damaged because the change goes through every payload, but each bit 3 is
    // wrong whichever value it was sent with, which no stuck line could do.
    EXPECT_EQ(tally->counts.damaged, 5u); // the end block too
    EXPECT_EQ(TestTallyStuck(*tally).at_0 | TestTallyStuck(*tally).at_1, 0);
}

TEST(TestTally, ReceiverStartedMidStreamCountsFromItsFirstBlock) {
    const auto tally = Tally(Stream("p6 t3 7 8 9 e10"), Feed::kWhole);
    EXPECT_TRUE(tally->started);
    EXPECT_EQ(tally->first_sequence, 7u);
    // The half block gives 50 bytes and the text 3 more. They all came before the first block, so
    // they are counted but not held against the line, and the verdict is still a pass.
    EXPECT_EQ(tally->counts.stray_bytes, 53u);
    EXPECT_EQ(tally->stray_after_first, 0u);
    EXPECT_TRUE(TestTallyPassed(*tally)) << Describe(*tally);
}

TEST(TestTally, RestartedSenderClosesTheRunItWasCounting) {
    // Block 0 of run 77 follows block 2 of the first run. Judged by sequence numbers alone it
    // would be a copy; the new run number makes it the start of a fresh count, so all five blocks
    // are good.
    const auto tally = Tally(Stream("0 1 2 r77 0 1 e2"), Feed::kWhole);
    EXPECT_EQ(tally->runs, 2u);
    EXPECT_EQ(tally->runs_without_end, 1u);
    EXPECT_EQ(tally->run, 77u);
    EXPECT_TRUE(tally->ended);
    EXPECT_EQ(tally->first_sequence, 0u);
    EXPECT_EQ(tally->counts.good, 5u);
    // No block is lost or damaged, yet the verdict is a failure: without an end block nobody can
    // tell how many blocks the first run had after block 2.
    EXPECT_FALSE(TestTallyPassed(*tally));
}

TEST(TestTally, WhatIsHeldIsJudgedAtFlush) {
    const Bytes stream = Stream("0 1 e2 m");
    auto tally = std::make_unique<TestTally>();
    TestTallyStart(tally.get(), Settings(), 0);
    TestTallyTake(tally.get(), stream.data(), stream.size(), 5, nullptr, nullptr);
    // The three bytes might be the start of another block, so they are neither dropped nor counted
    // yet. Until they are judged the run does not pass either, although all of its blocks and its
    // end have come.
    EXPECT_EQ(tally->held_count, 3u);
    EXPECT_EQ(tally->counts.stray_bytes, 0u);
    EXPECT_FALSE(TestTallyPassed(*tally)); // three bytes not judged yet
    TestTallyFlush(tally.get(), 6);
    EXPECT_EQ(tally->counts.stray_bytes, 3u);
    EXPECT_EQ(tally->held_count, 0u);
}

struct Seen {
    std::vector<uint32_t> sequences;
    std::vector<uint64_t> good_before;
    // This points at the tally being fed, so that the callback can read the counts as they stand
    // in the middle of a call to TestTallyTake.
    const TestTally *tally;
};

// The signature is the one the tally calls back, and the context pointer has to be a Seen that
// outlives the call. Decoding the bytes once more proves that only intact blocks of full length
// are handed over.
void Record(const uint8_t *wire, size_t len, void *context) {
    Seen &seen = *static_cast<Seen *>(context);
    TestBlock block;
    EXPECT_EQ(len, kTestBlockBytes);
    EXPECT_TRUE(TestBlockDecode(wire, Settings(), &block));
    // One number tells the kinds apart in a flat list: an end block is shifted by 1000, so e3
    // shows as 1003, and a name block is always 2000. The tests that use it keep their sequence
    // numbers well below that.
    seen.sequences.push_back(block.kind == TestBlockKind::kEnd    ? 1000 + block.sequence
                             : block.kind == TestBlockKind::kName ? 2000
                                                                  : block.sequence);
    seen.good_before.push_back(seen.tally->counts.good);
}

TEST(TestTally, EveryIntactBlockIsHandedOnBeforeItIsCounted) {
    auto tally = std::make_unique<TestTally>();
    TestTallyStart(tally.get(), Settings(), 0);
    Seen seen{{}, {}, tally.get()};
    const Bytes stream = Stream("0 1f3 2 2 3v e3");
    TestTallyTake(tally.get(), stream.data(), stream.size(), 0, Record, &seen);
    // The copy of block 2 is handed on like the first one, while the damaged block 1 and the block
    // of another version are not.
    EXPECT_EQ(seen.sequences, std::vector<uint32_t>({0, 2, 2, 1003}));
    // The first block sees 0 good blocks and the next sees 1, so the count moves only after the
    // call. The copy sees 2, and so does the end block, because a copy does not add to the good
    // ones.
    EXPECT_EQ(seen.good_before, std::vector<uint64_t>({0, 1, 2, 2}));
}

// ---- Name blocks ----

struct NamesBetweenCase {
    // The two lists must differ in nothing but the name blocks, since the tally of the second is
    // the expected result for the first.
    const char *name;
    const char *with;    // steps with name blocks among them
    const char *without; // the same steps without them
};

void PrintTo(const NamesBetweenCase &c, std::ostream *out) {
    *out << c.name << ": " << c.with;
}

class TestTallyNamesBetween : public testing::TestWithParam<NamesBetweenCase> {};

// Name blocks among data blocks leave every count as it is without them: the counts, the
// runs, where the count starts, the end, the latency and the bits by position.
TEST_P(TestTallyNamesBetween, CountAsIfTheyWereNotThere) {
    const NamesBetweenCase &c = GetParam();
    // The streams carry the same tag as the receiver, so latencies are taken and a name block that
    // was timed by mistake would show in the count.
    const uint32_t boot = 0x600d600du; // this machine's: the latency is kept
    // To the counts this adds the run, the latency and the sent ones at each bit position. A name
    // block compared against a data payload would raise the byte count or the ones even if no
    // other count moved.
    auto state = [](const TestTally &t) {
        std::ostringstream out;
        out << Describe(t) << " started " << t.started << " run " << t.run << " latency "
            << t.run_latency.count << " max " << t.run_latency.max_us << " bytes " << t.bits.bytes
            << " ones";
        for (const uint64_t ones : t.bits.ones) {
            out << " " << ones;
        }
        return out.str();
    };
    const Bytes with = Stream(c.with, Settings(), boot);
    const Bytes without = Stream(c.without, Settings(), boot);
    // A row whose first list holds no name blocks would compare a stream with itself and prove
    // nothing; this stops such a row.
    ASSERT_GT(with.size(), without.size());
    // Fed whole at one time, so that each block arrives alike in both.
    auto Whole = [&](const Bytes &stream) {
        auto tally = std::make_unique<TestTally>();
        TestTallyStart(tally.get(), Settings(), boot);
        TestTallyTake(tally.get(), stream.data(), stream.size(), 1000000000000ull, nullptr,
                      nullptr);
        TestTallyFlush(tally.get(), 1000000000001ull);
        return tally;
    };
    const std::string expected = state(*Whole(without));
    EXPECT_EQ(state(*Whole(with)), expected);
    // Here the comparison is limited to the counts: these feeds use the offset in the stream as
    // the arrival time, and the name blocks push later blocks to higher offsets, so times are not
    // comparable.
    EXPECT_EQ(Got(*TallyOf(with, Feed::kByteAtATime, Settings(), 1, boot)),
              Got(*TallyOf(without, Feed::kByteAtATime, Settings(), 1, boot)));
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        EXPECT_EQ(Got(*TallyOf(with, Feed::kRandomPieces, Settings(), seed, boot)),
                  Got(*TallyOf(without, Feed::kRandomPieces, Settings(), seed, boot)))
            << "seed " << seed;
    }
}

// clang-format off
const NamesBetweenCase kNamesBetween[] = {
    {"Passing",          "n5 0 1 n5 2 3 e4",         "0 1 2 3 e4"},
    {"AllLengths",       "n1 0 n8 1 n9 2 n128 e3",   "0 1 2 e3"},
    {"BeforeAnything",   "n9 n9 n9 0 1 e2",          "0 1 e2"},
    {"AfterTheEnd",      "0 1 e2 n9 n9",             "0 1 e2"},
    {"NamesAlone",       "n9 n128",                  ""},
    {"WithAGap",         "0 n9 2 n9 3 e4",           "0 2 3 e4"},
    {"WithACopy",        "0 n9 1 n9 1 e2",           "0 1 1 e2"},
    {"WithDamage",       "0 1f3 n9 2c4 n9 e3",       "0 1f3 2c4 e3"},
    {"AcrossARestart",   "0 1 n9 r7 n9 0 1 e2",      "0 1 r7 0 1 e2"},
    {"StartedMidStream", "p4 n9 5 6 e7",             "p4 5 6 e7"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Names, TestTallyNamesBetween, testing::ValuesIn(kNamesBetween),
                         [](const testing::TestParamInfo<NamesBetweenCase> &info) {
                             return std::string(info.param.name);
                         });

// An intact name block is handed on as any intact block, and moves no time the tally
// keeps.
TEST(TestTally, NameBlocksAreHandedOnAndMoveNoTime) {
    auto tally = std::make_unique<TestTally>();
    TestTallyStart(tally.get(), Settings(), 0);
    Seen seen{{}, {}, tally.get()};
    const Bytes blocks = Stream("0 1");
    const Bytes names = Stream("n9");
    // The data blocks arrive at 1000 and the names at 5000, so any time taken from a name block
    // would show as 5000 below. The name of 9 bytes is handed on as two blocks.
    TestTallyTake(tally.get(), blocks.data(), blocks.size(), 1000, Record, &seen);
    TestTallyTake(tally.get(), names.data(), names.size(), 5000, Record, &seen);
    EXPECT_EQ(seen.sequences, std::vector<uint32_t>({0, 1, 2000, 2000}));
    EXPECT_EQ(tally->last_block_ns, 1000u);
    EXPECT_EQ(tally->first_block_ns, 1000u);
    EXPECT_EQ(tally->held_count, 0u);
    EXPECT_EQ(tally->counts.stray_bytes, 0u);
}

TEST(TestTally, LastBlockTimeIsWhenItArrived) {
    const Bytes stream = Stream("0 1c10");
    auto tally = std::make_unique<TestTally>();
    TestTallyStart(tally.get(), Settings(), 0);
    // The first 100 bytes are exactly block 0, so it is complete and timed within this call.
    TestTallyTake(tally.get(), stream.data(), 100, 1000, nullptr, nullptr);
    EXPECT_EQ(tally->last_block_ns, 1000u);
    TestTallyTake(tally.get(), stream.data() + 100, stream.size() - 100, 2000, nullptr, nullptr);
    EXPECT_EQ(tally->last_block_ns, 1000u); // the second is held, cut short
    TestTallyFlush(tally.get(), 9000);
    EXPECT_EQ(tally->counts.damaged, 1u);
    // The damaged block is judged only by the flush at 9000, yet it gets the time at which its
    // bytes came, 2000. Otherwise a quiet line would seem to have been busy until the receiver
    // stopped.
    EXPECT_EQ(tally->last_block_ns, 2000u);
}

// ---- The line's data bits ----

struct DataBitsCase {
    unsigned data_bits;
    uint8_t noise;      // bits above the data bits, set on every byte
    // Whether the flip matters depends on the data bits. With 7 of them, bit 2 costs one damaged
    // block and one bit error, while bit 7 is not carried by the line and leaves all three blocks
    // good.
    size_t flipped_bit; // of a payload wire byte of block 1
    uint64_t good, damaged, bit_errors;
};

class TestTallyDataBits : public testing::TestWithParam<DataBitsCase> {};

TEST_P(TestTallyDataBits, BitsAboveTheDataBitsAreNotLookedAt) {
    const DataBitsCase &c = GetParam();
    Bytes stream = Stream("0 1f" + std::to_string(c.flipped_bit) + " 2 e3", Settings(c.data_bits));
    // The noise goes on the markers and headers as well as on the payloads, so finding a block and
    // reading its header must ignore the upper bits too.
    for (uint8_t &byte : stream) {
        byte = static_cast<uint8_t>(byte | c.noise);
    }
    for (const Feed feed : {Feed::kWhole, Feed::kByteAtATime}) {
        const auto tally = Tally(stream, feed, c.data_bits);
        EXPECT_EQ(tally->counts.good, c.good) << Describe(*tally);
        EXPECT_EQ(tally->counts.damaged, c.damaged) << Describe(*tally);
        EXPECT_EQ(tally->counts.bit_errors, c.bit_errors) << Describe(*tally);
        EXPECT_EQ(tally->counts.stray_bytes, 0u) << Describe(*tally);
        // Only the data bits of a byte count as compared: with 7 data bits each of the three
        // blocks adds 7 bits for every payload byte. The damaged block is included, as it has its
        // full length.
        EXPECT_EQ(tally->counts.bits_compared, 3 * kPayloadBytes * c.data_bits) << Describe(*tally);
        EXPECT_TRUE(tally->ended);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TestTallyDataBits,
    testing::Values(DataBitsCase{7, 0x80, 2, 2, 1, 1}, DataBitsCase{7, 0x80, 6, 2, 1, 1},
                    DataBitsCase{7, 0x80, 7, 3, 0, 0}, DataBitsCase{5, 0xe0, 4, 2, 1, 1},
                    DataBitsCase{5, 0xe0, 5, 3, 0, 0}, DataBitsCase{5, 0xa0, 6, 3, 0, 0},
                    DataBitsCase{6, 0xc0, 5, 2, 1, 1}));

// Bit 7 set on every byte: the blocks are still found and their headers read, but none is
// intact, and bit 7 is named stuck at 1.
TEST(TestTally, EightDataBitsSeeTheHighBitsAsTheyCame) {
    Bytes stream = Stream("0 1 e2");
    for (uint8_t &byte : stream) {
        byte = static_cast<uint8_t>(byte | 0x80);
    }
    const auto tally = Tally(stream, Feed::kWhole, 8);
    EXPECT_TRUE(tally->started); // from the first block's header
    EXPECT_EQ(tally->first_sequence, 0u);
    EXPECT_EQ(tally->counts.stray_bytes, 0u);
    // These are blocks 0 and 1 and the end block. With 8 data bits the top bit belongs to the
    // data, so a line that sets it is at fault, unlike the same noise with 7 data bits.
    EXPECT_EQ(tally->counts.damaged, 3u);
    // The end block, damaged, is compared as the block after the last.
    EXPECT_EQ(tally->counts.bits_compared, 3 * kPayloadBits);
    const TestStuckBits stuck = TestTallyStuck(*tally);
    EXPECT_EQ(stuck.at_1, 0x80);
    EXPECT_EQ(stuck.at_0, 0);
    EXPECT_FALSE(TestTallyPassed(*tally));
}

// ---- Latency ----

TEST(TestTally, LatencyIsKeptOnlyWhereTheBootTagIsOurs) {
    struct Case {
        uint32_t own, sender;
        uint64_t sent_ns, now_ns;
        uint64_t count, max_us;
    };
    // Times go in as nanoseconds and come out as microseconds: 3500000 - 1000000 is 2500000 ns, or
    // 2500. In the third row both tags are equal but 0, which counts as no tag, so nothing is
    // kept.
    const Case cases[] = {
        {0xabc, 0xabc, 1000000, 3500000, 1, 2500},
        {0xabc, 0xabd, 1000000, 3500000, 0, 0},
        {0, 0, 1000000, 3500000, 0, 0},
        {0xabc, 0xabc, 5000000, 4000000, 1, 0}, // sent after it came: 0
    };
    for (const Case &c : cases) {
        auto tally = std::make_unique<TestTally>();
        TestTallyStart(tally.get(), Settings(), c.own);
        TestBlock block = Data(0);
        block.boot = c.sender;
        block.sent_ns = c.sent_ns;
        Bytes wire = Wire(block);
        TestTallyTake(tally.get(), wire.data(), wire.size(), c.now_ns, nullptr, nullptr);
        EXPECT_EQ(tally->run_latency.count, c.count) << c.own << " " << c.sender;
        EXPECT_EQ(tally->run_latency.max_us, c.max_us);
        EXPECT_EQ(tally->interval_latency.count, c.count);
        // The end block is timed too; a new interval starts its own.
        TestTallyNewInterval(tally.get());
        block.kind = TestBlockKind::kEnd;
        block.sequence = 1;
        wire = Wire(block);
        TestTallyTake(tally.get(), wire.data(), wire.size(), c.now_ns, nullptr, nullptr);
        EXPECT_EQ(tally->run_latency.count, 2 * c.count);
        EXPECT_EQ(tally->interval_latency.count, c.count);
    }
}

struct QuantileCase {
    const char *name;
    std::vector<uint64_t> samples;
};

void PrintTo(const QuantileCase &c, std::ostream *out) {
    *out << c.name;
}

class TestTallyLatency : public testing::TestWithParam<QuantileCase> {};

// The tally does not keep the samples themselves, so a quantile may be off by a little, whereas
// the count and the largest value must be exact.
TEST_P(TestTallyLatency, QuantilesWithinOneThirtySecondAndMaxExact) {
    std::vector<uint64_t> samples = GetParam().samples;
    TestLatency latency;
    for (const uint64_t us : samples) {
        TestLatencyAdd(&latency, us);
    }
    // Sorting comes after the samples were added, so the latency gets them in the order of the
    // case, and only the true quantiles are read from the sorted list.
    std::sort(samples.begin(), samples.end());
    EXPECT_EQ(latency.count, samples.size());
    EXPECT_EQ(latency.max_us, samples.back());
    EXPECT_EQ(TestLatencyQuantile(latency, 1.0), samples.back());
    for (const double share : {0.0, 0.5, 0.9, 0.99}) {
        // The nearest rank.
        size_t rank = static_cast<size_t>(share * static_cast<double>(samples.size()));
        // This rounds the rank up. With the nine samples of BucketEdges a share of 0.5 gives 4.5,
        // which is cut to 4 and raised to 5, and the fifth smallest is 128.
        if (static_cast<double>(rank) < share * static_cast<double>(samples.size())) {
            ++rank;
        }
        // Ranks count from 1 and the vector from 0. A share of 0 has rank 0 and is taken as the
        // smallest sample, without which the index would wrap round.
        const uint64_t truth = samples[rank == 0 ? 0 : rank - 1];
        const uint64_t got = TestLatencyQuantile(latency, share);
        // The values are unsigned, so the smaller is always taken from the larger; a plain
        // difference would wrap to a huge number when the answer is too low.
        const uint64_t off = got > truth ? got - truth : truth - got;
        // Multiplying keeps the check in whole numbers, where a division would round. For a true
        // value of 850 an answer may be off by 26, as 26 * 32 is 832, but not by 27; below 32 it
        // has to be exact.
        EXPECT_LE(off * 32, truth) << "share " << share << ": " << got << " for " << truth;
    }
}

std::vector<uint64_t> Spread(uint64_t from, double factor, size_t count) {
    std::vector<uint64_t> samples;
    // The running value stays a double and only the stored copy is cut to a whole number. Cut at
    // each step, 3 * 1.013 would fall back to 3 and the samples would never grow.
    double value = static_cast<double>(from);
    for (size_t i = 0; i < count; ++i, value *= factor) {
        samples.push_back(static_cast<uint64_t>(value));
    }
    return samples;
}

INSTANTIATE_TEST_SUITE_P(
    Samples, TestTallyLatency,
    testing::Values(QuantileCase{"One", {1234}}, QuantileCase{"Zero", {0, 0, 0}},
                    QuantileCase{"OneToHundred",
                                 [] {
                                     std::vector<uint64_t> s;
                                     for (uint64_t i = 1; i <= 100; ++i) {
                                         s.push_back(i);
                                     }
                                     return s;
                                 }()},
                    QuantileCase{"Geometric", Spread(3, 1.013, 2000)},
                    QuantileCase{"BucketEdges", {63, 64, 65, 127, 128, 129, 4095, 4096, 4097}},
                    QuantileCase{"OneSlowOfMany",
                                 [] {
                                     // One slow sample among a thousand must not move the 0.99
                                     // quantile, whose rank is 990 and whose value is 850, but it
                                     // has to show exactly as the maximum.
                                     std::vector<uint64_t> s(999, 850);
                                     s.push_back(123456789);
                                     return s;
                                 }()},
                    QuantileCase{"Huge", {1ull << 50, 3ull << 40, 17}}),
    [](const testing::TestParamInfo<QuantileCase> &info) { return std::string(info.param.name); });

TEST(TestTally, NoLatencySamplesGiveZero) {
    // With no sample there is no rank to look up, so the quantile of an empty latency is defined
    // as 0, which a report can print as it is.
    const TestLatency latency;
    EXPECT_EQ(TestLatencyQuantile(latency, 0.5), 0u);
    EXPECT_EQ(TestLatencyQuantile(latency, 0.99), 0u);
}

// ---- The end block checked ----

struct EndCase {
    const char *name;
    const char *steps;
    // A fault means that the end block contradicts its run, not that blocks went missing. "0 1 2
    // e2" is one, since e2 allows only blocks 0 and 1, while "0 1 2 e5" is none: blocks 3 and 4
    // are simply lost.
    TestEndFault fault;
    const char *reason; // "" without a fault
    // This is kept apart from the fault because a run may fail without one, as with lost blocks or
    // with an end block and no data at all.
    bool passed;
};

void PrintTo(const EndCase &c, std::ostream *out) {
    *out << c.name << ": " << c.steps;
}

std::string ReasonOf(const TestTally &tally) {
    // The return value decides whether the buffer is read, so the buffer needs no first value and
    // a run without a fault gives an empty string.
    char reason[160];
    return TestTallyReason(tally, reason, sizeof reason) ? reason : "";
}

class TestTallyEnds : public testing::TestWithParam<EndCase> {};

TEST_P(TestTallyEnds, AnEndBlockAtOddsWithItsRunFailsItWithTheReason) {
    const EndCase &c = GetParam();
    const Bytes stream = Stream(c.steps);
    // A contradiction may only be seen when a later block arrives, so the fault and its wording
    // are checked for each way of cutting the stream.
    for (const Feed feed : {Feed::kWhole, Feed::kByteAtATime, Feed::kRandomPieces}) {
        const auto tally = Tally(stream, feed);
        EXPECT_EQ(tally->end_fault, c.fault) << Describe(*tally);
        EXPECT_EQ(ReasonOf(*tally), c.reason);
        EXPECT_EQ(TestTallyPassed(*tally), c.passed) << Describe(*tally);
    }
}

// clang-format off
const EndCase kEnds[] = {
    {"SaysNoneWereSent", "0 1 2 3 4 5 6 7 8 9 e0", TestEndFault::kBelowSeen,
     "the end block says 0 blocks were sent, but block 9 came", false},
    {"SaysOneTooFew", "0 1 2 e2", TestEndFault::kBelowSeen,
     "the end block says 2 blocks were sent, but block 2 came", false},
    {"BlocksOfItsRunAfterIt", "0 1 2 3 4 5 6 7 8 9 e10 10 11 12 13 14 15 16 17 18 19",
     TestEndFault::kAfterEnd,
     "blocks of a run came after its end block (block 10, the end block saying 10 blocks were sent)",
     false},
    {"TwoEndsEachAfterItsBlocks", "0 1 2 3 4 e5 5 6 7 8 9 e10", TestEndFault::kAfterEnd,
     "blocks of a run came after its end block (block 5, the end block saying 5 blocks were sent)",
     false},
    {"TwoEndsDisagree", "0 1 2 e3 e4", TestEndFault::kDisagree,
     "two end blocks of one run disagree (one says 3 blocks were sent, another 4)", false},
    {"AFaultOfAnEarlierRunStays", "0 1 e1 r2 0 1 e2", TestEndFault::kBelowSeen,
     "the end block says 1 block was sent, but block 1 came", false},
    {"ACopyOfTheEnd", "0 1 2 e3 e3", TestEndFault::kNone, "", true},
    {"EachRunItsOwnEnd", "0 1 e2 r2 0 1 2 e3", TestEndFault::kNone, "", true},
    {"JoinedLate", "5 6 7 e8", TestEndFault::kNone, "", true},
    {"EndAlone", "e0", TestEndFault::kNone, "", false},
    // Faults the counts name already: lost, reordered, duplicated.
    {"SaysMoreThanCame", "0 1 2 e5", TestEndFault::kNone, "", false},
    {"AGapFilledAfterIt", "0 2 e3 1", TestEndFault::kNone, "", false},
    {"ACopyAfterIt", "0 1 2 e3 2", TestEndFault::kNone, "", false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Ends, TestTallyEnds, testing::ValuesIn(kEnds),
                         [](const testing::TestParamInfo<EndCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- An earlier run set aside ----

const uint64_t kMs = 1000000;
// The start is far from 0, at 10^15 ns, so that a test can place a send time long before it
// without the unsigned subtraction wrapping round.
const uint64_t kOpenedNs = 1000000000 * kMs; // when the receiver started
// This is how soon after a run without an end the next run must follow for the first to be a
// leftover. Runs at 50 and 120 ms are 70 ms apart and qualify; runs at 50 and 500 ms do not.
const uint64_t kAtOnceNs = 100 * kMs;

// Steps that arrive at at_ms after the receiver started.
struct Arrival {
    // Each arrival is built by its own call of Stream, which starts from the default run, so the
    // steps begin with an r step to say which run they belong to.
    const char *steps;
    uint64_t at_ms;
};

struct AsideCase {
    const char *name;
    std::vector<Arrival> arrivals;
    bool set_aside_from; // the receiver asks for it
    // End blocks count among those set aside but not among the good: run 1 of "r1 40 41 42 e43"
    // gives 4 set aside, and the 3 good blocks are those of run 2.
    uint64_t set_aside, good, damaged;
    uint32_t first_sequence, runs_without_end;
    bool passed;
};

void PrintTo(const AsideCase &c, std::ostream *out) {
    *out << c.name;
}

std::unique_ptr<TestTally> Arrived(const std::vector<Arrival> &arrivals, bool set_aside_from) {
    auto tally = std::make_unique<TestTally>();
    TestTallyStart(tally.get(), Settings(), 0);
    if (set_aside_from) {
        // The request comes after the start and before the first bytes, because the tally has to
        // judge the very first run by the time at which it arrives.
        TestTallySetAsideFrom(tally.get(), kOpenedNs, kAtOnceNs);
    }
    for (const Arrival &arrival : arrivals) {
        const Bytes stream = Stream(arrival.steps);
        // All the bytes of an arrival share one time, as if read from a buffer in one go, which is
        // how a leftover run shows up at a receiver that has just started.
        TestTallyTake(tally.get(), stream.data(), stream.size(), kOpenedNs + arrival.at_ms * kMs,
                      nullptr, nullptr);
    }
    TestTallyFlush(tally.get(), 0);
    return tally;
}

class TestTallyAside : public testing::TestWithParam<AsideCase> {};

// A first run is dropped only if it began in the first second and a second run shows that it was
// over. Without a later run it is kept, since it may be a live sender that started first, and
// dropping it would discard a sound result.
TEST_P(TestTallyAside, AnEarlierRunLeftInABufferIsSetAsideOnlyWhenItIsOne) {
    const AsideCase &c = GetParam();
    const auto tally = Arrived(c.arrivals, c.set_aside_from);
    // Late blocks of a run already set aside go the same way: a copy of its end at 2010 ms, after
    // run 2 has begun, raises the count from 2 to 3 and does not disturb run 2.
    EXPECT_EQ(tally->set_aside, c.set_aside) << Describe(*tally);
    EXPECT_EQ(tally->counts.good, c.good);
    EXPECT_EQ(tally->counts.damaged, c.damaged);
    EXPECT_EQ(tally->first_sequence, c.first_sequence);
    EXPECT_EQ(tally->runs_without_end, c.runs_without_end);
    EXPECT_EQ(TestTallyPassed(*tally), c.passed) << Describe(*tally);
}

// clang-format off
const AsideCase kAsides[] = {
//   name                          arrivals (steps, ms)                                      asked aside good dmg first unended passed
    {"EndedInTheFirstSecond",      {{"r1 40 41 42 e43", 50}, {"r2 0 1 2 e3", 3000}},          true,  4, 3, 0,  0, 0, true},
    {"FollowedAtOnce",             {{"r1 40 41 42", 50}, {"r2 0 1 2 e3", 120}},               true,  3, 3, 0,  0, 0, true},
    {"FollowedAfterAPause",        {{"r1 40 41 42", 50}, {"r2 0 1 2 e3", 500}},               true,  0, 6, 0, 40, 1, false},
    {"EndedAfterTheFirstSecond",   {{"r1 40 41", 50}, {"r1 e42", 1500}, {"r2 0 1 e2", 3000}},    true,  0, 4, 0, 40, 0, true},
    {"BeganAfterTheFirstSecond",   {{"r1 40 41 e42", 1200}, {"r2 0 1 e2", 1210}},             true,  0, 4, 0, 40, 0, true},
    // A live sender started before the receiver, and no run after it.
    {"TheOnlyRun",                 {{"r1 40 41 e42", 50}},                                    true,  0, 2, 0, 40, 0, true},
    {"ItsLateCopiesToo",           {{"r1 40 e41", 50}, {"r2 0 1", 2000}, {"r1 e41", 2010}, {"r2 e2", 2020}},
                                                                                              true,  3, 2, 0,  0, 0, true},
    {"ItsDamagedBlocksToo",        {{"r1 40 41f3 42 e43", 50}, {"r2 0 1 e2", 2000}},          true,  4, 2, 0,  0, 0, true},
    {"ItsEndFaultToo",             {{"r1 40 41 e5", 50}, {"r2 0 1 e2", 2000}},                true,  3, 2, 0,  0, 0, true},
    {"NotAsked",                   {{"r1 40 41 e42", 50}, {"r2 0 1 e2", 3000}},               false, 0, 4, 0, 40, 0, true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Runs, TestTallyAside, testing::ValuesIn(kAsides),
                         [](const testing::TestParamInfo<AsideCase> &info) {
                             return std::string(info.param.name);
                         });

// A shared clock tells a leftover by its send time: blocks sent long before the receiver
// started are set aside with their latency; a run sent after it started is live.
TEST(TestTally, ASharedClockTellsALeftoverByItsSendTime) {
    const uint32_t kBoot = 0xb007;
    struct Case {
        uint64_t old_sent_ns; // the first run's blocks
        uint64_t set_aside;
        uint32_t first_sequence;
        uint64_t max_us; // the latency's
    };
    // In the first row the old run is dropped with its latency of over 750 seconds, leaving the 2
    // ms of the second run's end block. In the second it was sent 10 ms after the start and came
    // at 50, so it stays and its 40 ms are the largest.
    const Case cases[] = {
        {kOpenedNs - 750000 * kMs, 3, 0, 2000},
        {kOpenedNs + 10 * kMs, 0, 40, 40000},
    };
    for (const Case &c : cases) {
        auto tally = std::make_unique<TestTally>();
        TestTallyStart(tally.get(), Settings(), kBoot);
        TestTallySetAsideFrom(tally.get(), kOpenedNs, kAtOnceNs);
        // Each call builds one block and hands it over whole, so the time it was sent and the time
        // it came can be set apart from each other, which a stream made from steps does not allow.
        const auto take = [&](uint32_t run, uint32_t sequence, bool end, uint64_t sent_ns,
                              uint64_t at_ns) {
            TestBlock block = Data(sequence, run);
            block.kind = end ? TestBlockKind::kEnd : TestBlockKind::kData;
            block.boot = kBoot;
            block.sent_ns = sent_ns;
            const Bytes wire = Wire(block);
            TestTallyTake(tally.get(), wire.data(), wire.size(), at_ns, nullptr, nullptr);
        };
        const uint64_t at = kOpenedNs + 50 * kMs;
        take(1, 40, false, c.old_sent_ns, at);
        take(1, 41, false, c.old_sent_ns, at);
        // The first run ends within the first second in both rows, and by arrival times alone it
        // would be set aside in both. Only the send time tells them apart.
        take(1, 42, true, c.old_sent_ns, at);
        take(2, 0, false, at + 2000 * kMs, at + 2001 * kMs);
        take(2, 1, true, at + 2000 * kMs, at + 2002 * kMs);
        EXPECT_EQ(tally->set_aside, c.set_aside) << Describe(*tally);
        EXPECT_EQ(tally->first_sequence, c.first_sequence);
        EXPECT_EQ(tally->run_latency.max_us, c.max_us);
        EXPECT_TRUE(TestTallyPassed(*tally)) << Describe(*tally);
    }
}

// ---- The block the receiver's stop cuts ----

TEST(TestTally, TheBlockTheReceiversStopCutsIsLeftOut) {
    struct Case {
        const char *name;
        size_t cut;         // bytes of block 3 that came
        // Held bytes that came at or after this time count as still coming. The rows use the
        // arrival time itself and one nanosecond more, so they pin down both sides of the limit.
        uint64_t recent_ns; // held bytes that came before it stopped coming
        uint64_t left_out, damaged, missing, stray;
    };
    const uint64_t kCameNs = 5000;
    const Case cases[] = {
        {"StillComing", 50, kCameNs, 1, 0, 0, 0},
        {"AMarkersStart", 3, kCameNs, 1, 0, 0, 0},
        {"StoppedComingBefore", 50, kCameNs + 1, 0, 1, 50, 0},
        {"AMarkersStartThatStopped", 3, kCameNs + 1, 0, 0, 0, 3},
        {"NothingHeld", 0, kCameNs, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        Bytes stream = Stream("0 1 2 3");
        // Block 3 is the last of the stream, so taking off a whole block and adding c.cut leaves
        // just its first bytes: 400 - 100 + 50 is 350. A cut of 0 ends the stream cleanly after
        // block 2.
        stream.resize(stream.size() - kTestBlockBytes + c.cut);
        auto tally = std::make_unique<TestTally>();
        TestTallyStart(tally.get(), Settings(), 0);
        TestTallyTake(tally.get(), stream.data(), stream.size(), kCameNs, nullptr, nullptr);
        // This has to come before the flush, which judges whatever is still held: 50 bytes would
        // become a damaged block with 50 missing, and 3 bytes of a marker would become stray.
        TestTallyLeaveOut(tally.get(), c.recent_ns);
        TestTallyFlush(tally.get(), kCameNs + 10);
        EXPECT_EQ(tally->left_out, c.left_out) << c.name << ": " << Describe(*tally);
        EXPECT_EQ(tally->counts.damaged, c.damaged) << c.name;
        EXPECT_EQ(tally->counts.missing_bytes, c.missing) << c.name;
        EXPECT_EQ(tally->counts.stray_bytes, c.stray) << c.name;
        // Block 3 is never called lost, whichever way it went, so a receiver that is stopped in
        // the middle of a block does not blame the line for it.
        EXPECT_EQ(tally->counts.lost, 0u) << c.name;
        EXPECT_EQ(tally->counts.good, 3u) << c.name;
        EXPECT_EQ(tally->held_count, 0u) << c.name;
    }
}

// ---- The summary's notes ----

std::string Written(const TestTally &tally, bool json, bool summary) {
    char *text = nullptr;
    size_t size = 0;
    // The stream grows its own buffer in memory, so the report can be tested through the same FILE
    // interface it is printed with, and without a file on disk.
    FILE *out = open_memstream(&text, &size);
    TestReportLine line;
    line.json = json;
    line.summary = summary;
    TestReportWrite(tally, line, out);
    // The text and its size are only sure to be up to date once the stream is closed or flushed,
    // so the close must come before the copy. The buffer outlives the stream and is left to the
    // caller to free.
    fclose(out);
    std::string written(text, size);
    free(text);
    return written;
}

TEST(TestReport, TheSummarySaysWhatWasSetAsideLeftOutAndWhyTheEndFailed) {
    struct Case {
        const char *steps;
        uint64_t set_aside, left_out;
        // Text and JSON differ when there is nothing to say: the text leaves a note out, while the
        // JSON summary has both counts even at 0. The rows also cover the wording for one block
        // and for several.
        const char *text; // "" for none of the notes
        const char *json;
    };
    const Case cases[] = {
        {"0 1 e2", 0, 0, "", ", \"set_aside\": 0, \"left_out\": 0}"},
        {"0 1 e2", 7, 1,
         "; set aside 7 blocks of an earlier run; left out 1 block cut by the receiver's stop\n",
         ", \"set_aside\": 7, \"left_out\": 1}"},
        {"0 1 e2", 1, 0, "; set aside 1 block of an earlier run\n",
         ", \"set_aside\": 1, \"left_out\": 0}"},
        {"0 1 e2 e3", 0, 0,
         "; fails: two end blocks of one run disagree (one says 2 blocks were sent, another "
         "3)\n",
         ", \"reason\": \"two end blocks of one run disagree (one says 2 blocks were sent, another "
         "3)\"}"},
    };
    for (const Case &c : cases) {
        auto tally = Tally(Stream(c.steps), Feed::kWhole);
        // Both counts are written straight into a finished tally, since the report only reads
        // them; how they come about is tested further up.
        tally->set_aside = c.set_aside;
        tally->left_out = c.left_out;
        const std::string text = Written(*tally, false, true);
        const std::string json = Written(*tally, true, true);
        if (*c.text != '\0') {
            EXPECT_NE(text.find(c.text), std::string::npos) << text;
        } else {
            // A row without notes has to look for each of the three separately, because an empty
            // string would be found in any text and prove nothing.
            EXPECT_EQ(text.find("; set aside"), std::string::npos) << text;
            EXPECT_EQ(text.find("; left out"), std::string::npos) << text;
            EXPECT_EQ(text.find("; fails"), std::string::npos) << text;
        }
        EXPECT_NE(json.find(c.json), std::string::npos) << json;
        // An interval line has none of them.
        EXPECT_EQ(Written(*tally, true, false).find("set_aside"), std::string::npos);
        EXPECT_EQ(Written(*tally, false, false).find("; fails"), std::string::npos);
    }
}

} // namespace
} // namespace wiretest
