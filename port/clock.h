// SPDX-License-Identifier: MIT
// clock.h - the one clock and the one sleep of both programs.
//
// Every deadline, pause and latency is measured on CLOCK_MONOTONIC, which no change of
// the wall clock moves. The sleep is nanosleep(2) resumed with the time left after each
// signal, so a pause lasts its whole length; a caller that waits for a stop hands its
// flag in, and a signal that set it cuts the pause short. Both are async-signal-safe.
#ifndef CLOCK_H
#define CLOCK_H

#include <csignal>
#include <stdint.h>

// Nanoseconds, and milliseconds, since an arbitrary start (CLOCK_MONOTONIC).
uint64_t ClockNowNs();
long long ClockNowMs();

// What is left until deadline_ms (ClockNowMs), for a wait's timeout: -1 for a
// deadline below 0 (none: wait for ever), 0 once it has passed.
int ClockMsUntil(long long deadline_ms);

// Sleeps ms milliseconds, through signals, unless stop is given and is set when one
// comes.
void ClockSleepMs(long ms, const volatile sig_atomic_t *stop = nullptr);

#endif
