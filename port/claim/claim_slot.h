// SPDX-License-Identifier: MIT
// claim_slot.h - the claim module's own: one port's claims in a slot, and what the lock
// files (lock_file.cpp), the claims on the descriptor (descriptor_claim.cpp) and the
// hand-over (hand_over.cpp) share.
//
// A slot's phase says who may act on it. Every change to a slot is made in the phase
// kBusy, with the ending signals held off in the thread making it, so a signal handler
// never sees a slot half changed: a release in another thread waits a bounded while
// (SlotEnter) for the change, and one slot's change never holds up another's release.
#ifndef CLAIM_SLOT_H
#define CLAIM_SLOT_H

#include "port/claim/port_claim.h"

#include <atomic>
#include <csignal>
#include <stddef.h>
#include <sys/types.h>

inline constexpr size_t kPidFileBytes = 11; // "%10d\n"
inline constexpr size_t kNameBytes = 256;
// The longest wait for a flock another program holds on a lock file as it decides, and
// for a change to a slot in another thread, in steps of kStepMs.
inline constexpr int kSettleMs = 1000;
inline constexpr long kStepMs = 1;
inline constexpr int kTakeAttempts = 20;
// A record lock on the port at kSuccessorBase + n names the holder's own lock file,
// LTMP.<n in hex>, which a program that ends renames into place for it.
inline constexpr bool kWideOffsets = sizeof(off_t) >= 8;
inline constexpr off_t kSuccessorBase = off_t{1} << (kWideOffsets ? 40 : 30);
inline constexpr unsigned long long kSuccessorMask = (1ULL << (kWideOffsets ? 36 : 28)) - 1;

// What stands at a lock file name.
enum class Seen {
    kNone,       // nothing
    kPid,        // a regular file with a positive PID: pid
    kNoPid,      // a regular file without one
    kNotRegular, // a FIFO, socket, device, directory or symbolic link
    kUnreadable, // something that cannot be looked at or read: error
};

struct Look {
    Seen seen = Seen::kNone;
    pid_t pid = 0;
    int error = 0;
    int fd = -1; // kPid, kNoPid: the file, open for reading
};

// A lock file this process may act on as it ends, with its identity.
struct Known {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

// kFree: no port's; kIdle: a port's, with nothing held; kHeld: ready for the release;
// kBusy: a thread is changing it; kReleased: given back.
enum class ClaimPhase { kFree, kIdle, kHeld, kBusy, kReleased };
static_assert(std::atomic<ClaimPhase>::is_always_lock_free, "a signal handler reads the phase");

// What the release does, decided as the port was claimed; static storage, so a signal
// handler can act on it.
struct ClaimSlot {
    std::atomic<ClaimPhase> phase{ClaimPhase::kFree};
    bool own_name_held = false;           // the live lock that stands is under lock_name
    int dir_fd = -1;                      // the lock directory
    char lock_name[kNameBytes] = "";      // "LCK..ttyS0", in dir_fd
    char successor_name[kNameBytes] = ""; // this program's own file as a partner, "" when none
    Known files[2];                       // the file taken or accepted; the successor
    int port_fd = -1;
    int own_byte = 0;
    int partner_byte = 0;
    off_t successor_lock = 0; // the record lock that names the successor, 0 when none
};

// The slot (claim_slot.cpp).

// The ending signals held off in this thread while a slot changes; ResumeSignals lets
// them in again.
sigset_t HoldEndingSignals();
void ResumeSignals(const sigset_t &before);

// Waits, a bounded while, for a change another thread is making to slot, then marks it
// kBusy for this one: the phase it was in. The caller holds the ending signals off, and
// sets the phase the slot is left in when done.
ClaimPhase SlotEnter(ClaimSlot &slot);

// Closes what the slot's last claim kept, without releasing anything.
void SlotForget(ClaimSlot &slot);

// Sets the role's byte and the partner's.
void SlotRole(ClaimSlot &slot, PortRole role);

// Lock files (lock_file.cpp).

// fd moved up near the limit on open files, out of the way of the port's descriptor
// (whose number the programs print); fd itself where it cannot be moved.
int KeepHigh(int fd);

// The PID the open lock file fd holds; 0 when none, -1 (errno set) when it cannot be read.
pid_t ReadPid(int fd);

// Looks at dir/name as data: never follows a link, opens nothing but a regular file, and
// never waits. With keep, the file of a kPid or kNoPid look is left open in fd.
Look LookAt(int dir, const char *name, bool keep);

// Whether a lock of pid is stale: its process is gone, or it is this one.
bool StalePid(pid_t pid);

// Whether the file at name in the slot's lock directory is the one open on fd.
bool AtName(const ClaimSlot &slot, int fd, const char *name);

// Takes an exclusive flock on the lock file fd, waiting up to kSettleMs for a program
// deciding under it; async-signal-safe. True where the platform has no flock.
bool LockExclusive(int fd);

// Gives up the flock LockExclusive took.
void UnlockFile(int fd);

// Makes a complete lock file for this process under a new unpredictable name in the
// slot's lock directory (LTMP.<hex>, retried while the name is taken): the descriptor,
// its name in name and its number in *bits; -1 (errno set) on failure.
int MakePidFile(const ClaimSlot &slot, char (&name)[kNameBytes], unsigned long long *bits);

// A known file for the open lock file fd.
Known KnownOf(int fd);

// Links a complete lock file of this process into place at lock_name: 0 and the file
// remembered in files[0], or the errno that stopped it (EEXIST: another file is there).
int TakeLockName(ClaimSlot &slot);

// Removes the stale file look found at lock_name, holding its flock and checking it is
// still the one there: true when it was removed.
bool RemoveStale(const ClaimSlot &slot, const Look &look);

// Claims on the descriptor (descriptor_claim.cpp).

// A write lock on len bytes of a file from start (0: to its end and beyond).
struct flock WriteLock(off_t start, off_t len);

// A record lock of type on [start, start + 1) of the slot's port; false when refused.
bool PortRecordLock(const ClaimSlot &slot, int type, off_t start);

// Whether the process pid holds the record lock on byte of the file with this device and
// inode number (/proc/locks), where the system tells: 1 or 0; -1 where it cannot.
int ProcPosixHolds(dev_t device, ino_t inode, int byte, pid_t pid);

// The hand-over (hand_over.cpp).

// Makes this program's own lock file as a partner and publishes its name by a record lock
// on the port (before the role's byte is taken); nothing when it cannot.
void MakeSuccessor(ClaimSlot &slot);

// Removes this program's own successor file while it is still at its name.
void DropSuccessor(ClaimSlot &slot);

// The partner's acceptance of the lock file under its flock: true when the port is this
// program's by its lock file (accepted, handed over, or taken once it was free);
// otherwise *holder is who holds it.
bool AcceptLockFile(ClaimSlot &slot, pid_t *holder);

// The release itself, with or without the hand-over to a partner; async-signal-safe.
void GiveBack(ClaimSlot &slot, bool hand_over);

#endif
