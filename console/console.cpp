// SPDX-License-Identifier: MIT
#include "console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char kOutputError[] = "output error\n";
// The signals that end a program run by hand; each ends it again once released.
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

std::atomic<bool> output_failed{false};
void (*release_at_end)() = nullptr;

void Release() {
    if (release_at_end != nullptr) {
        release_at_end();
    }
}

// Gives back what the program holds, then ends it by the same signal.
void EndBySignal(int sig) {
    Release();
    signal(sig, SIG_DFL);
    raise(sig); // delivered as the handler returns and the signal is unblocked
}

} // namespace

bool ConsoleStandardStreamsOpen() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is this one: 0 to fd - 1 are open by now.
        int null = open("/dev/null", O_RDWR);
        if (null != fd) {
            return false;
        }
    }
    return true;
}

void ConsoleReportPort(const char *program, const SerialLineRequest &request,
                       const SerialLineResult &result) {
    printf("fd====> %d\n", result.opened);
    ConsoleFlushOrEnd();
    if (result.lock_dir_error != 0) {
        fprintf(stderr, "%s: %s: cannot make a lock file there (%s); going on without one\n",
                program, request.lock_dir, strerror(result.lock_dir_error));
    }
    if (result.stale_holder != 0) {
        fprintf(stderr, "%s: %s: took over the stale lock of process %ld\n", program, request.path,
                static_cast<long>(result.stale_holder));
    }
    if (result.outcome == SerialLineOutcome::kReady) {
        return;
    }
    fprintf(stderr, "%s: %s: ", program, request.path);
    switch (result.outcome) {
    case SerialLineOutcome::kReady:
        break;
    case SerialLineOutcome::kOpenFailed:
        fprintf(stderr, "%s\n", strerror(result.error));
        break;
    case SerialLineOutcome::kInUse:
        if (result.holder > 0) {
            fprintf(stderr, "in use by process %ld\n", static_cast<long>(result.holder));
        } else {
            fputs("in use\n", stderr);
        }
        break;
    case SerialLineOutcome::kNotATerminal:
        fputs("not a terminal\n", stderr);
        break;
    case SerialLineOutcome::kPastLimit:
        fputs("port descriptor past FD_SETSIZE\n", stderr);
        break;
    case SerialLineOutcome::kCannotRun:
        if (result.restore_error != 0) {
            fprintf(stderr,
                    "port cannot run at %lu baud, and its settings could not be put back: %s\n",
                    request.baud, strerror(result.restore_error));
        } else {
            fprintf(stderr, "port cannot run at %lu baud\n", request.baud);
        }
        break;
    case SerialLineOutcome::kGone:
        fprintf(stderr, "port gone during set-up: %s\n", strerror(result.error));
        break;
    }
}

void ConsoleAtEveryEnd(void (*release)()) {
    release_at_end = release;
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

SerialLineResult ConsoleOpenPort(const char *program, const SerialLineRequest &request) {
    ConsoleAtEveryEnd(SerialLineRelease);
    const SerialLineResult result = SerialLineOpen(request);
    ConsoleReportPort(program, request, result);
    return result;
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
    _exit(1);
}
