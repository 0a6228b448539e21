// SPDX-License-Identifier: MIT
#include "port/claim/port_claim.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h> // major, minor
#endif
#if __has_include(<sys/file.h>)
#include <sys/file.h> // flock, where the platform has it
#endif
#if __has_include(<sys/random.h>)
#include <sys/random.h> // getrandom, where the platform has it
#endif

namespace {

const size_t kPidFileBytes = 11; // "%10d\n"
const mode_t kLockFileMode = 0644;
const size_t kNameBytes = 256;
// The longest wait for a flock another program holds on a lock file as it decides, and
// for a claim in another thread, in steps of kStepMs.
const int kSettleMs = 1000;
const long kStepMs = 1;
// A record lock on the port at kSuccessorBase + n names the holder's own lock file,
// LTMP.<n in hex>, which a program that ends renames into place for it.
const bool kWideOffsets = sizeof(off_t) >= 8;
const off_t kSuccessorBase = off_t{1} << (kWideOffsets ? 40 : 30);
const unsigned long long kSuccessorMask = (1ULL << (kWideOffsets ? 36 : 28)) - 1;
const int kTakeAttempts = 20;
const rlim_t kKeptFloor = 64; // kept descriptors go this far below the limit on files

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

// What the release does, decided as the port was claimed; static storage, so a signal
// handler can act on it. phase: kIdle nothing held; kHeld ready for the release;
// kClaiming a claim in progress (with the ending signals held off in its thread);
// kReleased done.
enum Phase { kIdle, kHeld, kClaiming, kReleased };
std::atomic<int> phase{kIdle};
std::atomic<bool> giving_back{false}; // a release is acting on the kept files
bool own_name_held = false;           // the live lock that stands is under lock_name
int dir_fd = -1;
char lock_name[kNameBytes];      // "LCK..ttyS0", in dir_fd
char successor_name[kNameBytes]; // this program's own file as a partner, "" when none
Known files[2];                  // the file taken or accepted; the successor
int port_fd = -1;
int own_byte = 0;
int partner_byte = 0;
off_t successor_lock = 0; // the record lock that names the successor, 0 when none

// fd moved up near the limit on open files, out of the way of the port's descriptor
// (whose number the programs print); fd itself where it cannot be moved.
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

// Sleeps kStepMs; async-signal-safe.
void Step() {
    struct timespec step = {0, kStepMs * 1000000L};
    nanosleep(&step, nullptr);
}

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

// The PID the open lock file fd holds; 0 when none, -1 (errno set) when it cannot be read.
pid_t ReadPid(int fd) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    return n < 0 ? -1 : ParsePid(text, static_cast<size_t>(n));
}

// Looks at dir/name as data: never follows a link, opens nothing but a regular file, and
// never waits. With keep, the file of a kPid or kNoPid look is left open in fd.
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

// Why a look that is no lock file holds the port, as "LCK..ttyS0 is no regular file".
void Reason(const Look &look, const char *name, char *out, size_t size) {
    if (look.seen == Seen::kNotRegular) {
        snprintf(out, size, "%s is no regular file", name);
    } else {
        snprintf(out, size, "%s cannot be read (%s)", name, strerror(look.error));
    }
}

// Whether a lock of pid is stale: its process is gone, or it is this one.
bool Stale(pid_t pid) {
    return pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH);
}

// Whether the file at dir/name is the one open on fd.
bool AtName(int fd, const char *name) {
    struct stat at;
    struct stat open;
    return fstatat(dir_fd, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &open) == 0 &&
           at.st_dev == open.st_dev && at.st_ino == open.st_ino;
}

// Takes an exclusive flock on the lock file fd, waiting up to kSettleMs for a program
// deciding under it; async-signal-safe. True where the platform has no flock.
bool LockExclusive(int fd) {
#ifdef LOCK_EX
    for (int waited = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; waited += kStepMs) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (waited >= kSettleMs) {
            return false;
        }
        Step();
    }
