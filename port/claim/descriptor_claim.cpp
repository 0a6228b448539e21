// SPDX-License-Identifier: MIT
// The claims on the open port: exclusive mode, the role's record lock, flock, and who
// holds each, from /proc/locks where the system tells.
#include "port/claim/claim_slot.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h> // major, minor
#endif
#if __has_include(<sys/file.h>)
#include <sys/file.h> // flock, where the platform has it
#endif

namespace {

// A write lock on one byte of a file, as the programs' record locks take it.
struct flock ByteLock(int byte) {
    return WriteLock(byte, 1);
}

// Whether another program put the port into exclusive mode (TIOCEXCL), which does not
// stop root at the open. False where the platform cannot tell.
bool Exclusive(int fd) {
#ifdef TIOCGEXCL
    int exclusive = 0;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
#else
    (void)fd;
    return false;
#endif
}

// Takes the record lock on byte; false when another process holds it. A platform or
// file without such locks counts as no lock to take.
bool RecordLock(int fd, int byte) {
    struct flock own = ByteLock(byte);
    return !(fcntl(fd, F_SETLK, &own) == -1 && (errno == EACCES || errno == EAGAIN));
}

// Takes a shared flock; false when another process holds an exclusive one.
bool SharedFlock(int fd) {
#ifdef LOCK_SH
    return !(flock(fd, LOCK_SH | LOCK_NB) == -1 && errno == EWOULDBLOCK);
#else
    (void)fd;
    return true;
#endif
}

// The process holding an exclusive flock on the file fd is open on; 0 when unknown.
pid_t FlockHolder(int fd) {
    struct stat port;
    return fstat(fd, &port) == 0 ? FlockHolderOf(port.st_dev, port.st_ino) : 0;
}

} // namespace

struct flock WriteLock(off_t start, off_t len) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = len;
    return lock;
}

bool PortRecordLock(const ClaimSlot &slot, int type, off_t start) {
    struct flock lock = WriteLock(start, 1);
    lock.l_type = static_cast<short>(type);
    return fcntl(slot.port_fd, F_SETLK, &lock) == 0;
}

bool ClaimDescriptor(ClaimSlot *slot, int fd, PortRole role, bool terminal,
                     const LockFileClaim &lock_file, pid_t *holder, bool *by_lock_file) {
    *holder = 0;
    *by_lock_file = false;
    if (terminal && Exclusive(fd)) {
        return false;
    }
    const sigset_t before = HoldEndingSignals();
    SlotEnter(*slot);
    SlotRole(*slot, role);
    const bool by_own_name = lock_file.held && slot->dir_fd >= 0 && slot->own_name_held;
    slot->port_fd = fd;
    if (by_own_name) {
        MakeSuccessor(*slot); // published before the role's byte is taken
    }
    bool claimed = RecordLock(fd, slot->own_byte);
    if (!claimed) {
        *holder = RecordLockHolder(fd, slot->own_byte);
    } else if (!SharedFlock(fd)) {
        *holder = FlockHolder(fd);
        claimed = false;
    } else if (by_own_name) {
        // Checked again under the file's flock, which also sees a hand-over or an end
        // that came meanwhile.
        claimed = AcceptLockFile(*slot, holder);
        *by_lock_file = !claimed;
    } else if (lock_file.held && !(lock_file.holder > 0 &&
                                   RecordLockHolder(fd, slot->partner_byte) == lock_file.holder)) {
        *holder = lock_file.holder;
        *by_lock_file = true;
        claimed = false;
    }
    if (!claimed) {
        DropSuccessor(*slot);
        slot->port_fd = -1;
    }
    const bool held = slot->files[0].fd >= 0 || slot->files[1].fd >= 0 || slot->successor_lock != 0;
    slot->phase = held ? ClaimPhase::kHeld : ClaimPhase::kIdle;
    ResumeSignals(before);
    return claimed;
}

pid_t RecordLockHolder(int fd, int byte) {
    struct flock probe = ByteLock(byte);
    if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) {
        return 0;
    }
    return probe.l_pid > 0 ? probe.l_pid : 0;
}

