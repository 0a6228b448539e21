// SPDX-License-Identifier: MIT
// write_all.h - writing a whole buffer to any descriptor: a port, a log, a pipe.
#ifndef WRITE_ALL_H
#define WRITE_ALL_H

#include <stddef.h>

// Writes all len bytes of buf to fd: goes on after short writes from the first unsent
// byte, retries EINTR, and on EAGAIN sleeps in poll until fd is writable again. Gives 0
// when every byte is written, or -1 with errno when the descriptor is gone (any other
// error; EIO when poll reports a hang-up or an error, or write takes nothing).
int WriteAll(int fd, const void *buf, size_t len);

#endif
