// SPDX-License-Identifier: MIT
// The link test's blocks in-process: their bytes, the CRC, reading them back, and the
// boot tag.

#include "link_blocks.h"
#include "link_check/link_block.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

// ---- The blocks ----

struct LayoutCase {
    const char *name;
    TestSettings settings;
    size_t values; // the payload values the settings allow
};

void PrintTo(const LayoutCase &c, std::ostream *out) {
    *out << c.name;
}

class TestBlockLayout : public testing::TestWithParam<LayoutCase> {};

// The marker and header in nibbles; the payload every value the data bits allow (but XON
// and XOFF under soft flow control), each bit position both 0 and 1 in every block.
TEST_P(TestBlockLayout, HeaderInNibblesPayloadEveryValueEveryBitBothWays) {
    const LayoutCase &c = GetParam();
    const unsigned mask = (1u << c.settings.data_bits) - 1;
    std::mt19937_64 random(7);
    std::vector<bool> seen(256);
    for (int i = 0; i < 3000; ++i) {
        TestBlock block;
        block.kind = (i % 5 == 0) ? TestBlockKind::kEnd : TestBlockKind::kData;
        block.sequence = static_cast<uint32_t>(i < 100 ? i : random());
        block.run = static_cast<uint32_t>(random());
        block.boot = static_cast<uint32_t>(random());
        block.sent_ns = random();
        block.port = static_cast<uint8_t>(i % 16);
        const Bytes wire = Wire(block, c.settings);
        ASSERT_EQ(wire.size(), c.settings.block_bytes);
        unsigned ones = 0, zeros = 0;
        for (size_t at = 0; at < wire.size(); ++at) {
            if (at < kTestMarkerBytes) {
                ASSERT_EQ(wire[at], kTestMarker[at]);
            } else if (at < kTestHeaderBytes) {
                ASSERT_LT(wire[at], 0x10) << "block " << i << " byte " << at;
            } else {
                ASSERT_EQ(wire[at] & ~mask, 0u) << "block " << i << " byte " << at;
                if (c.settings.soft) {
                    ASSERT_NE(wire[at], 0x11) << "block " << i << " byte " << at;
                    ASSERT_NE(wire[at], 0x13) << "block " << i << " byte " << at;
                }
                seen[wire[at]] = true;
                ones |= wire[at];
                zeros |= ~wire[at] & mask;
            }
        }
        ASSERT_EQ(ones, mask) << "block " << i;
        ASSERT_EQ(zeros, mask) << "block " << i;
    }
    EXPECT_EQ(static_cast<size_t>(std::count(seen.begin(), seen.end(), true)), c.values);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TestBlockLayout,
    testing::Values(LayoutCase{"EightBits", Settings(8), 256},
                    LayoutCase{"EightBitsSoft", Settings(8, true), 254},
                    LayoutCase{"SevenBits", Settings(7), 128},
                    LayoutCase{"SixBitsSoft", Settings(6, true), 62},
                    LayoutCase{"FiveBits", Settings(5), 32},
                    LayoutCase{"Least", Settings(8, false, kTestLeastBlockBytes), 256},
                    LayoutCase{"Most", Settings(8, false, kTestMostBlockBytes), 256}),
    [](const testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

TEST(TestBlock, RoundTrip) {
    const TestBlock blocks[] = {
        Data(0),
        Data(0xffffffffu, 0xffffffffu),
        {TestBlockKind::kEnd, 12345, 0x01020304u, 0xdeadbeefu, 0x0102030405060708ull, 0},
        {TestBlockKind::kData, 0x80000001u, 0, 0, 0xffffffffffffffffull, 15},
    };
    for (const TestSettings &settings :
         {Settings(), Settings(7, true, 300), Settings(5, false, kTestMostBlockBytes)}) {
        for (const TestBlock &sent : blocks) {
            TestBlock got;
            ASSERT_TRUE(Decodes(Wire(sent, settings), &got, settings)) << sent.sequence;
            EXPECT_EQ(got.kind, sent.kind);
            EXPECT_EQ(got.sequence, sent.sequence);
            EXPECT_EQ(got.run, sent.run);
            EXPECT_EQ(got.boot, sent.boot);
            EXPECT_EQ(got.sent_ns, sent.sent_ns);
            EXPECT_EQ(got.port, sent.port);
        }
    }
    // Numbers in network byte order, the settings and the length where they belong.
    TestBlock end = blocks[2];
    end.port = 3;
    const Bytes header = HeaderOf(Wire(end, Settings(7, true, 300)));
    EXPECT_EQ(Bytes(header.begin(), header.begin() + 25), Bytes({kTestBlockVersion,
                                                                 1,
                                                                 0x36,
                                                                 0x01,
                                                                 0x2c,
                                                                 0,
                                                                 0,
                                                                 0x30,
                                                                 0x39,
                                                                 1,
                                                                 2,
                                                                 3,
                                                                 4,
                                                                 0xde,
                                                                 0xad,
                                                                 0xbe,
                                                                 0xef,
                                                                 1,
                                                                 2,
                                                                 3,
                                                                 4,
                                                                 5,
                                                                 6,
                                                                 7,
                                                                 8}));
    const Bytes wire = Wire(end, Settings(7, true, 300));
    Bytes payload(300 - kTestHeaderBytes);
    TestPayload(12345, Settings(7, true, 300), payload.data(), payload.size());
    EXPECT_EQ(Bytes(wire.begin() + kPayloadWireAt, wire.end()), payload);
}

TEST(TestBlock, Crc32cKnownValues) {
    struct Case {
        Bytes bytes;
        uint32_t crc;
    };
    Bytes counting(32);
    for (size_t i = 0; i < counting.size(); ++i) {
        counting[i] = static_cast<uint8_t>(i);
    }
    const std::string check = "123456789";
    const Case cases[] = {
        {Bytes(check.begin(), check.end()), 0xE3069283u},
        {Bytes(), 0},
        {Bytes(32, 0x00), 0x8A9136AAu}, // RFC 3720's iSCSI vectors
        {Bytes(32, 0xff), 0x62A8AB43u},
        {counting, 0x46DD794Eu},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TestCrc32c(c.bytes.data(), c.bytes.size()), c.crc) << c.bytes.size();
    }
}

TEST(TestBlock, PayloadComesFromTheSequenceNumberAlone) {
    uint8_t a[kPayloadBytes], b[kPayloadBytes], c[kPayloadBytes];
    TestPayload(41, Settings(), a, sizeof a);
    TestPayload(41, Settings(), b, sizeof b);
    TestPayload(42, Settings(), c, sizeof c);
    EXPECT_EQ(0, memcmp(a, b, sizeof a));
    EXPECT_NE(0, memcmp(a, c, sizeof a));
    TestBlock other = Data(41, 99);
    other.sent_ns = 7;
    const Bytes one = Wire(Data(41));
    const Bytes two = Wire(other);
    EXPECT_TRUE(std::equal(one.begin() + kPayloadWireAt, one.end(), two.begin() + kPayloadWireAt));
    // A longer block starts with the same payload.
    const Bytes longer = Wire(Data(41), Settings(8, false, 400));
    EXPECT_TRUE(
        std::equal(one.begin() + kPayloadWireAt, one.end(), longer.begin() + kPayloadWireAt));
}

TEST(TestBlock, AnyFlippedBitFailsTheReading) {
    const Bytes wire = Wire(Data(1234));
    for (size_t at = 0; at < kTestBlockBytes; ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes hit = wire;
            hit[at] = static_cast<uint8_t>(hit[at] ^ (1u << bit));
            EXPECT_FALSE(Decodes(hit)) << "byte " << at << " bit " << bit;
        }
    }
}

