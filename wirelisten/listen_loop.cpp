// SPDX-License-Identifier: MIT
// listen_loop.cpp - wirelisten's listening worker: the wait, the read, what is shown
// and kept, and the ways a session ends of its own accord.
#include "wirelisten/listen_loop.h"

#include "console/console.h"
#include "console/log_file.h"
#include "port/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

const int kIdleMs = 10000;       // heartbeat period of an idle line
const size_t kBufferBytes = 256; // the most one read takes in

const char kTimeout[] = "====================>timeout\n";
const char kSelectError[] = "select error\n";
const char kReadError[] = "read error\n";

// A session's line on standard output (not under -q), after what the view held back,
// its reason on standard error.
void SayEnd(ListenSession &session, const char *line, const char *why) {
    ReceivedViewEnd(&session.view, stdout);
    if (!ListenQuiet(session)) {
        fputs(line, stdout);
        ConsoleFlushOrEnd();
    }
    fprintf(stderr, "%s: %s: %s\n", kListenProgram, session.chosen.device, why);
}

// Ends a session with its line and its reason.
[[noreturn]] void EndSession(ListenSession &session, const char *line, const char *why) {
    SayEnd(session, line, why);
    exit(kListenFailureStatus);
}

// Ends the session of its own accord, with status: what the view held back and all
// that was printed written out first, then why, if anything is to be said.
[[noreturn]] void EndHere(ListenSession &session, int status, const char *why) {
    ReceivedViewEnd(&session.view, stdout);
    ConsoleFlushOrEnd();
    if (why != nullptr) {
        fprintf(stderr, "%s: %s: %s\n", kListenProgram, session.chosen.device, why);
    }
    exit(status);
}

// The longest wait, at most most_ms, before --seconds end the session; once they have
// passed, it ends: with status 3 if --until's text has not come, 0 otherwise.
int WaitUpTo(ListenSession &session, int most_ms) {
    if (session.end_ns == 0) {
        return most_ms;
    }
    const uint64_t now = ClockNowNs();
    if (now >= session.end_ns && session.chosen.until.length != 0) {
        char why[96];
        snprintf(why, sizeof why, "the text awaited did not arrive within %g s",
                 session.chosen.seconds);
        EndHere(session, kListenFailedStatus, why);
    } else if (now >= session.end_ns) {
        EndHere(session, 0, nullptr);
    }
    const uint64_t left_ms = (session.end_ns - now + 999999) / 1000000;
    return left_ms < static_cast<uint64_t>(most_ms) ? static_cast<int>(left_ms) : most_ms;
}

// Shows the len bytes of a read that came at arrived; under --until, only those up to
// its text's last byte once it has come, and the session ends there with status 0.
void Show(ListenSession &session, const char *buf, size_t len, const ReceivedArrival &arrived) {
    const size_t through =
        session.chosen.until.length == 0
            ? 0
            : UntilMatchFind(&session.until, reinterpret_cast<const unsigned char *>(buf), len);
    ReceivedViewShow(&session.view, buf, through != 0 ? through : len, arrived, stdout);
    if (through != 0) {
        EndHere(session, 0, nullptr);
    }
}

// Appends the len bytes of buf to the log at once, or ends the program (a FIFO log whose
// reader has gone too: status 1 and the reason, not SIGPIPE).
void Log(const ListenSession &session, const char *buf, size_t len) {
    if (session.log_fd >= 0 && LogFileWrite(session.log_fd, buf, len) != 0) {
        fprintf(stderr, "%s: %s: %s\n", kListenProgram, session.chosen.log, strerror(errno));
        exit(kListenFailureStatus);
    }
}

// After a wait: says the totals since the port was opened when any counter moved.
void CheckCounts(ListenSession &session) {
    PortCounts since;
    if (!LineErrorsMoved(&session.errors, session.port, &since)) {
        return;
    }
    fprintf(stderr,
            "%s: %s: line errors since start: %lu framing, %lu parity, %lu overrun, "
            "%lu buffer overrun, %lu break\n",
            kListenProgram, session.chosen.device, since.framing, since.parity, since.overrun,
            since.buffer_overrun, since.brk);
}

// Now, as a read's arrival is taken.
ReceivedArrival Arrival() {
    ReceivedArrival now;
    clock_gettime(CLOCK_REALTIME, &now.wall);
    now.steady_ns = ClockNowNs();
    return now;
}

// -m: a modem line, as the watch shows it.
void ShowModem(const char *line, void *arg) {
    ListenSession &session = *static_cast<ListenSession *>(arg);
    const ReceivedArrival now = Arrival();
    pthread_mutex_lock(&session.out);
    ReceivedViewNote(&session.view, line, now, stdout);
    pthread_mutex_unlock(&session.out);
    ConsoleFlushOrEnd();
}

