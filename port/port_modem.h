// SPDX-License-Identifier: MIT
// port_modem.h - the port module's own: the modem-control lines, RS-485 direction
// control, a pulse and a break, as a step of setting a port up, the same for every kind
// of port (through its table, port_kind.h): on a local port once its line is set and
// read back, before its pending input is discarded; on rfc2217:// once the server has
// answered every setting.
//
// Only what the request asks for is called, in this order, and each is read back:
//   1. DTR and RTS, raised or dropped one by one (locally TIOCMBIS, TIOCMBIC: never
//      TIOCMSET, which would clear a 16550's OUT2 and LOOP too; over RFC 2217
//      SET-CONTROL, whose answer is the read-back), then read with TIOCMGET
//   2. RS-485 direction control set (TIOCSRS485) and read (TIOCGRS485); the port's
//      earlier setting is put back if what it shows is not what was asked. A port on
//      another machine takes none
//   3. a pulse: the line dropped, read back, held off pulse_ms, raised, read back
//   4. a break: started, held break_ms, ended (tcsendbreak's length is not defined);
//      PortRelease ends one under way, so a signal cannot leave the line in break
// A local port whose lines cannot be read or set (ENOTTY, EINVAL) has no modem-control
// lines; a read-back that does not show a setting refuses it. A refusal raises or drops
// again the lines this step changed, so they stay as the open left them; the caller puts
// the line's settings back.
#ifndef PORT_MODEM_H
#define PORT_MODEM_H

#include "port/port.h"

// Whether request asks for any of the steps above.
bool ModemAsked(const PortRequest &request);

// Takes the steps above on port: kReady, or its kind's refusal: kNoModemLines,
// kCannotTake (with result->refused_modem), kGone (with result->error), or
// kRemoteFailed (with result->reason).
PortOutcome ModemSet(const Port &port, const PortRequest &request, PortResult *result);

#endif
