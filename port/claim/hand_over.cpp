// SPDX-License-Identifier: MIT
// The loopback pair's one lock file: the partner's own file, its acceptance of the
// other's, and the release that hands the file over or removes it.
#include "port/claim/claim_slot.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The partner's own lock file, named by its record lock on the port, into out; false when
// it published none.
bool PartnerSuccessor(const ClaimSlot &slot, pid_t partner, char (&out)[kNameBytes]) {
    off_t from = kSuccessorBase;
    for (int probes = 0; probes < 8; ++probes) {
        struct flock probe = WriteLock(from, 0);
        if (fcntl(slot.port_fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) {
            return false;
        }
        if (probe.l_pid == partner) {
            const unsigned long long bits =
                static_cast<unsigned long long>(probe.l_start - kSuccessorBase);
            // Hex without stdio: "LTMP." and 9 digits.
            memcpy(out, "LTMP.", 5);
            for (int i = 8; i >= 0; --i) {
                out[5 + i] = "0123456789abcdef"[(bits >> (4 * (8 - i))) & 0xf];
            }
            out[14] = '\0';
            struct stat st;
            return fstatat(slot.dir_fd, out, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kPidFileBytes);
        }
        from = probe.l_start + 1;
    }
    return false;
}

// The known file now at lock_name, or null.
Known *KnownAtName(ClaimSlot &slot) {
    struct stat at;
    if (slot.dir_fd < 0 || fstatat(slot.dir_fd, slot.lock_name, &at, AT_SYMLINK_NOFOLLOW) != 0) {
        return nullptr;
    }
    for (Known &known : slot.files) {
        // cppcheck-suppress useStlAlgorithm
        if (known.fd >= 0 && known.device == at.st_dev && known.inode == at.st_ino) {
            return &known;
        }
    }
    return nullptr;
}

} // namespace

void DropSuccessor(ClaimSlot &slot) {
    if (slot.successor_lock != 0 && slot.port_fd >= 0) {
        PortRecordLock(slot, F_UNLCK, slot.successor_lock);
    }
    slot.successor_lock = 0;
    if (slot.successor_name[0] != '\0' && slot.files[1].fd >= 0 &&
        AtName(slot, slot.files[1].fd, slot.successor_name)) {
        unlinkat(slot.dir_fd, slot.successor_name, 0);
    }
    slot.successor_name[0] = '\0';
}

void GiveBack(ClaimSlot &slot, bool hand_over) {
    Known *file = KnownAtName(slot);
    bool locked = false;
    for (int attempt = 0; file != nullptr && attempt < 3; ++attempt) {
        locked = LockExclusive(file->fd);
        Known *now = KnownAtName(slot);
        if (now == file) {
            break;
        }
        if (locked) {
            UnlockFile(file->fd);
            locked = false;
        }
        file = now;
    }
    // Under the flock: the role's byte goes first, so a partner accepting from now on
    // sees this program gone, and one that accepted before is seen here.
    if (slot.port_fd >= 0) {
        PortRecordLock(slot, F_UNLCK, slot.own_byte);
    }
    if (file != nullptr) {
        const pid_t named = ReadPid(file->fd);
        if (named == getpid()) {
            const pid_t partner =
                slot.port_fd >= 0 ? RecordLockHolder(slot.port_fd, slot.partner_byte) : 0;
            char successor[kNameBytes];
            if (!(hand_over && partner > 0 && PartnerSuccessor(slot, partner, successor) &&
                  renameat(slot.dir_fd, successor, slot.dir_fd, slot.lock_name) == 0)) {
                unlinkat(slot.dir_fd, slot.lock_name, 0);
            }
        } else if (named > 0 && kill(named, 0) != 0 && errno == ESRCH &&
                   (slot.port_fd < 0 || RecordLockHolder(slot.port_fd, slot.partner_byte) == 0)) {
            unlinkat(slot.dir_fd, slot.lock_name, 0); // the pair's file, left by a partner killed
        }
        if (locked) {
            UnlockFile(file->fd);
        }
    }
    DropSuccessor(slot);
}

void MakeSuccessor(ClaimSlot &slot) {
    unsigned long long bits = 0;
    const int fd = MakePidFile(slot, slot.successor_name, &bits);
    if (fd < 0) {
        slot.successor_name[0] = '\0';
        return;
    }
    slot.files[1] = KnownOf(fd);
    slot.successor_lock = kSuccessorBase + static_cast<off_t>(bits);
    if (!PortRecordLock(slot, F_WRLCK, slot.successor_lock)) {
        slot.successor_lock = 0;
        DropSuccessor(slot);
    }
}

bool AcceptLockFile(ClaimSlot &slot, pid_t *holder) {
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        Look look = LookAt(slot.dir_fd, slot.lock_name, true);
        if (look.seen == Seen::kNone) {
            const int took = TakeLockName(slot);
            if (took == 0) {
                DropSuccessor(slot); // the owner now, as if it had come first
                return true;
            }
            if (took == EEXIST) {
                continue;
            }
            return true; // no lock file can be made: the port is used without one
        }
        if (look.seen != Seen::kPid) {
            if (look.fd >= 0) {
                close(look.fd);
            }
            *holder = 0;
            return false;
        }
        if (look.pid != getpid() && StalePid(look.pid)) {
            RemoveStale(slot, look);
            continue;
        }
        if (!LockExclusive(look.fd) || !AtName(slot, look.fd, slot.lock_name)) {
            close(look.fd);
            continue;
        }
        const pid_t named = ReadPid(look.fd);
        if (named == getpid()) {
            UnlockFile(look.fd);
            slot.files[0] = KnownOf(look.fd); // handed over meanwhile: this program's own
            DropSuccessor(slot);
            return true;
        }
        if (named > 0 && RecordLockHolder(slot.port_fd, slot.partner_byte) == named) {
            UnlockFile(look.fd);
            slot.files[0] = KnownOf(look.fd);
            return true;
        }
        close(look.fd);
        *holder = named;
        return false;
    }
    *holder = 0;
    return false;
}

void ClaimRelease(ClaimSlot *slot) {
    if (slot == nullptr) {
        return;
    }
    const ClaimPhase now = slot->phase.load();
    if (now != ClaimPhase::kHeld && now != ClaimPhase::kBusy) {
        return; // nothing held, or given back already
    }
    const sigset_t before = HoldEndingSignals();
    const ClaimPhase was = SlotEnter(*slot);
    if (was == ClaimPhase::kHeld) {
        GiveBack(*slot, true);
        slot->phase = ClaimPhase::kReleased;
    } else if (was != ClaimPhase::kBusy) {
        slot->phase = was; // a change in another thread left nothing to give back
    }
    ResumeSignals(before);
}
