// SPDX-License-Identifier: MIT
// serial_line.h - opening a serial port, claiming it and putting the line into its
// settings.
//
// Both programs reach their port through SerialLineOpen, so both ends of a link run
// with identical settings. The module prints nothing and ends no process: it gives a
// result, and each program says what it means.
//
// The termios record is built from zero bytes, not from the device's, and only these
// words are set; the defaults (8N1, no flow control) are marked *:
//
//   c_iflag  IGNBRK | INPCK            breaks ignored; parity checking on (inert while
//                                      PARENB is clear)
//            IXON | IXOFF              software flow control (XON/XOFF); otherwise clear*
//   c_oflag  0                         bytes leave exactly as written
//   c_cflag  CREAD | CLOCAL            receiver on, modem lines ignored
//            CS5 ... CS8*              data bits
//            PARENB [PARODD] [CMSPAR]  even, odd, mark (CMSPAR | PARODD), space (CMSPAR);
//                                      no parity* (PARENB clear)
//            CSTOPB                    2 stop bits; 1* (clear)
//            CRTSCTS                   hardware flow control (RTS/CTS); otherwise clear*
//   c_lflag  0                         non-canonical, no echo, no signal characters
//   c_cc     all 0                     VMIN = VTIME = 0: a read gives what is there;
//                                      VSTART = ^Q, VSTOP = ^S with software flow control
//                                      (a zero VSTOP would make every NUL byte stop output)
//   speed    cfsetispeed/cfsetospeed   a rate with a B<rate> constant, through the calls
//                                      alone (on Linux they set the baud bits of c_cflag;
//                                      on the BSDs the record's speed fields, which take
//                                      any rate); any other rate on Linux through termios2
//                                      (line_speed.h), on macOS through IOSSIOSPEED
//
// The port is opened non-blocking, so no read or write on it ever waits by itself.
//
// Claiming the port, so no two programs split one stream. Every convention terminal
// programs use is honoured:
//   - a UUCP lock file, /var/lock/LCK..<name>, taken before the port is opened (an open
//     raises DTR, which resets many boards). <name> is the basename of the device's
//     realpath; a live lock under the names other programs give the same port (the
//     basename of the path as given, the realpath after /dev/ with '/' made '_') is
//     honoured too. The file holds the PID as "%10d\n", mode 0644, and is made
//     atomically (a temporary file, then link). A lock whose process is gone, or is this
//     one, is stale and taken over. A missing or unwritable lock directory is reported
//     and the port used without a lock file. Only a port keeps one: a character device
//     that turns out to be no terminal (/dev/null) gives its lock file up.
//   - flock(LOCK_SH | LOCK_NB): refused by a LOCK_EX holder, and refusing LOCK_EX
//     takers, while a sender and a receiver may share one port looped back to itself.
//   - a POSIX record lock (fcntl F_SETLK, F_WRLCK) on the role's own byte (0 for the
//     sender, 1 for the receiver), so a second copy of the same program is refused.
//     The loopback partner accepts the other's lock file only when the other's byte is
//     held by the file's PID (F_GETLK).
//   - exclusive mode (TIOCEXCL): an open that fails with EBUSY is in use, and so is a
//     port that TIOCGEXCL calls exclusive (root is not stopped at the open). The module
//     never sets exclusive mode itself, which would shut the loopback partner out.
// Locks last until SerialLineRelease or the end of the process. The port is never
// opened twice: closing any descriptor of it would drop the record locks.
//
// Setting the line: the earlier settings are kept whole (on Linux through termios2, so a
// custom rate comes back as it was), the new ones applied at once (tcsetattr TCSANOW, or
// TCSETS2) and read back, since tcsetattr reports success when any of the changes took.
// The rate the port reports must be within 2% of the one asked for, and for a UART that
// divides a clock by a whole number (a 16550 of Linux's 8250 driver) so must the rate it
// really runs. Then the frame: CSIZE, PARENB, PARODD and CMSPAR where PARENB is set (a
// pseudo-terminal keeps those while it clears PARENB), CSTOPB, CRTSCTS, IXON and IXOFF.
// A port that did not take them all gets its earlier settings back and is refused. Only
// then is pending input discarded (tcflush TCIFLUSH), so a refused port keeps it. Every
// one of these calls is checked.
#ifndef SERIAL_LINE_H
#define SERIAL_LINE_H

#include <stddef.h>
#include <sys/types.h>
#include <termios.h>

// Who uses the port; the value is the byte the role's record lock covers.
enum SerialLineRole { kSerialLineSender = 0, kSerialLineReceiver = 1 };

// Where UUCP lock files live.
inline constexpr char kSerialLineLockDir[] = "/var/lock";

