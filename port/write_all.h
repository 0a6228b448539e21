// SPDX-License-Identifier: MIT
// write_all.h - writing a whole buffer to any descriptor: a port, a log, a pipe.
#ifndef WRITE_ALL_H
#define WRITE_ALL_H

#include <signal.h>
#include <stddef.h>

// Writes all len bytes of buf to fd: goes on after short writes from the first unsent
// byte, retries EINTR, and on EAGAIN sleeps in poll until fd is writable again. Gives 0
// when every byte is written, or -1 with errno when the descriptor is gone (any other
// error; EIO when poll reports a hang-up or an error, or write takes nothing), or with
// EINTR when a signal came and the stop (PortStopOn) is set.
int WriteAll(int fd, const void *buf, size_t len);

// From now on a write or a wait of the port module that a signal cuts short gives up,
// with EINTR, once *stop is set, rather than going on: the program's SIGINT and SIGTERM
// set it (ConsoleStopOn). Before, or with nullptr, each goes on through signals.
void PortStopOn(const volatile sig_atomic_t *stop);

// Whether the stop PortStopOn was given is set.
bool PortStopped();

#endif
