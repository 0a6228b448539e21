// SPDX-License-Identifier: MIT
#include "wirelisten/listen_wiring.h"

#include "console/console.h"
#include "wiring/wiring.h"

#include <cstdio>
#include <cstring>

namespace {

const long kWaitMs = 10000; // for the first byte or change: the heartbeat period
const size_t kReportBytes = 1024;

} // namespace

int ListenWiring(const char *program, const char *device, const Port &port,
                 volatile sig_atomic_t *stop) {
    fprintf(stderr, "%s: %s: watching the wires: start wiretalk --wiring at the other end\n",
            program, device);
    const WiringSeen seen = WiringWatch(port, kWaitMs, stop);
    // Missing inputs are no failure: the note goes to standard error and the report still follows.
    // It comes before the error check, so it is given even when the watch failed.
    if (!seen.lines) {
        fprintf(stderr, "%s: %s: port has no modem-control lines: only TX is mapped\n", program,
                device);
    }
    if (seen.error != 0) {
        fprintf(stderr, "%s: %s: %s\n", program, device, strerror(seen.error));
        return 1;
    }
    const WiringMap map = WiringMapOf(seen);
    char report[kReportBytes];
    WiringDescribe(seen, map, report, sizeof report);
    fputs(report, stdout);
    ConsoleFlushOrEnd();
    // The report is printed and flushed in either case; status 3 tells a watch that saw nothing
    // from a port that failed, which is 1.
    return map.nothing ? kWiringNothingStatus : 0;
}
