// SPDX-License-Identifier: MIT
// wirelisten - prints whatever arrives at its serial port, with a heartbeat while idle.
//
// main reads the command line (command_line.h, and its own rows: listen_options.h),
// opens the port and starts one worker. The listening one, ListenLoop (listen_loop.h),
// owns all reading: before every wait it prints a banner, after 10 idle seconds a
// timeout line, and otherwise the bytes that arrived. Zero bytes (the senders' block
// filler) are left out; every other byte is printed, in order, with no newline of its
// own. The start-up lines come in one order whatever standard output is: the
// descriptor line, the thread line, main's banner, the worker's. Refusals, and the
// reason a session ended, go to standard error.
//
// Its own options change what is shown and kept, never what is read:
//   -x, -t   the bytes as hexdump -C rows, time stamps (received_view.h), and
//            --eol and --stamp, what ends a line and how it is stamped
//   -q       what arrived and nothing else on standard output
//   -l FILE  every byte appended to FILE as it comes, opened before the port
//   -r       a port that is gone, or missing at start, is given back (PortClose),
//            looked for and opened again as it was (await_port.h)
//   -m       the modem-control inputs at the open and at each change (modem_watch.h),
//            and each break received in its place: the port marks them (port_marks.h)
// and two that end it: --until TEXT once the text has arrived (until_match.h), standard
// output then ending at its last byte, and --seconds S, counted from the program's
// start, with status 3 where --until's text had not come by then.
// After every wait the port's line-error counters are read, where it keeps any, and the
// totals since it was opened said on standard error when they moved: no extra wake-up.
//
// With --test or --reflect the worker is TestListenLoop instead, the link test's
// receiving end (link_receiver.h): standard output carries the report alone
// (link_report.h), as -q would, and the blocks are counted (link_tally.h), from the
// first one seen, until the end block has come and a grace after it, --seconds have
// passed, SIGINT or SIGTERM comes, or, without --seconds, 10 s have passed since the
// last block without an end block. The status is the verdict. Over several DEVICEs
// (and with --expect or --junit) the test run is listen_test.h's: every port opened and
// counted apart by one worker, each with its own verdict.
//
// With --wiring the worker is WiringListenLoop: the listening end of the wiring check
// (listen_wiring.h), its report alone on standard output.

#include "console/console.h"
#include "console/log_file.h"
#include "link_check/link_receiver.h"
#include "port/clock.h"
#include "port/port.h"
#include "port/port_reading.h"
#include "wirelisten/listen_loop.h"
#include "wirelisten/listen_options.h"
#include "wirelisten/listen_test.h"
#include "wirelisten/listen_wiring.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/select.h>

#ifndef WIRELISTEN_DEVICE
#define WIRELISTEN_DEVICE "/dev/ttyS1"
#endif

