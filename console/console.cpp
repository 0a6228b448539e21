// SPDX-License-Identifier: MIT
#include "console/console.h"

#include "port/list/port_list.h"
#include "port/write_all.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const int kFailureStatus = 1;
const int kUsageStatus = 2;
const char kOutputError[] = "output error\n";
// "쓰레드 Join 오류" (thread Join error), in EUC-KR
const char kThreadError[] = "\xbe\xb2\xb7\xb9\xb5\xe5 Join \xbf\xc0\xb7\xf9";
// The signals that end a program run by hand; each ends it again once released.
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT};

std::atomic<bool> output_failed{false};
// What is given back at every end, in the order it was asked for: the port, the console.
const size_t kMostReleases = 4;
void (*volatile release_at_end[kMostReleases])() = {};
bool at_every_end = false; // the handlers are in place

void Release() {
    for (size_t i = 0; i < kMostReleases && release_at_end[i] != nullptr; ++i) {
        release_at_end[i]();
    }
}

volatile sig_atomic_t *stop_flag = nullptr;

void Stop(int sig) {
    *stop_flag = sig;
}

// Gives back what the program holds, then ends it by the same signal.
void EndBySignal(int sig) {
    Release();
    signal(sig, SIG_DFL);
    raise(sig); // delivered as the handler returns and the signal is unblocked
}

// The thread identifier as a whole number, whether the platform makes pthread_t an
// integer (Linux) or a pointer (Cygwin).
template <typename Thread> uintmax_t ThreadNumber(Thread thread) {
    if constexpr (std::is_pointer<Thread>::value) {
        return reinterpret_cast<uintptr_t>(thread);
    } else {
        return static_cast<uintmax_t>(thread);
    }
}

// Ends the program on a worker thread it could not start or wait for (what), with the
// thread error (not when quiet) and the system's reason.
[[noreturn]] void ThreadFailed(const char *program, const char *what, int error, bool quiet) {
    if (!quiet) {
        fputs(kThreadError, stdout);
        fflush(stdout);
    }
    fprintf(stderr, "%s: cannot %s its worker thread: %s\n", program, what, strerror(error));
    exit(kFailureStatus);
}

// Ends the line of a refusal that had the port's settings put back, saying so if they
// could not be.
void RestoreFailure(const PortResult &result) {
    if (result.restore_error != 0) {
        fprintf(stderr, ", and its settings could not be put back: %s",
                strerror(result.restore_error));
    }
    fputc('\n', stderr);
}

} // namespace

namespace {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, or ends.
void StandardStreams(const char *program) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is this one: 0 to fd - 1 are open by now.
        int null = open("/dev/null", O_RDWR);
        if (null != fd) {
            const int error = errno;
            if (fcntl(2, F_GETFD) != -1) {
                fprintf(stderr, "%s: /dev/null: %s\n", program,
                        null < 0 ? strerror(error) : "opened in the wrong slot");
            }
            exit(kFailureStatus);
        }
    }
}

// Parses the command line into chosen; returns only when the program is to run.
void Parse(int argc, char **argv, const CommandLineProgram &program, CommandLine &chosen,
           const CommandLine &defaults) {
    CommandLineError error;
    switch (CommandLineParse(argc, argv, program, chosen, error)) {
    case CommandLineVerdict::kRun:
        return;
    case CommandLineVerdict::kHelp:
        CommandLineHelp(program, defaults, stdout);
        break;
    case CommandLineVerdict::kVersion:
        printf("%s %s\n", program.name, program.version);
        break;
    case CommandLineVerdict::kMisuse:
        fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program.name, error.text,
                program.name);
        exit(kUsageStatus);
    }
    ConsoleFlushOrEnd();
    exit(0);
}

} // namespace

void ConsoleStart(int argc, char **argv, const CommandLineProgram &program, const char *device,
                  unsigned long baud, CommandLine &chosen, CommandLine &defaults) {
    StandardStreams(program.name);
    chosen.device = defaults.device = device;
    chosen.baud = defaults.baud = baud;
    Parse(argc, argv, program, chosen, defaults);
    if (chosen.list) {
        exit(ConsoleListPorts(program.name, kPortListSysRoot, kPortListDevRoot, kPortLockDir));
    }
}

