// SPDX-License-Identifier: MIT
// port.h - a serial port: opened, claimed and set, then read, written, waited on and
// given back, by both programs the one way.
//
// PortOpen walks the steps in the order a port is opened, each in a file of its own:
//   1. the rate: one this platform can set at all (line_backend.h)
//   2. the lock files, before the open, since opening a serial port raises DTR
//      (port_claim.h)
//   3. open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC): no read or write on it
//      ever waits by itself, and it never becomes the controlling terminal
//   4. the claims on the descriptor: exclusive mode, the role's record lock, flock, and
//      the loopback partner's lock file (port_claim.h)
//   5. the line, on a terminal: its earlier settings kept, the new ones built from the
//      frame table (port_frame.h), applied at once the backend's way (line_backend.h)
//      and read back (port_line.h). A sender whose loopback partner holds the port
//      keeps the input bits of c_iflag it finds (how breaks and bytes in error are
//      read), so it does not undo the partner's
//   6. the modem-control lines, RS-485 direction control, a pulse and a break, where
//      the request asks for them, each read back (port_modem.h); nothing is called when
//      it asks for none
//   7. only then is pending input discarded
// Every refusal leaves the port's settings and pending input as they were, closes the
// descriptor and drops what was claimed. A path that is no terminal (an ordinary file,
// /dev/null) skips the claims and settings that need one, unless terminal_only.
//
// A device that names a port on another machine (port_url.h: rfc2217://HOST:PORT or
// tcp://HOST:PORT) is a port of the second kind: a socket connected to the device
// server, with its settings sent and read back in-band (port_remote.h). It takes no
// lock (the server owns the port) and sits behind the same calls below.
//
// After that the programs reach the port through the calls below alone, never through
// its descriptor. The module prints nothing and ends no process: it gives results, and
// each program says what they mean.
#ifndef PORT_H
#define PORT_H

#include "port/port_frame.h"

#include <stddef.h>
#include <sys/types.h>

// Who uses the port; the value is the byte the role's record lock covers.
enum class PortRole { kSender = 0, kReceiver = 1 };

// Where UUCP lock files live.
inline constexpr char kPortLockDir[] = "/var/lock";

// Room for the reason a lock file name refuses a port ("LCK..ttyS0 is no regular file").
inline constexpr size_t kPortReasonBytes = 320;

// How long a port on another machine waits for each address's connect and each answer
// of its server, in seconds, unless told.
inline constexpr double kPortConnectSeconds = 5;
// The level an output line is set to once the port is open.
enum class PortLevel { kAsOpened, kOn, kOff };

// RS-485 direction control: RTS raised while sending, with delays before the first
// byte and after the last, in milliseconds.
struct PortRs485 {
    bool enabled = false;
    unsigned before_ms = 0, after_ms = 0;
};

struct PortRequest {
    const char *path = nullptr;
    PortRole role = PortRole::kSender;
    unsigned long baud = 0; // PortCanRun
    PortFrame frame;
    int descriptor_limit = 0;            // a descriptor at or past it is refused; 0: any
    bool terminal_only = false;          // refuse a path that is no terminal
    const char *lock_dir = kPortLockDir; // or another, for tests
    bool lock_file_first = false;        // a live lock file of a second copy of this program
                                         // refuses the port unopened too (where the system
                                         // tells), not only one of another program
    int connect_timeout_ms = static_cast<int>(kPortConnectSeconds * 1000); // a URL's
    bool marks = false; // breaks and bytes in error marked in what is read (IGNBRK clear,
                        // PARMRK set): the reader decodes them (port_marks.h)
    // Step 6, on a terminal (port_modem.h):
    PortLevel dtr = PortLevel::kAsOpened; // DTR and RTS set so, and read back
    PortLevel rts = PortLevel::kAsOpened;
    PortRs485 rs485;         // enabled: set (TIOCSRS485) and read back
    unsigned pulse_line = 0; // kPortDtr or kPortRts: dropped for pulse_ms, raised again
    unsigned pulse_ms = 0;   // milliseconds
    unsigned break_ms = 0;   // milliseconds of break sent; 0: none
};

// A modem-control setting a port did not take, as "port cannot take ..." ends it
// (PortModemRefusal).
enum class PortModem { kNone, kDtrOn, kDtrOff, kRtsOn, kRtsOff, kRs485, kBreak };

