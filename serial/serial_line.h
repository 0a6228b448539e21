// SPDX-License-Identifier: MIT
// serial_line.h - opening a serial port and putting the line into its settings.
//
// Both programs reach their port through SerialLineOpen, so both ends of a link run
// with identical settings. The termios record is built from zero bytes, not from the
// device's, and only these words are set:
//
//   c_iflag  IGNBRK | INPCK                  breaks ignored; parity checking on (inert
//                                            while PARENB is clear); IXON/IXOFF clear
//   c_oflag  0                               bytes leave exactly as written
//   c_cflag  B4800 | CS8 | CREAD | CLOCAL    4800 baud, 8N1, receiver on, modem lines
//                                            ignored, no hardware flow control
//   c_lflag  0                               non-canonical, no echo, no signal characters
//   c_cc     all 0                           VMIN = VTIME = 0: a read gives what is there
//
// The speed is the build's (WIRE_BAUD, 4800 unless told) or the one the caller asks
// for. It goes into the baud bits of c_cflag and, through cfsetispeed/cfsetospeed, into
// the record's speed fields, which some platforms read instead (Cygwin); on Linux the
// words applied are the same either way. The port is opened non-blocking, so no read or
// write on it ever waits by itself.
//
// tcsetattr reports success when any of the changes took, so on a terminal the settings
// are read back: a port whose speed or frame (CSIZE, PARENB, CSTOPB) is not what was
// asked gets its earlier settings back and is refused. Only then is pending input
// discarded, so a refused port keeps it.
//
// Before the port is flushed or set, each program takes advisory locks on it, held
// until the process ends: a POSIX record lock (fcntl F_SETLK, F_WRLCK) on a byte of its
// own (byte 0 for the sender, byte 1 for the receiver) and, for the receiver, flock
// LOCK_EX as well, the lock terminal programs and serial libraries take. So a second copy
// of either program, or a terminal program, cannot share the port and split its stream,
// while a sender and a receiver may share one port looped back to itself. Where the
// platform has no such lock, the port is used without one.
#ifndef SERIAL_LINE_H
#define SERIAL_LINE_H

#include <stddef.h>
#include <termios.h>

// Who uses the port; the value is the byte the program's record lock covers.
enum SerialLineRole { kSerialLineSender = 0, kSerialLineReceiver = 1 };

// The line speed of this build, in baud (WIRE_BAUD).
extern const unsigned long kSerialLineBuildBaud;

// The program's name for role, as its messages give it: "wiretalk" or "wirelisten".
const char *SerialLineProgram(SerialLineRole role);

// Fills tio with the settings above at speed (a B<rate> constant): zero bytes, the
// three flag words, and the speed in c_cflag and through cfsetispeed/cfsetospeed.
void SerialLineSettings(speed_t speed, struct termios *tio);

// Opens path read-write, non-blocking and without becoming the controlling terminal,
// prints "fd====> N\n" with the raw result of open(), takes role's locks, applies the
// settings above at baud (which must have a constant in serial_rates.h) at once
// (tcsetattr TCSANOW), checks them on a terminal, then flushes pending input (tcflush
// TCIFLUSH). Gives the descriptor, or -1 when
//   - the device cannot be opened: "<program>: <path>: <reason>\n" on standard error;
//   - another process holds the port: "port in use\n", the port, its settings and its
//     pending input left as they were;
//   - the port did not take the speed or the frame: "port cannot run at <baud> baud\n",
//     its earlier settings put back and its pending input kept.
// The receiver waits on its port with select, which cannot take a descriptor at or past
// FD_SETSIZE: for the receiver that prints "port descriptor past FD_SETSIZE\n" and ends
// the process with status 1, the port untouched. The sender waits with poll, and takes
// any descriptor.
// On a path that is no terminal the flush and the settings fail unexamined: an ordinary
// file opens as well.
int SerialLineOpen(const char *path, SerialLineRole role, unsigned long baud);
// The same at the build's speed.
int SerialLineOpen(const char *path, SerialLineRole role);

// Writes all len bytes of buf to the non-blocking descriptor fd: goes on after short
// writes from the first unsent byte, retries EINTR, and on EAGAIN sleeps in poll until
// fd is writable again. Gives 0 when every byte is written, -1 when the line is gone
// (any other error, or poll reporting a hang-up or an error).
int SerialLineWriteAll(int fd, const void *buf, size_t len);

#endif