PortRequest ConsoleRequest(const CommandLine &chosen, PortRole role) {
    PortRequest request;
    request.path = chosen.device;
    request.role = role;
    request.baud = chosen.baud;
    request.frame = chosen.frame;
    const double most_ms = 1e9; // about 11 days: past any wait anyone means
    const double timeout_ms = chosen.connect_timeout * 1000;
    request.connect_timeout_ms = static_cast<int>(timeout_ms < most_ms ? timeout_ms : most_ms);
    request.dtr = chosen.dtr;
    request.rts = chosen.rts;
    request.rs485 = chosen.rs485;
    return request;
}

void ConsoleReportPort(const char *program, const PortRequest &request, const PortResult &result,
                       bool descriptor_line) {
    if (descriptor_line) {
        printf("fd====> %d\n", result.opened);
        ConsoleFlushOrEnd();
    }
    if (result.lock_dir_error != 0) {
        fprintf(stderr, "%s: %s: cannot make a lock file there (%s); going on without one\n",
                program, request.lock_dir, strerror(result.lock_dir_error));
    }
    if (result.stale_holder != 0) {
        fprintf(stderr, "%s: %s: took over the stale lock of process %ld\n", program, request.path,
                static_cast<long>(result.stale_holder));
    }
    if (result.outcome == PortOutcome::kReady) {
        return;
    }
    fprintf(stderr, "%s: %s: ", program, request.path);
    switch (result.outcome) {
    case PortOutcome::kReady:
        break;
    case PortOutcome::kOpenFailed:
        fprintf(stderr, "%s\n", strerror(result.error));
        break;
    case PortOutcome::kInUse:
        if (result.lock_reason[0] != '\0') {
            fprintf(stderr, "in use: %s\n", result.lock_reason);
        } else if (result.holder > 0) {
            fprintf(stderr, "in use by process %ld\n", static_cast<long>(result.holder));
        } else {
            fputs("in use\n", stderr);
        }
        break;
    case PortOutcome::kNotATerminal:
        fputs("not a terminal\n", stderr);
        break;
    case PortOutcome::kPastLimit:
        fputs("port descriptor past FD_SETSIZE\n", stderr);
        break;
    case PortOutcome::kCannotRun:
        fprintf(stderr, "port cannot run at %lu baud", request.baud);
        if (result.nearest != 0) {
            fprintf(stderr, " (nearest %lu)", result.nearest);
        }
        RestoreFailure(result);
        break;
    case PortOutcome::kCannotTake:
        fprintf(stderr, "port cannot take %s",
                result.refused_modem != PortModem::kNone ? PortModemRefusal(result.refused_modem)
                : result.refused == PortSetting::kNone
                    ? "its settings"
                    : PortFrameChosen(request.frame, result.refused).refusal);
        RestoreFailure(result);
        break;
    case PortOutcome::kNoModemLines:
        fputs("port has no modem-control lines", stderr);
        RestoreFailure(result);
        break;
    case PortOutcome::kGone:
        fprintf(stderr, "port gone during set-up: %s\n", strerror(result.error));
        break;
    case PortOutcome::kRemoteFailed:
        fprintf(stderr, "%s\n", result.reason);
        break;
    }
}

void ConsoleAtEveryEnd(void (*release)()) {
    for (size_t i = 0; i < kMostReleases; ++i) {
        if (release_at_end[i] == release) {
            break;
        } else if (release_at_end[i] == nullptr) {
            release_at_end[i] = release;
            break;
        }
    }
    if (at_every_end) {
        return;
    }
    at_every_end = true;
    atexit(Release);
    for (int sig : kEndingSignals) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) {
            continue;
        }
        memset(&action, 0, sizeof action);
        action.sa_handler = EndBySignal;
        action.sa_flags = SA_RESTART;
        sigfillset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

void ConsoleStopOn(volatile sig_atomic_t *stop) {
    stop_flag = stop;
    PortStopOn(stop); // the port's writes and waits give up on it too
    const int stopping[] = {SIGINT, SIGTERM};
    for (int sig : stopping) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) {
            continue; // a signal the shell left ignored stays so
        }
        memset(&action, 0, sizeof action);
        action.sa_handler = Stop;
        sigfillset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

PortResult ConsoleOpenPort(const char *program, const PortRequest &request, bool descriptor_line) {
    ConsoleAtEveryEnd(PortRelease);
    const PortResult result = PortOpen(request);
    ConsoleReportPort(program, request, result, descriptor_line);
    return result;
}

