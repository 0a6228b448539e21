// SPDX-License-Identifier: MIT
#include "serial_line.h"
#include "line_speed.h"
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

const unsigned long kRateTolerance = 50; // a rate within 1/50 (2%) of the one asked for
const cc_t kXon = 0x11;                  // ^Q
const cc_t kXoff = 0x13;                 // ^S
#ifdef CMSPAR
const tcflag_t kMarkSpace = CMSPAR;
#else
const tcflag_t kMarkSpace = 0;
#endif
#ifdef CRTSCTS
const tcflag_t kHardFlow = CRTSCTS;
#else
const tcflag_t kHardFlow = 0;
#endif
// Where B<rate> constants are the rates themselves (the BSDs, macOS), cfsetospeed
// takes any rate.
constexpr bool kSpeedIsRate = B9600 == 9600;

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

// Whether rate is within kRateTolerance of baud.
bool Near(unsigned long rate, unsigned long baud) {
    unsigned long off = rate > baud ? rate - baud : baud - rate;
    return off * kRateTolerance <= baud;
}

// The rate a port reported that it runs instead of baud, as the nearest it can run: 0
// when it is rather the rate the driver fell back to (the earlier one, kept_rate, or one
// far from baud, as an FTDI adapter falls back to 9600).
unsigned long Nearest(unsigned long reported, unsigned long baud, unsigned long kept_rate) {
    const bool far = reported < baud / 2 || reported / 2 > baud;
    return far || reported == kept_rate ? 0 : reported;
}

// Reads the port back after it was set with tio for request, kept_rate its rate before.
// kReady when it runs the rate and took the whole frame; kCannotRun (with the nearest
// rate where it is known), kCannotTake (with the part refused), or kGone when it cannot
// be read. A UART that divides a clock is judged by the rate it really runs, whatever it
// reports.
SerialLineOutcome Check(int fd, const SerialLineRequest &request, const struct termios &tio,
                        unsigned long kept_rate, SerialLineResult *result) {
    struct termios got;
    if (tcgetattr(fd, &got) != 0) {
        result->error = errno;
        return SerialLineOutcome::kGone;
    }
    unsigned long output = 0;
    unsigned long input = 0;
    const unsigned long runs = LineDividedClockRate(fd, request.path, request.baud);
    if (runs != 0 && !Near(runs, request.baud)) {
        result->nearest = runs;
        return SerialLineOutcome::kCannotRun;
    } else if (LineReportedRate(fd, &output, &input)) {
        if (!Near(output, request.baud) || !Near(input, request.baud)) {
            result->nearest = Nearest(output, request.baud, kept_rate);
            return SerialLineOutcome::kCannotRun;
        }
    } else if (cfgetospeed(&got) != cfgetospeed(&tio) || cfgetispeed(&got) != cfgetispeed(&tio)) {
        result->nearest = kSpeedIsRate ? Nearest(cfgetospeed(&got), request.baud, kept_rate) : 0;
        return SerialLineOutcome::kCannotRun;
    }

    const tcflag_t parity = (tio.c_cflag & PARENB) != 0 ? PARENB | PARODD | kMarkSpace : PARENB;
    const struct {
        tcflag_t termios::*word;
        tcflag_t mask;
        SerialLineSetting setting;
    } parts[] = {
        {&termios::c_cflag, CSIZE, SerialLineSetting::kDataBits},
        {&termios::c_cflag, parity, SerialLineSetting::kParity},
        {&termios::c_cflag, CSTOPB, SerialLineSetting::kStopBits},
        {&termios::c_cflag, kHardFlow, SerialLineSetting::kFlow},
        {&termios::c_iflag, IXON | IXOFF, SerialLineSetting::kFlow},
    };
    for (const auto &part : parts) {
        // cppcheck-suppress useStlAlgorithm
        if ((got.*part.word & part.mask) != (tio.*part.word & part.mask)) {
            result->refused = part.setting;
            return SerialLineOutcome::kCannotTake;
        }
    }
    return SerialLineOutcome::kReady;
}

// The words of tio as plain integers, for the rates only termios2 can set.
LineWords Words(const struct termios &tio) {
    LineWords words = {tio.c_iflag, tio.c_oflag, tio.c_cflag, tio.c_lflag, {}};
    memcpy(words.cc, tio.c_cc, kLineCcCount);
    return words;
}

} // namespace

bool SerialLineCanRun(unsigned long baud) {
    if (baud == 0) {
        return false;
    }
#if defined(__linux__) || defined(__APPLE__)
    return baud <= 0xffffffffUL; // termios2; IOSSIOSPEED
#else
    return SerialRateConstant(baud) != B0 || (kSpeedIsRate && baud <= 0xffffffffUL);
#endif
}

