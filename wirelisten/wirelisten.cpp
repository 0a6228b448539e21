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
// With --test or --reflect the worker is TestListenLoop instead: standard output carries
// the report alone (link_report.h), as -q would, and the blocks are counted
// (link_tally.h), from the first one seen, until the end block has come and a grace
// after it, --seconds have passed, SIGINT or SIGTERM comes, or, without --seconds, 10 s
// have passed since the last block without an end block. The status is the verdict.
//
// With --wiring the worker is WiringListenLoop: the listening end of the wiring check
// (listen_wiring.h), its report alone on standard output.

#include "console/await_port.h"
#include "console/console.h"
#include "console/log_file.h"
#include "link_check/link_report.h"
#include "link_check/link_tally.h"
#include "port/local/port_marks.h"
#include "port/port.h"
#include "wirelisten/listen_options.h"
#include "wirelisten/listen_wiring.h"
#include "wirelisten/modem_watch.h"
#include "wirelisten/received_view.h"
#include "wirelisten/until_match.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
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
const int kPortStatus = 255;        // the port cannot be opened or is refused
const int kFailureStatus = 1;       // a session, or the log, ended on a failure
const int kIdleMs = 10000;          // heartbeat period of an idle line
const size_t kBufferBytes = 256;    // the most one read takes in
const long kBusyPauseMs = 10;       // after a read that gave nothing from a readable port
const int kEmptyReadsGone = 100;    // readable yet empty this many times in a row: gone
const int kTestFailedStatus = 3;    // the test did not pass, or --until's text did not come
const size_t kTestReadBytes = 4096; // the most one read takes in, in a test
const uint64_t kSecondNs = 1000000000ULL;
const uint64_t kEndGraceNs = kSecondNs;     // after the end block, at least
const int kEndGraceBlocks = 10;             // block times, where that is longer
const uint64_t kSilenceNs = 10 * kSecondNs; // without --seconds, after the last block
const uint64_t kMostWaitMs = 1000000000;    // one wait of a test, at the longest
const int kStopSeenMs = 1000; // a stop that came just before a wait with no end is seen
                              // by then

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
    AwaitSaid said;
    // A test run's count (--test).
    TestTally tally;
    // -m: the inputs watched, the marks decoded, and whether a port without modem-control
    // lines was said; out is held around everything the worker and the watch print.
    ModemWatch modem;
    PortMarks marks;
    bool said_no_lines = false;
    pthread_mutex_t out = PTHREAD_MUTEX_INITIALIZER;
    // The search for --until's text, and when --seconds end the session (TestNowNs; 0:
    // never, and in a test run, which times itself).
    UntilMatch until;
    uint64_t end_ns = 0;
};

// SIGINT or SIGTERM in a test run (ConsoleStopOn).
volatile sig_atomic_t stop_requested = 0;

// Whether standard output is to carry nothing but what arrived (-q), or the report
// alone (--test).
bool Quiet(const Session &session) {
    return session.chosen.quiet || session.chosen.test || session.chosen.wiring;
}

// A session's line on standard output (not under -q), after what the view held back,
// its reason on standard error.
void SayEnd(Session &session, const char *line, const char *why) {
    ReceivedViewEnd(&session.view, stdout);
    if (!Quiet(session)) {
        fputs(line, stdout);
        ConsoleFlushOrEnd();
    }
    fprintf(stderr, "%s: %s: %s\n", kProgram, session.chosen.device, why);
}

// Ends a session with its line and its reason.
[[noreturn]] void EndSession(Session &session, const char *line, const char *why) {
    SayEnd(session, line, why);
    exit(kFailureStatus);
}

