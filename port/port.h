// SPDX-License-Identifier: MIT
// port.h - a serial port: opened, claimed and set, then read, written, waited on and
// given back, by both programs the one way, whatever kind of port it is.
//
// PortOpen picks the kind of port from the device once (port_kind.h): a path is a port
// on this machine, rfc2217://HOST:PORT and tcp://HOST:PORT (port_url.h) a device
// server's port on another. Every call below then goes through that kind's table, so
// the programs never see a descriptor or a socket, and a process may hold many ports.
// The settings are exact: the rate within 2%, the frame of port_frame.h whole, and the
// modem-control lines, RS-485, a pulse and a break as port_modem.h takes them, each read
// back; what a port did not take refuses it, and the open leaves it as it found it.
//   a local port   the lock files, open(2) without waiting and never as the controlling
//                  terminal, the claims (port_claim.h), the line set and read back
//                  (port_line.h), the modem step, then pending input discarded
//                  (port_local.h); a path that is no terminal skips what needs one,
//                  unless terminal_only
//   rfc2217://     a Telnet session whose server sets its line in-band and answers each
//                  setting as the read-back (port_remote.h); no lock: the server owns it
//   tcp://         the bytes alone over a socket; nothing is set
// The module prints nothing and ends no process: it gives results, and each program says
// what they mean.
#ifndef PORT_H
#define PORT_H

#include "port/port_frame.h"

#include <poll.h>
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
    bool marks = false;        // breaks and bytes in error marked in what is read (IGNBRK clear,
                               // PARMRK set): the reader decodes them (port_marks.h)
    bool sender_reads = false; // a sender that reads the port too (a terminal): a port on
                               // another machine keeps what it receives for it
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

struct PortOps; // port_kind.h

// An open port: its kind's table and its state. Programs hold it, copy it and hand it back
// to the calls below; Port() is no port.
struct Port {
    const PortOps *ops = nullptr;
    void *state = nullptr;
};

struct PortResult {
    PortOutcome outcome = PortOutcome::kReady;
    Port port;             // kReady: the port; otherwise Port()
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

// Waits until the port has sent every byte written to it; the session goes on.
void PortDrain(const Port &port);

// As PortDrain, as the last call before the port is closed: a port on another machine
// then says the end of its stream and awaits the server's close, so no byte written is
// lost to a reset.
void PortFinish(const Port &port);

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

// Sets RS-485 direction control (TIOCSRS485; never called unless asked for): 0, or -1
// with errno (ENOTTY: the port cannot, as a port on another machine).
int PortRs485Set(const Port &port, const PortRs485 &rs485);

// Whether the port at path may be there to open: a local path that exists, or a port
// on another machine (only trying tells).
bool PortPresent(const char *path);

// What a failed call on the port (error, its errno) means, as a program says it: the
// system's text, or for a port on another machine "the device server closed the
// connection" or "protocol error: <what>".
const char *PortFailure(const Port &port, int error);

// Whether this program's loopback partner (the other role than role) holds the port
// too: both ends of a check on one port. Never for a port on another machine.
bool PortSharedWithPartner(const Port &port, PortRole role);

// Whether port is an open port: false for a Port() and once it is closed.
bool PortIsOpen(const Port &port);

// The most poll entries one port takes.
inline constexpr size_t kPortPollEntries = 1;

// Fills entries (room for kPortPollEntries) for a poll(2) that waits until port is
// readable (POLLIN) or writable (POLLOUT), as events asks, beside other ports and
// descriptors; gives how many it filled. *now is set when the port is ready already (a
// port on another machine holding data received, or room for more): the poll must not
// sleep then.
size_t PortPollEntries(const Port &port, short events, struct pollfd *entries, bool *now);

// After that poll: takes in what its entries show (a port on another machine reads its
// socket and sends what it has queued) and gives what the port is ready for among
// events, with POLLHUP once it is gone.
short PortPollReady(const Port &port, short events, const struct pollfd *entries);

// Gives the port back: drops its lock file as PortRelease does, then closes it, so it
// may be opened again once it is back. *port becomes Port().
void PortClose(Port *port);

// Releases every port the process holds, opened or being opened: ends a break under way
// on each (port_modem.h), then drops its claims (port_claim.h). Safe in a signal handler
// and to call more than once.
void PortRelease();

#endif
