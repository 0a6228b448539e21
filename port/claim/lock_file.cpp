// SPDX-License-Identifier: MIT
// The UUCP lock files: their names, the PID they hold, making one atomically and taking
// over a stale one.
#include "port/claim/claim_slot.h"
#include "port/clock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<sys/file.h>)
#include <sys/file.h> // flock, where the platform has it
#endif
#if __has_include(<sys/random.h>)
#include <sys/random.h> // getrandom, where the platform has it
#endif

namespace {

const mode_t kLockFileMode = 0644;
const rlim_t kKeptFloor = 64; // kept descriptors go this far below the limit on files

// A base name in out; false when it does not fit.
bool Name(char (&out)[kNameBytes], const char *prefix, const char *name) {
    int n = snprintf(out, sizeof out, "%s%s", prefix, name);
    return n > 0 && static_cast<size_t>(n) < sizeof out && strchr(name, '/') == nullptr;
}

// pid as "%10d\n", without stdio, so a signal handler may use it.
void PidText(pid_t pid, char (&text)[kPidFileBytes]) {
    memset(text, ' ', sizeof text);
    text[sizeof text - 1] = '\n';
    size_t at = sizeof text - 1;
    unsigned long value = static_cast<unsigned long>(pid);
    do {
        text[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && at > 0);
}

// The PID in the first n bytes of a lock file, as the conventions write it; 0 when it
// holds none.
pid_t ParsePid(const char *text, size_t n) {
    if (n == sizeof(int) && strspn(text, "0123456789 \n") < n) {
        int binary;
        memcpy(&binary, text, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    size_t at = 0;
    while (at < n && text[at] == ' ') {
        ++at;
    }
    long long pid = 0;
    const size_t digits_from = at;
    while (at < n && text[at] >= '0' && text[at] <= '9' && at - digits_from < 10) {
        pid = pid * 10 + (text[at] - '0');
        ++at;
    }
    const bool ended =
        at == n || text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\0';
    return at > digits_from && ended && pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// Why a look that is no lock file holds the port, as "LCK..ttyS0 is no regular file".
void Reason(const Look &look, const char *name, char *out, size_t size) {
    if (look.seen == Seen::kNotRegular) {
        snprintf(out, size, "%s is no regular file", name);
    } else {
        snprintf(out, size, "%s cannot be read (%s)", name, strerror(look.error));
    }
}

// 36 unpredictable bits for a temporary name: the system's random source, with the
// clock and the PID mixed in where it has none.
unsigned long long RandomBits() {
    unsigned long long bits = 0;
#if __has_include(<sys/random.h>)
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
        return bits & kSuccessorMask;
    }
#endif
    const int urandom = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (urandom >= 0) {
        ssize_t got = read(urandom, &bits, sizeof bits);
        (void)got;
        close(urandom);
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    static std::atomic<unsigned long long> counter{0};
    bits ^= (static_cast<unsigned long long>(now.tv_nsec) << 20) ^
            static_cast<unsigned long long>(now.tv_sec) ^
            (static_cast<unsigned long long>(getpid()) << 7) ^ (++counter * 0x9e3779b97f4aULL);
    return bits & kSuccessorMask;
}

// The basename of path.
const char *BaseName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The lock directory dir, opened for the *at calls alone; -1 with errno on failure.
int OpenDir(const char *dir) {
#ifdef O_PATH
    return open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

// The lock files under the names other programs give the port: a live lock, or anything
// that is no lock file, under any of them holds it. False when none does.
bool OtherNames(const ClaimSlot &slot, const char *real, const char *path, LockFileClaim &claim) {
    char dev_name[PATH_MAX] = "";
    if (strncmp(real, "/dev/", 5) == 0) {
        snprintf(dev_name, sizeof dev_name, "%s", real + 5);
        for (char *c = dev_name; *c != '\0'; ++c) {
            *c = *c == '/' ? '_' : *c;
        }
    }
    const char *const other_names[] = {BaseName(path), dev_name};
    for (const char *name : other_names) {
        char other[kNameBytes];
        if (name[0] == '\0' || strcmp(name, BaseName(real)) == 0 || !Name(other, "LCK..", name)) {
            continue;
        }
        const Look look = LookAt(slot.dir_fd, other, false);
        if (look.seen == Seen::kNotRegular || look.seen == Seen::kUnreadable) {
            Reason(look, other, claim.reason, sizeof claim.reason);
        } else if (!(look.seen == Seen::kNoPid ||
                     (look.seen == Seen::kPid && !StalePid(look.pid)))) {
            continue;
        }
        claim.held = true;
        claim.holder = look.pid;
        return true;
    }
    return false;
}

// Whether the live lock of pid may be a loopback partner's (partner_possible), asked of
// the system while the lock file's flock is held, so no partner is seen halfway through
// its end.
bool PartnerPossible(const ClaimSlot &slot, const char *path, pid_t pid, bool lock_file_first) {
    struct stat device;
    return stat(path, &device) != 0 ||
           ProcPosixHolds(device.st_dev, device.st_ino, slot.partner_byte, pid) != 0 ||
           (!lock_file_first &&
            ProcPosixHolds(device.st_dev, device.st_ino, slot.own_byte, pid) != 0);
}

// The lock file under the port's own name: taken, found held, or the directory's fault.
void OwnName(ClaimSlot &slot, LockFileClaim &claim, const char *path, bool lock_file_first) {
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        Look look = LookAt(slot.dir_fd, slot.lock_name, true);
        if (look.seen == Seen::kNone) {
            const int took = TakeLockName(slot);
            if (took == 0) {
                return;
            }
            if (took != EEXIST) {
                claim.dir_error = took;
                claim.stale_holder = 0;
                return;
            }
            claim.stale_holder = 0; // another took it first
            continue;
        }
        if (look.seen == Seen::kNotRegular || look.seen == Seen::kUnreadable) {
            Reason(look, slot.lock_name, claim.reason, sizeof claim.reason);
        }
        if (look.seen == Seen::kPid && !StalePid(look.pid)) {
            // Decided under its flock: a partner ending now changes the file first.
            if (!LockExclusive(look.fd) || !AtName(slot, look.fd, slot.lock_name) ||
                ReadPid(look.fd) != look.pid) {
                close(look.fd);
                continue;
            }
            claim.partner_possible = PartnerPossible(slot, path, look.pid, lock_file_first);
        }
        if (look.seen != Seen::kPid || !StalePid(look.pid)) {
            if (look.fd >= 0) {
                close(look.fd);
            }
            slot.own_name_held = look.seen == Seen::kPid;
            claim.held = true;
            claim.holder = look.pid;
            claim.stale_holder = 0;
            return;
        }
        const pid_t stale = look.pid;
        if (RemoveStale(slot, look)) {
            claim.stale_holder = stale;
        }
    }
    claim.held = true; // it changed hands every time it was looked at
}

} // namespace

int KeepHigh(int fd) {
    struct rlimit limit;
    if (fd < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur < 2 * kKeptFloor) {
        return fd;
    }
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(limit.rlim_cur - kKeptFloor));
    if (high < 0) {
        return fd;
    }
    close(fd);
    return high;
}

pid_t ReadPid(int fd) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    return n < 0 ? -1 : ParsePid(text, static_cast<size_t>(n));
}

Look LookAt(int dir, const char *name, bool keep) {
    Look look;
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        look.seen = errno == ENOENT ? Seen::kNone : Seen::kUnreadable;
        look.error = errno;
        return look;
    }
    if (!S_ISREG(st.st_mode)) {
        look.seen = Seen::kNotRegular;
        return look;
    }
    const int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        look.error = errno;
        look.seen = errno == ENOENT                                       ? Seen::kNone
                    : errno == ELOOP || errno == ENXIO || errno == ENODEV ? Seen::kNotRegular
                                                                          : Seen::kUnreadable;
        return look;
    }
    const pid_t pid = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ReadPid(fd) : -2;
    look.error = errno;
    look.seen = pid == -2  ? Seen::kNotRegular
                : pid < 0  ? Seen::kUnreadable
                : pid == 0 ? Seen::kNoPid
                           : Seen::kPid;
    look.pid = pid > 0 ? pid : 0;
    if (keep && (look.seen == Seen::kPid || look.seen == Seen::kNoPid)) {
        look.fd = fd;
    } else {
        close(fd);
    }
    return look;
}