enum class PortOutcome {
    kReady,        // the port is claimed and set
    kOpenFailed,   // open() failed: error
    kInUse,        // another process holds the port: holder, 0 when it cannot be told
    kNotATerminal, // terminal_only, and the path is none
    kPastLimit,    // the descriptor is at or past descriptor_limit
    kCannotRun,    // the port does not run the rate: nearest, 0 when unknown
    kCannotTake,   // the port did not take a part of the frame: refused, kNone when the
                   // port refused the settings and shows nothing it did not take
    kGone,         // the port hung up or failed while it was set up: error
    kRemoteFailed, // a port on another machine could not be reached or set up: reason
                   // ("cannot connect: Connection refused", "refused by the device
                   // server: Port already in use", "device server did not answer
                   // SET-BAUDRATE", "protocol error: ...")
    kNoModemLines, // a modem-control line was asked of a port that has none
};

struct PortRemote; // port_remote.h
struct ClaimSlot;  // port_claim.h

// An open port. Programs hold it and hand it back to the calls below.
struct Port {
    int fd = -1;
    PortRemote *remote = nullptr; // a port on another machine; nullptr: a local one
    ClaimSlot *claim = nullptr;   // a local port's claims
};

struct PortResult {
    PortOutcome outcome = PortOutcome::kReady;
    Port port;             // kReady: the port; otherwise closed (fd -1)
    int opened = -1;       // what open() gave; -1 when it was not opened, or a lock file
                           // refused it
    int error = 0;         // errno behind kOpenFailed and kGone
    int restore_error = 0; // errno of a failed restore of the earlier settings, after
                           // kCannotRun or kCannotTake; 0 when they were put back
    // The outcome's detail:
    pid_t holder = 0;                         // kInUse
    char lock_reason[kPortReasonBytes] = "";  // kInUse by a lock file name that holds no
                                              // lock file: why ("LCK..ttyS0 is no regular
                                              // file"); "" otherwise
    char reason[kPortReasonBytes] = "";       // kRemoteFailed: why
    unsigned long nearest = 0;                // kCannotRun: the rate it runs nearest to it
    PortSetting refused = PortSetting::kNone; // kCannotTake
    // kCannotTake by a modem-control setting (port_modem.h):
    PortModem refused_modem = PortModem::kNone;
    // Notes any outcome may have:
    int lock_dir_error = 0; // errno: the lock directory could not be used
    pid_t stale_holder = 0; // a stale lock file was taken over (said on kReady alone)
    bool terminal = false;  // the path is a terminal (and the line was set on kReady)
};

// A port's line-error counters: characters with a framing or parity error, characters
// the UART overran, characters the kernel's buffer had no room for, breaks.
struct PortCounts {
    unsigned long framing = 0, parity = 0, overrun = 0, buffer_overrun = 0, brk = 0;
};

// What a read that gave nothing means (PortAfterEmptyRead).
enum class PortQuiet {
    kTakenElsewhere,   // quiet again: another reader took the bytes
    kReadableYetEmpty, // still readable: another process is reading it right now
    kGone,             // hung up, in error, or no terminal at its end
};

// Whether this platform can set a line to baud (0 is no rate: it hangs the line up).
bool PortCanRun(unsigned long baud);

// What "port cannot take ..." says of a modem-control setting: "DTR off", "RS-485".
const char *PortModemRefusal(PortModem setting);

// Opens, claims and sets the port of request, as above.
PortResult PortOpen(const PortRequest &request);

// Waits up to timeout_ms (-1: for ever) for the port to be readable: 1 when it is, 0
// when the time ran out, -1 with errno when the wait failed.
int PortWait(const Port &port, int timeout_ms);

// Reads at most len bytes of what is there, as read(2) does.
ssize_t PortRead(const Port &port, void *buf, size_t len);

// After a read that gave nothing from a port that was readable: what that means, and
// for a port that is gone, *why says how ("the port hung up", "end of file").
PortQuiet PortAfterEmptyRead(const Port &port, const char **why);

// Writes all len bytes (WriteAll); 0, or -1 with errno when the line is gone.
int PortWrite(const Port &port, const void *buf, size_t len);

