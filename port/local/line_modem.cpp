// SPDX-License-Identifier: MIT
// The modem-control calls of line_backend.h, the same for every backend: TIOCMGET,
// TIOCMBIS and TIOCMBIC where the platform has them (Linux; the BSDs, macOS and Cygwin
// untested here), and TIOCMIWAIT where it can wait for a change (Linux). Elsewhere they
// fail with ENOTTY, and a caller compares LineModemGet after its own waits instead.
#include "port/local/line_backend.h"

#include <cerrno>
#include <iterator>
#include <numeric>

#include <sys/ioctl.h>

#ifdef TIOCMGET
namespace {

struct ModemBit {
    unsigned line;
    int tiocm;
};

// PortLine bits and the platform's TIOCM_* bits, pair by pair.
const ModemBit kModemBits[] = {
    {kPortDtr, TIOCM_DTR}, {kPortRts, TIOCM_RTS}, {kPortCts, TIOCM_CTS},
    {kPortDsr, TIOCM_DSR}, {kPortDcd, TIOCM_CAR}, {kPortRi, TIOCM_RNG},
};

int ToTiocm(unsigned lines) {
    return std::accumulate(std::begin(kModemBits), std::end(kModemBits), 0,
                           [lines](int tiocm, const ModemBit &bit) {
                               return tiocm | ((lines & bit.line) != 0 ? bit.tiocm : 0);
                           });
}

unsigned FromTiocm(int tiocm) {
    return std::accumulate(std::begin(kModemBits), std::end(kModemBits), 0u,
                           [tiocm](unsigned lines, const ModemBit &bit) {
                               return lines | ((tiocm & bit.tiocm) != 0 ? bit.line : 0u);
                           });
}

} // namespace

int LineModemGet(int fd, unsigned *bits) {
    int tiocm = 0;
    if (ioctl(fd, TIOCMGET, &tiocm) != 0) {
        return -1;
    }
    *bits = FromTiocm(tiocm);
    return 0;
}

int LineModemRaise(int fd, unsigned bits) {
    const int tiocm = ToTiocm(bits);
    return ioctl(fd, TIOCMBIS, &tiocm);
}

int LineModemDrop(int fd, unsigned bits) {
    const int tiocm = ToTiocm(bits);
    return ioctl(fd, TIOCMBIC, &tiocm);
}

#ifdef TIOCMIWAIT
int LineModemWait(int fd, unsigned bits) {
    return ioctl(fd, TIOCMIWAIT, static_cast<unsigned long>(ToTiocm(bits)));
}
#else
int LineModemWait(int, unsigned) {
    errno = ENOTTY;
    return -1;
}
#endif

#else
int LineModemGet(int, unsigned *) {
    errno = ENOTTY;
    return -1;
}

int LineModemRaise(int, unsigned) {
    errno = ENOTTY;
    return -1;
}

int LineModemDrop(int, unsigned) {
    errno = ENOTTY;
    return -1;
}

int LineModemWait(int, unsigned) {
    errno = ENOTTY;
    return -1;
}
#endif
