// SPDX-License-Identifier: MIT
// link_names.h - the name blocks of the link test: the name a sender with several ports
// gives each of them (the port as given on its command line), sent in fragments of 8
// bytes, and gathered again by a receiver.
//
// A name block (link_block.h, kind 2) carries one fragment. Its sequence field holds the
// fragment's index (byte 5), the number of fragments (byte 6) and the name's length in
// bytes (bytes 7-8, 1 to kTestMostNameBytes); its send-time field the name's bytes from
// index * 8, zero past the end. Its boot tag, run and port are those of the port's data
// blocks, so a receiver files it with the source those name. A name longer than
// kTestMostNameBytes is sent as its first kTestMostNameBytes bytes.
//
// A receiver keeps a slot a source (boot tag, run, port) and hands it each name block of
// that source; the fragments may come in any order, and again. A slot takes the source
// of its first fragment and no other's; a fragment of another name (another length or
// count) starts the name again with it, so two names are never mixed.
//
// Fixed size, no allocation, no I/O.
#ifndef LINK_NAMES_H
#define LINK_NAMES_H

#include "link_check/link_block.h"

#include <stddef.h>
#include <stdint.h>

const size_t kTestMostNameBytes = 128;
const size_t kTestNameFragmentBytes = 8; // a block's
const size_t kTestMostNameBlocks = kTestMostNameBytes / kTestNameFragmentBytes;

// Writes the name blocks of name into blocks (room for kTestMostNameBlocks), each with
// the run, boot tag and port of from; gives how many: 0 for an empty name.
size_t TestNameBlocks(const char *name, const TestBlock &from, TestBlock *blocks);

// A source's name, as its fragments come.
struct TestNameSlot {
    bool used = false; // a fragment came: the source is set
    uint32_t boot = 0;
    uint32_t run = 0;
    uint8_t port = 0;
    uint8_t count = 0;                      // the fragments the name takes
    uint16_t length = 0;                    // the name's bytes
    uint16_t seen = 0;                      // the fragments come, a bit an index
    char name[kTestMostNameBytes + 1] = {}; // as far as it came, terminated
};

// Takes the name block block into slot, as above. Gives whether the slot holds its whole
// name after it; a block that is no name block, whose fields do not hold together, or of
// another source than the slot's, leaves the slot as it was.
bool TestNameTake(TestNameSlot *slot, const TestBlock &block);

// Whether slot holds its whole name.
bool TestNameWhole(const TestNameSlot &slot);

#endif
