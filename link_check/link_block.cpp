// SPDX-License-Identifier: MIT
// link_block.cpp - the link test's blocks: CRC-32C, the payload, and a block's wire bytes
// built and read back.
#include "link_check/link_block.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

// CRC-32C, reflected: the polynomial 0x1EDC6F41 bit-reversed.
const uint32_t kCrc32cPolynomial = 0x82F63B78u;

// entry[b] is what eight single-bit steps make of the low byte b, so TestCrc32c can take a whole
// byte per step.
struct CrcTable {
    uint32_t entry[256];
};

constexpr CrcTable MakeCrcTable() {
    CrcTable table = {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            // The register shifts right because the CRC is reflected, low bit first. For i = 128,
            // seven plain shifts leave 1 and the eighth step gives 0x82F63B78, the polynomial
            // itself.
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ kCrc32cPolynomial : crc >> 1;
        }
        table.entry[i] = crc;
    }
    return table;
}

// Built by the compiler: nothing to set up at run time, and no static initializer.
constexpr CrcTable kCrcTable = MakeCrcTable();

// The header's bytes (see link_block.h).
const size_t kVersionAt = 0;
// The low four bits hold the kind, the high four the port's high four bits.
const size_t kKindAt = 1;
// Bits 0 and 1 hold data_bits less 5, bit 2 is kSoftBit, and bits 4 to 7 are the port's low four
// bits.
const size_t kSettingsAt = 2;
const size_t kLengthAt = 3;
const size_t kSequenceAt = 5;
const size_t kRunAt = 9;
const size_t kBootAt = 13;
const size_t kSentAt = 17;
// The CRC covers the 25 bytes before it, so a field added after it would go unchecked.
const size_t kCrcAt = 25;
const uint8_t kSoftBit = 0x04;
const uint8_t kXon = 0x11;
const uint8_t kXoff = 0x13;

// Numbers are stored high byte first, filled from the last byte back, so the header is the same
// whatever the host's byte order.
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
    // Starting from all ones makes leading zero bytes change the result. With the final inversion,
    // an empty input gives 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc = kCrcTable.entry[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// The bytes depend on the sequence and the settings alone, so TestBlockCheck can rebuild what was
// sent without a copy of it. Any change to how they are drawn must reach both ends of the link.
void TestPayload(uint32_t sequence, const TestSettings &settings, uint8_t *payload, size_t len) {
    // data_bits of 5 gives 0x1F, 7 gives 0x7F, 8 gives 0xFF, so no payload byte has a bit above
    // the character size.
    const uint8_t mask = static_cast<uint8_t>((1u << settings.data_bits) - 1u);
    uint64_t state = sequence;
    uint64_t word = 0;
    unsigned left = 0; // bytes of word not taken yet
    for (size_t i = 0; i < len; ++i) {
        uint8_t value;
        do {
            if (left == 0) {
                word = SplitMix(&state);
                left = 8;
            }
            // Bytes are taken from the low end of word by shifting, not through memory, which
            // keeps the payload independent of byte order.
            value = static_cast<uint8_t>(word & mask);
            word >>= 8;
            // Under soft flow control a value equal to XON or XOFF is drawn again. The test
            // follows the mask, since with 7 data bits 0x91 becomes 0x11. A rejected byte is used
            // up, shifting all that follow.
            --left;
        } while (settings.soft && (value == kXon || value == kXoff));
        payload[i] = value;
    }
}

// wire must have room for settings.block_bytes, which must be no less than kTestHeaderBytes, or
// the payload length at the end wraps round.
void TestBlockEncode(const TestBlock &block, const TestSettings &settings, uint8_t *wire) {
    uint8_t header[kTestHeaderContentBytes];
    header[kVersionAt] = kTestBlockVersion;
    // The port is split over two bytes: port 0xA3 with kind 1 gives 0xA1 here, and with 8 data
    // bits and soft the settings byte is 0x37.
    header[kKindAt] =
        static_cast<uint8_t>((block.port & 0xF0u) | (static_cast<uint8_t>(block.kind) & 0x0Fu));
    header[kSettingsAt] =
        static_cast<uint8_t>((block.port & 0x0Fu) << 4 | ((settings.data_bits - 5) & 0x03u) |
                             (settings.soft ? kSoftBit : 0));
    header[kLengthAt] = static_cast<uint8_t>(settings.block_bytes >> 8);
    header[kLengthAt + 1] = static_cast<uint8_t>(settings.block_bytes);
    Put32(header + kSequenceAt, block.sequence);
    Put32(header + kRunAt, block.run);
    Put32(header + kBootAt, block.boot);
    Put64(header + kSentAt, block.sent_ns);
    // Taken last, once every field before it is filled in.
    Put32(header + kCrcAt, TestCrc32c(header, kCrcAt));

    for (size_t i = 0; i < kTestMarkerBytes; ++i) {
        wire[i] = kTestMarker[i];
    }
    for (size_t i = 0; i < kTestHeaderContentBytes; ++i) {
        // Each header byte travels as two bytes of 0 to 15, high half first. These fit in 5 data
        // bits and can't equal XON or XOFF, so the header passes under any settings.
        wire[kTestMarkerBytes + 2 * i] = static_cast<uint8_t>(header[i] >> 4);
        wire[kTestMarkerBytes + 2 * i + 1] = static_cast<uint8_t>(header[i] & 0x0Fu);
    }
    TestPayload(block.sequence, settings, wire + kTestHeaderBytes,
                settings.block_bytes - kTestHeaderBytes);
}

