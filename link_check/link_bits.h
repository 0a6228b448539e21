// SPDX-License-Identifier: MIT
// link_bits.h - the link test's payload bits counted by position: how many bytes were to
// have each bit set, the errors 0 to 1 and 1 to 0 of each bit apart, and the bits that
// are stuck.
#ifndef LINK_BITS_H
#define LINK_BITS_H

#include <stddef.h>
#include <stdint.h>

// The payload bytes compared, and by bit position (0 the lowest): how many of them were
// to have the bit set, and the errors 0 to 1 and 1 to 0 apart.
struct TestBitCounts {
    uint64_t bytes = 0;
    uint64_t ones[8] = {};
    uint64_t zero_to_one[8] = {};
    uint64_t one_to_zero[8] = {};
};

// The bits stuck, as masks of bit positions: wrong in more than half of the bytes where
// they were to differ from the way they stuck (and in at least kTestStuckLeast of them),
// and not so the other way too (a bit turned over is stuck neither way).
struct TestStuckBits {
    uint8_t at_0 = 0;
    uint8_t at_1 = 0;
};
const uint64_t kTestStuckLeast = 8;

// Adds len bytes, as they were to be, to bits: the bytes and the ones by position.
void TestBitsCountOnes(TestBitCounts *bits, const uint8_t *expected, size_t len);

// The bits of the len bytes got that differ from expected; with bits, the bytes and the
// errors counted there by position too.
unsigned TestBitsCompare(const uint8_t *got, const uint8_t *expected, size_t len,
                         TestBitCounts *bits);

// The bits stuck among the lowest data_bits, as TestStuckBits says.
TestStuckBits TestBitsStuck(const TestBitCounts &bits, unsigned data_bits);

#endif
