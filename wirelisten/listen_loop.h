// SPDX-License-Identifier: MIT
// listen_loop.h - wirelisten's session as main sets it up, and its listening worker.
//
// ListenLoop owns all reading: before every wait it prints a banner, after 10 idle
// seconds a timeout line, and otherwise the bytes that arrived (received_view.h), each
// appended to the log first. After every wait the port's line-error counters are read,
// where it keeps any, and the totals since it was opened said on standard error when
// they moved. It ends the program itself: with status 0 once --until's text has come, or
// --seconds have passed (3 where the text had not come by then), and with status 1 and
// the reason on standard error when the port or the log fails.
#ifndef LISTEN_LOOP_H
#define LISTEN_LOOP_H

#include "console/await_port.h"
#include "console/received_view.h"
#include "port/local/port_marks.h"
#include "port/port.h"
#include "port/port_reading.h"
#include "wirelisten/listen_options.h"
#include "wirelisten/modem_watch.h"
#include "wirelisten/until_match.h"

#include <pthread.h>
#include <stdint.h>

inline constexpr char kListenProgram[] = "wirelisten";
const int kListenFailureStatus = 1; // a session, or the log, ended on a failure
const int kListenFailedStatus = 3;  // the test did not pass, or --until's text did not come
inline constexpr char kListenBanner[] = "============================\n";

// The session as main set it up, handed to the worker: what is shown and kept, the
// port and the request that opens it again.
struct ListenSession {
    ListenChoices chosen;
    PortRequest request;
    Port port;
    int log_fd = -1;
    ReceivedView view;
    // The port's line-error counters since it was opened.
    LineErrors errors;
    // The refusal last said while -r waits for the port, so each is said once.
    AwaitSaid said;
    // -m: the inputs watched, the marks decoded, and whether a port without modem-control
    // lines was said; out is held around everything the worker and the watch print.
    ModemWatch modem;
    PortMarks marks;
    bool said_no_lines = false;
    pthread_mutex_t out = PTHREAD_MUTEX_INITIALIZER;
    // The search for --until's text, and when --seconds end the session (ClockNowNs; 0:
    // never, and in a test run, which times itself).
    UntilMatch until;
    uint64_t end_ns = 0;
};

// Whether standard output is to carry nothing but what arrived (-q), or the report
// alone (--test, --wiring).
bool ListenQuiet(const ListenSession &session);

// -m, on a port just opened: its inputs shown and watched; a port without them is said
// once, and the session goes on.
void ListenWatchModem(ListenSession &session);

// The listening worker; arg is the ListenSession.
void *ListenLoop(void *arg);

#endif
