// SPDX-License-Identifier: MIT
// wirelisten - prints whatever arrives at its serial port, with a heartbeat while idle.
//
// main reads the command line (command_line.h: a port and a speed other than the
// build's), opens the port and starts one worker, ListenLoop, which owns all reading:
// before every wait it prints a banner, after 10 idle seconds a timeout line, and
// otherwise the bytes that arrived. Zero bytes (the senders' block filler) are left out;
// every other byte is printed, in order, with no newline of its own. main holds standard
// output from the worker's start until its own lines are out, so the start-up lines come
// in one order whatever standard output is: the descriptor line, the thread line, main's
// banner, the worker's. Refusals, and the reason a session ended, go to standard error.
//
// Its own options change what is shown and kept, never what is read:
//   -x, -t   the bytes as hexdump -C rows, time stamps (received_view.h)
//   -q       what arrived and nothing else on standard output
//   -l FILE  every byte appended to FILE as it comes, opened before the port
//   -r       a port that is gone, or missing at start, is given back (SerialLineClose),
//            looked for every kReconnectPollMs and opened again as it was
// After every wait the port's line-error counters are read, where it keeps any, and the
// totals since it was opened said on standard error when they moved: no extra wake-up.
//
// With VMIN = VTIME = 0 a read of an empty terminal gives 0, so a port that select
// called readable may give nothing when another process took the bytes first; and a
// terminal lets one reader in at a time, telling a non-blocking one to try again while
// another is reading. Only the port says whether it is gone: poll reports a hang-up or
// an error, or it is no terminal at all (an ordinary file at its end). A port that is
// quiet after an empty read lost its bytes to another reader. One that still calls
// itself readable is being read by another process right now, or is dead on a platform
// that reports no hang-up: the worker gives it kBusyPauseMs before it waits again, and
// counts it as gone after kEmptyReadsGone such reads in a row with no byte in between.
// A read that fails with EIO is asked about the same way, since some platforms (Cygwin)
// report a framing, parity, overrun or break error so on a line that is still there.

#include "command_line.h"
#include "console.h"
#include "port_list.h"
#include "received_view.h"
#include "serial_line.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

#ifndef WIRELISTEN_DEVICE
#define WIRELISTEN_DEVICE "/dev/ttyS1"
#endif