#else
    (void)fd;
#endif
    return true;
}

// Gives up the flock LockExclusive took.
void Unlock(int fd) {
#ifdef LOCK_UN
    flock(fd, LOCK_UN);
#else
    (void)fd;
#endif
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
    static unsigned long long counter = 0;
    bits ^= (static_cast<unsigned long long>(now.tv_nsec) << 20) ^
            static_cast<unsigned long long>(now.tv_sec) ^
            (static_cast<unsigned long long>(getpid()) << 7) ^ (++counter * 0x9e3779b97f4aULL);
    return bits & kSuccessorMask;
}

// Makes a complete lock file for this process under a new unpredictable name in dir_fd
// (LTMP.<hex>, retried while the name is taken): the descriptor, its name in name and its
// number in *bits; -1 (errno set) on failure.
int MakePidFile(char (&name)[kNameBytes], unsigned long long *bits) {
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        *bits = RandomBits();
        snprintf(name, sizeof name, "LTMP.%09llx", *bits);
        fd =
            openat(dir_fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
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
        unlinkat(dir_fd, name, 0);
        errno = error;
        return -1;
    }
    return fd;
}

// A known file for the open lock file fd.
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

// Links a complete lock file of this process into place at lock_name: 0 and the file
// remembered in files[0], or the errno that stopped it (EEXIST: another file is there).
int Take() {
    char temp[kNameBytes];
    unsigned long long bits = 0;
    const int fd = MakePidFile(temp, &bits);
    if (fd < 0) {
        return errno;
    }
    const int linked = linkat(dir_fd, temp, dir_fd, lock_name, 0) == 0 ? 0 : errno;
    unlinkat(dir_fd, temp, 0);
    if (linked != 0) {
        close(fd);
        return linked;
    }
    files[0] = KnownOf(fd);
    return 0;
}

// Removes the stale file look found at lock_name, holding its flock and checking it is
// still the one there: true when it was removed.
bool RemoveStale(const Look &look) {
    const bool removed = LockExclusive(look.fd) && AtName(look.fd, lock_name) &&
                         ReadPid(look.fd) == look.pid && unlinkat(dir_fd, lock_name, 0) == 0;
    close(look.fd);
    return removed;
}

// The ending signals held off in this thread while a file exists the release does not
// know of; Resume lets them in again.
sigset_t Hold() {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    return before;
}

void Resume(const sigset_t &before) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Closes what the last claim kept, without releasing anything.
void Forget() {
    for (Known &known : files) {
        if (known.fd >= 0) {
            close(known.fd);
        }
        known = Known();
    }
    if (dir_fd >= 0) {
        close(dir_fd);
    }
    dir_fd = -1;
    lock_name[0] = '\0';
    successor_name[0] = '\0';
    port_fd = -1;
    successor_lock = 0;
}

// A write lock on len bytes of a file from start (0: to its end and beyond).
struct flock WriteLock(off_t start, off_t len) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = len;
    return lock;
}

// A write lock on one byte of a file, as the programs' record locks take it.
struct flock ByteLock(int byte) {
    return WriteLock(byte, 1);
}

// A record lock of type on [start, start + 1) of the port; false when refused.
bool PortByte(int type, off_t start) {
    struct flock lock = WriteLock(start, 1);
    lock.l_type = static_cast<short>(type);
    return fcntl(port_fd, F_SETLK, &lock) == 0;
}

// Removes this program's own successor file while it is still at its name.
void DropSuccessor() {
    if (successor_lock != 0 && port_fd >= 0) {
        PortByte(F_UNLCK, successor_lock);
    }
    successor_lock = 0;
    if (successor_name[0] != '\0' && files[1].fd >= 0 && AtName(files[1].fd, successor_name)) {
        unlinkat(dir_fd, successor_name, 0);
    }
    successor_name[0] = '\0';
}