bool SerialLineHasParity(SerialLineParity parity) {
    return kMarkSpace != 0 ||
           (parity != SerialLineParity::kMark && parity != SerialLineParity::kSpace);
}

bool SerialLineHasFlow(SerialLineFlow flow) {
    return kHardFlow != 0 || flow != SerialLineFlow::kHard;
}

void SerialLineSettings(unsigned long baud, const SerialLineFrame &frame, struct termios *tio) {
    const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    memset(tio, 0, sizeof *tio);
    tio->c_iflag = IGNBRK | INPCK;
    tio->c_oflag = 0;
    tio->c_cflag = CREAD | CLOCAL;
    tio->c_cflag |= sizes[frame.data_bits >= 5 && frame.data_bits <= 8 ? frame.data_bits - 5 : 3];
    switch (frame.parity) {
    case SerialLineParity::kNone:
        break;
    case SerialLineParity::kEven:
        tio->c_cflag |= PARENB;
        break;
    case SerialLineParity::kOdd:
        tio->c_cflag |= PARENB | PARODD;
        break;
    case SerialLineParity::kMark:
        tio->c_cflag |= PARENB | kMarkSpace | PARODD;
        break;
    case SerialLineParity::kSpace:
        tio->c_cflag |= PARENB | kMarkSpace;
        break;
    }
    if (frame.stop_bits == 2) {
        tio->c_cflag |= CSTOPB;
    }
    if (frame.flow == SerialLineFlow::kHard) {
        tio->c_cflag |= kHardFlow;
    } else if (frame.flow == SerialLineFlow::kSoft) {
        tio->c_iflag |= IXON | IXOFF;
        tio->c_cc[VSTART] = kXon;
        tio->c_cc[VSTOP] = kXoff;
    }
    const speed_t constant = SerialRateConstant(baud);
    if (constant != B0 || kSpeedIsRate) {
        const speed_t speed = constant != B0 ? constant : static_cast<speed_t>(baud);
        cfsetispeed(tio, speed);
        cfsetospeed(tio, speed);
    }
}

SerialLineResult SerialLineOpen(const SerialLineRequest &request) {
    SerialLineResult result = {SerialLineOutcome::kReady, -1, -1, 0, 0, 0, false, 0, 0, 0,
                               SerialLineSetting::kNone};
    const int partner_byte =
        request.role == kSerialLineSender ? kSerialLineReceiver : kSerialLineSender;
    int fd = -1;
    if (!SerialLineCanRun(request.baud)) {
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
    SerialLineSettings(request.baud, request.frame, &tio);
    LineSaved kept;
    unsigned long kept_rate = 0;
    if (!LineSave(fd, &kept, &kept_rate)) {
        result.error = errno;
        return Refused(result, &fd, SerialLineOutcome::kGone);
    }
#ifdef __APPLE__
    const bool any_rate = SerialRateConstant(request.baud) == B0; // IOSSIOSPEED, untested
#else
    const bool any_rate = SerialRateConstant(request.baud) == B0 && !kSpeedIsRate;
#endif
    SerialLineOutcome outcome = SerialLineOutcome::kReady;
    if (!(any_rate ? LineSetAnyRate(fd, Words(tio), request.baud)
                   : tcsetattr(fd, TCSANOW, &tio) == 0)) {
        result.error = errno;
        // The driver refused the settings (EINVAL), or the port went.
        outcome = result.error == EINVAL ? SerialLineOutcome::kCannotRun : SerialLineOutcome::kGone;
    } else {
        outcome = Check(fd, request, tio, kept_rate, &result);
    }
    if (outcome == SerialLineOutcome::kReady && tcflush(fd, TCIFLUSH) != 0) {
        result.error = errno;
        outcome = SerialLineOutcome::kGone;
    }
    if (outcome == SerialLineOutcome::kReady) {
        result.fd = fd;
        return result;
    }
    if (outcome != SerialLineOutcome::kGone) {
        result.error = 0;
    }
    if (!LineRestore(fd, kept) && outcome != SerialLineOutcome::kGone) {
        result.restore_error = errno;
    }
    return Refused(result, &fd, outcome);
}

void SerialLineRelease() {
    LockFileRelease();
}

void SerialLineClose(int fd) {
    LockFileRelease();
    LockFileKeepPort(-1, 0);
    close(fd);
}

bool SerialLineErrorCounts(int fd, SerialLineCounts *counts) {
    unsigned long each[5];
    if (!LineErrorCounts(fd, each)) {
        return false;
    }
    *counts = {each[0], each[1], each[2], each[3], each[4]};
    return true;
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
