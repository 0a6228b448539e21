// SPDX-License-Identifier: MIT
// link_names.cpp - a port's name cut into name blocks, and gathered again from them.
#include "link_check/link_names.h"

namespace {

// The fields of a name block's sequence field.
struct Fragment {
    unsigned index, count, length;
};

Fragment FragmentOf(const TestBlock &block) {
    return {block.sequence >> 24, (block.sequence >> 16) & 0xFFu, block.sequence & 0xFFFFu};
}

unsigned FragmentsFor(size_t length) {
    return static_cast<unsigned>((length + kTestNameFragmentBytes - 1) / kTestNameFragmentBytes);
}

// The byte at of a fragment's 8, the first the highest of sent_ns.
uint8_t ByteOf(const TestBlock &block, size_t at) {
    return static_cast<uint8_t>(block.sent_ns >> (8 * (kTestNameFragmentBytes - 1 - at)));
}

// Whether the fields hold together: a length the name may have, the count it takes, an
// index within it, and the fragment's bytes a name's (none zero) up to the length and
// zero past it.
bool Holds(const TestBlock &block, const Fragment &f) {
    if (block.kind != TestBlockKind::kName || f.length < 1 || f.length > kTestMostNameBytes ||
        f.count != FragmentsFor(f.length) || f.index >= f.count) {
        return false;
    }
    for (size_t at = 0; at < kTestNameFragmentBytes; ++at) {
        const bool within = f.index * kTestNameFragmentBytes + at < f.length;
        if ((ByteOf(block, at) != 0) != within) {
            return false;
        }
    }
    return true;
}

uint16_t AllOf(unsigned count) {
    return static_cast<uint16_t>((1u << count) - 1u);
}

} // namespace

size_t TestNameBlocks(const char *name, const TestBlock &from, TestBlock *blocks) {
    size_t length = 0;
    while (length < kTestMostNameBytes && name[length] != '\0') {
        ++length;
    }
    const unsigned count = FragmentsFor(length);
    for (unsigned index = 0; index < count; ++index) {
        TestBlock &block = blocks[index];
        block = from;
        block.kind = TestBlockKind::kName;
        block.sequence = static_cast<uint32_t>(index << 24 | count << 16 | length);
        block.sent_ns = 0;
        for (size_t at = 0; at < kTestNameFragmentBytes; ++at) {
            const size_t i = index * kTestNameFragmentBytes + at;
            const uint8_t byte = i < length ? static_cast<uint8_t>(name[i]) : 0;
            block.sent_ns = block.sent_ns << 8 | byte;
        }
    }
    return count;
}

bool TestNameTake(TestNameSlot *slot, const TestBlock &block) {
    const Fragment f = FragmentOf(block);
    if (!Holds(block, f)) {
        return TestNameWhole(*slot);
    }
    if (slot->used &&
        (block.boot != slot->boot || block.run != slot->run || block.port != slot->port)) {
        return TestNameWhole(*slot);
    }
    if (!slot->used || f.length != slot->length || f.count != slot->count) {
        *slot = TestNameSlot();
        slot->used = true;
        slot->boot = block.boot;
        slot->run = block.run;
        slot->port = block.port;
        slot->count = static_cast<uint8_t>(f.count);
        slot->length = static_cast<uint16_t>(f.length);
    }
    for (size_t at = 0; at < kTestNameFragmentBytes; ++at) {
        const size_t i = f.index * kTestNameFragmentBytes + at;
        if (i < f.length) {
            slot->name[i] = static_cast<char>(ByteOf(block, at));
        }
    }
    slot->seen = static_cast<uint16_t>(slot->seen | 1u << f.index);
    return TestNameWhole(*slot);
}

bool TestNameWhole(const TestNameSlot &slot) {
    return slot.used && slot.count != 0 && slot.seen == AllOf(slot.count);
}