// Needs no settings beforehand, as the header tells its own. block and settings may each be null,
// and are written only when the result is kIntact.
TestBlockRead TestHeaderRead(const uint8_t *wire, TestBlock *block, TestSettings *settings) {
    if (!TestMarkerAt(wire)) {
        return TestBlockRead::kDamaged;
    }
    uint8_t header[kTestHeaderContentBytes];
    for (size_t i = 0; i < kTestHeaderContentBytes; ++i) {
        // Only the low four bits are used here, so stray high bits don't hide a readable header;
        // TestBlockCheck refuses them later.
        header[i] = static_cast<uint8_t>((wire[kTestMarkerBytes + 2 * i] & 0x0Fu) << 4 |
                                         (wire[kTestMarkerBytes + 2 * i + 1] & 0x0Fu));
    }
    if (TestCrc32c(header, kCrcAt) != Get32(header + kCrcAt)) {
        return TestBlockRead::kDamaged;
    }
    const uint8_t kind = header[kKindAt] & 0x0Fu;
    // Tested after the CRC, so kForeign means a header that arrived whole but has another version
    // or an unknown kind.
    if (header[kVersionAt] != kTestBlockVersion ||
        kind > static_cast<uint8_t>(TestBlockKind::kName)) {
        return TestBlockRead::kForeign;
    }
    if (block != nullptr) {
        block->kind = static_cast<TestBlockKind>(kind);
        block->sequence = Get32(header + kSequenceAt);
        block->run = Get32(header + kRunAt);
        block->boot = Get32(header + kBootAt);
        block->sent_ns = Get64(header + kSentAt);
        block->port = static_cast<uint8_t>((header[kKindAt] & 0xF0u) | header[kSettingsAt] >> 4);
    }
    if (settings != nullptr) {
        settings->data_bits = 5 + (header[kSettingsAt] & 0x03u);
        settings->soft = (header[kSettingsAt] & kSoftBit) != 0;
        settings->block_bytes = static_cast<size_t>(header[kLengthAt]) << 8 | header[kLengthAt + 1];
    }
    return TestBlockRead::kIntact;
}

TestBlockRead TestBlockCheck(const uint8_t *wire, const TestSettings &ours, TestBlock *block,
                             TestSettings *theirs) {
    TestBlock read;
    TestSettings said;
    const TestBlockRead header = TestHeaderRead(wire, &read, &said);
    if (header != TestBlockRead::kIntact) {
        return header;
    }
    // Settled before the payload is looked at, because its length and contents are rebuilt from
    // ours.
    if (said.data_bits != ours.data_bits || said.soft != ours.soft ||
        said.block_bytes != ours.block_bytes) {
        if (theirs != nullptr) {
            *theirs = said;
        }
        return TestBlockRead::kOtherSettings;
    }
    for (size_t i = 0; i < kTestMarkerBytes; ++i) {
        if (wire[i] != kTestMarker[i]) {
            return TestBlockRead::kDamaged;
        }
    }
    for (size_t i = kTestMarkerBytes; i < kTestHeaderBytes; ++i) {
        // The header's CRC can't see these high bits, since TestHeaderRead masked them off.
        if (wire[i] > 0x0Fu) {
            return TestBlockRead::kDamaged;
        }
    }
    uint8_t payload[kTestMostBlockBytes];
    // ours.block_bytes must lie between kTestHeaderBytes and what the payload buffer can take.
    const size_t len = ours.block_bytes - kTestHeaderBytes;
    TestPayload(read.sequence, ours, payload, len);
    if (memcmp(payload, wire + kTestHeaderBytes, len) != 0) {
        return TestBlockRead::kDamaged;
    }
    // block is filled only for a wholly intact block, theirs only for kOtherSettings.
    if (block != nullptr) {
        *block = read;
    }
    return TestBlockRead::kIntact;
}

bool TestBlockDecode(const uint8_t *wire, const TestSettings &ours, TestBlock *block) {
    return TestBlockCheck(wire, ours, block, nullptr) == TestBlockRead::kIntact;
}

// The tag is the first eight hex digits of the kernel's boot id, the same for every process until
// the next boot. 0 stands for an id that can't be read.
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
    // A read may return fewer bytes than asked or be interrupted, so it goes on until all eight
    // are in, the file ends or an error comes.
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
        // The first digit ends up highest: "1a2b3c4d" gives 0x1A2B3C4D.
        tag = tag << 4 | static_cast<uint32_t>(digit);
    }
    return tag;
}
