// SPDX-License-Identifier: MIT
// wirelisten - prints whatever arrives at its serial port, with a heartbeat while idle.
//
// main reads the command line (command_line.h, and its own rows: listen_options.h),
// opens the port and starts one worker, ListenLoop, which owns all reading: before every
// wait it prints a banner, after 10 idle seconds a timeout line, and otherwise the bytes
// that arrived. Zero bytes (the senders' block filler) are left out; every other byte is
// printed, in order, with no newline of its own. The start-up lines come in one order
// whatever standard output is: the descriptor line, the thread line, main's banner, the
// worker's. Refusals, and the reason a session ended, go to standard error.
//
// Its own options change what is shown and kept, never what is read:
//   -x, -t   the bytes as hexdump -C rows, time stamps (received_view.h)
//   -q       what arrived and nothing else on standard output
//   -l FILE  every byte appended to FILE as it comes, opened before the port
//   -r       a port that is gone, or missing at start, is given back (PortClose),
//            looked for every kReconnectPollMs and opened again as it was
// After every wait the port's line-error counters are read, where it keeps any, and the
// totals since it was opened said on standard error when they moved: no extra wake-up.

#include "console.h"
#include "listen_options.h"
#include "log_file.h"
#include "port.h"
#include "received_view.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/select.h>
#include <unistd.h>

#ifndef WIRELISTEN_DEVICE
#define WIRELISTEN_DEVICE "/dev/ttyS1"
#endif

