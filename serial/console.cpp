// SPDX-License-Identifier: MIT
#include "console.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char kOutputError[] = "output error\n";

std::atomic<bool> output_failed{false};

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
    // _exit, not exit: exit would flush standard output once more, and whatever stdio
    // still holds must not land in the capture behind a gap.
    _exit(1);
}
