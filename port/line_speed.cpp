// SPDX-License-Identifier: MIT
#include "line_speed.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#ifdef __linux__
// The kernel's own termios, not the C library's: the two cannot share a file.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>

// <sys/ioctl.h> would bring the C library's termios types with it.
extern "C" int ioctl(int fd, unsigned long request, ...);

static_assert(sizeof(struct termios2) <= sizeof(LineSaved::bytes), "termios2 does not fit");
static_assert(kLineCcCount <= NCCS, "more control characters than termios2 has");

namespace {

const int kMaxDivisor = 65535;
// The serial types of the 8250 family: PORT_8250 (1) to the kernel's PORT_MAX_8250 (30,
// PORT_16550A_FSL64), which its user headers do not carry.
const int kLastType8250 = 30;

// Whether the driver behind tty's device in sysfs, or behind one of the devices above it
// (newer kernels put a serial-base "port" device between), is Linux's 8250 driver:
// "serial8250", "serial" for PCI cards, and every other name with 8250 in it.
bool Driven8250(const char *tty) {
    char dir[PATH_MAX];
    char here[PATH_MAX + 32];
    snprintf(here, sizeof here, "/sys/class/tty/%s/device", tty);
    if (realpath(here, dir) == nullptr) {
        return false;
    }
    for (int up = 0; up < 4; ++up) {
        char link[PATH_MAX + 8];
        char driver[PATH_MAX];
        snprintf(link, sizeof link, "%s/driver", dir);
        ssize_t n = readlink(link, driver, sizeof driver - 1);
        if (n > 0) {
            driver[n] = '\0';
            const char *name = strrchr(driver, '/') != nullptr ? strrchr(driver, '/') + 1 : driver;
            if (strcmp(name, "serial") == 0 || strstr(name, "8250") != nullptr) {
                return true;
            }
        }
        char *slash = strrchr(dir, '/');
        if (slash == nullptr || slash == dir) {
            break;
        }
        *slash = '\0';
    }
    return false;
}

} // namespace

bool LineSave(int fd, LineSaved *saved, unsigned long *rate) {
    struct termios2 now;
    if (ioctl(fd, TCGETS2, &now) != 0) {
        return false;
    }
    memset(saved->bytes, 0, sizeof saved->bytes);
    memcpy(saved->bytes, &now, sizeof now);
    *rate = now.c_ospeed;
    return true;
}

bool LineRestore(int fd, const LineSaved &saved) {
    struct termios2 kept;
    memcpy(&kept, saved.bytes, sizeof kept);
    return ioctl(fd, TCSETS2, &kept) == 0;
}

bool LineSetAnyRate(int fd, const LineWords &words, unsigned long baud) {
    if (baud == 0 || baud > UINT_MAX) {
        errno = EINVAL;
        return false;
    }
    struct termios2 line;
    memset(&line, 0, sizeof line);
    line.c_iflag = static_cast<tcflag_t>(words.iflag);
    line.c_oflag = static_cast<tcflag_t>(words.oflag);
    // The rate in the speed fields; the input rate the same (CIBAUD clear).
    line.c_cflag = (static_cast<tcflag_t>(words.cflag) & ~(CBAUD | (CBAUD << IBSHIFT))) | BOTHER;
    line.c_lflag = static_cast<tcflag_t>(words.lflag);
    memcpy(line.c_cc, words.cc, kLineCcCount);
    line.c_ispeed = static_cast<speed_t>(baud);
    line.c_ospeed = static_cast<speed_t>(baud);
    return ioctl(fd, TCSETS2, &line) == 0;
}

bool LineReportedRate(int fd, unsigned long *output, unsigned long *input) {
    struct termios2 now;
    if (ioctl(fd, TCGETS2, &now) != 0) {
        return false;
    }
    *output = now.c_ospeed;
    *input = now.c_ispeed != 0 ? now.c_ispeed : now.c_ospeed;
    return true;
}

unsigned long LineDividedClockRate(int fd, const char *path, unsigned long baud) {
    struct serial_struct serial;
    if (baud == 0 || ioctl(fd, TIOCGSERIAL, &serial) != 0 || serial.baud_base <= 0 ||
        serial.type < PORT_8250 || serial.type > kLastType8250) {
        return 0;
    }
    char real[PATH_MAX];
    if (realpath(path, real) == nullptr) {
        return 0;
    }
    const char *tty = strrchr(real, '/') != nullptr ? strrchr(real, '/') + 1 : real;
    if (!Driven8250(tty)) {
        return 0;
    }
    const unsigned long base = static_cast<unsigned long>(serial.baud_base);
    unsigned long divisor = (base + baud / 2) / baud;
    divisor = divisor < 1 ? 1 : divisor > kMaxDivisor ? kMaxDivisor : divisor;
    return base / divisor;
}

bool LineErrorCounts(int fd, unsigned long (&counts)[5]) {
    struct serial_icounter_struct icount;
    if (ioctl(fd, TIOCGICOUNT, &icount) != 0) {
        return false;
    }
    const int each[] = {icount.frame, icount.parity, icount.overrun, icount.buf_overrun,
                        icount.brk};
    for (size_t i = 0; i < 5; ++i) {
        counts[i] = static_cast<unsigned int>(each[i]);
    }
    return true;
}

#else // not Linux: the C library's termios, whole

#include <termios.h>
#if __has_include(<IOKit/serial/ioss.h>)
#include <IOKit/serial/ioss.h> // IOSSIOSPEED (macOS)
#include <sys/ioctl.h>
#endif

static_assert(sizeof(struct termios) <= sizeof(LineSaved::bytes), "termios does not fit");

bool LineSave(int fd, LineSaved *saved, unsigned long *rate) {
    struct termios now;
    if (tcgetattr(fd, &now) != 0) {
        return false;
    }
    memcpy(saved->bytes, &now, sizeof now);
    *rate = B9600 == 9600 ? cfgetospeed(&now) : 0; // the BSDs: the rate itself
    return true;
}

bool LineRestore(int fd, const LineSaved &saved) {
    struct termios kept;
    memcpy(&kept, saved.bytes, sizeof kept);
    return tcsetattr(fd, TCSANOW, &kept) == 0;
}

bool LineSetAnyRate(int fd, const LineWords &words, unsigned long baud) {
#ifdef IOSSIOSPEED
    // macOS (untested here): the words at a standard rate, then the rate on its own.
    struct termios line;
    memset(&line, 0, sizeof line);
    line.c_iflag = words.iflag;
    line.c_oflag = words.oflag;
    line.c_cflag = words.cflag;
    line.c_lflag = words.lflag;
    memcpy(line.c_cc, words.cc, kLineCcCount);
    cfsetispeed(&line, B9600);
    cfsetospeed(&line, B9600);
    speed_t speed = static_cast<speed_t>(baud);
    return tcsetattr(fd, TCSANOW, &line) == 0 && ioctl(fd, IOSSIOSPEED, &speed) == 0;
#else
    (void)fd;
    (void)words;
    (void)baud;
    errno = EINVAL;
    return false;
#endif
}

bool LineReportedRate(int, unsigned long *, unsigned long *) {
    return false;
}

unsigned long LineDividedClockRate(int, const char *, unsigned long) {
    return 0;
}

bool LineErrorCounts(int, unsigned long (&)[5]) {
    return false;
}

#endif
