// SPDX-License-Identifier: MIT
#include "port_claim.h"

#include <atomic>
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

const size_t kPidFileBytes = 11; // "%10d\n"
const mode_t kLockFileMode = 0644;

// The lock file this process took or looked at, kept in static storage so a signal
// handler can drop it.
char lock_path[PATH_MAX];
char temp_path[PATH_MAX];
bool lock_taken = false;
int kept_fd = -1;
int kept_partner_byte = 0;
std::atomic<bool> released{false};

// dir/LCK..name into out; false when it does not fit.
bool LockName(char *out, size_t size, const char *dir, const char *name) {
    int n = snprintf(out, size, "%s/LCK..%s", dir, name);
    return n > 0 && static_cast<size_t>(n) < size;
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

// Writes a complete lock file for pid at temp; false (errno set) on failure.
bool WritePidFile(const char *temp, pid_t pid) {
    unlink(temp);
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLockFileMode);
    if (fd < 0) {
        return false;
    }
    char text[kPidFileBytes];
    PidText(pid, text);
    bool written = fchmod(fd, kLockFileMode) == 0 &&
                   write(fd, text, sizeof text) == static_cast<ssize_t>(sizeof text);
    int error = errno;
    close(fd);
    if (!written) {
        unlink(temp);
        errno = error;
    }
    return written;
}

// The PID a lock file holds: -1 when there is no such file, 0 when it cannot be read
// or holds no positive number (either way the port counts as held). Reads both the
// text form and the binary one (a 4-byte int) that some old programs write.
pid_t ReadPidFile(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? -1 : 0;
    }
    char text[32] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n == static_cast<ssize_t>(sizeof(int))) {
        int binary;
        memcpy(&binary, text, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    if (n <= 0) {
        return 0;
    }
    long pid = 0;
    bool digits = false;
    for (ssize_t i = 0; i < n; ++i) {
        if (text[i] >= '0' && text[i] <= '9' && pid < 100000000L) {
            pid = pid * 10 + (text[i] - '0');
            digits = true;
        } else if (text[i] != ' ' && text[i] != '\n') {
            return 0;
        }
    }
    return digits && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Whether a lock of pid is stale: its process is gone, or it is this one.
bool Stale(pid_t pid) {
    return pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH);
}

// A write lock on one byte of a file, as the programs' record locks take it.
struct flock ByteLock(int byte) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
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

LockFileClaim ClaimLockFile(const char *dir, const char *path) {
    LockFileClaim claim;
    lock_taken = false;
    lock_path[0] = '\0';
    char real[PATH_MAX];
    if (realpath(path, real) == nullptr) {
        return claim; // nothing there to lock; the open says why
    }
    const char *real_base = strrchr(real, '/') != nullptr ? strrchr(real, '/') + 1 : real;
    const char *given_base = strrchr(path, '/') != nullptr ? strrchr(path, '/') + 1 : path;
    if (!LockName(lock_path, sizeof lock_path, dir, real_base) ||
        snprintf(temp_path, sizeof temp_path, "%s/LTMP..%ld", dir, static_cast<long>(getpid())) >=
            static_cast<int>(sizeof temp_path)) {
        lock_path[0] = '\0';
        claim.dir_error = ENAMETOOLONG;
        return claim;
    }

    // The names other programs give the same port: a live lock under any of them holds.
    char dev_name[PATH_MAX] = "";
    if (strncmp(real, "/dev/", 5) == 0) {
        snprintf(dev_name, sizeof dev_name, "%s", real + 5);
        for (char *c = dev_name; *c != '\0'; ++c) {
            *c = *c == '/' ? '_' : *c;
        }
    }
    const char *const other_names[] = {given_base, dev_name};
    for (const char *name : other_names) {
        char other[PATH_MAX];
        if (name[0] == '\0' || strcmp(name, real_base) == 0 ||
            !LockName(other, sizeof other, dir, name)) {
            continue;
        }
        pid_t pid = ReadPidFile(other);
        if (pid == 0 || (pid > 0 && !Stale(pid))) {
            claim.held = true;
            claim.holder = pid;
            return claim;
        }
    }

    // Our own name: link a complete file into place, or find who has it.
    if (!WritePidFile(temp_path, getpid())) {
        claim.dir_error = errno;
        return claim;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (link(temp_path, lock_path) == 0) {
            lock_taken = true;
            break;
        }
        if (errno != EEXIST) {
            claim.dir_error = errno;
            break;
        }
        pid_t pid = ReadPidFile(lock_path);
        if (pid < 0) {
            continue; // removed meanwhile: try again
        }
        if (pid == 0 || !Stale(pid)) {
            claim.held = true;
            claim.holder = pid;
            break;
        }
        claim.stale_holder = pid;
        unlink(lock_path);
    }
    unlink(temp_path);
    released = false;
    return claim;
}

bool ClaimDescriptor(int fd, PortRole role, bool terminal, const LockFileClaim &lock_file,
                     pid_t *holder, bool *by_lock_file) {
    const int own_byte = static_cast<int>(role);
    const int partner_byte =
        static_cast<int>(role == PortRole::kSender ? PortRole::kReceiver : PortRole::kSender);
    *holder = 0;
    *by_lock_file = false;
    if (terminal && Exclusive(fd)) {
        return false;
    }
    if (!RecordLock(fd, own_byte)) {
        *holder = RecordLockHolder(fd, own_byte);
        return false;
    }
    if (!SharedFlock(fd)) {
        *holder = FlockHolder(fd);
        return false;
    }
    if (lock_file.held &&
        !(lock_file.holder > 0 && RecordLockHolder(fd, partner_byte) == lock_file.holder)) {
        *holder = lock_file.holder;
        *by_lock_file = true;
        return false;
    }
    kept_fd = fd;
    kept_partner_byte = partner_byte;
    return true;
}

void ClaimForget() {
    ClaimRelease();
    kept_fd = -1;
}

void ClaimRelease() {
    if (lock_path[0] == '\0' || released.exchange(true)) {
        return;
    }
    if (ReadPidFile(lock_path) != getpid()) {
        return; // the partner's file, or not there at all
    }
    pid_t partner = kept_fd >= 0 ? RecordLockHolder(kept_fd, kept_partner_byte) : 0;
    if (partner > 0 && WritePidFile(temp_path, partner) && rename(temp_path, lock_path) == 0) {
        return;
    }
    unlink(temp_path);
    unlink(lock_path);
}

void ClaimDropLockFile() {
    kept_fd = -1;
    if (lock_taken && lock_path[0] != '\0' && ReadPidFile(lock_path) == getpid()) {
        unlink(lock_path);
    }
    lock_taken = false;
    lock_path[0] = '\0';
}

pid_t RecordLockHolder(int fd, int byte) {
    struct flock probe = ByteLock(byte);
    if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) {
        return 0;
    }
    return probe.l_pid > 0 ? probe.l_pid : 0;
}

