// SPDX-License-Identifier: MIT
// serial_rates.h - the port module's own: the line speeds this platform has a termios
// constant for, and their constants.
//
// Where a rate has a B<rate> constant it is set as that constant, which every other
// program reads back: the rates every system has (50 to 38400), those most have (57600
// to 4000000) and those only some have (7200, 14400, 28800, 76800 on the BSDs, 128000
// and 256000 under Cygwin). Linux and macOS set any other whole rate too, their own way
// (line_backend.h); elsewhere only these can be set. B0 is left out on purpose: it is no
// speed, it hangs the line up.
//
// The includer brings the constants first: the C library's <termios.h>, or on Linux the
// kernel's <asm/termbits.h>, which define the same values.
#ifndef SERIAL_RATES_H
#define SERIAL_RATES_H

struct SerialRate {
    unsigned long baud;
    speed_t constant;
};

// One entry for each rate that has a constant here, in ascending order.
// clang-format off
constexpr SerialRate kSerialRates[] = {
#define WIRE_RATE(n) {n, B##n},
#ifdef B50
    WIRE_RATE(50)
#endif
#ifdef B75
    WIRE_RATE(75)
#endif
#ifdef B110
    WIRE_RATE(110)
#endif
#ifdef B134
    WIRE_RATE(134)
#endif
#ifdef B150
    WIRE_RATE(150)
#endif
#ifdef B200
    WIRE_RATE(200)
#endif
#ifdef B300
    WIRE_RATE(300)
#endif
#ifdef B600
    WIRE_RATE(600)
#endif
#ifdef B1200
    WIRE_RATE(1200)
#endif
#ifdef B1800
    WIRE_RATE(1800)
#endif
#ifdef B2400
    WIRE_RATE(2400)
#endif
#ifdef B4800
    WIRE_RATE(4800)
#endif
#ifdef B7200
    WIRE_RATE(7200)
#endif
#ifdef B9600
    WIRE_RATE(9600)
#endif
#ifdef B14400
    WIRE_RATE(14400)
#endif
#ifdef B19200
    WIRE_RATE(19200)
#endif
#ifdef B28800
    WIRE_RATE(28800)
#endif
#ifdef B38400
    WIRE_RATE(38400)
#endif
#ifdef B57600
    WIRE_RATE(57600)
#endif
#ifdef B76800
    WIRE_RATE(76800)
#endif
#ifdef B115200
    WIRE_RATE(115200)
#endif
#ifdef B128000
    WIRE_RATE(128000)
#endif
#ifdef B230400
    WIRE_RATE(230400)
#endif
#ifdef B256000
    WIRE_RATE(256000)
#endif
#ifdef B460800
    WIRE_RATE(460800)
#endif
#ifdef B500000
    WIRE_RATE(500000)
#endif
#ifdef B576000
    WIRE_RATE(576000)
#endif
#ifdef B921600
    WIRE_RATE(921600)
#endif
#ifdef B1000000
    WIRE_RATE(1000000)
#endif
#ifdef B1152000
    WIRE_RATE(1152000)
#endif
#ifdef B1500000
    WIRE_RATE(1500000)
#endif
#ifdef B2000000
    WIRE_RATE(2000000)
#endif
#ifdef B2500000
    WIRE_RATE(2500000)
#endif
#ifdef B3000000
    WIRE_RATE(3000000)
#endif
#ifdef B3500000
    WIRE_RATE(3500000)
#endif
#ifdef B4000000
    WIRE_RATE(4000000)
#endif
#undef WIRE_RATE
};
// clang-format on

// The constant for baud, or B0, which is no speed, when this platform has none for it.
constexpr speed_t SerialRateConstant(unsigned long baud) {
    // A loop, not std::find_if, which is constexpr only from C++20.
    for (const SerialRate &rate : kSerialRates) {
        // cppcheck-suppress useStlAlgorithm
        if (rate.baud == baud) {
            return rate.constant;
        }
    }
    return B0;
}

#endif
