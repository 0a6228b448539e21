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
#include "serial_line.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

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
    WIRE_VERSION};
const int kPortStatus = 255;     // the port cannot be opened or is refused
const int kIdleSeconds = 10;     // heartbeat period of an idle line
const size_t kBufferBytes = 256; // the most one read takes in
const long kBusyPauseMs = 10;    // after a read that gave nothing from a readable port
const int kEmptyReadsGone = 100; // readable yet empty this many times in a row: gone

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

// Prints the len bytes of buf that are not zero, in order.
void PrintReceived(const char *buf, size_t len) {
    size_t start = 0;
    while (start < len) {
        const void *zero = memchr(buf + start, '\0', len - start);
        size_t end =
            zero != nullptr ? static_cast<size_t>(static_cast<const char *>(zero) - buf) : len;
        fwrite(buf + start, 1, end - start, stdout);
        start = end + 1;
    }
}

// The port as the command line named it, for the messages.
const char *port_path = WIRELISTEN_DEVICE;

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

// Ends a session: its line on standard output, its reason on standard error.
[[noreturn]] void EndSession(const char *line, const char *why) {
    fputs(line, stdout);
    fflush(stdout);
    fprintf(stderr, "%s: %s: %s\n", kProgram, port_path, why);
    exit(1);
}

void PauseMs(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

void *ListenLoop(void *arg) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    fd_set port_only;
    FD_ZERO(&port_only);
    FD_SET(fd, &port_only);
    char buf[kBufferBytes];
    int readable_yet_empty = 0;

    for (;;) {
        fd_set readable = port_only;
        struct timeval timeout = {kIdleSeconds, 0};
        fputs(kBanner, stdout);
        ConsoleFlushOrEnd();
        int ready = select(fd + 1, &readable, nullptr, nullptr, &timeout);
        int wait_error = errno;
        memset(buf, 0, sizeof buf);

        if (ready == -1) {
            EndSession(kSelectError, strerror(wait_error));
        } else if (ready == 0) {
            fputs(kTimeout, stdout);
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
                PrintReceived(buf, static_cast<size_t>(len));
            } else if (outcome == ReadOutcome::kTakenElsewhere) {
                // Another process took the bytes first: the line itself is fine.
            } else if (outcome == ReadOutcome::kReadableYetEmpty &&
                       readable_yet_empty < kEmptyReadsGone) {
                PauseMs(kBusyPauseMs); // another process is reading it right now
            } else {
                // Hung up, unplugged, the far end closed, or the read failed.
                EndSession(kReadError, why);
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
    const SerialLineResult port =
        ConsoleOpenPort(kProgram, {chosen.device, kSerialLineReceiver, chosen.baud, chosen.frame,
                                   FD_SETSIZE, false, kSerialLineLockDir});
    if (port.outcome == SerialLineOutcome::kPastLimit) {
        return 1;
    } else if (port.outcome != SerialLineOutcome::kReady) {
        return kPortStatus;
    }

    // Standard output is held until main's lines are out, so the worker's first banner
    // comes after them.
    flockfile(stdout);
    pthread_t thread;
    int created =
        pthread_create(&thread, nullptr, ListenLoop, reinterpret_cast<void *>(intptr_t{port.fd}));
    if (created != 0) {
        fputs(kThreadError, stdout);
        fflush(stdout);
        fprintf(stderr, "%s: cannot start its worker thread: %s\n", kProgram, strerror(created));
        exit(1);
    }
    printf("%s%ju \n", kThreadIdPrefix, ThreadNumber(thread));
    fputs(kBanner, stdout);
    ConsoleFlushOrEnd();
    funlockfile(stdout);

    void *thread_result;
    int joined = pthread_join(thread, &thread_result);
    if (joined != 0) {
        fputs(kThreadError, stdout);
        fflush(stdout);
        fprintf(stderr, "%s: cannot wait for its worker thread: %s\n", kProgram, strerror(joined));
        exit(1);
    }
    return 0;
}
