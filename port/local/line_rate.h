// SPDX-License-Identifier: MIT
// line_rate.h - the port module's own: how the POSIX backend (line_posix.cpp) sets a
// rate, one file per way: rate_posix.cpp (B<rate> constants, or the BSDs' integer
// speeds) or rate_macos.cpp (IOSSIOSPEED).
#ifndef LINE_RATE_H
#define LINE_RATE_H

#include <termios.h>

// The rate in baud that a record's speed stands for; 0 when it stands for none known.
unsigned long LineRateOf(speed_t speed);

// Applies line at baud to fd at once; false (errno set) when the port refused it.
bool LineRateApply(int fd, struct termios *line, unsigned long baud);

#endif
