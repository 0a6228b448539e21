// SPDX-License-Identifier: MIT
// modem_bits.h - the port module's own: the modem-control lines as the port module
// names them (PortLine) and as the platform's TIOCM* calls do, pair by pair.
//
// The includer brings the TIOCM_* constants first: the C library's <sys/ioctl.h>, or on
// Linux the kernel's <asm/termios.h>, which define the same values.
#ifndef MODEM_BITS_H
#define MODEM_BITS_H

#include "port.h"

#include <iterator>
#include <numeric>

struct ModemBit {
    unsigned line;
    int tiocm;
};

inline constexpr ModemBit kModemBits[] = {
    {kPortDtr, TIOCM_DTR}, {kPortRts, TIOCM_RTS}, {kPortCts, TIOCM_CTS},
    {kPortDsr, TIOCM_DSR}, {kPortDcd, TIOCM_CAR}, {kPortRi, TIOCM_RNG},
};

// The TIOCM_* word of PortLine bits, and back.
inline int ModemToTiocm(unsigned lines) {
    return std::accumulate(std::begin(kModemBits), std::end(kModemBits), 0,
                           [lines](int tiocm, const ModemBit &bit) {
                               return tiocm | ((lines & bit.line) != 0 ? bit.tiocm : 0);
                           });
}

inline unsigned ModemFromTiocm(int tiocm) {
    return std::accumulate(std::begin(kModemBits), std::end(kModemBits), 0u,
                           [tiocm](unsigned lines, const ModemBit &bit) {
                               return lines | ((tiocm & bit.tiocm) != 0 ? bit.line : 0u);
                           });
}

#endif
