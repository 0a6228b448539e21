// SPDX-License-Identifier: MIT
// line_backend.h - the port module's own: how this platform keeps, applies and reads
// back a line, speed included. The build picks one backend, once:
//
//   line_linux.cpp   Linux: termios2 (TCGETS2, TCSETS2), so any whole rate is set, a
//                    B<rate> constant where there is one and BOTHER with the rate in
//                    c_ispeed/c_ospeed otherwise; TIOCGSERIAL and sysfs for the rate a
//                    16550 of the 8250 driver really runs; TIOCGICOUNT for its error
//                    counts
//   line_posix.cpp   elsewhere: the C library's termios, whole, with the rate set by
//                    one of
//     rate_posix.cpp   a B<rate> constant, or where the constants are the rates
//                      themselves (the BSDs) any rate through the speed calls
//     rate_macos.cpp   macOS: any rate through IOSSIOSPEED (untested here)
//   line_modem.cpp   with each: the modem-control lines through TIOCMGET, TIOCMBIS,
//                    TIOCMBIC and TIOCMIWAIT, where the platform has them
//
// termios2 and <termios.h> cannot share a file, so this header includes neither and the
// line travels as plain integers. Used by the local port's own files alone: the
// backends, line_modem.cpp, port_line.cpp and port_local.cpp.
#ifndef LINE_BACKEND_H
#define LINE_BACKEND_H

#include "port/port.h"

#include <stddef.h>

// The termios words of a line, as plain integers, the speed left out of cflag; cc holds
// the first kLineCcCount control characters (VMIN, VTIME, VSTART and VSTOP among them).
const size_t kLineCcCount = 17;
struct LineWords {
    unsigned long iflag = 0, oflag = 0, cflag = 0, lflag = 0;
    unsigned char cc[kLineCcCount] = {};
};

// A port's settings as they were, whole, speed included.
struct LineSaved {
    alignas(8) unsigned char bytes[128];
};

// Whether the backend can set a line to baud at all.
bool LineCanRun(unsigned long baud);

// Keeps fd's settings in saved, and the output rate it reports in *rate (0 where it
// cannot be told as a number); puts them back. False (errno set) on failure.
bool LineSave(int fd, LineSaved *saved, unsigned long *rate);
bool LineRestore(int fd, const LineSaved &saved);

// Applies words at baud at once; false (errno set) when the port refused them.
bool LineApply(int fd, const LineWords &words, unsigned long baud);

// Reads fd's words and the output and input rates it reports (0 where a rate cannot be
// told as a number); false (errno set) on failure.
bool LineRead(int fd, LineWords *words, unsigned long *output, unsigned long *input);

// For a UART that divides a clock it names by a whole number (a 16550-class port of
// Linux's 8250 driver), the rate it really runs when asked for baud; 0 for any other
// port.
unsigned long LineDividedClockRate(int fd, const char *path, unsigned long baud);

// Whether the port at path runs a real line at its rate (TIOCGSERIAL answers, as a pty's
// does not, and its driver is no CDC ACM modem's); false where the platform cannot tell.
bool LineRealRate(int fd, const char *path);

// fd's line-error counters; false where the port keeps none or the platform cannot tell.
bool LineErrorCounts(int fd, PortCounts *counts);

// fd's modem-control lines as PortLine bits; raises or drops the outputs among bits;
// waits for a change of the inputs among bits; counts their changes. 0 or true on
// success; -1 or false with errno (ENOTTY where the port or platform has none).
int LineModemGet(int fd, unsigned *bits);
int LineModemRaise(int fd, unsigned bits);
int LineModemDrop(int fd, unsigned bits);
int LineModemWait(int fd, unsigned bits);
bool LineModemChanges(int fd, PortLineChanges *changes);

// Starts or ends the break condition: 0, or -1 with errno.
int LineBreak(int fd, bool on);

// Sets and reads RS-485 direction control: 0, or -1 with errno.
int LineRs485Set(int fd, const PortRs485 &rs485);
int LineRs485Get(int fd, PortRs485 *rs485);

#endif
