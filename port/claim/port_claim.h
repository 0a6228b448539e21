// SPDX-License-Identifier: MIT
// port_claim.h - the port module's own: claiming a port, so no two programs split one
// stream, giving it back, and telling who holds one.
//
// Every convention terminal programs use is honoured:
//   - a UUCP lock file, /var/lock/LCK..<name>, taken before the port is opened (an open
//     raises DTR, which resets many boards). <name> is the basename of the device's
//     realpath; a live lock under the names other programs give the same port (the
//     basename of the path as given, the realpath after /dev/ with '/' made '_') is
//     honoured too. The file holds the PID as "%10d\n", mode 0644, and is made
//     atomically (a complete temporary file under an unpredictable name, LTMP.<random>,
//     then link), so no reader ever sees half of one. A missing or unwritable lock
//     directory is reported and the port used without a lock file. Only a port keeps
//     one: a character device that turns out to be no terminal (/dev/null) gives its
//     lock file up.
//   - lock files are read as data, never opened as devices: without following a link
//     and without waiting (O_NOFOLLOW | O_NONBLOCK), and only a regular file counts.
//     Anything else at a name honoured (a FIFO, a socket, a device, a directory, a
//     symbolic link, dangling or not), and a file that cannot be read, holds the port:
//     it is refused with that reason. A PID is read as the conventions write it: text
//     (leading spaces, the digits, then the end or a space, tab or newline, and whatever
//     follows, such as a program and a user name), or 4 bytes that are not all digits,
//     spaces and newlines as a binary int. A file with no positive PID holds the port; a
//     PID whose process is gone, or is this one, is stale and taken over, and the note
//     is given only once the file is this program's.
//   - flock(LOCK_SH | LOCK_NB) on the port: refused by a LOCK_EX holder, and refusing
//     LOCK_EX takers, while a sender and a receiver may share one port looped back to
//     itself.
//   - a POSIX record lock (fcntl F_SETLK, F_WRLCK) on the role's own byte of the port (0
//     for the sender, 1 for the receiver), so a second copy of the same program is
//     refused. A live lock file whose process holds no record lock on the partner's byte
//     (nor, unless asked, on the role's own, which the open then refuses as before)
//     refuses the port before it is opened, where the system tells (Linux: /proc/locks);
//     elsewhere the port is opened once to ask.
//   - exclusive mode (TIOCEXCL): an open that fails with EBUSY is in use, and so is a
//     port that TIOCGEXCL calls exclusive (root is not stopped at the open). The module
//     never sets exclusive mode itself, which would shut the loopback partner out.
//
// The loopback pair shares one lock file, and every change to it is decided holding an
// exclusive flock on the file itself, checked to be still the one at the name once it
// is granted: a stale lock's removal, the partner's acceptance and the hand-over. The
// partner makes its own complete lock file (LTMP.<random>) and takes a record lock on
// the port that names it (kSuccessorBase + the random number) before it takes its
// role's byte; then it accepts the other's file only when the other's byte is held by
// the file's PID. A program that ends takes the flock, drops its byte, and then: if the
// file names it and the partner's byte is held, renames the partner's own file into
// place; if the file names it and no partner runs, removes it; otherwise leaves it. So
// the last of a pair to end removes the file, however close together they end.
//
// Each port's claims are kept in a slot of their own (ClaimSlotTake), so one process may
// claim many ports. The release runs in signal handlers: it opens nothing by name, uses
// no heap and waits for nothing but a bounded while (kSettleMs) for a flock another
// program holds as it decides. Everything it needs (the lock directory, the files it
// may act on) is opened at take time and kept open in the slot, and the slots are a
// table in static storage. The ending signals are held off while a slot changes, and so
// while a file exists that the release does not know of yet (a temporary file before
// link, the partner's own file before it is published); a release in another thread
// waits for such a step on that slot alone. Claims last until ClaimRelease,
// ClaimReleaseAll or the end of the process. A port is never opened twice: closing any
// descriptor of it would drop the record locks.
#ifndef PORT_CLAIM_H
#define PORT_CLAIM_H

#include "port/port.h"
#include "port/port_kind.h"

#include <stddef.h>
#include <sys/types.h>

// What came of looking for, and taking, the lock files of a port.
struct LockFileClaim {
    bool held = false; // a live lock of another process stands (holder: 0 if unknown)
    pid_t holder = 0;
    bool partner_possible = false;      // held by a live PID that holds the partner's record
                                        // lock byte, or the system cannot tell without an open
    int dir_error = 0;                  // errno: the lock directory could not be used
    pid_t stale_holder = 0;             // a stale lock (of a process that is gone) was taken over
    char reason[kPortReasonBytes] = ""; // held by a name that holds no lock file: why
};

// How many ports one process may claim at once: one for each local port it may hold.
inline constexpr int kClaimSlots = static_cast<int>(kPortSlots);

// One port's claims, in static storage (claim_slot.h).
struct ClaimSlot;

// A free slot for a port about to be claimed; nullptr when all are in use.
ClaimSlot *ClaimSlotTake();

// Looks at every lock file name the port at path goes by in dir, and takes the one
// under the basename of its realpath unless a live lock stands. Remembers in slot the
// file taken, or looked at, for ClaimDropLockFile and ClaimRelease. A live lock whose
// process holds the role's own byte is left to refuse the port after the open
// (partner_possible), unless lock_file_first.
LockFileClaim ClaimLockFile(ClaimSlot *slot, const char *dir, const char *path, PortRole role,
                            bool lock_file_first);

// Forgets the port's lock files and removes the one this process took: a refusal, or a
// path that is no terminal. The slot stays the port's. Nothing for a nullptr slot.
void ClaimDropLockFile(ClaimSlot *slot);

// Claims the open port fd for role after its lock files (lock_file, taken in slot):
// exclusive mode (terminals only), the role's record lock, flock, and a lock file that
// stands only if it is the loopback partner's. True when fd is this program's;
// otherwise *holder is who holds it (0 when unknown) and *by_lock_file says whether it
// was the lock file that refused it.
bool ClaimDescriptor(ClaimSlot *slot, int fd, PortRole role, bool terminal,
                     const LockFileClaim &lock_file, pid_t *holder, bool *by_lock_file);

// Drops the role's record lock and removes the lock file if it holds this process's PID,
// handing it over to the partner instead while the partner's byte is held, as above.
// Async-signal-safe; once only. Nothing for a nullptr slot.
void ClaimRelease(ClaimSlot *slot);

// Releases every slot that holds a port's claims, as ClaimRelease does. Async-signal-safe,
// and safe to call any number of times.
void ClaimReleaseAll();

// Releases as ClaimRelease does, forgets the port (it is about to be closed) and frees
// the slot for another. Nothing for a nullptr slot.
void ClaimForget(ClaimSlot *slot);

// The process holding the record lock on byte of fd, 0 when none or unknown.
pid_t RecordLockHolder(int fd, int byte);

// The process holding an exclusive flock on the file with this device and inode number
// (stat's st_dev, st_ino), where the system tells (Linux: /proc/locks); 0 otherwise.
pid_t FlockHolderOf(dev_t device, ino_t inode);

// The live process a lock file dir/LCK..name names; 0 when none (no file, a stale one,
// or one that holds no PID). Where something stands at the name that holds no lock file
// (no regular file, or one that cannot be read), reason (if not null) gets why, as
// "LCK..ttyS0 is no regular file"; otherwise "".
pid_t LockFileHolder(const char *dir, const char *name, char *reason = nullptr,
                     size_t reason_size = 0);

#endif
