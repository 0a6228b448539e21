// SPDX-License-Identifier: MIT
// link_block.h - the blocks of the link test (--test), built and read back.
//
// A test block is 100 bytes on the wire, as an ordinary block is:
//
//   wire bytes 0-3    the marker: 0x1e 0x1b 0x1d 0x16
//   wire bytes 4-99   48 content bytes, each as two wire bytes 0x00 to 0x0f, the high
//                     nibble first
//
// and its 48 content bytes, numbers in network byte order (big-endian):
//
//   0       the format version, kTestBlockVersion (a block of another version is stray)
//   1       the kind: 0 a data block, 1 the end block
//   2-5     data: the sequence number, from 0; end: the number of data blocks sent
//   6-9     the run identifier, random at each start of the sender
//   10-13   the first 4 bytes of the sender's boot ID (0 where it has none), so a
//           receiver can tell whether it shares the sender's CLOCK_MONOTONIC
//   14-21   the send time, CLOCK_MONOTONIC in nanoseconds (ClockNowNs, port/clock.h)
//   22-43   the payload: 22 bytes made from the sequence number alone (TestPayload),
//           so a receiver regenerates it and counts the bits that differ
//   44-47   CRC-32C (Castagnoli, reflected, as iSCSI and ext4 use it) of bytes 0-43
//
// Every wire byte is below 0x20, so it fits 5, 6 and 7 data bits whole, and no byte
// depends on the bits above them; no byte is XON (0x11) or XOFF (0x13), so soft flow
// control leaves the stream alone. The marker's bytes are the only ones at 0x10 or
// above, so a receiver finds a block wherever it starts, and text from elsewhere (its
// bytes 0x20 and above) is told apart from blocks.
#ifndef LINK_BLOCK_H
#define LINK_BLOCK_H

#include <stddef.h>
#include <stdint.h>

const size_t kTestBlockBytes = 100;   // on the wire
const size_t kTestMarkerBytes = 4;    // at its start
const size_t kTestContentBytes = 48;  // each as two wire bytes
const size_t kTestPayloadBytes = 22;  // of the content
const size_t kTestPayloadOffset = 22; // in the content
const uint8_t kTestBlockVersion = 1;
inline constexpr uint8_t kTestMarker[kTestMarkerBytes] = {0x1e, 0x1b, 0x1d, 0x16};

enum class TestBlockKind : uint8_t { kData = 0, kEnd = 1 };

// What a block says.
struct TestBlock {
    TestBlockKind kind = TestBlockKind::kData;
    uint32_t sequence = 0; // the end block: the number of data blocks sent
    uint32_t run = 0;
    uint32_t boot = 0;
    uint64_t sent_ns = 0;
};

// CRC-32C of len bytes.
uint32_t TestCrc32c(const uint8_t *bytes, size_t len);

// The payload of the block with this sequence number (the end block's from its count):
// splitmix64 seeded with the sequence number, its words' bytes low first.
void TestPayload(uint32_t sequence, uint8_t (&payload)[kTestPayloadBytes]);

// The 100 wire bytes of block (its payload made from its sequence number).
void TestBlockEncode(const TestBlock &block, uint8_t (&wire)[kTestBlockBytes]);

// Reads the 100 wire bytes of a block back: true, with *block, when every content byte is
// a nibble, the version is ours and the CRC holds.
bool TestBlockDecode(const uint8_t (&wire)[kTestBlockBytes], TestBlock *block);

// How the 100 wire bytes of a block read back.
enum class TestBlockRead : uint8_t {
    kIntact,  // as TestBlockDecode: *block is set
    kForeign, // the marker, nibbles and a CRC that holds, but another version or a kind
              // this version does not know: a block from some other sender, stray
    kDamaged, // anything else
};
TestBlockRead TestBlockCheck(const uint8_t (&wire)[kTestBlockBytes], TestBlock *block);

// The first 4 bytes of this machine's boot ID (Linux: /proc/sys/kernel/random/boot_id),
// 0 where the system tells none.
uint32_t TestBootTag();

#endif
