// SPDX-License-Identifier: MIT
// talk_wiring.h - wiretalk --wiring: the sending end of the wiring check (wiring.h) on
// an open port. Each step is said on standard output as it is made ("RTS off"); a port
// that cannot step its modem-control lines is said on standard error.
#ifndef TALK_WIRING_H
#define TALK_WIRING_H

#include "port/port.h"

// Makes the steps on port (device names it): the exit status, 0 once every output was
// stepped, 1 when one could not be.
int TalkWiring(const char *program, const char *device, const Port &port);

#endif
