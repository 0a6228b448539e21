// SPDX-License-Identifier: MIT
// log_file.h - a file that every byte received is appended to, exactly, as it comes.
#ifndef LOG_FILE_H
#define LOG_FILE_H

#include <stddef.h>

// Opens path for appending, made with mode 0644 less the umask where it is new; the
// descriptor, or -1 with errno.
int LogFileOpen(const char *path);

// Appends all len bytes of buf to the log fd; 0, or -1 with errno when it cannot take
// them (a log with a gap in it would be worse than none).
int LogFileWrite(int fd, const void *buf, size_t len);

#endif