pid_t LockFileHolder(const char *dir, const char *name) {
    char path[PATH_MAX];
    if (!LockName(path, sizeof path, dir, name)) {
        return 0;
    }
    pid_t pid = ReadPidFile(path);
    return pid > 0 && !Stale(pid) ? pid : 0;
}

#ifdef __linux__
pid_t FlockHolderOf(dev_t device, ino_t inode) {
    FILE *locks = fopen("/proc/locks", "re");
    if (locks == nullptr) {
        return 0;
    }
    pid_t holder = 0;
    char line[256];
    while (holder == 0 && fgets(line, sizeof line, locks) != nullptr) {
        // "1: FLOCK  ADVISORY  WRITE 4242 00:05:123 0 EOF"; waiters show "->" first.
        const char *field[6] = {};
        char *rest = nullptr;
        for (int i = 0; i < 6; ++i) {
            field[i] = strtok_r(i == 0 ? line : nullptr, " \t\n", &rest);
            if (field[i] == nullptr) {
                break;
            }
        }
        if (field[5] == nullptr || strcmp(field[1], "FLOCK") != 0 ||
            strcmp(field[3], "WRITE") != 0) {
            continue;
        }
        char *end = nullptr;
        const long pid = strtol(field[4], &end, 10);
        const unsigned long major_dev = strtoul(field[5], &end, 16);
        const unsigned long minor_dev = *end == ':' ? strtoul(end + 1, &end, 16) : ~0UL;
        const unsigned long file = *end == ':' ? strtoul(end + 1, &end, 10) : 0;
        if (pid > 0 && pid != getpid() && file == static_cast<unsigned long>(inode) &&
            major_dev == major(device) && minor_dev == minor(device)) {
            holder = static_cast<pid_t>(pid);
        }
    }
    fclose(locks);
    return holder;
}
#else
pid_t FlockHolderOf(dev_t, ino_t) {
    return 0; // no portable way to ask
}
#endif
