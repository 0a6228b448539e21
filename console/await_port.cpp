// SPDX-License-Identifier: MIT
#include "console/await_port.h"

#include "console/console.h"
#include "port/clock.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

const int kAwaitPortPollMs = 200; // how often the path is looked for
const int kFailureStatus = 1;

} // namespace

PortOutcome ConsoleTryPort(const char *program, const PortRequest &request, bool descriptor_line,
                           AwaitSaid *said, Port *port) {
    if (!PortPresent(request.path)) {
        return PortOutcome::kOpenFailed; // not there yet: nothing to say
    }
    // A port a live lock file refuses is not opened to ask again (an open raises DTR).
    PortRequest again_request = request;
    again_request.lock_file_first = true;
    const PortResult again = PortOpen(again_request);
    if (again.outcome == PortOutcome::kReady) {
        ConsoleReportPort(program, request, again, descriptor_line);
        *said = AwaitSaid();
        *port = again.port;
    } else if (again.outcome != said->outcome || again.error != said->error) {
        ConsoleReportPort(program, request, again, false);
        said->outcome = again.outcome;
        said->error = again.error;
    }
    return again.outcome;
}

Port ConsoleAwaitPort(const char *program, const PortRequest &request, bool descriptor_line,
                      AwaitSaid *said, AwaitPause pause, void *arg) {
    fprintf(stderr, "%s: %s: waiting for the port\n", program, request.path);
    Port port;
    for (;;) {
        ClockSleepMs(pause != nullptr ? pause(kAwaitPortPollMs, arg) : kAwaitPortPollMs);
        const PortOutcome outcome = ConsoleTryPort(program, request, descriptor_line, said, &port);
        if (outcome == PortOutcome::kReady) {
            return port;
        } else if (outcome == PortOutcome::kPastLimit) {
            exit(kFailureStatus);
        }
    }
}