// Logs and shows the len bytes of one read; under -m the marks decoded first, each break
// shown where it came.
void Take(ListenSession &session, const char *buf, size_t len, const ReceivedArrival &arrived) {
    pthread_mutex_lock(&session.out);
    if (!session.request.marks) {
        Log(session, buf, len);
        Show(session, buf, len, arrived);
    }
    for (size_t at = 0; session.request.marks && at < len;) {
        unsigned char plain[kBufferBytes + 1];
        size_t used = 0;
        bool brk = false;
        const size_t count =
            PortMarksDecode(&session.marks, reinterpret_cast<const unsigned char *>(buf) + at,
                            len - at, plain, &used, &brk);
        at += used;
        Log(session, reinterpret_cast<const char *>(plain), count);
        Show(session, reinterpret_cast<const char *>(plain), count, arrived);
        if (brk) {
            ReceivedViewNote(&session.view, "break", arrived, stdout);
        }
    }
    pthread_mutex_unlock(&session.out);
}

// How long -r pauses before it looks for the port again: at most most_ms, less when
// --seconds end the session sooner (WaitUpTo, which ends it once they have passed).
int AwaitPause(int most_ms, void *arg) {
    return WaitUpTo(*static_cast<ListenSession *>(arg), most_ms);
}

// Waits for the port to come back and opens it again as it was opened (-r,
// await_port.h). Returns once it is set up.
void PortAgain(ListenSession &session) {
    session.port = ConsoleAwaitPort(kListenProgram, session.request, !ListenQuiet(session),
                                    &session.said, AwaitPause, &session);
    LineErrorsStart(&session.errors, session.port);
    ListenWatchModem(session);
}

// After a read that gave no bytes (len 0, or -1 with read_error), as ReadGone says: false
// when the session goes on (the port is still there, or under -r it is gone and was
// said and given back); true when the port is gone and the session ends, *why saying
// how.
bool GoneAfter(ListenSession &session, ssize_t len, int read_error, int *readable_yet_empty,
               const char **why) {
    if (!ReadGone(session.port, len, read_error, readable_yet_empty, nullptr, why)) {
        return false;
    } else if (!session.chosen.reconnect) {
        return true;
    }
    SayEnd(session, kReadError, *why);
    ModemWatchClose(&session.modem); // before its descriptor can be another's
    PortClose(&session.port);        // and its locks, so a returning adapter gets its name
    *readable_yet_empty = 0;
    return false;
}

} // namespace

bool ListenQuiet(const ListenSession &session) {
    return session.chosen.quiet || session.chosen.test || session.chosen.wiring;
}

// -m, on a port just opened: its inputs shown and watched; a port without them is said
// once, and the session goes on.
void ListenWatchModem(ListenSession &session) {
    session.marks = PortMarks();
    if (session.chosen.modem &&
        ModemWatchOpen(&session.modem, session.port, ShowModem, &session) != 0 &&
        !session.said_no_lines) {
        fprintf(stderr, "%s: %s: port has no modem-control lines\n", kListenProgram,
                session.chosen.device);
        session.said_no_lines = true;
    }
}

// One wait and one read a turn; what a read that gave nothing means is ReadGone's
// (port_reading.h).
void *ListenLoop(void *arg) {
    ListenSession &session = *static_cast<ListenSession *>(arg);
    char buf[kBufferBytes];
    int readable_yet_empty = 0;
    ModemWatchShield();

    for (;;) {
        if (!PortIsOpen(session.port)) {
            PortAgain(session); // -r, and the port missing at start or gone since
        }
        const int wait_ms = WaitUpTo(session, kIdleMs);
        if (!ListenQuiet(session)) {
            pthread_mutex_lock(&session.out);
            fputs(kListenBanner, stdout);
            pthread_mutex_unlock(&session.out);
        }
        ConsoleFlushOrEnd();
        const int ready = PortWait(session.port, wait_ms);
        const int wait_error = errno;
        memset(buf, 0, sizeof buf);
        CheckCounts(session);
        ModemWatchCheck(&session.modem);

        if (ready == -1) {
            EndSession(session, kSelectError, strerror(wait_error));
        } else if (ready == 0 && wait_ms < kIdleMs) {
            continue; // cut short as --seconds run out: they end it above
        } else if (ready == 0) {
            if (!ListenQuiet(session)) {
                pthread_mutex_lock(&session.out);
                fputs(kTimeout, stdout);
                pthread_mutex_unlock(&session.out);
            }
        } else {
            const ssize_t len = PortRead(session.port, buf, sizeof buf);
            const int read_error = errno;
            const char *why = nullptr;
            if (len > 0) {
                readable_yet_empty = 0;
                Take(session, buf, static_cast<size_t>(len), Arrival());
            } else if (GoneAfter(session, len, read_error, &readable_yet_empty, &why)) {
                EndSession(session, kReadError, why);
            }
        }
    }
}