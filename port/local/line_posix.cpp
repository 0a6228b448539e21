// SPDX-License-Identifier: MIT
// The POSIX backend of line_backend.h: the C library's termios record, kept and read
// back whole; the rate is set by rate_posix.cpp or rate_macos.cpp. No error counters and
// no divided clock: the platform has no portable way to tell them. The break through
// TIOCSBRK and TIOCCBRK where the platform has them (the BSDs, macOS, Cygwin; untested
// here), tcsendbreak otherwise; no RS-485 and no counts of the modem-control lines'
// changes (the TIOCM* calls: line_modem.cpp).
#include "port/local/line_backend.h"
#include "port/local/line_rate.h"

#include <cerrno>
#include <cstring>

#include <sys/ioctl.h>
#include <termios.h>

static_assert(sizeof(struct termios) <= sizeof(LineSaved::bytes), "termios does not fit");

bool LineSave(int fd, LineSaved *saved, unsigned long *rate) {
    struct termios now;
    if (tcgetattr(fd, &now) != 0) {
        return false;
    }
    memset(saved->bytes, 0, sizeof saved->bytes);
    memcpy(saved->bytes, &now, sizeof now);
    *rate = LineRateOf(cfgetospeed(&now));
    return true;
}

bool LineRestore(int fd, const LineSaved &saved) {
    struct termios kept;
    memcpy(&kept, saved.bytes, sizeof kept);
    return tcsetattr(fd, TCSANOW, &kept) == 0;
}

bool LineApply(int fd, const LineWords &words, unsigned long baud) {
    struct termios line;
    memset(&line, 0, sizeof line);
    line.c_iflag = static_cast<tcflag_t>(words.iflag);
    line.c_oflag = static_cast<tcflag_t>(words.oflag);
    line.c_cflag = static_cast<tcflag_t>(words.cflag);
    line.c_lflag = static_cast<tcflag_t>(words.lflag);
    memcpy(line.c_cc, words.cc, kLineCcCount);
    return LineRateApply(fd, &line, baud);
}

bool LineRead(int fd, LineWords *words, unsigned long *output, unsigned long *input) {
    struct termios now;
    if (tcgetattr(fd, &now) != 0) {
        return false;
    }
    words->iflag = now.c_iflag;
    words->oflag = now.c_oflag;
    words->cflag = now.c_cflag;
    words->lflag = now.c_lflag;
    memcpy(words->cc, now.c_cc, kLineCcCount);
    *output = LineRateOf(cfgetospeed(&now));
    *input = LineRateOf(cfgetispeed(&now));
    return true;
}

unsigned long LineDividedClockRate(int, const char *, unsigned long) {
    return 0;
}

bool LineRealRate(int, const char *) {
    return false;
}

bool LineErrorCounts(int, PortCounts *) {
    return false;
}

bool LineModemChanges(int, PortLineChanges *) {
    errno = ENOTTY;
    return false;
}

int LineBreak(int fd, bool on) {
#ifdef TIOCSBRK
    return ioctl(fd, on ? TIOCSBRK : TIOCCBRK);
#else
    // A break of the platform's own length, at the start; nothing to end.
    return on ? tcsendbreak(fd, 0) : 0;
#endif
}

int LineRs485Set(int, const PortRs485 &) {
    errno = ENOTTY;
    return -1;
}

int LineRs485Get(int, PortRs485 *) {
    errno = ENOTTY;
    return -1;
}