namespace {

const CommandLineProgram kCommandLine = {
    kListenProgram,
    "Prints whatever arrives at a serial port, with a heartbeat while it is idle.",
    "the port to read",
    WIRE_VERSION,
    kListenOptions,
    kListenOptionCount};
const int kPortStatus = 255; // the port cannot be opened or is refused

// "생성된 쓰레드의 ID : " (ID of the created thread), in EUC-KR
const char kThreadIdPrefix[] = "\xbb\xfd\xbc\xba\xb5\xc8 \xbe\xb2\xb7\xb9\xb5\xe5\xc0\xc7 ID : ";

// SIGINT or SIGTERM in a test run or the wiring check (ConsoleStopOn).
volatile sig_atomic_t stop_requested = 0;

// --test and --reflect: the run counted, then its verdict as the status: 0 when it
// passed, 3 when it did not, 1 when the port or the log failed.
void *TestListenLoop(void *arg) {
    ListenSession &session = *static_cast<ListenSession *>(arg);
    const LinkReceiving how = ListenTestHow(session, &stop_requested);
    const LinkReceived received = LinkReceive(how, &session.port, &session.errors, &session.said);
    exit(received == LinkReceived::kPassed   ? 0
         : received == LinkReceived::kFailed ? kListenFailedStatus
                                             : kListenFailureStatus);
}

void *WiringListenLoop(void *arg) {
    const ListenSession &session = *static_cast<const ListenSession *>(arg);
    exit(ListenWiring(kListenProgram, session.chosen.device, session.port, &stop_requested));
}

// main's lines once the worker runs: the thread line and a banner.
void Started(uintmax_t thread, void *arg) {
    const ListenSession &session = *static_cast<const ListenSession *>(arg);
    if (!ListenQuiet(session)) {
        printf("%s%ju \n", kThreadIdPrefix, thread);
        fputs(kListenBanner, stdout);
    }
}

// The port's request: the command line's, for a wait that is a select, with -m's marks.
PortRequest Request(const ListenChoices &chosen) {
    PortRequest request = ConsoleRequest(chosen, PortRole::kReceiver);
    request.descriptor_limit = FD_SETSIZE; // the wait is a select
    request.marks = chosen.modem;          // breaks seen in their place
    return request;
}

// Opens the log, before the port, so a log that cannot be kept touches no port: a link,
// file or FIFO another user planted, or a FIFO with no reader, is refused at once
// (log_file.h).
void OpenLog(ListenSession &session) {
    if (session.chosen.log == nullptr) {
        return;
    }
    const char *why = nullptr;
    session.log_fd = LogFileOpen(session.chosen.log, &why);
    if (session.log_fd < 0) {
        fprintf(stderr, "%s: %s: %s\n", kListenProgram, session.chosen.log, why);
        exit(kListenFailureStatus);
    }
}

// Sets up what ends a session of its own accord: --until's search, and the end of
// --seconds counted from started_ns, the program's start (not in a test run).
void EndsFrom(ListenSession &session, uint64_t started_ns) {
    UntilMatchStart(&session.until, session.chosen.until);
    if (session.chosen.seconds > 0 && !session.chosen.test) {
        session.end_ns = started_ns + static_cast<uint64_t>(session.chosen.seconds * 1e9);
    }
}

// Opens the port: gives false when the program is to end with kPortStatus. Under -r a
// refused port is said once and waited for.
bool OpenPort(ListenSession &session) {
    const PortResult port = ConsoleOpenPort(kListenProgram, session.request, !ListenQuiet(session));
    session.port = port.port;
    if (port.outcome == PortOutcome::kPastLimit) {
        exit(kListenFailureStatus);
    } else if (port.outcome == PortOutcome::kReady) {
        LineErrorsStart(&session.errors, session.port);
        ListenWatchModem(session);
    } else if (!session.chosen.reconnect) {
        return false;
    }
    session.said.outcome = port.outcome; // said already, as the port was first opened
    session.said.error = port.error;
    return true;
}

// The worker for what was chosen.
void *(*Worker(const ListenChoices &chosen))(void *) {
    if (chosen.wiring) {
        return WiringListenLoop;
    }
    return chosen.test ? TestListenLoop : ListenLoop;
}

} // namespace

int main(int argc, char **argv) {
    const uint64_t started_ns = ClockNowNs();
    ListenSession session;
    ListenChoices defaults;
    ConsoleStart(argc, argv, kCommandLine, WIRELISTEN_DEVICE, WIRE_BAUD, session.chosen, defaults);
    session.request = Request(session.chosen);
    session.view =
        ReceivedViewStart(session.chosen.hex, ViewStamps(session.chosen), session.chosen.eol);
    EndsFrom(session, started_ns);
    OpenLog(session);
    if (ListenSeveral(session.chosen)) {
        ListenTestPorts(session, &stop_requested); // and ends there
    }
    if (!OpenPort(session)) {
        return kPortStatus;
    }
    if (session.chosen.test || session.chosen.wiring) {
        ConsoleStopOn(&stop_requested);
    }
    return ConsoleRunWorker(kListenProgram, Worker(session.chosen), &session, ListenQuiet(session),
                            Started);
}
