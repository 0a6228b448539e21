// serial_line.h - opening a serial port and putting the line into its fixed settings.
//
// Both programs reach their port through SerialLineOpen, so both ends of a link run
// with identical settings. The termios record is built from zero bytes, not read back
// from the device first, and only these words are set:
//
//   c_iflag  IGNBRK | INPCK                  breaks ignored; parity checking on (inert
//                                            while PARENB is clear); IXON/IXOFF clear
//   c_oflag  0                               bytes leave exactly as written
//   c_cflag  B4800 | CS8 | CREAD | CLOCAL    4800 baud, 8N1, receiver on, modem lines
//                                            ignored, no hardware flow control (the
//                                            build's WIRE_BAUD may pick another speed)
//   c_lflag  0                               non-canonical, no echo, no signal characters
//   c_cc     all 0                           VMIN = VTIME = 0: a read gives what is there
//
// The speed travels only in the baud bits of c_cflag (no cfsetispeed/cfsetospeed).
// The port is opened non-blocking, so no read or write on it ever waits by itself.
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

// Who uses the port; the value is the byte the program's record lock covers.
enum SerialLineRole { kSerialLineSender = 0, kSerialLineReceiver = 1 };

// Opens path read-write, non-blocking and without becoming the controlling terminal,
// prints "fd====> N\n" with the raw result of open(), takes role's locks, then flushes
// pending input (tcflush TCIFLUSH) and applies the settings above at once (tcsetattr
// TCSANOW). Gives the descriptor, or -1 when the device cannot be opened, or when
// another process holds the port ("port in use\n" is printed, and the port, its
// settings and its pending input are left as they were). A descriptor at or past
// FD_SETSIZE cannot be waited on with select: that prints "port descriptor past
// FD_SETSIZE\n" and ends the process with status 1, the port untouched. The results of
// the flush and of the settings are not examined: an ordinary file opens as well.
int SerialLineOpen(const char *path, SerialLineRole role);

// Writes all len bytes of buf to the non-blocking descriptor fd: goes on after short
// writes from the first unsent byte, retries EINTR, and on EAGAIN sleeps in select
// until fd is writable again. Gives 0 when every byte is written, -1 when the line is
// gone (any other error).
int SerialLineWriteAll(int fd, const void *buf, size_t len);

#endif
