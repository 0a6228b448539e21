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

#include "port/port.h"

#include <signal.h>
#include <stddef.h>

// Called after each write the port took some of, with the count it took.
using PacedTaken = void (*)(size_t count, void *arg);

// How a write is paced and watched.
struct Pacing {
    unsigned long char_delay_ms = 0;
    PacedTaken taken = nullptr; // told of every write, if any
    void *arg = nullptr;
    // Where set (ConsoleStopOn), a wait is given up once *stop is: EINTR.
    const volatile sig_atomic_t *stop = nullptr;
};

// Writes all len bytes of bytes to port, going on after short writes and sleeping while
// it is full; with a char delay, one byte at a time, each followed by PacedPause. Gives
// 0, or -1 with errno, *untaken holding the bytes it had not taken: EINTR when *stop
// was set, otherwise the port is gone.
int PacedWrite(const Port &port, const char *bytes, size_t len, const Pacing &pacing,
               size_t *untaken);

// Waits until the port has sent everything written to it, then pauses ms (none for 0).
void PacedPause(const Port &port, unsigned long ms);

#endif
