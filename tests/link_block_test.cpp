// SPDX-License-Identifier: MIT
// The link test's blocks in-process: their bytes, the CRC, reading them back, and the
// boot tag.

#include "link_blocks.h"
#include "link_check/link_block.h"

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

TEST(TestBlock, EveryByteFitsFiveBitsLeavesSoftFlowControlAloneAndTheMarkerStartsIt) {
    std::mt19937_64 random(7);
    for (int i = 0; i < 5000; ++i) {
        TestBlock block;
        block.kind = (i % 5 == 0) ? TestBlockKind::kEnd : TestBlockKind::kData;
        block.sequence = static_cast<uint32_t>(i < 100 ? i : random());
        block.run = static_cast<uint32_t>(random());
        block.boot = static_cast<uint32_t>(random());
        block.sent_ns = random();
        const Bytes wire = Wire(block);
        ASSERT_EQ(wire.size(), kTestBlockBytes);
        for (size_t at = 0; at < wire.size(); ++at) {
            ASSERT_LT(wire[at], 0x20) << "block " << i << " byte " << at;
            ASSERT_NE(wire[at], 0x11) << "block " << i << " byte " << at;
            ASSERT_NE(wire[at], 0x13) << "block " << i << " byte " << at;
            if (at < kTestMarkerBytes) {
                ASSERT_EQ(wire[at], kTestMarker[at]);
            } else {
                ASSERT_LT(wire[at], 0x10) << "block " << i << " byte " << at;
            }
        }
    }
}

TEST(TestBlock, RoundTrip) {
    const TestBlock blocks[] = {
        Data(0),
        Data(0xffffffffu, 0xffffffffu),
        {TestBlockKind::kEnd, 12345, 0x01020304u, 0xdeadbeefu, 0x0102030405060708ull},
        {TestBlockKind::kData, 0x80000001u, 0, 0, 0xffffffffffffffffull},
    };
    for (const TestBlock &sent : blocks) {
        TestBlock got;
        ASSERT_TRUE(Decodes(Wire(sent), &got)) << sent.sequence;
        EXPECT_EQ(got.kind, sent.kind);
        EXPECT_EQ(got.sequence, sent.sequence);
        EXPECT_EQ(got.run, sent.run);
        EXPECT_EQ(got.boot, sent.boot);
        EXPECT_EQ(got.sent_ns, sent.sent_ns);
    }
    // Numbers in network byte order, the payload where it belongs.
    const Bytes content = ContentOf(Wire(blocks[2]));
    EXPECT_EQ(content[0], kTestBlockVersion);
    EXPECT_EQ(content[1], 1);
    EXPECT_EQ(
        Bytes(content.begin() + 2, content.begin() + 22),
        Bytes({0, 0, 0x30, 0x39, 1, 2, 3, 4, 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8}));
    uint8_t payload[kTestPayloadBytes];
    TestPayload(12345, payload);
    EXPECT_EQ(Bytes(content.begin() + 22, content.begin() + 44),
              Bytes(payload, payload + kTestPayloadBytes));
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
    uint8_t a[kTestPayloadBytes], b[kTestPayloadBytes], c[kTestPayloadBytes];
    TestPayload(41, a);
    TestPayload(41, b);
    TestPayload(42, c);
    EXPECT_EQ(0, memcmp(a, b, sizeof a));
    EXPECT_NE(0, memcmp(a, c, sizeof a));
    TestBlock other = Data(41, 99);
    other.sent_ns = 7;
    const Bytes one = Wire(Data(41));
    const Bytes two = Wire(other);
    EXPECT_TRUE(
        std::equal(one.begin() + kPayloadWireAt, one.begin() + 92, two.begin() + kPayloadWireAt));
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

TEST(TestBlock, AnotherVersionOrKindIsForeign) {
    const Bytes ours = ContentOf(Wire(Data(5)));
    struct Case {
        size_t at;
        uint8_t value;
    };
    const Case cases[] = {{0, 2}, {0, 0}, {0, 0xff}, {1, 2}, {1, 0x80}};
    for (const Case &c : cases) {
        Bytes content = ours;
        content[c.at] = c.value;
        const Bytes wire = WireOf(content);
        EXPECT_FALSE(Decodes(wire)) << c.at << " " << int(c.value);
        uint8_t bytes[kTestBlockBytes];
        std::copy(wire.begin(), wire.end(), bytes);
        EXPECT_EQ(TestBlockCheck(bytes, nullptr), TestBlockRead::kForeign);
    }
    EXPECT_TRUE(Decodes(WireOf(ours))); // the same content with its own CRC reads back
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
