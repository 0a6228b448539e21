// SPDX-License-Identifier: MIT
// log_file.h - a file that every byte received is appended to, exactly, as it comes.
//
// The log may sit in a shared directory (/tmp), so it is opened as the kernel's
// protected_symlinks rule would have it, whatever the system's setting: a final symbolic
// link is followed only when it belongs to this user, or to the owner of the sticky,
// world-writable directory it sits in, or when that directory is no such one; any other
// is refused. protected_regular's and protected_fifos' rules are kept the same way: in
// such a directory, a file or FIFO that is neither this user's nor the directory owner's
// is refused once opened, before a byte is written, and so is a file with more than one
// link. A FIFO is opened without waiting for a reader: with none there, the open fails
// (ENXIO). A log whose reader has gone fails the write with EPIPE, rather than ending the
// program by SIGPIPE.
#ifndef LOG_FILE_H
#define LOG_FILE_H

#include <stddef.h>

// Opens path for appending, made with mode 0644 less the umask where it is new: the
// descriptor, or -1 with *why the reason, the system's text, "a link another user made
// in a shared directory" or "a file another user made in a shared directory".
int LogFileOpen(const char *path, const char **why);

// Appends all len bytes of buf to the log fd; 0, or -1 with errno when it cannot take
// them (a log with a gap in it would be worse than none). Never raises SIGPIPE.
int LogFileWrite(int fd, const void *buf, size_t len);

#endif
