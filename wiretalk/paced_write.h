// SPDX-License-Identifier: MIT
// paced_write.h - writing bytes to the port at the pace a device without flow control
// needs (--char-delay, --line-delay), and saying how many it had not taken when it went.
//
// A pause is measured from when the bytes have left the port (tcdrain, PortDrain), not
// from the write, which only queues them. A pause interrupted by a signal goes on for
// the rest of its time.
//
//   PacedWrite   every byte written, each followed by the char delay
//   PacedPause   waits until every byte written has left, then pauses
#ifndef PACED_WRITE_H
#define PACED_WRITE_H

#include "port.h"

#include <stddef.h>

// Called after each write the port took some of, with the count it took.
using PacedTaken = void (*)(size_t count, void *arg);

// Writes all len bytes of bytes to port, going on after short writes and sleeping while
// it is full; with char_delay_ms, one byte at a time, each followed by PacedPause. Gives
// 0, or -1 with errno when the port is gone, *untaken holding the bytes it had not
// taken. taken (if any) is told of every write.
int PacedWrite(const Port &port, const char *bytes, size_t len, unsigned long char_delay_ms,
               size_t *untaken, PacedTaken taken = nullptr, void *arg = nullptr);

// Waits until the port has sent everything written to it, then pauses ms (none for 0).
void PacedPause(const Port &port, unsigned long ms);

#endif