namespace {

const char kProgram[] = "wirelisten";
const CommandLineProgram kCommandLine = {
    kProgram,
    "Prints whatever arrives at a serial port, with a heartbeat while it is idle.",
    "the port to read",
    WIRE_VERSION,
    kListenOptions,
    kListenOptionCount};
const int kPortStatus = 255;       // the port cannot be opened or is refused
const int kFailureStatus = 1;      // a session, or the log, ended on a failure
const int kIdleMs = 10000;         // heartbeat period of an idle line
const size_t kBufferBytes = 256;   // the most one read takes in
const long kBusyPauseMs = 10;      // after a read that gave nothing from a readable port
const int kEmptyReadsGone = 100;   // readable yet empty this many times in a row: gone
const long kReconnectPollMs = 200; // how often -r looks for a port that is gone

const char kBanner[] = "============================\n";
const char kTimeout[] = "====================>timeout\n";
const char kSelectError[] = "select error\n";
const char kReadError[] = "read error\n";
// "생성된 쓰레드의 ID : " (ID of the created thread), in EUC-KR
const char kThreadIdPrefix[] = "\xbb\xfd\xbc\xba\xb5\xc8 \xbe\xb2\xb7\xb9\xb5\xe5\xc0\xc7 ID : ";

// The session as main set it up, handed to the worker: what is shown and kept, the
// port and the request that opens it again.
struct Session {
    ListenChoices chosen;
    PortRequest request;
    Port port;
    int log_fd = -1;
    ReceivedView view;
    // The port's line-error counters when it was opened, and when last read; counting
    // is false where the port keeps none.
    bool counting = false;
    PortCounts counts_at_open;
    PortCounts counts_seen;
    // The refusal last said while -r waits for the port, so each is said once.
    PortOutcome said = PortOutcome::kReady;
    int said_error = 0;
};

// A session's line on standard output (not under -q), its reason on standard error.
void SayEnd(const Session &session, const char *line, const char *why) {
    if (!session.chosen.quiet) {
        fputs(line, stdout);
        ConsoleFlushOrEnd();
    }
    fprintf(stderr, "%s: %s: %s\n", kProgram, session.chosen.device, why);
}

// Ends a session with its line and its reason.
[[noreturn]] void EndSession(const Session &session, const char *line, const char *why) {
    SayEnd(session, line, why);
    exit(kFailureStatus);
}

void PauseMs(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// Appends the len bytes of buf to the log at once, or ends the program (a FIFO log whose
// reader has gone too: status 1 and the reason, not SIGPIPE).
void Log(const Session &session, const char *buf, size_t len) {
    if (session.log_fd >= 0 && LogFileWrite(session.log_fd, buf, len) != 0) {
        fprintf(stderr, "%s: %s: %s\n", kProgram, session.chosen.log, strerror(errno));
        exit(kFailureStatus);
    }
}

// Takes the port's line-error counters as it is opened.
void CountFrom(Session &session) {
    session.counting = PortErrorCounts(session.port, &session.counts_at_open);
    session.counts_seen = session.counts_at_open;
}

// After a wait: says the totals since the port was opened when any counter moved.
void CheckCounts(Session &session) {
    PortCounts now;
    if (!session.counting || !PortErrorCounts(session.port, &now) ||
        memcmp(&now, &session.counts_seen, sizeof now) == 0) {
        return;
    }
    session.counts_seen = now;
    const PortCounts &open = session.counts_at_open;
    fprintf(stderr,
            "%s: %s: line errors since start: %lu framing, %lu parity, %lu overrun, "
            "%lu buffer overrun, %lu break\n",
            kProgram, session.chosen.device, now.framing - open.framing, now.parity - open.parity,
            now.overrun - open.overrun, now.buffer_overrun - open.buffer_overrun,
            now.brk - open.brk);
}

// Waits for the port to come back and opens it again as it was opened (-r): the path is
// looked at every kReconnectPollMs, and a port that is there but refused is said once
// and tried again; one a live lock file refuses is not opened meanwhile, where the system
// tells who holds the lock (port_claim.h). Returns once it is set up.
void PortAgain(Session &session) {
    fprintf(stderr, "%s: %s: waiting for the port\n", kProgram, session.chosen.device);
    for (;;) {
        PauseMs(kReconnectPollMs);
        if (access(session.chosen.device, F_OK) != 0) {
            continue;
        }
        // A port a live lock file refuses is not opened to ask again (an open raises DTR).
        PortRequest request = session.request;
        request.lock_file_first = true;
        const PortResult again = PortOpen(request);
        if (again.outcome == PortOutcome::kReady) {
            ConsoleReportPort(kProgram, session.request, again, !session.chosen.quiet);
            session.port = again.port;
            CountFrom(session);
            session.said = PortOutcome::kReady;
            session.said_error = 0;
            return;
        }
        if (again.outcome != session.said || again.error != session.said_error) {
            ConsoleReportPort(kProgram, session.request, again, false);
            session.said = again.outcome;
            session.said_error = again.error;
        }
        if (again.outcome == PortOutcome::kPastLimit) {
            exit(kFailureStatus);
        }
    }
}

// With VMIN = VTIME = 0 a read of an empty terminal gives 0, so a port that the wait
// called readable may give nothing when another process took the bytes first; and a
// terminal lets one reader in at a time, telling a non-blocking one to try again while
// another is reading. Only the port says whether it is gone (PortAfterEmptyRead). One
// that still calls itself readable is being read by another process right now, or is
// dead on a platform that reports no hang-up: the worker gives it kBusyPauseMs before
// it waits again, and counts it as gone after kEmptyReadsGone such reads in a row with
// no byte in between. A read that fails with EIO is asked about the same way, since
// some platforms (Cygwin) report a framing, parity, overrun or break error so on a
// line that is still there.
void *ListenLoop(void *arg) {
    Session &session = *static_cast<Session *>(arg);
    char buf[kBufferBytes];
    int readable_yet_empty = 0;

    for (;;) {
        if (session.port.fd < 0) {
            PortAgain(session); // -r, and the port missing at start or gone since
        }
        if (!session.chosen.quiet) {
            fputs(kBanner, stdout);
        }
        ConsoleFlushOrEnd();
        const int ready = PortWait(session.port, kIdleMs);
        const int wait_error = errno;
        memset(buf, 0, sizeof buf);
        CheckCounts(session);

        if (ready == -1) {
            EndSession(session, kSelectError, strerror(wait_error));
        } else if (ready == 0) {
            if (!session.chosen.quiet) {
                fputs(kTimeout, stdout);
            }
        } else {
            const ssize_t len = PortRead(session.port, buf, sizeof buf);
            const int read_error = errno;
            if (len < 0 && read_error == EINTR) {
                continue; // interrupted before it took anything: wait again
            }
            const bool empty =
                len == 0 || (len < 0 && (read_error == EAGAIN || read_error == EWOULDBLOCK ||
                                         read_error == EIO));
            const char *why = len < 0 ? strerror(read_error) : "end of file";
            const PortQuiet quiet =
                empty ? PortAfterEmptyRead(session.port, &why) : PortQuiet::kGone;
            readable_yet_empty = quiet == PortQuiet::kReadableYetEmpty ? readable_yet_empty + 1 : 0;

            if (len > 0) {
                struct timespec arrived;
                clock_gettime(CLOCK_REALTIME, &arrived);
                Log(session, buf, static_cast<size_t>(len));
                ReceivedViewShow(&session.view, buf, static_cast<size_t>(len), arrived, stdout);
            } else if (quiet == PortQuiet::kTakenElsewhere) {
                // Another process took the bytes first: the line itself is fine.
            } else if (quiet == PortQuiet::kReadableYetEmpty &&
                       readable_yet_empty < kEmptyReadsGone) {
                PauseMs(kBusyPauseMs); // another process is reading it right now
            } else if (!session.chosen.reconnect) {
                // Hung up, unplugged, the far end closed, or the read failed.
                EndSession(session, kReadError, why);
            } else {
                SayEnd(session, kReadError, why);
                PortClose(&session.port); // and its locks, so a returning adapter gets its name
                readable_yet_empty = 0;
            }
        }
    }
}

// main's lines once the worker runs: the thread line and a banner.
void Started(uintmax_t thread, void *arg) {
    const Session &session = *static_cast<const Session *>(arg);
    if (!session.chosen.quiet) {
        printf("%s%ju \n", kThreadIdPrefix, thread);
        fputs(kBanner, stdout);
    }
}

// Opens the log, before the port, so a log that cannot be kept touches no port: a link
// another user planted, or a FIFO with no reader, is refused at once (log_file.h).
void OpenLog(Session &session) {
    if (session.chosen.log == nullptr) {
        return;
    }
    const char *why = nullptr;
    session.log_fd = LogFileOpen(session.chosen.log, &why);
    if (session.log_fd < 0) {
        fprintf(stderr, "%s: %s: %s\n", kProgram, session.chosen.log, why);
        exit(kFailureStatus);
    }
}

// Opens the port: gives false when the program is to end with kPortStatus. Under -r a
// refused port is said once and waited for.
bool OpenPort(Session &session) {
    const PortResult port = ConsoleOpenPort(kProgram, session.request, !session.chosen.quiet);
    session.port = port.port;
    if (port.outcome == PortOutcome::kPastLimit) {
        exit(kFailureStatus);
    } else if (port.outcome == PortOutcome::kReady) {
        CountFrom(session);
    } else if (!session.chosen.reconnect) {
        return false;
    }
    session.said = port.outcome; // said already, as the port was first opened
    session.said_error = port.error;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    Session session;
    ConsoleStart(argc, argv, kCommandLine, WIRELISTEN_DEVICE, WIRE_BAUD, session.chosen);
    session.request = ConsoleRequest(session.chosen, PortRole::kReceiver);
    session.request.descriptor_limit = FD_SETSIZE; // the wait is a select
    session.view = ReceivedViewStart(session.chosen.hex, session.chosen.timestamp);
    OpenLog(session);
    if (!OpenPort(session)) {
        return kPortStatus;
    }
    return ConsoleRunWorker(kProgram, ListenLoop, &session, session.chosen.quiet, Started);
}
