// SPDX-License-Identifier: MIT
// The link test's blocks as bytes, for the tests of the blocks and of the tally: a block's
// wire bytes, a data block of a run, the header behind wire bytes and back.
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
const size_t kPayloadWireAt = kTestHeaderBytes;
const size_t kPayloadBytes = kTestBlockBytes - kTestHeaderBytes; // unless told
const uint64_t kPayloadBits = kPayloadBytes * 8;                 // a block's, at 8 data bits
const size_t kHeaderCrcAt = 25;                                  // in the header

// The settings of a receiver and sender given data_bits, soft and block_bytes.
inline TestSettings Settings(unsigned data_bits = 8, bool soft = false,
                             size_t block_bytes = kTestBlockBytes) {
    TestSettings settings;
    settings.data_bits = data_bits;
    settings.soft = soft;
    settings.block_bytes = block_bytes;
    return settings;
}

// The wire bytes of block.
inline Bytes Wire(const TestBlock &block, const TestSettings &settings = Settings()) {
    Bytes wire(settings.block_bytes);
    TestBlockEncode(block, settings, wire.data());
    return wire;
}

// Data block sequence of run, sent at sequence milliseconds.
inline TestBlock Data(uint32_t sequence, uint32_t run = kRun) {
    TestBlock block;
    block.sequence = sequence;
    block.run = run;
    block.sent_ns = 1000000ull * sequence;
    return block;
}

// The header bytes behind a block's wire bytes.
inline Bytes HeaderOf(const Bytes &wire) {
    Bytes header(kTestHeaderContentBytes);
    for (size_t i = 0; i < kTestHeaderContentBytes; ++i) {
        header[i] = static_cast<uint8_t>(wire[4 + 2 * i] << 4 | wire[5 + 2 * i]);
    }
    return header;
}

// wire with its header given as header, its CRC made to hold.
inline Bytes WithHeader(Bytes wire, Bytes header) {
    const uint32_t crc = TestCrc32c(header.data(), kHeaderCrcAt);
    for (int i = 0; i < 4; ++i) {
        header[kHeaderCrcAt + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    }
    for (size_t i = 0; i < kTestHeaderContentBytes; ++i) {
        wire[4 + 2 * i] = static_cast<uint8_t>(header[i] >> 4);
        wire[5 + 2 * i] = static_cast<uint8_t>(header[i] & 0x0f);
    }
    return wire;
}

// Whether wire reads back as a block of settings, given in block.
inline bool Decodes(const Bytes &wire, TestBlock *block = nullptr,
                    const TestSettings &settings = Settings()) {
    if (wire.size() != settings.block_bytes) {
        return false;
    }
    return TestBlockDecode(wire.data(), settings, block);
}

} // namespace wiretest

#endif