#ifdef __linux__
namespace {

const size_t kProcLocksReadBytes = 65536; // one read() of /proc/locks asks for this much
const int kProcLocksPasses = 3;

// One pass over /proc/locks for ProcLocks.
pid_t ProcLocksPass(const char *kind, dev_t device, ino_t inode, long byte, pid_t want) {
    FILE *locks = fopen("/proc/locks", "re");
    if (locks == nullptr) {
        return -1;
    }
    // /proc/locks is made a read() at a time: between two, locks that others drop can
    // shift the list, so that an entry is skipped. Few reads leave few such gaps (stdio
    // would read it 1024 bytes at a time, its block size).
    char buffer[kProcLocksReadBytes];
    setvbuf(locks, buffer, _IOFBF, sizeof buffer);
    pid_t holder = 0;
    char line[256];
    while (holder == 0 && fgets(line, sizeof line, locks) != nullptr) {
        // "1: FLOCK  ADVISORY  WRITE 4242 00:05:123 0 EOF"; waiters show "->" first.
        const char *field[8] = {};
        char *rest = nullptr;
        for (int i = 0; i < 8; ++i) {
            field[i] = strtok_r(i == 0 ? line : nullptr, " \t\n", &rest);
            if (field[i] == nullptr) {
                break;
            }
        }
        if (field[5] == nullptr || strcmp(field[1], kind) != 0 || strcmp(field[3], "WRITE") != 0) {
            continue;
        }
        char *end = nullptr;
        const long pid = strtol(field[4], &end, 10);
        const unsigned long major_dev = strtoul(field[5], &end, 16);
        const unsigned long minor_dev = *end == ':' ? strtoul(end + 1, &end, 16) : ~0UL;
        const unsigned long file = *end == ':' ? strtoul(end + 1, &end, 10) : 0;
        if (pid <= 0 || pid == getpid() || (want != 0 && pid != want) ||
            file != static_cast<unsigned long>(inode) || major_dev != major(device) ||
            minor_dev != minor(device)) {
            continue;
        }
        if (byte >= 0) {
            if (field[7] == nullptr) {
                continue;
            }
            const long start = strtol(field[6], nullptr, 10);
            const long last =
                strcmp(field[7], "EOF") == 0 ? LONG_MAX : strtol(field[7], nullptr, 10);
            if (byte < start || byte > last) {
                continue;
            }
        }
        holder = static_cast<pid_t>(pid);
    }
    fclose(locks);
    return holder;
}

// The holder of a lock of kind ("FLOCK", "POSIX") and type ("WRITE") on the file with
// this device and inode number, covering byte where it is a POSIX lock (-1: any), from
// /proc/locks: its PID, 0 when none, -1 when /proc/locks cannot be read. Skips this
// process's own locks, and those of pid other than want (0: any). A lock is taken to be
// missing only when kProcLocksPasses passes over the file agree, since one pass may
// skip an entry while other programs take and drop locks.
pid_t ProcLocks(const char *kind, dev_t device, ino_t inode, long byte, pid_t want) {
    pid_t holder = 0;
    for (int pass = 0; holder == 0 && pass < kProcLocksPasses; ++pass) {
        holder = ProcLocksPass(kind, device, inode, byte, want);
    }
    return holder;
}

} // namespace

pid_t FlockHolderOf(dev_t device, ino_t inode) {
    const pid_t holder = ProcLocks("FLOCK", device, inode, -1, 0);
    return holder > 0 ? holder : 0;
}

int ProcPosixHolds(dev_t device, ino_t inode, int byte, pid_t pid) {
    const pid_t holder = ProcLocks("POSIX", device, inode, byte, pid);
    return holder < 0 ? -1 : holder == pid ? 1 : 0;
}
#else
pid_t FlockHolderOf(dev_t, ino_t) {
    return 0; // no portable way to ask
}

int ProcPosixHolds(dev_t, ino_t, int, pid_t) {
    return -1; // no portable way to ask without opening the port
}
#endif
