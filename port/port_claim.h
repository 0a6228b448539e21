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
//     atomically (a complete temporary file, then link), so no reader ever sees half of
//     one. A lock whose process is gone, or is this one, is stale and taken over. A
//     missing or unwritable lock directory is reported and the port used without a lock
//     file. Only a port keeps one: a character device that turns out to be no terminal
//     (/dev/null) gives its lock file up.
//   - flock(LOCK_SH | LOCK_NB): refused by a LOCK_EX holder, and refusing LOCK_EX
//     takers, while a sender and a receiver may share one port looped back to itself.
//   - a POSIX record lock (fcntl F_SETLK, F_WRLCK) on the role's own byte (0 for the
//     sender, 1 for the receiver), so a second copy of the same program is refused.
//     The loopback partner accepts the other's lock file only when the other's byte is
//     held by the file's PID (F_GETLK), and a program that ends hands its lock file over
//     to a partner that still runs.
//   - exclusive mode (TIOCEXCL): an open that fails with EBUSY is in use, and so is a
//     port that TIOCGEXCL calls exclusive (root is not stopped at the open). The module
//     never sets exclusive mode itself, which would shut the loopback partner out.
// Claims last until ClaimRelease or the end of the process. The port is never opened
// twice: closing any descriptor of it would drop the record locks.
#ifndef PORT_CLAIM_H
#define PORT_CLAIM_H

#include "port.h"

#include <sys/types.h>

// What came of looking for, and taking, the lock files of a port.
struct LockFileClaim {
    bool held = false; // a live lock of another process stands (holder: 0 if unknown)
    pid_t holder = 0;
    int dir_error = 0;      // errno: the lock directory could not be used
    pid_t stale_holder = 0; // a stale lock (of a process that is gone) was taken over
};

// Looks at every lock file name the port at path goes by in dir, and takes the one
// under the basename of its realpath unless a live lock stands. Remembers the file
// taken, or looked at, for ClaimDropLockFile and ClaimRelease.
LockFileClaim ClaimLockFile(const char *dir, const char *path);

// Forgets the port and removes the lock file if this process took it: a refusal, or a
// path that is no terminal.
void ClaimDropLockFile();

// Claims the open port fd for role after its lock files (lock_file): exclusive mode
// (terminals only), the role's record lock, flock, and a lock file that stands only if
// it is the loopback partner's. True when fd is this program's; otherwise *holder is
// who holds it (0 when unknown) and *by_lock_file says whether it was the lock file
// that refused it.
bool ClaimDescriptor(int fd, PortRole role, bool terminal, const LockFileClaim &lock_file,
                     pid_t *holder, bool *by_lock_file);

// Removes the lock file if it holds this process's PID, handing it over to the
// partner instead when fd's partner byte is held. Async-signal-safe; once only.
void ClaimRelease();

// Releases as ClaimRelease does, and forgets the port: it is about to be closed.
void ClaimForget();

// The process holding the record lock on byte of fd, 0 when none or unknown.
pid_t RecordLockHolder(int fd, int byte);

// The process holding an exclusive flock on the file with this device and inode number
// (stat's st_dev, st_ino), where the system tells (Linux: /proc/locks); 0 otherwise.
pid_t FlockHolderOf(dev_t device, ino_t inode);

// The live process a lock file dir/LCK..name names; 0 when none (no file, a stale one,
// or one that holds no PID).
pid_t LockFileHolder(const char *dir, const char *name);

#endif