// The partner's own lock file, named by its record lock on the port, into out; false when
// it published none.
bool PartnerSuccessor(pid_t partner, char (&out)[kNameBytes]) {
    off_t from = kSuccessorBase;
    for (int probes = 0; probes < 8; ++probes) {
        struct flock probe = WriteLock(from, 0);
        if (fcntl(port_fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) {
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
            return fstatat(dir_fd, out, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                   st.st_size == static_cast<off_t>(kPidFileBytes);
        }
        from = probe.l_start + 1;
    }
    return false;
}

// The known file now at lock_name, or null.
Known *KnownAtName() {
    struct stat at;
    if (dir_fd < 0 || fstatat(dir_fd, lock_name, &at, AT_SYMLINK_NOFOLLOW) != 0) {
        return nullptr;
    }
    for (Known &known : files) {
        // cppcheck-suppress useStlAlgorithm
        if (known.fd >= 0 && known.device == at.st_dev && known.inode == at.st_ino) {
            return &known;
        }
    }
    return nullptr;
}

// The release itself, with or without the hand-over to a partner; async-signal-safe.
void GiveBack(bool hand_over) {
    giving_back = true;
    Known *file = KnownAtName();
    bool locked = false;
    for (int attempt = 0; file != nullptr && attempt < 3; ++attempt) {
        locked = LockExclusive(file->fd);
        Known *now = KnownAtName();
        if (now == file) {
            break;
        }
        if (locked) {
            Unlock(file->fd);
            locked = false;
        }
        file = now;
    }
    // Under the flock: the role's byte goes first, so a partner accepting from now on
    // sees this program gone, and one that accepted before is seen here.
    if (port_fd >= 0) {
        PortByte(F_UNLCK, own_byte);
    }
    if (file != nullptr) {
        const pid_t named = ReadPid(file->fd);
        if (named == getpid()) {
            const pid_t partner = port_fd >= 0 ? RecordLockHolder(port_fd, partner_byte) : 0;
            char successor[kNameBytes];
            if (!(hand_over && partner > 0 && PartnerSuccessor(partner, successor) &&
                  renameat(dir_fd, successor, dir_fd, lock_name) == 0)) {
                unlinkat(dir_fd, lock_name, 0);
            }
        } else if (named > 0 && kill(named, 0) != 0 && errno == ESRCH &&
                   (port_fd < 0 || RecordLockHolder(port_fd, partner_byte) == 0)) {
            unlinkat(dir_fd, lock_name, 0); // the pair's file, left by a partner killed
        }
        if (locked) {
            Unlock(file->fd);
        }
    }
    DropSuccessor();
    giving_back = false;
}

// Waits, a bounded while, for a claim or a release another thread is making; the state
// it leaves.
int Settled() {
    int now = phase.load();
    for (int waited = 0; (now == kClaiming || giving_back) && waited < 2 * kSettleMs;
         waited += kStepMs) {
        Step();
        now = phase.load();
    }
    return now;
}

// Whether this process is the loopback partner pid's (the /proc/locks record lock on
// partner's byte of the device and inode), where the system tells; -1 where it cannot.
int ProcPosixHolds(dev_t device, ino_t inode, int byte, pid_t pid);

// Makes this program's own lock file as a partner and publishes its name by a record lock
// on the port (before the role's byte is taken); nothing when it cannot.
void MakeSuccessor() {
    unsigned long long bits = 0;
    const int fd = MakePidFile(successor_name, &bits);
    if (fd < 0) {
        successor_name[0] = '\0';
        return;
    }
    files[1] = KnownOf(fd);
    successor_lock = kSuccessorBase + static_cast<off_t>(bits);
    if (!PortByte(F_WRLCK, successor_lock)) {
        successor_lock = 0;
        DropSuccessor();
    }
}

// The partner's acceptance of the lock file under its flock: true when the port is this
// program's by its lock file (accepted, handed over, or taken once it was free);
// otherwise *holder is who holds it.
bool Accept(pid_t *holder) {
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        Look look = LookAt(dir_fd, lock_name, true);
        if (look.seen == Seen::kNone) {
            const int took = Take();
            if (took == 0) {
                DropSuccessor(); // the owner now, as if it had come first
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
        if (look.pid != getpid() && Stale(look.pid)) {
            RemoveStale(look);
            continue;
        }
        if (!LockExclusive(look.fd) || !AtName(look.fd, lock_name)) {
            close(look.fd);
            continue;
        }
        const pid_t named = ReadPid(look.fd);
        if (named == getpid()) {
            Unlock(look.fd);
            files[0] = KnownOf(look.fd); // handed over meanwhile: this program's own
            DropSuccessor();
            return true;
        }
        if (named > 0 && RecordLockHolder(port_fd, partner_byte) == named) {
            Unlock(look.fd);
            files[0] = KnownOf(look.fd);
            return true;
        }
        close(look.fd);
        *holder = named;
        return false;
    }
    *holder = 0;
    return false;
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
bool OtherNames(const char *real, const char *path, LockFileClaim &claim) {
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
        const Look look = LookAt(dir_fd, other, false);
        if (look.seen == Seen::kNotRegular || look.seen == Seen::kUnreadable) {
            Reason(look, other, claim.reason, sizeof claim.reason);
        } else if (!(look.seen == Seen::kNoPid || (look.seen == Seen::kPid && !Stale(look.pid)))) {
            continue;
        }
        claim.held = true;
        claim.holder = look.pid;
        return true;
    }
    return false;
}

// The lock file under the port's own name: taken, found held, or the directory's fault.
// Whether the live lock of pid may be a loopback partner's (partner_possible), asked of
// the system while the lock file's flock is held, so no partner is seen halfway through
// its end.
bool PartnerPossible(const char *path, pid_t pid, bool lock_file_first) {
    struct stat device;
    return stat(path, &device) != 0 ||
           ProcPosixHolds(device.st_dev, device.st_ino, partner_byte, pid) != 0 ||
           (!lock_file_first && ProcPosixHolds(device.st_dev, device.st_ino, own_byte, pid) != 0);
}

void OwnName(LockFileClaim &claim, const char *path, bool lock_file_first) {
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        Look look = LookAt(dir_fd, lock_name, true);
        if (look.seen == Seen::kNone) {
            const int took = Take();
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
            Reason(look, lock_name, claim.reason, sizeof claim.reason);
        }
        if (look.seen == Seen::kPid && !Stale(look.pid)) {
            // Decided under its flock: a partner ending now changes the file first.
            if (!LockExclusive(look.fd) || !AtName(look.fd, lock_name) ||
                ReadPid(look.fd) != look.pid) {
                close(look.fd);
                continue;
            }
            claim.partner_possible = PartnerPossible(path, look.pid, lock_file_first);
        }
        if (look.seen != Seen::kPid || !Stale(look.pid)) {
            if (look.fd >= 0) {
                close(look.fd);
            }
            own_name_held = look.seen == Seen::kPid;
            claim.held = true;
            claim.holder = look.pid;
            claim.stale_holder = 0;
            return;
        }
        const pid_t stale = look.pid;
        if (RemoveStale(look)) {
            claim.stale_holder = stale;
        }
    }
    claim.held = true; // it changed hands every time it was looked at
}

} // namespace

LockFileClaim ClaimLockFile(const char *dir, const char *path, PortRole role,
                            bool lock_file_first) {
    LockFileClaim claim;
    const sigset_t before = Hold();
    Settled();
    phase = kClaiming;
    Forget();
    own_name_held = false;
    own_byte = static_cast<int>(role);
    partner_byte =
        static_cast<int>(role == PortRole::kSender ? PortRole::kReceiver : PortRole::kSender);
    char real[PATH_MAX];
    if (realpath(path, real) == nullptr) {
        phase = kIdle;
        Resume(before);
        return claim; // nothing there to lock; the open says why
    }
    dir_fd = KeepHigh(OpenDir(dir));
    if (dir_fd < 0 || !Name(lock_name, "LCK..", BaseName(real))) {
        claim.dir_error = dir_fd < 0 ? errno : ENAMETOOLONG;
        Forget();
        phase = kIdle;
        Resume(before);
        return claim;
    }
    if (OtherNames(real, path, claim)) {
        claim.partner_possible =
            claim.holder > 0 && PartnerPossible(path, claim.holder, lock_file_first);
    } else {
        OwnName(claim, path, lock_file_first);
    }
    phase = files[0].fd >= 0 ? kHeld : kIdle;
    Resume(before);
    return claim;
}

bool ClaimDescriptor(int fd, PortRole role, bool terminal, const LockFileClaim &lock_file,
                     pid_t *holder, bool *by_lock_file) {
    *holder = 0;
    *by_lock_file = false;
    if (terminal && Exclusive(fd)) {
        return false;
    }
    own_byte = static_cast<int>(role);
    partner_byte =
        static_cast<int>(role == PortRole::kSender ? PortRole::kReceiver : PortRole::kSender);
    const bool by_own_name = lock_file.held && dir_fd >= 0 && own_name_held;
    const sigset_t before = Hold();
    Settled();
    phase = kClaiming;
    port_fd = fd;
    if (by_own_name) {
        MakeSuccessor(); // published before the role's byte is taken
    }
    bool claimed = RecordLock(fd, own_byte);
    if (!claimed) {
        *holder = RecordLockHolder(fd, own_byte);
    } else if (!SharedFlock(fd)) {
        *holder = FlockHolder(fd);
        claimed = false;
    } else if (by_own_name) {
        // Checked again under the file's flock, which also sees a hand-over or an end
        // that came meanwhile.
        claimed = Accept(holder);
        *by_lock_file = !claimed;
    } else if (lock_file.held &&
               !(lock_file.holder > 0 && RecordLockHolder(fd, partner_byte) == lock_file.holder)) {
        *holder = lock_file.holder;
        *by_lock_file = true;
        claimed = false;
    }
    if (!claimed) {
        DropSuccessor();
        port_fd = -1;
    }
    const bool held = files[0].fd >= 0 || files[1].fd >= 0 || successor_lock != 0;
    phase = held ? kHeld : kIdle;
    Resume(before);
    return claimed;
}

void ClaimForget() {
    ClaimRelease();
    const sigset_t before = Hold();
    Settled();
    Forget();
    phase = kIdle;
    Resume(before);
}

void ClaimRelease() {
    int expected = Settled();
    if (expected != kHeld || !phase.compare_exchange_strong(expected, kReleased)) {
        return;
    }
    GiveBack(true);
}

void ClaimDropLockFile() {
    const sigset_t before = Hold();
    int expected = Settled();
    if (expected == kHeld && phase.compare_exchange_strong(expected, kReleased)) {
        GiveBack(false);
    }
    Forget();
    phase = kIdle;
    Resume(before);
}

pid_t RecordLockHolder(int fd, int byte) {
    struct flock probe = ByteLock(byte);
    if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) {
        return 0;
    }
    return probe.l_pid > 0 ? probe.l_pid : 0;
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
    return look.seen == Seen::kPid && !Stale(look.pid) ? look.pid : 0;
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

namespace {
int ProcPosixHolds(dev_t device, ino_t inode, int byte, pid_t pid) {
    const pid_t holder = ProcLocks("POSIX", device, inode, byte, pid);
    return holder < 0 ? -1 : holder == pid ? 1 : 0;
}
} // namespace
#else
pid_t FlockHolderOf(dev_t, ino_t) {
    return 0; // no portable way to ask
}

namespace {
int ProcPosixHolds(dev_t, ino_t, int, pid_t) {
    return -1; // no portable way to ask without opening the port
}
} // namespace
#endif
