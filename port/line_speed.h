// SPDX-License-Identifier: MIT
// line_speed.h - the port module's own: line speeds the C library's termios cannot
// name, and what a port really runs.
//
// On Linux a rate with no B<rate> constant goes through termios2 (TCSETS2 with BOTHER in
// c_cflag and the rate in c_ispeed/c_ospeed), and the rate a port reports comes back
// through TCGETS2 as a number. termios2 and <termios.h> cannot share a file, so this one
// includes only the kernel's headers and exchanges plain integers. A port's earlier
// settings are kept the same way, whole, so a custom rate comes back as it was. Elsewhere
// the earlier settings are kept with tcgetattr, and on macOS a custom rate is set with
// IOSSIOSPEED (untested here). Used by the port module alone (serial_line.cpp).
#ifndef LINE_SPEED_H
#define LINE_SPEED_H

#include <stddef.h>

// The termios words of a line, as plain integers; cc holds the first kLineCcCount
// control characters (VMIN, VTIME, VSTART and VSTOP among them).
const size_t kLineCcCount = 17;
struct LineWords {
    unsigned long iflag, oflag, cflag, lflag;
    unsigned char cc[kLineCcCount];
};

// A port's settings as they were, whole, speed included.
struct LineSaved {
    alignas(8) unsigned char bytes[128];
};

// Keeps fd's settings in saved, and the output rate it reports in *rate (0 where the
// platform cannot tell it as a number), or puts them back; false (errno set) on failure.
bool LineSave(int fd, LineSaved *saved, unsigned long *rate);
bool LineRestore(int fd, const LineSaved &saved);

// Applies words at baud, a rate with no B<rate> constant, at once; false (errno set) on
// failure, EINVAL where the platform has no way to set such a rate.
bool LineSetAnyRate(int fd, const LineWords &words, unsigned long baud);

// The output and input rates fd reports, in baud; false where the platform cannot tell
// them as numbers.
bool LineReportedRate(int fd, unsigned long *output, unsigned long *input);

// For a UART that divides a clock it names by a whole number (a 16550-class port of
// Linux's 8250 driver: TIOCGSERIAL gives an 8250-family type and baud_base, and sysfs
// names the 8250 driver behind the device at path), the rate it really runs when asked
// for baud: baud_base / d, d = round(baud_base / baud) within 1 to 65535. 0 for any
// other port.
unsigned long LineDividedClockRate(int fd, const char *path, unsigned long baud);

// The line-error counters of fd (Linux TIOCGICOUNT): framing, parity, overrun, buffer
// overrun and break, in that order; false where the port keeps none (a pseudo-terminal)
// or the platform has no such call.
bool LineErrorCounts(int fd, unsigned long (&counts)[5]);

#endif
