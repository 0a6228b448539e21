// SPDX-License-Identifier: MIT
// link_block.h - the blocks of the link test (--test), built and read back.
//
// A test block is block_bytes on the wire (--block-bytes, 100 unless told), in two parts:
//
//   wire bytes 0-3     the marker: 0x1e 0x1b 0x1d 0x16
//   wire bytes 4-61    the header: 29 bytes, each as two wire bytes 0x00 to 0x0f, the
//                      high nibble first
//   wire bytes 62-     the payload: every other wire byte, made from the sequence number
//                      alone (TestPayload), so a receiver regenerates it and compares it
//                      bit by bit
//
// The header's bytes, numbers in network byte order (big-endian):
//
//   0       the format version, kTestBlockVersion (a block of another version is stray)
//   1       bits 0-3 the kind: 0 a data block, 1 the end block, 2 a name block; bits 4-7
//           the sending port's number, its bits 4-7
//   2       the settings: the sending port's number, its bits 0-3, in the high nibble;
//           bits 0-1 the data bits less 5; bit 2 set where XON and XOFF are left out of
//           the payload (-f soft)
//   3-4     the block's length on the wire
//   5-8     data: the sequence number, from 0; end: the number of data blocks sent;
//           name: byte 5 the fragment's index, byte 6 the number of fragments, bytes
//           7-8 the name's length in bytes
//   9-12    the run identifier, random at each start of the sender, a port its own
//   13-16   the first 4 bytes of the sender's boot ID (0 where it has none), so a
//           receiver can tell whether it shares the sender's CLOCK_MONOTONIC
//   17-24   data and end: the send time, CLOCK_MONOTONIC in nanoseconds (ClockNowNs,
//           port/clock.h); name: the fragment's 8 bytes of the name (link_names.h)
//   25-28   CRC-32C (Castagnoli, reflected, as iSCSI and ext4 use it) of bytes 0-24
//
// The port's number is that of the port among its sender's, 0 to 255; a sender of one
// port sends 0, so its blocks are those of a sender that had no numbers at all. A name
// block's payload is made from its sequence field, as any block's is: fields 5-8 read
// as one number.
//
// The marker and the header are carried by bits 0-3 alone: a receiver finds and reads
// them from the low nibble of each wire byte, so a block is still found, and its
// sequence number read, on a line whose bits 4-7 are stuck. The payload takes every
// value the data bits allow: a byte of splitmix64 masked to the data bits, but for XON
// (0x11) and XOFF (0x13) under soft flow control, which are drawn again.
#ifndef LINK_BLOCK_H
#define LINK_BLOCK_H

#include <stddef.h>
#include <stdint.h>

const size_t kTestMarkerBytes = 4;         // at its start
const size_t kTestHeaderContentBytes = 29; // each as two wire bytes
const size_t kTestHeaderBytes =
    kTestMarkerBytes + size_t{2} * kTestHeaderContentBytes; // marker and header
const size_t kTestLeastBlockBytes = kTestHeaderBytes + 16;  // on the wire
const size_t kTestMostBlockBytes = 4096;                    // on the wire
const size_t kTestBlockBytes = 100;                         // unless told
const uint8_t kTestBlockVersion = 2;
inline constexpr uint8_t kTestMarker[kTestMarkerBytes] = {0x1e, 0x1b, 0x1d, 0x16};

enum class TestBlockKind : uint8_t { kData = 0, kEnd = 1, kName = 2 };

// What both ends of a run must be given alike, as a block's header says it.
struct TestSettings {
    unsigned data_bits = 8;               // 5 to 8
    bool soft = false;                    // XON and XOFF left out of the payload
    size_t block_bytes = kTestBlockBytes; // kTestLeastBlockBytes to kTestMostBlockBytes
};

// What a block says.
struct TestBlock {
    TestBlockKind kind = TestBlockKind::kData;
    uint32_t sequence = 0; // the end block: the number of data blocks sent; a name
                           // block: its index, count and length (link_names.h)
    uint32_t run = 0;
    uint32_t boot = 0;
    uint64_t sent_ns = 0; // a name block: its 8 bytes of the name, the first the highest
    uint8_t port = 0;     // the sending port's number within its sender
};

// CRC-32C of len bytes.
uint32_t TestCrc32c(const uint8_t *bytes, size_t len);

// The len payload bytes of the block with this sequence number (the end block's from its
// count), for settings: splitmix64 seeded with the sequence number, its words' bytes low
// first, each masked to the data bits; under soft, XON and XOFF are skipped.
void TestPayload(uint32_t sequence, const TestSettings &settings, uint8_t *payload, size_t len);

// The settings.block_bytes wire bytes of block (its payload made from its sequence
// number) into wire.
void TestBlockEncode(const TestBlock &block, const TestSettings &settings, uint8_t *wire);

// Whether the low nibbles of the 4 bytes at wire are the marker's.
inline bool TestMarkerAt(const uint8_t *wire) {
    return (wire[0] & 0x0Fu) == 0x0Eu && (wire[1] & 0x0Fu) == 0x0Bu && (wire[2] & 0x0Fu) == 0x0Du &&
           (wire[3] & 0x0Fu) == 0x06u;
}

// How the wire bytes of a block read back.
enum class TestBlockRead : uint8_t {
    kIntact,        // every byte as sent: *block is set
    kForeign,       // a header whose CRC holds, but another version or a kind this
                    // version does not know: a block from some other sender, stray
    kOtherSettings, // a header of this version whose CRC holds, but settings other than
                    // this end's: *theirs is set
    kDamaged,       // anything else
};

// Reads the marker and the header at wire (kTestHeaderBytes), from bits 0-3 alone: the
// block and its settings, when their CRC holds and the version and kind are ours.
TestBlockRead TestHeaderRead(const uint8_t *wire, TestBlock *block, TestSettings *settings);

// Reads the ours.block_bytes wire bytes of a block back, as above; kIntact only where
// every byte, the high nibbles of the marker and header too, is as sent.
TestBlockRead TestBlockCheck(const uint8_t *wire, const TestSettings &ours, TestBlock *block,
                             TestSettings *theirs);

// Whether the ours.block_bytes bytes at wire read back intact, given in *block.
bool TestBlockDecode(const uint8_t *wire, const TestSettings &ours, TestBlock *block);

// The first 4 bytes of this machine's boot ID (Linux: /proc/sys/kernel/random/boot_id),
// 0 where the system tells none.
uint32_t TestBootTag();

#endif
