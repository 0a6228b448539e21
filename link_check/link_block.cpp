// SPDX-License-Identifier: MIT
// link_block.cpp - the link test's blocks: CRC-32C, the payload, and the 100 wire bytes
// built and read back.
#include "link_check/link_block.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// CRC-32C, reflected: the polynomial 0x1EDC6F41 bit-reversed.
const uint32_t kCrc32cPolynomial = 0x82F63B78u;

struct CrcTable {
    uint32_t entry[256];
};

constexpr CrcTable MakeCrcTable() {
    CrcTable table = {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ kCrc32cPolynomial : crc >> 1;
        }
        table.entry[i] = crc;
    }
    return table;
}

// Built by the compiler: nothing to set up at run time, and no static initializer.
constexpr CrcTable kCrcTable = MakeCrcTable();

// The content bytes of a block (see link_block.h).
const size_t kVersionAt = 0;
const size_t kKindAt = 1;
const size_t kSequenceAt = 2;
const size_t kRunAt = 6;
const size_t kBootAt = 10;
const size_t kSentAt = 14;
const size_t kCrcAt = 44;

void Put32(uint8_t *at, uint32_t value) {
    for (int i = 3; i >= 0; --i) {
        at[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

void Put64(uint8_t *at, uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        at[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

uint32_t Get32(const uint8_t *at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

uint64_t Get64(const uint8_t *at) {
    return static_cast<uint64_t>(Get32(at)) << 32 | Get32(at + 4);
}

// splitmix64: a good spread of bits from consecutive seeds.
uint64_t SplitMix(uint64_t *state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

uint32_t TestCrc32c(const uint8_t *bytes, size_t len) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc = kCrcTable.entry[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

void TestPayload(uint32_t sequence, uint8_t (&payload)[kTestPayloadBytes]) {
    uint64_t state = sequence;
    for (size_t i = 0; i < kTestPayloadBytes; i += 8) {
        uint64_t word = SplitMix(&state);
        for (size_t j = i; j < i + 8 && j < kTestPayloadBytes; ++j) {
            payload[j] = static_cast<uint8_t>(word);
            word >>= 8;
        }
    }
}

void TestBlockEncode(const TestBlock &block, uint8_t (&wire)[kTestBlockBytes]) {
    uint8_t content[kTestContentBytes];
    content[kVersionAt] = kTestBlockVersion;
    content[kKindAt] = static_cast<uint8_t>(block.kind);
    Put32(content + kSequenceAt, block.sequence);
    Put32(content + kRunAt, block.run);
    Put32(content + kBootAt, block.boot);
    Put64(content + kSentAt, block.sent_ns);
    uint8_t payload[kTestPayloadBytes];
    TestPayload(block.sequence, payload);
    for (size_t i = 0; i < kTestPayloadBytes; ++i) {
        content[kTestPayloadOffset + i] = payload[i];
    }
    Put32(content + kCrcAt, TestCrc32c(content, kCrcAt));

    for (size_t i = 0; i < kTestMarkerBytes; ++i) {
        wire[i] = kTestMarker[i];
    }
    for (size_t i = 0; i < kTestContentBytes; ++i) {
        wire[kTestMarkerBytes + 2 * i] = static_cast<uint8_t>(content[i] >> 4);
        wire[kTestMarkerBytes + 2 * i + 1] = static_cast<uint8_t>(content[i] & 0x0Fu);
    }
}

TestBlockRead TestBlockCheck(const uint8_t (&wire)[kTestBlockBytes], TestBlock *block) {
    for (size_t i = 0; i < kTestMarkerBytes; ++i) {
        if (wire[i] != kTestMarker[i]) {
            return TestBlockRead::kDamaged;
        }
    }
    uint8_t content[kTestContentBytes];
    for (size_t i = 0; i < kTestContentBytes; ++i) {
        const uint8_t high = wire[kTestMarkerBytes + 2 * i];
        const uint8_t low = wire[kTestMarkerBytes + 2 * i + 1];
        if ((high | low) > 0x0Fu) {
            return TestBlockRead::kDamaged;
        }
        content[i] = static_cast<uint8_t>(high << 4 | low);
    }
    if (TestCrc32c(content, kCrcAt) != Get32(content + kCrcAt)) {
        return TestBlockRead::kDamaged;
    }
    const uint8_t kind = content[kKindAt];
    if (content[kVersionAt] != kTestBlockVersion ||
        (kind != static_cast<uint8_t>(TestBlockKind::kData) &&
         kind != static_cast<uint8_t>(TestBlockKind::kEnd))) {
        return TestBlockRead::kForeign;
    }
    if (block != nullptr) {
        block->kind = static_cast<TestBlockKind>(kind);
        block->sequence = Get32(content + kSequenceAt);
        block->run = Get32(content + kRunAt);
        block->boot = Get32(content + kBootAt);
        block->sent_ns = Get64(content + kSentAt);
    }
    return TestBlockRead::kIntact;
}

bool TestBlockDecode(const uint8_t (&wire)[kTestBlockBytes], TestBlock *block) {
    return TestBlockCheck(wire, block) == TestBlockRead::kIntact;
}

uint32_t TestBootTag() {
    int fd;
    do {
        fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return 0;
    }
    char text[8];
    size_t got = 0;
    while (got < sizeof text) {
        const ssize_t n = read(fd, text + got, sizeof text - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < sizeof text) {
        return 0;
    }
    uint32_t tag = 0;
    for (const char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0) {
            return 0;
        }
        tag = tag << 4 | static_cast<uint32_t>(digit);
    }
    return tag;
}
