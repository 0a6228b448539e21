// SPDX-License-Identifier: MIT
// The Linux backend of line_backend.h: termios2, TIOCGSERIAL with sysfs, TIOCGICOUNT,
// TIOCSBRK/TIOCCBRK and TIOCSRS485/TIOCGRS485 (the TIOCM* calls: line_modem.cpp).
#include "port/local/line_backend.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

// The kernel's own termios, not the C library's: the two cannot share a file.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>

#include "port/serial_rates.h" // after the kernel's termios: its B<rate> constants

// <sys/ioctl.h> would bring the C library's termios types with it.
extern "C" int ioctl(int fd, unsigned long request, ...);

static_assert(sizeof(struct termios2) <= sizeof(LineSaved::bytes), "termios2 does not fit");
static_assert(kLineCcCount <= NCCS, "more control characters than termios2 has");

namespace {

const int kMaxDivisor = 65535;
// The serial types of the 8250 family: PORT_8250 (1) to the kernel's PORT_MAX_8250 (30,
// PORT_16550A_FSL64), which its user headers do not carry.
const int kLastType8250 = 30;

// Whether the driver behind tty's device in sysfs is named name.
bool DrivenBy(const char *tty, const char *name) {
    char link[PATH_MAX + 32];
    char driver[PATH_MAX];
    snprintf(link, sizeof link, "/sys/class/tty/%s/device/driver", tty);
    const ssize_t n = readlink(link, driver, sizeof driver - 1);
    driver[n > 0 ? n : 0] = '\0';
    const char *last = strrchr(driver, '/') != nullptr ? strrchr(driver, '/') + 1 : driver;
    return strcmp(last, name) == 0;
}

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

bool LineCanRun(unsigned long baud) {
    return baud != 0 && baud <= UINT_MAX;
}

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

bool LineApply(int fd, const LineWords &words, unsigned long baud) {
    if (!LineCanRun(baud)) {
        errno = EINVAL;
        return false;
    }
    struct termios2 line;
    memset(&line, 0, sizeof line);
    line.c_iflag = static_cast<tcflag_t>(words.iflag);
    line.c_oflag = static_cast<tcflag_t>(words.oflag);
    // A rate with a constant as the constant, as every other program reads it; any
    // other in the speed fields. The input rate the same (CIBAUD clear).
    const speed_t constant = SerialRateConstant(baud);
    line.c_cflag = (static_cast<tcflag_t>(words.cflag) & ~(CBAUD | (CBAUD << IBSHIFT))) |
                   (constant != B0 ? constant : BOTHER);
    line.c_lflag = static_cast<tcflag_t>(words.lflag);
    memcpy(line.c_cc, words.cc, kLineCcCount);
    line.c_ispeed = static_cast<speed_t>(baud);
    line.c_ospeed = static_cast<speed_t>(baud);
    return ioctl(fd, TCSETS2, &line) == 0;
}

bool LineRead(int fd, LineWords *words, unsigned long *output, unsigned long *input) {
    struct termios2 now;
    if (ioctl(fd, TCGETS2, &now) != 0) {
        return false;
    }
    words->iflag = now.c_iflag;
    words->oflag = now.c_oflag;
    words->cflag = now.c_cflag & ~(CBAUD | (CBAUD << IBSHIFT));
    words->lflag = now.c_lflag;
    memcpy(words->cc, now.c_cc, kLineCcCount);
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
    if (divisor < 1) {
        divisor = 1;
    } else if (divisor > kMaxDivisor) {
        divisor = kMaxDivisor;
    }
    return base / divisor;
}

bool LineRealRate(int fd, const char *path) {
    struct serial_struct serial;
    char real[PATH_MAX];
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || realpath(path, real) == nullptr) {
        return false;
    }
    const char *tty = strrchr(real, '/') != nullptr ? strrchr(real, '/') + 1 : real;
    return !DrivenBy(tty, "cdc_acm");
}

bool LineErrorCounts(int fd, PortCounts *counts) {
    struct serial_icounter_struct icount;
    if (ioctl(fd, TIOCGICOUNT, &icount) != 0) {
        return false;
    }
    counts->framing = static_cast<unsigned int>(icount.frame);
    counts->parity = static_cast<unsigned int>(icount.parity);
    counts->overrun = static_cast<unsigned int>(icount.overrun);
    counts->buffer_overrun = static_cast<unsigned int>(icount.buf_overrun);
    counts->brk = static_cast<unsigned int>(icount.brk);
    return true;
}

namespace {

// The flags of RS-485 direction control (its delays are in milliseconds).
const unsigned kRs485Flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND;

} // namespace

bool LineModemChanges(int fd, PortLineChanges *changes) {
    struct serial_icounter_struct icount;
    if (ioctl(fd, TIOCGICOUNT, &icount) != 0) {
        return false;
    }
    changes->cts = static_cast<unsigned int>(icount.cts);
    changes->dsr = static_cast<unsigned int>(icount.dsr);
    changes->dcd = static_cast<unsigned int>(icount.dcd);
    changes->ri = static_cast<unsigned int>(icount.rng);
    return true;
}

int LineBreak(int fd, bool on) {
    return ioctl(fd, on ? TIOCSBRK : TIOCCBRK);
}

int LineRs485Set(int fd, const PortRs485 &rs485) {
    struct serial_rs485 setting;
    memset(&setting, 0, sizeof setting);
    // RTS raised while sending, AFTER_SEND clear: the kernel keeps only one of the two.
    setting.flags = rs485.enabled ? SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND : 0;
    setting.delay_rts_before_send = rs485.before_ms;
    setting.delay_rts_after_send = rs485.after_ms;
    return ioctl(fd, TIOCSRS485, &setting);
}

int LineRs485Get(int fd, PortRs485 *rs485) {
    struct serial_rs485 setting;
    memset(&setting, 0, sizeof setting);
    if (ioctl(fd, TIOCGRS485, &setting) != 0) {
        return -1;
    }
    rs485->enabled = (setting.flags & SER_RS485_ENABLED) != 0 &&
                     (setting.flags & kRs485Flags) == (SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND);
    rs485->before_ms = setting.delay_rts_before_send;
    rs485->after_ms = setting.delay_rts_after_send;
    return 0;
}