// Writes what the port takes now of len bytes, as write(2) does (EAGAIN when it takes
// none), for a worker that waits in its own loop (PortWaitWritable).
ssize_t PortWriteSome(const Port &port, const void *buf, size_t len);

// Waits up to timeout_ms (-1: for ever) for the port to take more: 1 when it does, 0
// when the time ran out, -1 with errno when the wait failed (EINTR: a signal came) or
// the port is gone (EIO).
int PortWaitWritable(const Port &port, int timeout_ms);

// Whether the port at path runs a real line at its rate: a UART or a USB adapter, not a
// pseudo-terminal or a USB modem (CDC ACM), whose rate paces nothing. False where the
// platform cannot tell.
bool PortRunsRealRate(const Port &port, const char *path);

// Waits until the port has sent every byte written to it.
void PortDrain(const Port &port);

// The port's line-error counters; false where it keeps none (a pseudo-terminal) or the
// platform cannot tell.
bool PortErrorCounts(const Port &port, PortCounts *counts);

// The modem-control lines, as bits of one word: the outputs DTR and RTS, the inputs
// CTS, DSR, DCD and RI.
enum PortLine : unsigned {
    kPortDtr = 1u << 0,
    kPortRts = 1u << 1,
    kPortCts = 1u << 2,
    kPortDsr = 1u << 3,
    kPortDcd = 1u << 4,
    kPortRi = 1u << 5,
};
inline constexpr unsigned kPortOutputs = kPortDtr | kPortRts;
inline constexpr unsigned kPortInputs = kPortCts | kPortDsr | kPortDcd | kPortRi;

// How often each modem-control input changed since the port's driver began counting.
struct PortLineChanges {
    unsigned long cts = 0, dsr = 0, dcd = 0, ri = 0;
};

// The modem-control lines now, as PortLine bits in *lines: 0, or -1 with errno
// (ENOTTY or EINVAL: the port has none, as a pseudo-terminal).
int PortLinesGet(const Port &port, unsigned *lines);

// Raises, or drops, the output lines among lines (TIOCMBIS, TIOCMBIC: the others,
// OUT1, OUT2 and LOOP of a 16550 among them, stay as they are): 0, or -1 with errno.
int PortLinesRaise(const Port &port, unsigned lines);
int PortLinesDrop(const Port &port, unsigned lines);

// Sleeps until one of the input lines among lines changes (TIOCMIWAIT): 0, or -1 with
// errno (EINTR: a signal came; EIO: the port hung up; ENOTTY or EINVAL: it cannot wait).
int PortLinesWait(const Port &port, unsigned lines);

// How often the inputs changed (TIOCGICOUNT); false where the port keeps no counts.
bool PortLinesChanges(const Port &port, PortLineChanges *changes);

// Starts (on) or ends the break condition on the line (TIOCSBRK, TIOCCBRK): 0, or -1
// with errno. A break under way is ended by PortRelease too, so a signal that ends the
// program in one does not leave the line in break. A pseudo-terminal takes both and
// sends nothing.
int PortBreak(const Port &port, bool on);

// Sets RS-485 direction control (TIOCSRS485; never called unless asked for), and reads
// what the port holds (TIOCGRS485): 0, or -1 with errno (ENOTTY: the port cannot).
int PortRs485Set(const Port &port, const PortRs485 &rs485);
int PortRs485Get(const Port &port, PortRs485 *rs485);

// Whether the port at path may be there to open: a local path that exists, or a port
// on another machine (only trying tells).
bool PortPresent(const char *path);

// What a failed call on the port (error, its errno) means, as a program says it: the
// system's text, or for a port on another machine "the device server closed the
// connection" or "protocol error: <what>".
const char *PortFailure(const Port &port, int error);
// Whether this program's loopback partner (the other role than role) holds the port
// too: both ends of a check on one port.
bool PortSharedWithPartner(const Port &port, PortRole role);

// Whether port is an open port: false for a Port() and once it is closed.
bool PortIsOpen(const Port &port);

// Gives the port back: drops its lock file as PortRelease does, then closes it, so it
// may be opened again once it is back.
void PortClose(Port *port);

// Drops the lock files this process holds, one for each port it opened (port_claim.h),
// and ends a break the open is holding (port_modem.h). Safe in a signal handler and to
// call more than once.
void PortRelease();

#endif