namespace {

const char kProgram[] = "wirelisten";
const CommandLineText kCommandLine = {
    kProgram,
    "Prints whatever arrives at a serial port, with a heartbeat while it is idle.",
    "the port to read",
    WIRELISTEN_DEVICE,
    WIRE_BAUD,
    WIRE_VERSION,
    true};
const int kPortStatus = 255;       // the port cannot be opened or is refused
const int kIdleSeconds = 10;       // heartbeat period of an idle line
const size_t kBufferBytes = 256;   // the most one read takes in
const long kBusyPauseMs = 10;      // after a read that gave nothing from a readable port
const int kEmptyReadsGone = 100;   // readable yet empty this many times in a row: gone
const long kReconnectPollMs = 200; // how often -r looks for a port that is gone
const mode_t kLogMode = 0644;      // a new log, less the umask

const char kBanner[] = "============================\n";
const char kTimeout[] = "====================>timeout\n";
const char kSelectError[] = "select error\n";
const char kReadError[] = "read error\n";
// "생성된 쓰레드의 ID : " (ID of the created thread), in EUC-KR
const char kThreadIdPrefix[] = "\xbb\xfd\xbc\xba\xb5\xc8 \xbe\xb2\xb7\xb9\xb5\xe5\xc0\xc7 ID : ";
// "쓰레드 Join 오류" (thread Join error), in EUC-KR
const char kThreadError[] = "\xbe\xb2\xb7\xb9\xb5\xe5 Join \xbf\xc0\xb7\xf9";

// The thread identifier as a whole number, whether the platform makes pthread_t an
// integer (Linux) or a pointer (Cygwin).
template <typename Thread> uintmax_t ThreadNumber(Thread thread) {
    if constexpr (std::is_pointer<Thread>::value) {
        return reinterpret_cast<uintptr_t>(thread);
    } else {
        return static_cast<uintmax_t>(thread);
    }
}

// The session as main set it up before the worker starts: the port as the command line
// named it (for the messages) and the request that opens it, what is shown and kept.
const char *port_path = WIRELISTEN_DEVICE;
SerialLineRequest port_request;
bool quiet = false;             // -q: what arrived and nothing else on standard output
bool reconnect = false;         // -r: wait for a port that is gone, and go on with it
const char *log_path = nullptr; // -l
int log_fd = -1;
ReceivedView view;

// The port's line-error counters when it was opened, and when last read; counting is
// false where the port keeps none.
bool counting = false;
SerialLineCounts counts_at_open;
SerialLineCounts counts_seen;

// The refusal last said while -r waits for the port, so each is said once.
SerialLineOutcome said = SerialLineOutcome::kReady;
int said_error = 0;

// What a read of a port that select called readable came to.
enum class ReadOutcome { kBytes, kTakenElsewhere, kReadableYetEmpty, kPortGone };

// Asks the port, after a read that gave nothing, whether it is gone (hung up, in error,
// no terminal), quiet again (another reader took the bytes) or readable yet empty. For a
// port that is gone, *why says how.
ReadOutcome AfterEmptyRead(int fd, const char **why) {
    if (isatty(fd) == 0) {
        // A terminal that hung up answers terminal calls with EIO.
        *why = errno == EIO ? "the port hung up" : "end of file";
        return ReadOutcome::kPortGone;
    }
    struct pollfd port = {fd, POLLIN, 0};
    if (poll(&port, 1, 0) != 1) {
        return ReadOutcome::kTakenElsewhere;
    }
    if ((port.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        *why = (port.revents & POLLHUP) != 0 ? "the port hung up" : "the port reports an error";
        return ReadOutcome::kPortGone;
    }
    *why = "the port stays readable but gives nothing";
    return (port.revents & POLLIN) != 0 ? ReadOutcome::kReadableYetEmpty
                                        : ReadOutcome::kTakenElsewhere;
}

// A session's line on standard output (not under -q), its reason on standard error.
void SayEnd(const char *line, const char *why) {
    if (!quiet) {
        fputs(line, stdout);
        ConsoleFlushOrEnd();
    }
    fprintf(stderr, "%s: %s: %s\n", kProgram, port_path, why);
}

// Ends a session with its line and its reason.
[[noreturn]] void EndSession(const char *line, const char *why) {
    SayEnd(line, why);
    exit(1);
}

// Ends the program on a worker thread it could not start or wait for (what), with the
// thread error (not under -q) and the system's reason.
[[noreturn]] void ThreadFailed(const char *what, int error) {
    if (!quiet) {
        fputs(kThreadError, stdout);
        fflush(stdout);
    }
    fprintf(stderr, "%s: cannot %s its worker thread: %s\n", kProgram, what, strerror(error));
    exit(1);
}

void PauseMs(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// Appends the len bytes of buf to the log at once, or ends the program: a log with a
// gap in it would be worse than none.
void Log(const char *buf, size_t len) {
    while (log_fd >= 0 && len > 0) {
        ssize_t n = write(log_fd, buf, len);
        if (n > 0) {
            buf += n;
            len -= static_cast<size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            fprintf(stderr, "%s: %s: %s\n", kProgram, log_path, strerror(n < 0 ? errno : ENOSPC));
            exit(1);
        }
    }
}

// Takes the port's line-error counters as it is opened.
void CountFrom(int fd) {
    counting = SerialLineErrorCounts(fd, &counts_at_open);
    counts_seen = counts_at_open;
}

// After a wait: says the totals since the port was opened when any counter moved.
void CheckCounts(int fd) {
    SerialLineCounts now;
    if (!counting || !SerialLineErrorCounts(fd, &now) ||
        memcmp(&now, &counts_seen, sizeof now) == 0) {
        return;
    }
    counts_seen = now;
    fprintf(stderr,
            "%s: %s: line errors since start: %lu framing, %lu parity, %lu overrun, "
            "%lu buffer overrun, %lu break\n",
            kProgram, port_path, now.framing - counts_at_open.framing,
            now.parity - counts_at_open.parity, now.overrun - counts_at_open.overrun,
            now.buffer_overrun - counts_at_open.buffer_overrun, now.brk - counts_at_open.brk);
}

// Waits for the port to come back and opens it again as it was opened (-r): the path is
// looked at every kReconnectPollMs, and a port that is there but refused is said once
// and tried again. Gives the new descriptor once it is set up.
int PortAgain() {
    fprintf(stderr, "%s: %s: waiting for the port\n", kProgram, port_path);
    for (;;) {
        PauseMs(kReconnectPollMs);
        if (access(port_path, F_OK) != 0) {
            continue;
        }
        const SerialLineResult again = SerialLineOpen(port_request);
        if (again.outcome == SerialLineOutcome::kReady) {
            ConsoleReportPort(kProgram, port_request, again, !quiet);
            CountFrom(again.fd);
            said = SerialLineOutcome::kReady;
            said_error = 0;
            return again.fd;
        }
        if (again.outcome != said || again.error != said_error) {
            ConsoleReportPort(kProgram, port_request, again, false);
            said = again.outcome;
            said_error = again.error;
        }
        if (again.outcome == SerialLineOutcome::kPastLimit) {
            exit(1);
        }
    }
}

void *ListenLoop(void *arg) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    fd_set port_only;
    FD_ZERO(&port_only);
    char buf[kBufferBytes];
    int readable_yet_empty = 0;

    for (;;) {
        if (fd < 0) {
            fd = PortAgain(); // -r, and the port missing at start or gone since
        }
        if (!FD_ISSET(fd, &port_only)) {
            FD_ZERO(&port_only);
            FD_SET(fd, &port_only);
        }
        fd_set readable = port_only;
        struct timeval timeout = {kIdleSeconds, 0};
        if (!quiet) {
            fputs(kBanner, stdout);
        }
        ConsoleFlushOrEnd();
        int ready = select(fd + 1, &readable, nullptr, nullptr, &timeout);
        int wait_error = errno;
        memset(buf, 0, sizeof buf);
        CheckCounts(fd);

        if (ready == -1) {
            EndSession(kSelectError, strerror(wait_error));
        } else if (ready == 0) {
            if (!quiet) {
                fputs(kTimeout, stdout);
            }
        } else {
            ssize_t len = read(fd, buf, sizeof buf);
            int read_error = errno;
            if (len < 0 && read_error == EINTR) {
                continue; // interrupted before it took anything: wait again
            }
            // EIO counts as nothing read until the port says otherwise: some platforms
            // (Cygwin) give it for a framing, parity, overrun or break error on a
            // healthy line.
            bool empty = len == 0 || (len < 0 && (read_error == EAGAIN ||
                                                  read_error == EWOULDBLOCK || read_error == EIO));
            const char *why = len < 0 ? strerror(read_error) : "end of file";
            ReadOutcome outcome = len > 0 ? ReadOutcome::kBytes
                                  : empty ? AfterEmptyRead(fd, &why)
                                          : ReadOutcome::kPortGone;
            readable_yet_empty =
                outcome == ReadOutcome::kReadableYetEmpty ? readable_yet_empty + 1 : 0;

            if (outcome == ReadOutcome::kBytes) {
                struct timespec arrived;
                clock_gettime(CLOCK_REALTIME, &arrived);
                Log(buf, static_cast<size_t>(len));
                ReceivedViewShow(&view, buf, static_cast<size_t>(len), arrived, stdout);
            } else if (outcome == ReadOutcome::kTakenElsewhere) {
                // Another process took the bytes first: the line itself is fine.
            } else if (outcome == ReadOutcome::kReadableYetEmpty &&
                       readable_yet_empty < kEmptyReadsGone) {
                PauseMs(kBusyPauseMs); // another process is reading it right now
            } else if (!reconnect) {
                // Hung up, unplugged, the far end closed, or the read failed.
                EndSession(kReadError, why);
            } else {
                SayEnd(kReadError, why);
                SerialLineClose(fd); // and its locks, so a returning adapter gets its name
                fd = -1;
                readable_yet_empty = 0;
            }
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (!ConsoleStandardStreamsOpen()) {
        return -1;
    }
    const CommandLine chosen = CommandLineParse(argc, argv, kCommandLine);
    if (chosen.list) {
        return ConsoleListPorts(kProgram, kPortListSysRoot, kPortListDevRoot, kSerialLineLockDir);
    }
    port_path = chosen.device;
    port_request = {chosen.device, kSerialLineReceiver, chosen.baud, chosen.frame, FD_SETSIZE,
                    false,         kSerialLineLockDir};
    quiet = chosen.quiet;
    reconnect = chosen.reconnect;
    view = ReceivedViewStart(chosen.hex, chosen.timestamp);
    if (chosen.log != nullptr) {
        // Before the port, so a log that cannot be kept touches no port.
        log_path = chosen.log;
        log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogMode);
        if (log_fd < 0) {
            fprintf(stderr, "%s: %s: %s\n", kProgram, log_path, strerror(errno));
            return 1;
        }
    }
    const SerialLineResult port = ConsoleOpenPort(kProgram, port_request, !quiet);
    if (port.outcome == SerialLineOutcome::kPastLimit) {
        return 1;
    } else if (port.outcome != SerialLineOutcome::kReady && !reconnect) {
        return kPortStatus;
    }
    if (port.outcome == SerialLineOutcome::kReady) {
        CountFrom(port.fd);
    } else {
        said = port.outcome; // said already, as the port was first opened
        said_error = port.error;
    }

    // Standard output is held until main's lines are out, so the worker's first banner
    // comes after them.
    flockfile(stdout);
    pthread_t thread;
    int created =
        pthread_create(&thread, nullptr, ListenLoop, reinterpret_cast<void *>(intptr_t{port.fd}));
    if (created != 0) {
        ThreadFailed("start", created);
    }
    if (!quiet) {
        printf("%s%ju \n", kThreadIdPrefix, ThreadNumber(thread));
        fputs(kBanner, stdout);
    }
    ConsoleFlushOrEnd();
    funlockfile(stdout);

    void *thread_result;
    int joined = pthread_join(thread, &thread_result);
    if (joined != 0) {
        ThreadFailed("wait for", joined);
    }
    return 0;
}
