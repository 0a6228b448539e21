// SPDX-License-Identifier: MIT
// port_local.h - the port module's own: a port on this machine, a kind of port.h's
// (port_kind.h). The open walks these steps in order:
//   1. the rate: one this platform can set at all (line_backend.h)
//   2. the lock files, before the open, since opening a serial port raises DTR
//      (port_claim.h)
//   3. open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC): no read or write on it
//      ever waits by itself, and it never becomes the controlling terminal
//   4. the claims on the descriptor: exclusive mode, the role's record lock, flock, and
//      the loopback partner's lock file (port_claim.h)
//   5. the line, on a terminal: its earlier settings kept, the new ones built from the
//      frame table (port_frame.h), applied at once the backend's way (line_backend.h)
//      and read back (port_line.h). A sender whose loopback partner holds the port
//      keeps the input bits of c_iflag it finds (how breaks and bytes in error are
//      read), so it does not undo the partner's
//   6. the modem-control lines, RS-485 direction control, a pulse and a break, where
//      the request asks for them, each read back (port_modem.h); nothing is called when
//      it asks for none
//   7. only then is pending input discarded
// Every refusal leaves the port's settings and pending input as they were, closes the
// descriptor and drops what was claimed. A path that is no terminal (an ordinary file,
// /dev/null) skips the claims and settings that need one, unless terminal_only.
//
// Each port keeps its descriptor, the break it holds and its claims in a slot of its
// own, taken before its lock files, so PortRelease finds a port being opened too.
#ifndef PORT_LOCAL_H
#define PORT_LOCAL_H

#include "port/port.h"

struct ClaimSlot; // port_claim.h

// The descriptor of a local port, and the slot of its claims; -1 and nullptr for any
// other port (tests look at them).
int LocalDescriptor(const Port &port);
ClaimSlot *LocalClaim(const Port &port);

#endif
