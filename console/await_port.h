// SPDX-License-Identifier: MIT
// await_port.h - waiting for a port that is gone, or missing at the start, and opening
// it again as it was first opened (-r, for either program).
//
// The path is looked for every kAwaitPortPollMs (or sooner, as the program says). Once it is there
// the port is opened with the same request: the same settings, claims and checks, its pending input
// discarded as at the start. A refusal (in use, permission not yet given, settings not
// taken) is said once on standard error and tried again; a port a live lock file
// refuses is not opened meanwhile to ask (each open raises DTR), where the system tells
// who holds the lock (port_claim.h). A descriptor past the request's limit ends the
// program with status 1.
//
//   ConsoleAwaitPort   "<program>: <path>: waiting for the port", then the wait
//   ConsoleTryPort     one look and one open, for a program that waits for several
#ifndef AWAIT_PORT_H
#define AWAIT_PORT_H

#include "port/port.h"

// The refusal last said while waiting, so that each is said once. A program that has
// just said why its first open failed starts from that.
struct AwaitSaid {
    PortOutcome outcome = PortOutcome::kReady;
    int error = 0;
};

// How long to pause before the path is looked at again, at most most_ms: a program
// that ends at a time of its own gives less, or ends there.
using AwaitPause = int (*)(int most_ms, void *arg);

// Says the wait, waits for the port at request.path and gives it once it is set up,
// its "fd====> N" line on standard output unless !descriptor_line. pause (if any) says
// how long each pause is.
Port ConsoleAwaitPort(const char *program, const PortRequest &request, bool descriptor_line,
                      AwaitSaid *said, AwaitPause pause = nullptr, void *arg = nullptr);

// One look for the port at request.path, and one open where it is there, for a program
// that waits for several ports in one loop: kReady with *port set once it is set up (its
// "fd====> N" line unless !descriptor_line), kOpenFailed where the path is not there, else
// the refusal, said as ConsoleAwaitPort says it (once each). It ends no process: a
// descriptor past the limit (kPastLimit) is the caller's to end.
PortOutcome ConsoleTryPort(const char *program, const PortRequest &request, bool descriptor_line,
                           AwaitSaid *said, Port *port);

#endif
