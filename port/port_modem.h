// SPDX-License-Identifier: MIT
// port_modem.h - the port module's own: the modem-control lines, RS-485 direction
// control, a pulse and a break, as a step of setting a port up: once its line is set and
// read back, before its pending input is discarded.
//
// Only what the request asks for is called, in this order, and each is read back:
//   1. DTR and RTS, raised or dropped one by one (TIOCMBIS, TIOCMBIC: never TIOCMSET,
//      which would clear a 16550's OUT2 and LOOP too), then read with TIOCMGET
//   2. RS-485 direction control set (TIOCSRS485) and read (TIOCGRS485); the port's
//      earlier setting is put back if what it shows is not what was asked
//   3. a pulse: the line dropped, read back, held off pulse_ms, raised, read back
//   4. a break: TIOCSBRK, break_ms, TIOCCBRK (tcsendbreak's length is not defined)
// A port whose lines cannot be read or set (ENOTTY, EINVAL) has no modem-control lines;
// a read-back that does not show a setting refuses it. A refusal raises or drops again
// the lines this step changed, so they stay as the open left them; the caller puts the
// line's settings back.
#ifndef PORT_MODEM_H
#define PORT_MODEM_H

#include "port/port.h"

// Whether request asks for any of the steps above.
bool ModemAsked(const PortRequest &request);

// Takes the steps above on the terminal fd: kReady, kNoModemLines, kCannotTake (with
// result->refused_modem), or kGone (with result->error).
PortOutcome ModemSet(int fd, const PortRequest &request, PortResult *result);

// Starts (on) or ends the break on fd (LineBreak), noted for ModemEndBreak: 0, or -1
// with errno.
int ModemBreak(int fd, bool on);

// Ends the break ModemSet or ModemBreak is holding, if it is: a signal that ends the program during
// one must not leave the line in break. Safe in a signal handler.
void ModemEndBreak();

#endif
