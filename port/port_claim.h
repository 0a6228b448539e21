// SPDX-License-Identifier: MIT
// port_claim.h - the port module's own: UUCP lock files and who holds a port.
//
// Lock files follow the UUCP convention: /var/lock/LCK..<name>, holding the owner's PID
// as ten right-aligned ASCII digits and a newline, mode 0644, made by linking a
// complete temporary file into place so no reader ever sees half of one. Used by the
// port module alone (serial_line.cpp, port_list.cpp).
#ifndef PORT_CLAIM_H
#define PORT_CLAIM_H

#include <fcntl.h>
#include <sys/types.h>

// What came of looking for, and taking, the lock files of a port.
struct LockFileClaim {
    bool held; // a live lock of another process stands (holder: 0 if unknown)
    pid_t holder;
    int dir_error;      // errno: the lock directory could not be used
    pid_t stale_holder; // a stale lock (of a process that is gone) was taken over
};

// Looks at every lock file name the port at path goes by in dir, and takes the one
// under the basename of its realpath unless a live lock stands. Remembers the file
// taken, or looked at, for LockFileDrop and LockFileRelease.
LockFileClaim LockFileTake(const char *dir, const char *path);

// Whether a lock file this process looked at belongs to the loopback partner: the
// partner's record-lock byte on fd is held by holder.
bool LockFilePartner(int fd, int partner_byte, pid_t holder);

// Remembers the port and the partner's byte, so a release can hand the file over.
void LockFileKeepPort(int fd, int partner_byte);

// Removes the lock file if it holds this process's PID, handing it over to the
// partner instead when fd's partner byte is held. Async-signal-safe; once only.
void LockFileRelease();

// Forgets the port and removes the lock file if this process took it (a refusal).
void LockFileDrop();

// A write lock on one byte of a file, as the programs' record locks take it.
struct flock ByteLock(int byte);

// The process holding the record lock on byte of fd, 0 when none or unknown.
pid_t RecordLockHolder(int fd, int byte);

// The process holding an exclusive flock on the file fd is open on, where the system
// tells (Linux: /proc/locks); 0 otherwise.
pid_t FlockHolder(int fd);
// The same for the file with this device and inode number (stat's st_dev, st_ino),
// without opening it.
pid_t FlockHolderOf(dev_t device, ino_t inode);

// The live process a lock file dir/LCK..name names; 0 when none (no file, a stale one,
// or one that holds no PID).
pid_t LockFileHolder(const char *dir, const char *name);

#endif