namespace {

// The ending signals that are sent to the process rather than raised by a call of one
// thread (SIGPIPE is the writing thread's own).
sigset_t SentSignals() {
    sigset_t sent;
    sigemptyset(&sent);
    for (int sig : kEndingSignals) {
        if (sig != SIGPIPE) {
            sigaddset(&sent, sig);
        }
    }
    return sent;
}

// The worker and its session, as ConsoleRunWorker starts it.
struct WorkerStart {
    void *(*worker)(void *);
    void *session;
};

// The worker's thread: takes the signals main holds off, then runs the worker.
void *StartWorker(void *arg) {
    const WorkerStart start = *static_cast<const WorkerStart *>(arg);
    sigset_t sent = SentSignals();
    pthread_sigmask(SIG_UNBLOCK, &sent, nullptr);
    return start.worker(start.session);
}

} // namespace

int ConsoleRunWorker(const char *program, void *(*worker)(void *), void *session, bool quiet,
                     void (*started)(uintmax_t thread, void *session)) {
    // The signals sent to the process are held off in this thread from before the worker
    // starts, so every one of them reaches the worker, which may be waiting for it.
    sigset_t sent = SentSignals();
    pthread_sigmask(SIG_BLOCK, &sent, nullptr);
    static WorkerStart start;
    start = {worker, session};
    // Standard output is held until what started prints is out, so the worker's first
    // words come after it.
    flockfile(stdout);
    pthread_t thread;
    const int created = pthread_create(&thread, nullptr, StartWorker, &start);
    if (created != 0) {
        ThreadFailed(program, "start", created, quiet);
    }
    if (started != nullptr) {
        started(ThreadNumber(thread), session);
    }
    ConsoleFlushOrEnd();
    funlockfile(stdout);
    const int joined = pthread_join(thread, nullptr);
    if (joined != 0) {
        ThreadFailed(program, "wait for", joined, quiet);
    }
    return 0;
}

void ConsoleFlushOrEnd() {
    if (fflush(stdout) == 0 && ferror(stdout) == 0) {
        return;
    }
    if (output_failed.exchange(true)) {
        // The other thread is reporting it and ends the process.
        for (;;) {
            pause();
        }
    }
    ssize_t ignored = write(2, kOutputError, sizeof kOutputError - 1);
    (void)ignored;
    Release();
    // _exit, not exit: exit would flush standard output once more, and whatever stdio
    // still holds must not land in the capture behind a gap.
    _exit(kFailureStatus);
}

namespace {

// One line of ConsoleListPorts.
void PrintPort(const PortListEntry &port, void *) {
    fputs(port.path, stdout);
    if (port.driver[0] != '\0') {
        printf("  %s", port.driver);
    }
    if (port.maker[0] != '\0' || port.product[0] != '\0') {
        const char *space = port.maker[0] != '\0' && port.product[0] != '\0' ? " " : "";
        printf("  %s%s%s", port.maker, space, port.product);
    }
    if (port.by_id[0] != '\0') {
        printf("  %s", port.by_id);
    }
    if (port.holder > 0) {
        printf("  in use by process %ld", static_cast<long>(port.holder));
    } else if (port.lock_reason[0] != '\0') {
        printf("  in use: %s", port.lock_reason);
    }
    putchar('\n');
    ConsoleFlushOrEnd();
}

} // namespace

int ConsoleListPorts(const char *program, const char *sys_root, const char *dev_root,
                     const char *lock_dir) {
    if (PortListEach(PrintPort, nullptr, sys_root, dev_root, lock_dir)) {
        ConsoleFlushOrEnd();
        return 0;
    }
    if (errno == ENOENT) {
        fprintf(stderr, "%s: cannot list the ports here: no %s/class/tty\n", program, sys_root);
    } else {
        fprintf(stderr, "%s: cannot list the ports here: %s\n", program, strerror(errno));
    }
    return 1;
}

int ConsoleColumns(int fd) {
#ifdef TIOCGWINSZ
    struct winsize size = {};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
#else
    (void)fd;
#endif
    const char *columns = getenv("COLUMNS");
    const long told = columns != nullptr ? strtol(columns, nullptr, 10) : 0;
    return told > 0 && told < 10000 ? static_cast<int>(told) : 80;
}

void ConsoleDrawAbove(size_t lines) {
    printf("\033[%zuA", lines);
}

void ConsoleDrawLine(const char *line, bool over) {
    const int columns = ConsoleColumns(STDOUT_FILENO);
    printf("%s%.*s\n", over ? "\r\033[K" : "", columns > 1 ? columns - 1 : 1, line);
}
