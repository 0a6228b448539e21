// SPDX-License-Identifier: MIT
// send_progress.h - the progress of a file of known size sent raw, as one line that is
// redrawn in place (a carriage return, the line, blanks over what is left of the last
// one), and the line that ends it.
//
//   "524288 of 1048576 bytes (50%), 87381 bytes/s, 6 s left"
//   "sent 1048576 of 1048576 bytes in 12.03 s"
//
//   SendProgressStart    a run of total bytes from now
//   SendProgressDue      whether a redraw is due (at most kProgressPerSecond a second)
//   SendProgressLine     the redrawn line
//   SendProgressEnd      the last line, with its newline
#ifndef SEND_PROGRESS_H
#define SEND_PROGRESS_H

#include <stddef.h>
#include <stdint.h>

struct SendProgress {
    uint64_t total = 0;    // bytes
    uint64_t start_ns = 0; // ClockNowNs (port/clock.h) at the start
    uint64_t next_ns = 0;  // when the next redraw is due
    size_t shown = 0;      // the width of the line on the terminal now
};

SendProgress SendProgressStart(uint64_t total, uint64_t now_ns);
bool SendProgressDue(SendProgress *progress, uint64_t now_ns);

// Write the line into out (size bytes, NUL-terminated) for sent bytes at now_ns.
void SendProgressLine(SendProgress *progress, uint64_t sent, uint64_t now_ns, char *out,
                      size_t size);
void SendProgressEnd(SendProgress *progress, uint64_t sent, uint64_t now_ns, char *out,
                     size_t size);

#endif