TestBlockRead Check(const Bytes &wire, const TestSettings &ours = Settings(),
                    TestSettings *theirs = nullptr) {
    return TestBlockCheck(wire.data(), ours, nullptr, theirs);
}

TEST(TestBlock, AnotherVersionOrKindIsForeign) {
    const Bytes wire = Wire(Data(5));
    struct Case {
        size_t at;
        uint8_t value;
    };
    const Case cases[] = {{0, 3}, {0, 1}, {0, 0}, {0, 0xff}, {1, 2}, {1, 0x80}};
    for (const Case &c : cases) {
        Bytes header = HeaderOf(wire);
        header[c.at] = c.value;
        const Bytes other = WithHeader(wire, header);
        EXPECT_FALSE(Decodes(other)) << c.at << " " << int(c.value);
        EXPECT_EQ(Check(other), TestBlockRead::kForeign) << c.at << " " << int(c.value);
    }
    EXPECT_TRUE(Decodes(WithHeader(wire, HeaderOf(wire)))); // its own CRC made again
}

// A block sent with other settings than the receiver's is told as such, with the
// sender's, whether or not its bytes would read back otherwise.
TEST(TestBlock, OtherSettingsAreTold) {
    struct Case {
        TestSettings sent, ours;
    };
    const Case cases[] = {
        {Settings(8), Settings(7)},
        {Settings(7), Settings(8)},
        {Settings(8, true), Settings(8)},
        {Settings(8), Settings(8, true)},
        {Settings(8, false, 200), Settings(8, false, 100)},
        {Settings(8, false, 100), Settings(8, false, 200)},
    };
    for (const Case &c : cases) {
        Bytes wire = Wire(Data(9), c.sent);
        wire.resize(std::max(c.sent.block_bytes, c.ours.block_bytes));
        TestSettings theirs;
        EXPECT_EQ(Check(wire, c.ours, &theirs), TestBlockRead::kOtherSettings);
        EXPECT_EQ(theirs.data_bits, c.sent.data_bits);
        EXPECT_EQ(theirs.soft, c.sent.soft);
        EXPECT_EQ(theirs.block_bytes, c.sent.block_bytes);
    }
}

// The marker and header are read from bits 0-3: stuck high bits leave the block found and
// its header read, but not intact.
TEST(TestBlock, HeaderReadsBackWithBitsFourToSevenStuck) {
    struct Case {
        uint8_t kept, set; // each byte's bits kept, then those set
    };
    const Case cases[] = {{0x0f, 0},    {0x1f, 0},    {0xef, 0},
                          {0xff, 0xf0}, {0xff, 0x80}, {0xff, 0x10}};
    for (const Case &c : cases) {
        Bytes wire = Wire(Data(77));
        for (uint8_t &byte : wire) {
            byte = static_cast<uint8_t>((byte & c.kept) | c.set);
        }
        EXPECT_TRUE(TestMarkerAt(wire.data())) << int(c.kept) << " " << int(c.set);
        TestBlock block;
        ASSERT_EQ(TestHeaderRead(wire.data(), &block, nullptr), TestBlockRead::kIntact)
            << int(c.kept) << " " << int(c.set);
        EXPECT_EQ(block.sequence, 77u);
        EXPECT_EQ(block.run, kRun);
        EXPECT_EQ(Check(wire), TestBlockRead::kDamaged) << int(c.kept) << " " << int(c.set);
    }
}

TEST(TestBlock, BootTagIsTheBootIdsStart) {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    if (!(file >> id)) {
        EXPECT_EQ(TestBootTag(), 0u);
        return;
    }
    EXPECT_EQ(TestBootTag(), static_cast<uint32_t>(std::stoul(id.substr(0, 8), nullptr, 16)));
    EXPECT_NE(TestBootTag(), 0u);
}

} // namespace
} // namespace wiretest
