// SPDX-License-Identifier: MIT
#include "serial_line.h"
#include "port_claim.h"
#include "serial_rates.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#if __has_include(<sys/file.h>)
#include <sys/file.h> // flock, where the platform has it
#endif

namespace {

// The words of the frame that must read back as they were set.
const tcflag_t kFrame = CSIZE | PARENB | CSTOPB;

SerialLineResult Refused(SerialLineResult result, int *fd, SerialLineOutcome outcome) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
    LockFileDrop();
    result.outcome = outcome;
    result.fd = -1;
    return result;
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

// Takes the role's record lock; false when another process holds it. A platform or file
// without such locks counts as no lock to take.
bool RecordLock(int fd, SerialLineRole role) {
    struct flock own = ByteLock(role);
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

// Whether the port reads back with the speed and the frame of tio; errno tells when
// it could not be read at all.
bool TookSettings(int fd, const struct termios &tio, bool *readable) {
    struct termios got;
    *readable = tcgetattr(fd, &got) == 0;
    return *readable && cfgetispeed(&got) == cfgetispeed(&tio) &&
           cfgetospeed(&got) == cfgetospeed(&tio) &&
           (got.c_cflag & kFrame) == (tio.c_cflag & kFrame);
}

} // namespace

void SerialLineSettings(speed_t speed, struct termios *tio) {
    memset(tio, 0, sizeof *tio);
    tio->c_iflag = IGNBRK | INPCK;
    tio->c_oflag = 0;
    tio->c_cflag = CS8 | CREAD | CLOCAL;
    cfsetispeed(tio, speed);
    cfsetospeed(tio, speed);
}

SerialLineResult SerialLineOpen(const SerialLineRequest &request) {
    SerialLineResult result = {SerialLineOutcome::kReady, -1, -1, 0, 0, 0, false, 0, 0};
    const int partner_byte =
        request.role == kSerialLineSender ? kSerialLineReceiver : kSerialLineSender;
    const speed_t speed = SerialRateConstant(request.baud);
    int fd = -1;
    if (speed == B0) {
        return Refused(result, &fd, SerialLineOutcome::kCannotRun);
    }

    // Lock files before the open: opening a serial port raises DTR.
    struct stat device;
    LockFileClaim lock_file = {false, 0, 0, 0};
    if (stat(request.path, &device) == 0 && S_ISCHR(device.st_mode)) {
        lock_file = LockFileTake(request.lock_dir, request.path);
        result.lock_dir_error = lock_file.dir_error;
        result.stale_holder = lock_file.stale_holder;
        result.holder = lock_file.holder;
        if (lock_file.held && lock_file.holder == 0) {
            return Refused(result, &fd, SerialLineOutcome::kInUse);
        }
    }

    fd = open(request.path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    result.opened = fd;
    if (fd < 0) {
        result.error = errno;
        return Refused(result, &fd,
                       result.error == EBUSY ? SerialLineOutcome::kInUse
                                             : SerialLineOutcome::kOpenFailed);
    }
    result.terminal = isatty(fd) != 0;
    if (!result.terminal && request.terminal_only) {
        return Refused(result, &fd, SerialLineOutcome::kNotATerminal);
    }
    if (!result.terminal) {
        LockFileDrop(); // a character device that is no port (/dev/null) needs none
        lock_file.held = false;
    }
    if (request.descriptor_limit > 0 && fd >= request.descriptor_limit) {
        return Refused(result, &fd, SerialLineOutcome::kPastLimit);
    }

    // Claims: exclusive mode, the role's byte, flock, then the lock file's owner.
    if (result.terminal && Exclusive(fd)) {
        return Refused(result, &fd, SerialLineOutcome::kInUse);
    }
    if (!RecordLock(fd, request.role)) {
        result.holder = RecordLockHolder(fd, request.role);
        return Refused(result, &fd, SerialLineOutcome::kInUse);
    }
    if (!SharedFlock(fd)) {
        result.holder = FlockHolder(fd);
        return Refused(result, &fd, SerialLineOutcome::kInUse);
    }
    if (lock_file.held && !LockFilePartner(fd, partner_byte, lock_file.holder)) {
        result.opened = -1; // refused by the lock file, as if never opened
        return Refused(result, &fd, SerialLineOutcome::kInUse);
    }
    result.holder = 0;
    LockFileKeepPort(fd, partner_byte);
    if (!result.terminal) {
        result.fd = fd;
        return result;
    }

    // The line: keep, set, read back, and only then flush.
    struct termios tio;
    SerialLineSettings(speed, &tio);
    struct termios kept;
    if (tcgetattr(fd, &kept) != 0) {
        result.error = errno;
        return Refused(result, &fd, SerialLineOutcome::kGone);
    }
    bool readable = true;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        result.error = errno;
        if (result.error != EINVAL) {
            return Refused(result, &fd, SerialLineOutcome::kGone);
        }
    } else if (TookSettings(fd, tio, &readable)) {
        if (tcflush(fd, TCIFLUSH) != 0) {
            result.error = errno;
            tcsetattr(fd, TCSANOW, &kept); // if the port is still there at all
            return Refused(result, &fd, SerialLineOutcome::kGone);
        }
        result.fd = fd;
        return result;
    } else if (!readable) {
        result.error = errno;
        tcsetattr(fd, TCSANOW, &kept);
        return Refused(result, &fd, SerialLineOutcome::kGone);
    }
    // The driver refused the settings (EINVAL) or took only some of them.
    result.error = 0;
    if (tcsetattr(fd, TCSANOW, &kept) != 0) {
        result.restore_error = errno;
    }
    return Refused(result, &fd, SerialLineOutcome::kCannotRun);
}

void SerialLineRelease() {
    LockFileRelease();
}

int SerialLineWriteAll(int fd, const void *buf, size_t len) {
    const char *next = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, next, len);
        if (n > 0) {
            next += n;
            len -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd port = {fd, POLLOUT, 0};
            int ready = poll(&port, 1, -1);
            if (ready < 0 && errno != EINTR) {
                return -1;
            }
            if (ready > 0 && (port.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                errno = EIO;
                return -1;
            }
        } else {
            if (n == 0) {
                errno = EIO;
            }
            return -1;
        }
    }
    return 0;
}