enum class SerialLineParity { kNone, kEven, kOdd, kMark, kSpace };
enum class SerialLineFlow { kNone, kHard, kSoft };

// The frame of each character and the flow control of the line.
struct SerialLineFrame {
    int data_bits; // 5 to 8
    SerialLineParity parity;
    int stop_bits; // 1 or 2
    SerialLineFlow flow;
};
inline constexpr SerialLineFrame kSerialLineDefaultFrame = {8, SerialLineParity::kNone, 1,
                                                            SerialLineFlow::kNone};

// A part of the frame a port may not take.
enum class SerialLineSetting { kNone, kDataBits, kParity, kStopBits, kFlow };

struct SerialLineRequest {
    const char *path;
    SerialLineRole role;
    unsigned long baud; // SerialLineCanRun
    SerialLineFrame frame;
    int descriptor_limit; // a descriptor at or past it is refused; 0: any
    bool terminal_only;   // refuse a path that is no terminal
    const char *lock_dir; // kSerialLineLockDir, or another for tests
};

enum class SerialLineOutcome {
    kReady,        // fd is the port, claimed and set
    kOpenFailed,   // open() failed: error
    kInUse,        // another process holds the port: holder, 0 when it cannot be told
    kNotATerminal, // terminal_only, and the path is none
    kPastLimit,    // the descriptor is at or past descriptor_limit
    kCannotRun,    // the port did not take the speed: nearest, the rate it can run
                   // nearest to it, 0 when unknown (restore_error: 0 when its earlier
                   // settings were put back)
    kCannotTake,   // the port did not take a part of the frame: refused (restore_error
                   // as for kCannotRun)
    kGone,         // the port hung up or failed while it was set up: error
};

struct SerialLineResult {
    SerialLineOutcome outcome;
    int opened;                // what open() gave, -1 when the port was not opened (or
                               // refused by a lock file)
    int fd;                    // the port when kReady, else -1 (every refusal closes it)
    int error;                 // errno behind kOpenFailed and kGone
    int restore_error;         // errno of a failed restore, kCannotRun
    pid_t holder;              // kInUse
    bool terminal;             // kReady: the port is a terminal (the line was set)
    int lock_dir_error;        // errno: the lock directory could not be used; 0: it could
    pid_t stale_holder;        // a stale lock file of this process was taken over; 0: none
    unsigned long nearest;     // kCannotRun
    SerialLineSetting refused; // kCannotTake
};

// Whether this platform can set the line to baud (0 is no rate: it hangs up), to
// parity (mark and space need CMSPAR) and to flow (hardware flow control needs CRTSCTS).
bool SerialLineCanRun(unsigned long baud);
bool SerialLineHasParity(SerialLineParity parity);
bool SerialLineHasFlow(SerialLineFlow flow);

// Fills tio with the settings above for frame at baud. A rate the C library cannot set
// in the record (no B<rate> constant on Linux) is left out of it.
void SerialLineSettings(unsigned long baud, const SerialLineFrame &frame, struct termios *tio);

// Opens request.path read-write, non-blocking and without becoming the controlling
// terminal, claims it, applies the settings above at request.baud and gives what came
// of it. Every refusal leaves the port's settings and pending input as they were,
// closes the descriptor and drops what was claimed. On a path that is no terminal (and
// not terminal_only) the claims and settings that need one are skipped.
SerialLineResult SerialLineOpen(const SerialLineRequest &request);

// A port's line-error counters: characters with a framing or parity error, characters
// the UART overran, characters the kernel's buffer had no room for, breaks.
struct SerialLineCounts {
    unsigned long framing, parity, overrun, buffer_overrun, brk;
};

// Reads fd's counters (Linux TIOCGICOUNT); false where the port keeps none (a
// pseudo-terminal) or the platform cannot tell.
bool SerialLineErrorCounts(int fd, SerialLineCounts *counts);

// Gives the port back: drops its lock file as SerialLineRelease does, then closes fd, so
// the port may be opened again (SerialLineOpen) once it is back.
void SerialLineClose(int fd);

// Drops the lock file, if this process holds one: removes it, or, when the loopback
// partner still runs, rewrites it with the partner's PID. Safe in a signal handler and
// to call more than once.
void SerialLineRelease();

// Writes all len bytes of buf to the non-blocking descriptor fd: goes on after short
// writes from the first unsent byte, retries EINTR, and on EAGAIN sleeps in poll until
// fd is writable again. Gives 0 when every byte is written, or -1 with errno when the
// line is gone (any other error; EIO when poll reports a hang-up or an error).
int SerialLineWriteAll(int fd, const void *buf, size_t len);

#endif