bool StalePid(pid_t pid) {
    return pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH);
}

bool AtName(const ClaimSlot &slot, int fd, const char *name) {
    struct stat at;
    struct stat open;
    return fstatat(slot.dir_fd, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
           at.st_dev == open.st_dev && at.st_ino == open.st_ino;
}

bool LockExclusive(int fd) {
#ifdef LOCK_EX
    for (int waited = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; waited += kStepMs) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (waited >= kSettleMs) {
            return false;
        }
        ClockSleepMs(kStepMs);
    }
#else
    (void)fd;
#endif
    return true;
}

void UnlockFile(int fd) {
#ifdef LOCK_UN
    flock(fd, LOCK_UN);
#else
    (void)fd;
#endif
}

int MakePidFile(const ClaimSlot &slot, char (&name)[kNameBytes], unsigned long long *bits) {
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        *bits = RandomBits();
        snprintf(name, sizeof name, "LTMP.%09llx", *bits);
        fd = openat(slot.dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kLockFileMode);
        if (fd < 0 && errno != EEXIST) {
            return -1;
        }
    }
    if (fd < 0) {
        return -1;
    }
    char text[kPidFileBytes];
    PidText(getpid(), text);
    if (fchmod(fd, kLockFileMode) != 0 ||
        write(fd, text, sizeof text) != static_cast<ssize_t>(sizeof text)) {
        const int error = errno;
        close(fd);
        unlinkat(slot.dir_fd, name, 0);
        errno = error;
        return -1;
    }
    return fd;
}

