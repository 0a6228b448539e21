// SPDX-License-Identifier: MIT
// listen_wiring.h - wirelisten --wiring: the listening end of the wiring check (wiring.h)
// on an open port. Standard output carries the report alone; the start, and a port
// without modem-control lines, are said on standard error.
#ifndef LISTEN_WIRING_H
#define LISTEN_WIRING_H

#include "port/port.h"

#include <signal.h>

// Watches port (device names it) for the sender's steps and reports the map: the exit
// status, 0 when something arrived or changed, kWiringNothingStatus when nothing did,
// 1 when the port failed.
inline constexpr int kWiringNothingStatus = 3;
int ListenWiring(const char *program, const char *device, const Port &port,
                 volatile sig_atomic_t *stop);

#endif
