// SPDX-License-Identifier: MIT
// The link test's blocks as bytes, for the tests of the blocks and of the tally: a block's
// wire bytes, a data block of a run, the content behind wire bytes and back.
#ifndef LINK_BLOCKS_H
#define LINK_BLOCKS_H

#include "link_check/link_block.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace wiretest {

using Bytes = std::vector<uint8_t>;

const uint32_t kRun = 0x5eed0001u;
const uint64_t kPayloadBits = 2 * kTestPayloadBytes * 8; // a block's, at 8 data bits
const size_t kPayloadWireAt = kTestMarkerBytes + 2 * kTestPayloadOffset;

// The wire bytes of block.
inline Bytes Wire(const TestBlock &block) {
    uint8_t wire[kTestBlockBytes];
    TestBlockEncode(block, wire);
    return Bytes(wire, wire + kTestBlockBytes);
}

// Data block sequence of run, sent at sequence milliseconds.
inline TestBlock Data(uint32_t sequence, uint32_t run = kRun) {
    TestBlock block;
    block.sequence = sequence;
    block.run = run;
    block.sent_ns = 1000000ull * sequence;
    return block;
}

// The 48 content bytes behind a block's wire bytes.
inline Bytes ContentOf(const Bytes &wire) {
    Bytes content(kTestContentBytes);
    for (size_t i = 0; i < kTestContentBytes; ++i) {
        content[i] = static_cast<uint8_t>(wire[4 + 2 * i] << 4 | wire[5 + 2 * i]);
    }
    return content;
}

// The wire bytes of content, its CRC made to hold.
inline Bytes WireOf(Bytes content) {
    const uint32_t crc = TestCrc32c(content.data(), 44);
    for (int i = 0; i < 4; ++i) {
        content[44 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
    Bytes wire(kTestMarker, kTestMarker + kTestMarkerBytes);
    for (const uint8_t byte : content) {
        wire.push_back(static_cast<uint8_t>(byte >> 4));
        wire.push_back(static_cast<uint8_t>(byte & 0x0f));
    }
    return wire;
}

// Whether wire reads back as a block, given in block.
inline bool Decodes(const Bytes &wire, TestBlock *block = nullptr) {
    uint8_t bytes[kTestBlockBytes];
    std::copy(wire.begin(), wire.end(), bytes);
    return TestBlockDecode(bytes, block);
}

} // namespace wiretest

#endif