Known KnownOf(int fd) {
    Known known;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        known.fd = KeepHigh(fd);
        known.device = st.st_dev;
        known.inode = st.st_ino;
    } else {
        close(fd);
    }
    return known;
}

int TakeLockName(ClaimSlot &slot) {
    char temp[kNameBytes];
    unsigned long long bits = 0;
    const int fd = MakePidFile(slot, temp, &bits);
    if (fd < 0) {
        return errno;
    }
    const int linked = linkat(slot.dir_fd, temp, slot.dir_fd, slot.lock_name, 0) == 0 ? 0 : errno;
    unlinkat(slot.dir_fd, temp, 0);
    if (linked != 0) {
        close(fd);
        return linked;
    }
    slot.files[0] = KnownOf(fd);
    return 0;
}

bool RemoveStale(const ClaimSlot &slot, const Look &look) {
    const bool removed = LockExclusive(look.fd) && AtName(slot, look.fd, slot.lock_name) &&
                         ReadPid(look.fd) == look.pid &&
                         unlinkat(slot.dir_fd, slot.lock_name, 0) == 0;
    close(look.fd);
    return removed;
}

LockFileClaim ClaimLockFile(ClaimSlot *slot, const char *dir, const char *path, PortRole role,
                            bool lock_file_first) {
    LockFileClaim claim;
    const sigset_t before = HoldEndingSignals();
    SlotEnter(*slot);
    SlotForget(*slot);
    SlotRole(*slot, role);
    char real[PATH_MAX];
    if (realpath(path, real) == nullptr) {
        slot->phase = ClaimPhase::kIdle;
        ResumeSignals(before);
        return claim; // nothing there to lock; the open says why
    }
    slot->dir_fd = KeepHigh(OpenDir(dir));
    if (slot->dir_fd < 0 || !Name(slot->lock_name, "LCK..", BaseName(real))) {
        claim.dir_error = slot->dir_fd < 0 ? errno : ENAMETOOLONG;
        SlotForget(*slot);
        slot->phase = ClaimPhase::kIdle;
        ResumeSignals(before);
        return claim;
    }
    if (OtherNames(*slot, real, path, claim)) {
        claim.partner_possible =
            claim.holder > 0 && PartnerPossible(*slot, path, claim.holder, lock_file_first);
    } else {
        OwnName(*slot, claim, path, lock_file_first);
    }
    slot->phase = slot->files[0].fd >= 0 ? ClaimPhase::kHeld : ClaimPhase::kIdle;
    ResumeSignals(before);
    return claim;
}

void ClaimDropLockFile(ClaimSlot *slot) {
    if (slot == nullptr) {
        return;
    }
    const sigset_t before = HoldEndingSignals();
    if (SlotEnter(*slot) == ClaimPhase::kHeld) {
        GiveBack(*slot, false);
    }
    SlotForget(*slot);
    slot->phase = ClaimPhase::kIdle;
    ResumeSignals(before);
}

pid_t LockFileHolder(const char *dir, const char *name, char *reason, size_t reason_size) {
    if (reason != nullptr && reason_size > 0) {
        reason[0] = '\0';
    }
    char file[kNameBytes];
    const int dir_at = OpenDir(dir);
    if (dir_at < 0 || !Name(file, "LCK..", name)) {
        if (dir_at >= 0) {
            close(dir_at);
        }
        return 0;
    }
    const Look look = LookAt(dir_at, file, false);
    close(dir_at);
    if ((look.seen == Seen::kNotRegular || look.seen == Seen::kUnreadable) && reason != nullptr &&
        reason_size > 0) {
        Reason(look, file, reason, reason_size);
    }
    return look.seen == Seen::kPid && !StalePid(look.pid) ? look.pid : 0;
}
