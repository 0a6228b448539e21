// SPDX-License-Identifier: MIT
// The link test's blocks in-process: their bytes, the CRC, reading them back, and the
// boot tag.

#include "link_blocks.h"
#include "link_check/link_block.h"
#include "link_check/link_names.h"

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
        block.port = static_cast<uint8_t>(i % 256);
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
    // Byte 1's high nibble is the port's number; its low nibble the kind, 0 to 2 known.
    const Case cases[] = {{0, 3}, {0, 1}, {0, 0}, {0, 0xff}, {1, 3}, {1, 0x0f}, {1, 0x83}};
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

// ---- The port's number ----

struct PortCase {
    const char *name;
    unsigned port;
    uint8_t kind_byte, settings_byte; // header bytes 1 and 2 of a data block, 8 bits
};

void PrintTo(const PortCase &c, std::ostream *out) {
    *out << c.name;
}

class TestBlockPort : public testing::TestWithParam<PortCase> {};

// Bits 4-7 in byte 1's high nibble, bits 0-3 in byte 2's, the whole number read back in
// every kind of block.
TEST_P(TestBlockPort, TheWholeNumberGoesAndComesBack) {
    const PortCase &c = GetParam();
    for (const TestBlockKind kind :
         {TestBlockKind::kData, TestBlockKind::kEnd, TestBlockKind::kName}) {
        TestBlock sent = Data(1234);
        sent.kind = kind;
        sent.port = static_cast<uint8_t>(c.port);
        for (const TestSettings &settings : {Settings(), Settings(5, true, kTestLeastBlockBytes)}) {
            const Bytes wire = Wire(sent, settings);
            TestBlock got;
            ASSERT_TRUE(Decodes(wire, &got, settings)) << static_cast<int>(kind);
            EXPECT_EQ(got.port, c.port) << static_cast<int>(kind);
            EXPECT_EQ(got.kind, kind);
            TestBlock read;
            TestSettings said;
            ASSERT_EQ(TestHeaderRead(wire.data(), &read, &said), TestBlockRead::kIntact);
            EXPECT_EQ(read.port, c.port);
            EXPECT_EQ(said.data_bits, settings.data_bits);
            EXPECT_EQ(said.soft, settings.soft);
        }
        if (kind == TestBlockKind::kData) {
            const Bytes header = HeaderOf(Wire(sent));
            EXPECT_EQ(header[1], c.kind_byte);
            EXPECT_EQ(header[2], c.settings_byte);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, TestBlockPort,
    testing::Values(PortCase{"Port0", 0, 0x00, 0x03}, PortCase{"Port15", 15, 0x00, 0xf3},
                    PortCase{"Port16", 16, 0x10, 0x03}, PortCase{"Port63", 63, 0x30, 0xf3},
                    PortCase{"Port255", 255, 0xf0, 0xf3}),
    [](const testing::TestParamInfo<PortCase> &info) { return std::string(info.param.name); });

// The wire bytes of block built by hand as blocks were before ports had numbers: byte 1
// the kind alone, byte 2's high nibble 0.
Bytes AsBefore(const TestBlock &block, const TestSettings &settings) {
    Bytes header(kTestHeaderContentBytes);
    header[0] = kTestBlockVersion;
    header[1] = static_cast<uint8_t>(block.kind);
    header[2] = static_cast<uint8_t>((settings.data_bits - 5) | (settings.soft ? 0x04 : 0));
    header[3] = static_cast<uint8_t>(settings.block_bytes >> 8);
    header[4] = static_cast<uint8_t>(settings.block_bytes);
    for (int i = 0; i < 4; ++i) {
        header[5 + i] = static_cast<uint8_t>(block.sequence >> (24 - 8 * i));
        header[9 + i] = static_cast<uint8_t>(block.run >> (24 - 8 * i));
        header[13 + i] = static_cast<uint8_t>(block.boot >> (24 - 8 * i));
    }
    for (int i = 0; i < 8; ++i) {
        header[17 + i] = static_cast<uint8_t>(block.sent_ns >> (56 - 8 * i));
    }
    Bytes wire(settings.block_bytes);
    std::copy(kTestMarker, kTestMarker + kTestMarkerBytes, wire.begin());
    TestPayload(block.sequence, settings, wire.data() + kTestHeaderBytes,
                settings.block_bytes - kTestHeaderBytes);
    return WithHeader(wire, header);
}

// A sender of one port sends port 0: its blocks are byte for byte those of before.
TEST(TestBlock, PortZerosBlocksAreAsBefore) {
    TestBlock end = Data(77, 0xa1b2c3d4u);
    end.kind = TestBlockKind::kEnd;
    end.boot = 0x0badf00du;
    TestBlock high = Data(0xfffffffeu, 0xffffffffu);
    high.boot = 0xffffffffu;
    high.sent_ns = ~0ull;
    for (const TestBlock &block : {Data(0), Data(41), end, high}) {
        for (const TestSettings &settings :
             {Settings(), Settings(7, true, 300), Settings(5, false, kTestMostBlockBytes)}) {
            ASSERT_EQ(block.port, 0);
            EXPECT_TRUE(Wire(block, settings) == AsBefore(block, settings))
                << block.sequence << " at " << settings.data_bits << " bits";
        }
    }
}

// ---- Name blocks ----

// A name of length bytes, none zero, each told by seed.
std::string NameOf(size_t length, unsigned seed = 0) {
    std::string name;
    for (size_t i = 0; i < length; ++i) {
        name += static_cast<char>('!' + (i * 7 + seed * 13) % 90);
    }
    return name;
}

TestBlock Source(uint32_t run = kRun, uint8_t port = 5, uint32_t boot = 0x1a2b3c4du) {
    TestBlock from;
    from.run = run;
    from.port = port;
    from.boot = boot;
    return from;
}

// The name blocks of name from from, each through its wire bytes and back.
std::vector<TestBlock> NameBlocks(const std::string &name, const TestBlock &from = Source()) {
    TestBlock blocks[kTestMostNameBlocks];
    const size_t count = TestNameBlocks(name.c_str(), from, blocks);
    std::vector<TestBlock> read;
    for (size_t i = 0; i < count; ++i) {
        TestBlock got;
        EXPECT_TRUE(Decodes(Wire(blocks[i]), &got)) << i;
        read.push_back(got);
    }
    return read;
}

struct NameCase {
    const char *name;
    size_t length;    // of the name given
    size_t fragments; // the blocks it takes
    size_t sent;      // the bytes of it they carry
};

void PrintTo(const NameCase &c, std::ostream *out) {
    *out << c.name;
}

class TestNameBlocksOf : public testing::TestWithParam<NameCase> {};

// The fragments say their index, their count and the name's length, and carry its bytes,
// zero past the end, with the port's run, boot tag and port.
TEST_P(TestNameBlocksOf, CarryTheNameInFragmentsOfEightBytes) {
    const NameCase &c = GetParam();
    const std::string name = NameOf(c.length);
    const std::vector<TestBlock> blocks = NameBlocks(name);
    ASSERT_EQ(blocks.size(), c.fragments);
    std::string carried;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const TestBlock &block = blocks[i];
        EXPECT_EQ(block.kind, TestBlockKind::kName);
        EXPECT_EQ(block.run, kRun);
        EXPECT_EQ(block.port, 5);
        EXPECT_EQ(block.boot, 0x1a2b3c4du);
        const Bytes header = HeaderOf(Wire(block));
        EXPECT_EQ(header[1], 2);
        EXPECT_EQ(header[5], i);
        EXPECT_EQ(header[6], c.fragments);
        EXPECT_EQ(header[7] << 8 | header[8], static_cast<int>(c.sent));
        carried.append(header.begin() + 17, header.begin() + 25);
    }
    EXPECT_EQ(carried, name.substr(0, c.sent) + std::string(8 * c.fragments - c.sent, '\0'));
}

const NameCase kNames[] = {
    {"OneByte", 1, 1, 1},        {"EightBytes", 8, 1, 8},       {"NineBytes", 9, 2, 9},
    {"MostBytes", 128, 16, 128}, {"LongerIsCut", 300, 16, 128}, {"Empty", 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Names, TestNameBlocksOf, testing::ValuesIn(kNames),
                         [](const testing::TestParamInfo<NameCase> &info) {
                             return std::string(info.param.name);
                         });

class TestNameGathered : public testing::TestWithParam<NameCase> {};

// In any order, and with copies among them: whole with the last fragment not seen before,
// and not before it.
TEST_P(TestNameGathered, InAnyOrderWholeWithItsLastFragment) {
    const NameCase &c = GetParam();
    const std::string name = NameOf(c.length);
    std::vector<TestBlock> blocks = NameBlocks(name);
    std::mt19937 random(11);
    for (int order = 0; order < 20; ++order) {
        std::vector<size_t> at(blocks.size());
        for (size_t i = 0; i < at.size(); ++i) {
            at[i] = i;
        }
        if (order == 1) {
            std::reverse(at.begin(), at.end());
        } else if (order > 1) {
            std::shuffle(at.begin(), at.end(), random);
            at.push_back(at[random() % at.size()]); // a copy, somewhere
            std::shuffle(at.begin(), at.end(), random);
        }
        TestNameSlot slot;
        std::vector<bool> seen(blocks.size());
        size_t distinct = 0;
        for (const size_t i : at) {
            distinct += seen[i] ? 0 : 1;
            seen[i] = true;
            EXPECT_EQ(TestNameTake(&slot, blocks[i]), distinct == blocks.size())
                << "order " << order << ", fragment " << i;
        }
        EXPECT_TRUE(TestNameWhole(slot));
        EXPECT_EQ(std::string(slot.name), name.substr(0, c.sent)) << "order " << order;
        EXPECT_EQ(slot.run, kRun);
        EXPECT_EQ(slot.port, 5);
        EXPECT_EQ(slot.boot, 0x1a2b3c4du);
    }
}

// Every name but the empty one, which has no blocks (the last).
INSTANTIATE_TEST_SUITE_P(Names, TestNameGathered,
                         testing::ValuesIn(kNames, kNames + sizeof kNames / sizeof kNames[0] - 1),
                         [](const testing::TestParamInfo<NameCase> &info) {
                             return std::string(info.param.name);
                         });

// A fragment of another source leaves the slot as it is; one of another name of its
// source starts the name again with it; neither is mixed into the name gathered.
TEST(TestNameSlot, KeepsAnotherSourceAndAnotherNameApart) {
    const std::string name = NameOf(20); // three fragments
    const std::vector<TestBlock> ours = NameBlocks(name);
    struct Case {
        const char *name;
        TestBlock from;
        std::string other; // its name
        bool restarts;     // the slot then gathers the other name
    };
    const Case cases[] = {
        {"AnotherRun", Source(kRun + 1), NameOf(20, 1), false},
        {"AnotherPort", Source(kRun, 6), NameOf(20, 1), false},
        {"AnotherMachine", Source(kRun, 5, 0x99), NameOf(20, 1), false},
        {"AnotherLength", Source(), NameOf(21, 1), true},
        {"AnotherCount", Source(), NameOf(30, 1), true},
    };
    for (const Case &c : cases) {
        const std::vector<TestBlock> theirs = NameBlocks(c.other, c.from);
        TestNameSlot slot;
        EXPECT_FALSE(TestNameTake(&slot, ours[0])) << c.name;
        EXPECT_FALSE(TestNameTake(&slot, ours[2])) << c.name;
        // Taken into ours, it would make a whole name of the wrong bytes.
        EXPECT_FALSE(TestNameTake(&slot, theirs[1])) << c.name;
        // Ours is whole with its own fragment only where the other left the slot alone.
        EXPECT_EQ(TestNameTake(&slot, ours[1]), !c.restarts) << c.name;
        if (c.restarts) {
            // Ours started again with its fragment 1: the rest makes it whole.
            EXPECT_FALSE(TestNameTake(&slot, ours[0])) << c.name;
            EXPECT_TRUE(TestNameTake(&slot, ours[2])) << c.name;
        }
        EXPECT_EQ(std::string(slot.name), name) << c.name;
        EXPECT_EQ(slot.run, kRun) << c.name;
        EXPECT_EQ(slot.port, 5) << c.name;
    }
}

// A block that is no name block, or whose fields do not hold together, is not taken.
TEST(TestNameSlot, TakesNoBlockWhoseFieldsDoNotHold) {
    const std::vector<TestBlock> good = NameBlocks(NameOf(9)); // two fragments
    auto with = [&](uint32_t sequence, uint64_t bytes) {
        TestBlock block = good[1];
        block.sequence = sequence;
        block.sent_ns = bytes;
        return block;
    };
    TestBlock data = good[1];
    data.kind = TestBlockKind::kData;
    TestBlock end = good[1];
    end.kind = TestBlockKind::kEnd;
    const uint64_t last = good[1].sent_ns; // one byte, then zeros
    const TestBlock cases[] = {
        data,
        end,
        with(1u << 24 | 2u << 16 | 9, last | 0xff), // a byte past the end
        with(1u << 24 | 2u << 16 | 9, 0),           // a zero within the name
        with(1u << 24 | 3u << 16 | 9, last),        // a count the length does not take
        with(2u << 24 | 2u << 16 | 9, last),        // an index past the count
        with(0u << 24 | 0u << 16 | 0, 0),           // no length
        with(0u << 24 | 17u << 16 | 129, ~0ull),    // past the longest name
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        TestNameSlot slot;
        EXPECT_FALSE(TestNameTake(&slot, good[0])) << i;
        EXPECT_FALSE(TestNameTake(&slot, cases[i])) << i;
        EXPECT_TRUE(TestNameTake(&slot, good[1])) << i;
        EXPECT_EQ(std::string(slot.name), NameOf(9)) << i;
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
