// SPDX-License-Identifier: MIT
// port_reading.h - what every reader of a port shares: the port's
// line-error counts since it was opened, and what a read that gave no bytes means.
//
// With VMIN = VTIME = 0 a read of an empty terminal gives 0, so a port that the wait
// called readable may give nothing when another process took the bytes first; and a
// terminal lets one reader in at a time, telling a non-blocking one to try again while
// another is reading. Only the port says whether it is gone (PortAfterEmptyRead). One
// that still calls itself readable is being read by another process right now, or is
// dead on a platform that reports no hang-up: the reader gives it kBusyPauseMs before
// it waits again, and counts it as gone after kEmptyReadsGone such reads in a row with
// no byte in between. A read that fails with EIO is asked about the same way, since
// some platforms (Cygwin) report a framing, parity, overrun or break error so on a
// line that is still there.
#ifndef PORT_READING_H
#define PORT_READING_H

#include "port/port.h"

#include <csignal>
#include <sys/types.h>

const long kBusyPauseMs = 10;    // after a read that gave nothing from a readable port
const int kEmptyReadsGone = 100; // readable yet empty this many times in a row: gone

// The port's line-error counters when it was opened, and when LineErrorsMoved last
// read them; counting is false where the port keeps none.
struct LineErrors {
    bool counting = false;
    PortCounts at_open;
    PortCounts seen;
};

// Takes the counters of a port just opened.
void LineErrorsStart(LineErrors *errors, const Port &port);

// The totals since the port was opened, in *since: false (and *since as it was) where
// the port keeps none.
bool LineErrorsSince(const LineErrors &errors, const Port &port, PortCounts *since);

// As LineErrorsSince, but true only when a counter moved since the last call.
bool LineErrorsMoved(LineErrors *errors, const Port &port, PortCounts *since);

// After a read that gave no bytes (len 0, or -1 with read_error): false when the reader
// is to wait again (the read was interrupted, another process took the bytes, or is
// reading them right now: then after kBusyPauseMs, cut short when stop, if given, is
// set by a signal); true when the port is gone, *why saying how. *readable_yet_empty
// counts the reads in a row that found the port readable yet empty; the reader sets it
// to 0 after a read that gave bytes.
bool ReadGone(const Port &port, ssize_t len, int read_error, int *readable_yet_empty,
              const volatile sig_atomic_t *stop, const char **why);

#endif
