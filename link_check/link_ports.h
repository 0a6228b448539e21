// SPDX-License-Identifier: MIT
// link_ports.h - what a link test over several ports says beside each port's own report
// (link_report.h): where a receiving port's blocks came from, the source --expect wants
// for it, the total over every port, and the table a terminal gets at the end.
//
// A source is a sending port: the boot tag of its machine, its run and its number
// among its sender's ports (link_block.h), and the name its sender gives it once its
// name blocks have come (link_names.h). It is told as "/dev/ttyUSB2 (this machine)",
// "/dev/ttyUSB2 (machine 1a2b3c4d)" where the boot tag is another's, and "port 2" for a
// sender that names no port (a sender of one port). A receiving port tells up to
// kLinkMostSources apart; a run of the same port again (a restarted sender) is another
// source of the same name, told once.
//
// Expected: --expect A=B,... names the source B (by its sender's name) each receiving
// port A is to be fed by; another source fails A. Without it, a port fed by another of
// this receiver's own ports on this machine (loopback plugs, one sender beside the
// receiver on the same ports) is shown crossed, and not failed.
//
// The total: "total: pass, 4 ports: 4 passed, 0 failed; good 5520, lost 0, duplicated 0,
// reordered 0, damaged 0, stray bytes 0; bit errors 0 in 1942080 bits", or as JSON
// {"event": "total", "verdict", "ports", "passed", "failed", "good", "lost",
// "duplicated", "reordered", "damaged", "stray_bytes", "bit_errors", "bits_compared"}.
//
// Fixed size; no allocation. Writes to the stream it is given.
#ifndef LINK_PORTS_H
#define LINK_PORTS_H

#include "link_check/link_names.h"
#include "link_check/link_tally.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

const size_t kLinkMostSources = 4;       // told apart a receiving port
const size_t kLinkSourceTextBytes = 192; // "NAME (machine 1a2b3c4d)" and more
const size_t kLinkExpectBytes = 8192;    // --expect's text, copied

// The sources of one receiving port, in the order their first blocks came.
struct LinkSources {
    TestNameSlot source[kLinkMostSources];
    uint64_t blocks[kLinkMostSources] = {}; // intact blocks of each
    size_t count = 0;
    uint64_t others = 0; // intact blocks of sources past the first kLinkMostSources
};

// Files the intact block under its source, and gathers a name block's fragment.
void LinkSourcesTake(LinkSources *sources, const TestBlock &block);

// Forgets the sources of run (blocks of an earlier run the tally set aside).
void LinkSourcesForget(LinkSources *sources, uint32_t run);

// The text of sources: each distinct source as above, joined by " + ", "and others"
// where more came; empty where no block came. own_boot is this machine's boot tag.
void LinkSourcesText(const LinkSources &sources, uint32_t own_boot, char *out, size_t size);

// The name of the first source (its sender's name, or "port N"), and whether it is on
// this machine; false where no block came.
bool LinkSourceName(const LinkSources &sources, uint32_t own_boot, char *out, size_t size,
                    bool *here);

// --expect's text, split: expected[i] is the source named for devices[i], nullptr where
// none is. Gives false with why (a line, without the program's name) for a pair without
// '=', an empty side, or a port that is none of devices, or named twice.
struct LinkExpected {
    char text[kLinkExpectBytes] = "";
    const char *source[kLinkMostPorts] = {};
};
bool LinkExpectParse(const char *expect, const char *const *devices, size_t count,
                     LinkExpected *expected, char *why, size_t size);

// Whether sources is crossed for the receiving port named port: fed by a source other
// than expected (where given); or else, with expected nullptr, by another of devices
// on this machine. *fails says whether that fails the port (--expect).
bool LinkCrossed(const LinkSources &sources, const char *port, const char *expected,
                 const char *const *devices, size_t count, uint32_t own_boot, bool *fails);

// The total over the ports.
struct LinkTotal {
    size_t ports = 0, passed = 0, failed = 0;
    TestCounts counts;
};

// Adds a port's counts and verdict to total.
void LinkTotalAdd(LinkTotal *total, const TestCounts &counts, bool passed);

// Writes the total line, text or JSON.
void LinkTotalWrite(const LinkTotal &total, bool json, FILE *out);

// A row of the terminal's table.
struct LinkTableRow {
    const char *port = nullptr;
    const char *source = nullptr;
    bool passed = false;
    TestCounts counts;
    const char *note = nullptr; // why it failed, where the counts do not say
};

// Writes the table: a heading, a row a port, the total last, each column as wide as its
// widest cell.
void LinkTableWrite(const LinkTableRow *rows, size_t count, const LinkTotal &total, FILE *out);

// Writes "YYYY-MM-DD HH:MM:SS", the local time now, into out.
void LinkWallClock(char *out, size_t size);

#endif
