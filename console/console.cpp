// SPDX-License-Identifier: MIT
#include "console.h"

#include "port_list.h"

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

// What the port did not take, as "port cannot take ..." ends.
const char *Refused(const SerialLineFrame &frame, SerialLineSetting setting) {
    static const char *const kDataBits[] = {"5 data bits", "6 data bits", "7 data bits",
                                            "8 data bits"};
    static const char *const kParities[] = {"no parity", "even parity", "odd parity", "mark parity",
                                            "space parity"};
    static const char *const kFlows[] = {"no flow control", "hardware flow control",
                                         "software flow control"};
    switch (setting) {
    case SerialLineSetting::kDataBits:
        return kDataBits[frame.data_bits >= 5 && frame.data_bits <= 8 ? frame.data_bits - 5 : 3];
    case SerialLineSetting::kParity:
        return kParities[static_cast<int>(frame.parity)];
    case SerialLineSetting::kStopBits:
        return frame.stop_bits == 2 ? "2 stop bits" : "1 stop bit";
    case SerialLineSetting::kFlow:
        return kFlows[static_cast<int>(frame.flow)];
    case SerialLineSetting::kNone:
        break;
    }
    return "its settings";
}

// Ends the line of a refusal that had the port's settings put back, saying so if they
// could not be.
void RestoreFailure(const SerialLineResult &result) {
    if (result.restore_error != 0) {
        fprintf(stderr, ", and its settings could not be put back: %s",
                strerror(result.restore_error));
    }
    fputc('\n', stderr);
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
                       const SerialLineResult &result, bool descriptor_line) {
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
        fprintf(stderr, "port cannot run at %lu baud", request.baud);
        if (result.nearest != 0) {
            fprintf(stderr, " (nearest %lu)", result.nearest);
        }
        RestoreFailure(result);
        break;
    case SerialLineOutcome::kCannotTake:
        fprintf(stderr, "port cannot take %s", Refused(request.frame, result.refused));
        RestoreFailure(result);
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

SerialLineResult ConsoleOpenPort(const char *program, const SerialLineRequest &request,
                                 bool descriptor_line) {
    ConsoleAtEveryEnd(SerialLineRelease);
    const SerialLineResult result = SerialLineOpen(request);
    ConsoleReportPort(program, request, result, descriptor_line);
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