void PauseMs(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// Ends the session of its own accord, with status: what the view held back and all
// that was printed written out first, then why, if anything is to be said.
[[noreturn]] void EndHere(Session &session, int status, const char *why) {
    ReceivedViewEnd(&session.view, stdout);
    ConsoleFlushOrEnd();
    if (why != nullptr) {
        fprintf(stderr, "%s: %s: %s\n", kProgram, session.chosen.device, why);
    }
    exit(status);
}

// The longest wait, at most most_ms, before --seconds end the session; once they have
// passed, it ends: with status 3 if --until's text has not come, 0 otherwise.
int WaitUpTo(Session &session, int most_ms) {
    if (session.end_ns == 0) {
        return most_ms;
    }
    const uint64_t now = TestNowNs();
    if (now >= session.end_ns && session.chosen.until.length != 0) {
        char why[96];
        snprintf(why, sizeof why, "the text awaited did not arrive within %g s",
                 session.chosen.seconds);
        EndHere(session, kTestFailedStatus, why);
    } else if (now >= session.end_ns) {
        EndHere(session, 0, nullptr);
    }
    const uint64_t left_ms = (session.end_ns - now + 999999) / 1000000;
    return left_ms < static_cast<uint64_t>(most_ms) ? static_cast<int>(left_ms) : most_ms;
}

// Shows the len bytes of a read that came at arrived; under --until, only those up to
// its text's last byte once it has come, and the session ends there with status 0.
void Show(Session &session, const char *buf, size_t len, const ReceivedArrival &arrived) {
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

// Now, as a read's arrival is taken.
ReceivedArrival Arrival() {
    ReceivedArrival now;
    clock_gettime(CLOCK_REALTIME, &now.wall);
    now.steady_ns = TestNowNs();
    return now;
}

// -m: a modem line, as the watch shows it.
void ShowModem(const char *line, void *arg) {
    Session &session = *static_cast<Session *>(arg);
    const ReceivedArrival now = Arrival();
    pthread_mutex_lock(&session.out);
    ReceivedViewNote(&session.view, line, now, stdout);
    pthread_mutex_unlock(&session.out);
    ConsoleFlushOrEnd();
}

// -m, on a port just opened: its inputs shown and watched; a port without them is said
// once, and the session goes on.
void WatchModem(Session &session) {
    session.marks = PortMarks();
    if (session.chosen.modem &&
        ModemWatchOpen(&session.modem, session.port, ShowModem, &session) != 0 &&
        !session.said_no_lines) {
        fprintf(stderr, "%s: %s: port has no modem-control lines\n", kProgram,
                session.chosen.device);
        session.said_no_lines = true;
    }
}

// Logs and shows the len bytes of one read; under -m the marks decoded first, each break
// shown where it came.
void Take(Session &session, const char *buf, size_t len, const ReceivedArrival &arrived) {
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
    return WaitUpTo(*static_cast<Session *>(arg), most_ms);
}

// Waits for the port to come back and opens it again as it was opened (-r,
// await_port.h). Returns once it is set up.
void PortAgain(Session &session) {
    session.port = ConsoleAwaitPort(kProgram, session.request, !Quiet(session), &session.said,
                                    AwaitPause, &session);
    CountFrom(session);
    WatchModem(session);
}

// After a read that gave no bytes (len 0, or -1 with read_error), see below: false when
// the session goes on (the read was interrupted, another process took the bytes or is
// reading them right now, or under -r the port is gone and was said and given back);
// true when the port is gone and the session ends, *why saying how.
bool GoneAfter(Session &session, ssize_t len, int read_error, int *readable_yet_empty,
               const char **why) {
    if (len < 0 && read_error == EINTR) {
        return false; // interrupted before it took anything: wait again
    }
    // EIO counts as nothing read until the port says otherwise: some platforms (Cygwin)
    // give it for a framing, parity, overrun or break error on a healthy line.
    const bool empty =
        len == 0 ||
        (len < 0 && (read_error == EAGAIN || read_error == EWOULDBLOCK || read_error == EIO));
    *why = len < 0 ? strerror(read_error) : "end of file";
    const PortQuiet quiet = empty ? PortAfterEmptyRead(session.port, why) : PortQuiet::kGone;
    *readable_yet_empty = quiet == PortQuiet::kReadableYetEmpty ? *readable_yet_empty + 1 : 0;
    if (quiet == PortQuiet::kTakenElsewhere) {
        return false; // another process took the bytes first: the line itself is fine
    } else if (quiet == PortQuiet::kReadableYetEmpty && *readable_yet_empty < kEmptyReadsGone) {
        PauseMs(kBusyPauseMs); // another process is reading it right now
        return false;
    } else if (!session.chosen.reconnect) {
        return true; // hung up, unplugged, the far end closed, or the read failed
    }
    SayEnd(session, kReadError, *why);
    ModemWatchClose(&session.modem); // before its descriptor can be another's
    PortClose(&session.port);        // and its locks, so a returning adapter gets its name
    *readable_yet_empty = 0;
    return false;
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
    ModemWatchShield();

    for (;;) {
        if (!PortIsOpen(session.port)) {
            PortAgain(session); // -r, and the port missing at start or gone since
        }
        const int wait_ms = WaitUpTo(session, kIdleMs);
        if (!Quiet(session)) {
            pthread_mutex_lock(&session.out);
            fputs(kBanner, stdout);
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
            if (!Quiet(session)) {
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

// --reflect: an intact block goes back out of the port before it is counted.
void Reflect(const uint8_t (&wire)[kTestBlockBytes], void *arg) {
    Session &session = *static_cast<Session *>(arg);
    if (PortWrite(session.port, wire, sizeof wire) != 0) {
        EndSession(session, kReadError, PortFailure(session.port, errno));
    }
}

// A test run's clock and what its report lines need beside the tally.
struct TestRun {
    uint64_t start_ns = 0;
    uint64_t first_block_ns = 0;
    uint64_t good_at_interval = 0;
    uint64_t interval_ns = 0;
    uint32_t runs_said = 0;
    TestReportLine line;
};

// Writes a report line: an interval's, or the summary.
void Report(Session &session, TestRun &run, uint64_t now_ns, bool summary) {
    TestReportLine &line = run.line;
    line.summary = summary;
    line.seconds = static_cast<double>(now_ns - run.start_ns) / 1e9;
    const uint64_t good = session.tally.counts.good;
    const uint64_t from_ns = summary ? run.first_block_ns : run.interval_ns;
    const uint64_t blocks = summary ? good : good - run.good_at_interval;
    const uint64_t to_ns = summary ? session.tally.last_block_ns : now_ns;
    line.bytes_per_second = to_ns > from_ns && from_ns != 0
                                ? static_cast<double>(blocks * kTestBlockBytes) * 1e9 /
                                      static_cast<double>(to_ns - from_ns)
                                : 0.0;
    PortCounts now;
    line.counting = session.counting && PortErrorCounts(session.port, &now);
    if (line.counting) {
        const PortCounts &open = session.counts_at_open;
        line.errors.framing = now.framing - open.framing;
        line.errors.parity = now.parity - open.parity;
        line.errors.overrun = now.overrun - open.overrun;
        line.errors.buffer_overrun = now.buffer_overrun - open.buffer_overrun;
        line.errors.brk = now.brk - open.brk;
    }
    TestReportWrite(session.tally, line, stdout);
    ConsoleFlushOrEnd();
    run.good_at_interval = good;
    run.interval_ns = now_ns;
    TestTallyNewInterval(&session.tally);
}

// Ends a test run: what is held is judged, the summary written, and the verdict is the
// status.
[[noreturn]] void EndTest(Session &session, TestRun &run) {
    const uint64_t now = TestNowNs();
    TestTallyFlush(&session.tally, now);
    Report(session, run, now, true);
    exit(TestTallyPassed(session.tally) ? 0 : kTestFailedStatus);
}

// Says on standard error where counting started and where a new run began.
void SayRuns(const Session &session, TestRun &run) {
    const TestTally &tally = session.tally;
    if (tally.runs == run.runs_said) {
        return;
    }
    if (run.runs_said == 0) {
        fprintf(stderr, "%s: %s: counting from block %" PRIu32 "\n", kProgram,
                session.chosen.device, tally.first_sequence);
    } else {
        fprintf(stderr, "%s: %s: a new run (the sender started again); the last one %s\n", kProgram,
                session.chosen.device,
                tally.runs_without_end != 0 ? "ended without its end block" : "had ended");
    }
    run.runs_said = tally.runs;
}

// When the run is to end, where nothing else comes first: the end block's grace, the
// --seconds limit, or the silence after the last block. 0: none yet.
uint64_t EndBy(const Session &session, const TestRun &run, uint64_t block_ns) {
    const TestTally &tally = session.tally;
    uint64_t end = session.chosen.seconds > 0
                       ? run.start_ns + static_cast<uint64_t>(session.chosen.seconds * 1e9)
                       : 0;
    uint64_t by = 0;
    if (tally.ended) {
        const uint64_t grace =
            kEndGraceBlocks * block_ns > kEndGraceNs ? kEndGraceBlocks * block_ns : kEndGraceNs;
        by = tally.last_block_ns + grace;
    } else if (tally.started && session.chosen.seconds <= 0) {
        by = tally.last_block_ns + kSilenceNs;
    }
    if (by != 0 && (end == 0 || by < end)) {
        end = by;
    }
    return end;
}

void *TestListenLoop(void *arg) {
    Session &session = *static_cast<Session *>(arg);
    TestRun run;
    run.start_ns = TestNowNs();
    run.interval_ns = run.start_ns;
    run.line.json = session.chosen.json;
    const PortFrame &frame = session.chosen.frame;
    const unsigned data_bits = 5 + static_cast<unsigned>(frame.data_bits);
    run.line.bits_per_char = 1 + data_bits + (frame.parity != PortParity::kNone ? 1 : 0) +
                             (frame.stop_bits == PortStopBits::k2 ? 2 : 1);
    run.line.rate = PortRunsRealRate(session.port, session.chosen.device) ? session.chosen.baud : 0;
    const uint64_t block_ns =
        run.line.rate != 0 ? kTestBlockBytes * run.line.bits_per_char * kSecondNs / run.line.rate
                           : 0;
    TestTallyStart(&session.tally, data_bits, TestBootTag());
    uint8_t buf[kTestReadBytes];
    uint64_t next_status_ns = run.start_ns + kSecondNs;
    int readable_yet_empty = 0;
    fprintf(stderr, "%s: %s: waiting for test blocks\n", kProgram, session.chosen.device);

    for (;;) {
        const uint64_t now = TestNowNs();
        const uint64_t end_ns = EndBy(session, run, block_ns);
        if (stop_requested != 0 || (end_ns != 0 && now >= end_ns)) {
            EndTest(session, run);
        }
        if (!session.tally.started) {
            next_status_ns = now + kSecondNs; // no lines before the first block
        } else if (now >= next_status_ns) {
            Report(session, run, now, false);
            next_status_ns += kSecondNs * ((now - next_status_ns) / kSecondNs + 1);
        }
        if (!PortIsOpen(session.port)) {
            PortAgain(session); // -r, and the port gone since
            continue;
        }
        // Waiting for the first block, only the end of --seconds wakes it.
        const uint64_t wake_ns = !session.tally.started                   ? end_ns
                                 : end_ns != 0 && end_ns < next_status_ns ? end_ns
                                                                          : next_status_ns;
        const uint64_t wait_ms = wake_ns > now ? (wake_ns - now + 999999) / 1000000 : 0;
        const int ready =
            PortWait(session.port, wake_ns == 0            ? kStopSeenMs
                                   : wait_ms > kMostWaitMs ? static_cast<int>(kMostWaitMs)
                                                           : static_cast<int>(wait_ms));
        const int wait_error = errno;
        if (ready == -1 && wait_error != EINTR) {
            EndSession(session, kSelectError, strerror(wait_error));
        } else if (ready <= 0) {
            continue; // the time ran out, or a signal came: looked at above
        }
        const ssize_t len = PortRead(session.port, buf, sizeof buf);
        const int read_error = errno;
        if (len > 0) {
            const uint64_t arrived = TestNowNs();
            Log(session, reinterpret_cast<const char *>(buf), static_cast<size_t>(len));
            TestTallyTake(&session.tally, buf, static_cast<size_t>(len), arrived,
                          session.chosen.reflect ? Reflect : nullptr, &session);
            if (run.first_block_ns == 0 && session.tally.started) {
                run.first_block_ns = arrived;
            }
            SayRuns(session, run);
            readable_yet_empty = 0;
            continue;
        }
        const char *why = nullptr;
        if (GoneAfter(session, len, read_error, &readable_yet_empty, &why)) {
            SayEnd(session, kReadError, why);
            TestTallyFlush(&session.tally, TestNowNs());
            Report(session, run, TestNowNs(), true);
            exit(kFailureStatus);
        }
    }
}

void *WiringListenLoop(void *arg) {
    const Session &session = *static_cast<const Session *>(arg);
    exit(ListenWiring(kProgram, session.chosen.device, session.port, &stop_requested));
}

// main's lines once the worker runs: the thread line and a banner.
void Started(uintmax_t thread, void *arg) {
    const Session &session = *static_cast<const Session *>(arg);
    if (!Quiet(session)) {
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

// Sets up what ends a session of its own accord: --until's search, and the end of
// --seconds counted from started_ns, the program's start (not in a test run).
void EndsFrom(Session &session, uint64_t started_ns) {
    UntilMatchStart(&session.until, session.chosen.until);
    if (session.chosen.seconds > 0 && !session.chosen.test) {
        session.end_ns = started_ns + static_cast<uint64_t>(session.chosen.seconds * 1e9);
    }
}

// Opens the port: gives false when the program is to end with kPortStatus. Under -r a
// refused port is said once and waited for.
bool OpenPort(Session &session) {
    const PortResult port = ConsoleOpenPort(kProgram, session.request, !Quiet(session));
    session.port = port.port;
    if (port.outcome == PortOutcome::kPastLimit) {
        exit(kFailureStatus);
    } else if (port.outcome == PortOutcome::kReady) {
        CountFrom(session);
        WatchModem(session);
    } else if (!session.chosen.reconnect) {
        return false;
    }
    session.said.outcome = port.outcome; // said already, as the port was first opened
    session.said.error = port.error;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const uint64_t started_ns = TestNowNs();
    Session session;
    ConsoleStart(argc, argv, kCommandLine, WIRELISTEN_DEVICE, WIRE_BAUD, session.chosen);
    session.request = ConsoleRequest(session.chosen, PortRole::kReceiver);
    session.request.descriptor_limit = FD_SETSIZE; // the wait is a select
    session.request.marks = session.chosen.modem;  // breaks seen in their place
    session.view =
        ReceivedViewStart(session.chosen.hex, ListenStamps(session.chosen), session.chosen.eol);
    EndsFrom(session, started_ns);
    OpenLog(session);
    if (!OpenPort(session)) {
        return kPortStatus;
    }
    if (session.chosen.test || session.chosen.wiring) {
        ConsoleStopOn(&stop_requested);
    }
    return ConsoleRunWorker(kProgram,
                            session.chosen.wiring ? WiringListenLoop
                            : session.chosen.test ? TestListenLoop
                                                  : ListenLoop,
                            &session, Quiet(session), Started);
}
