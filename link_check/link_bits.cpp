// SPDX-License-Identifier: MIT
// link_bits.cpp - the payload bits by position: counted a byte at a time through a table
// that spreads a byte's bits to 8 counters at once.
#include "link_check/link_bits.h"

namespace {

// Lane k (byte k) of kSpread.lanes[b] is bit k of b, so adding them counts each bit
// position in its own byte of a word.
struct SpreadTable {
    uint64_t lanes[256];
};

constexpr SpreadTable MakeSpread() {
    SpreadTable table = {};
    for (unsigned b = 0; b < 256; ++b) {
        uint64_t lanes = 0;
        for (unsigned k = 0; k < 8; ++k) {
            lanes |= static_cast<uint64_t>((b >> k) & 1u) << (8 * k);
        }
        table.lanes[b] = lanes;
    }
    return table;
}

constexpr SpreadTable kSpread = MakeSpread();

unsigned BitsSet(uint8_t byte) {
    unsigned count = 0;
    for (; byte != 0; byte = static_cast<uint8_t>(byte & (byte - 1))) {
        ++count;
    }
    return count;
}

} // namespace

void TestBitsCountOnes(TestBitCounts *bits, const uint8_t *expected, size_t len) {
    bits->bytes += len;
    for (size_t i = 0; i < len;) {
        // Each lane holds up to 255 before it is taken out.
        const size_t end = len - i > 255 ? i + 255 : len;
        uint64_t lanes = 0;
        for (; i < end; ++i) {
            lanes += kSpread.lanes[expected[i]];
        }
        for (unsigned k = 0; k < 8; ++k) {
            bits->ones[k] += (lanes >> (8 * k)) & 0xFFu;
        }
    }
}

unsigned TestBitsCompare(const uint8_t *got, const uint8_t *expected, size_t len,
                         TestBitCounts *bits) {
    unsigned errors = 0;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t differ = static_cast<uint8_t>(got[i] ^ expected[i]);
        if (differ == 0) {
            continue;
        }
        errors += BitsSet(differ);
        if (bits != nullptr) {
            for (unsigned k = 0; k < 8; ++k) {
                if (((differ >> k) & 1u) != 0) {
                    ++(((expected[i] >> k) & 1u) != 0 ? bits->one_to_zero : bits->zero_to_one)[k];
                }
            }
        }
    }
    if (bits != nullptr) {
        TestBitsCountOnes(bits, expected, len);
    }
    return errors;
}

TestStuckBits TestBitsStuck(const TestBitCounts &bits, unsigned data_bits) {
    TestStuckBits stuck;
    for (unsigned k = 0; k < data_bits && k < 8; ++k) {
        const uint64_t ones = bits.ones[k];
        const uint64_t zeros = bits.bytes - ones;
        // Wrong both ways, a bit is turned over, or noise: stuck neither way.
        const bool low = ones >= kTestStuckLeast && 2 * bits.one_to_zero[k] > ones;
        const bool high = zeros >= kTestStuckLeast && 2 * bits.zero_to_one[k] > zeros;
        if (low && !high) {
            stuck.at_0 = static_cast<uint8_t>(stuck.at_0 | 1u << k);
        } else if (high && !low) {
            stuck.at_1 = static_cast<uint8_t>(stuck.at_1 | 1u << k);
        }
    }
    return stuck;
}
