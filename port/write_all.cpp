// SPDX-License-Identifier: MIT
#include "port/write_all.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace {

// Only the pointer is kept, so the flag must outlive every later write; null makes PortStopped
// false.
const volatile sig_atomic_t *stop_flag = nullptr; // PortStopOn's

} // namespace

void PortStopOn(const volatile sig_atomic_t *stop) {
    stop_flag = stop;
}

bool PortStopped() {
    return stop_flag != nullptr && *stop_flag != 0;
}

int WriteAll(int fd, const void *buf, size_t len) {
    const char *next = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, next, len);
        if (n > 0) {
            // If write takes 60 of 100 bytes, the next pass offers the remaining 40.
            next += n;
            len -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            if (PortStopped()) {
                return -1;
            }
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd out = {fd, POLLOUT, 0};
            int ready = poll(&out, 1, -1);
            // An EINTR without a stop falls through to another write.
            if (ready < 0 && (errno != EINTR || PortStopped())) {
                return -1;
            }
            // poll reports these unasked and as a success, so errno must be set here.
            if (ready > 0 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                errno = EIO;
                return -1;
            }
        } else {
            // A zero return sets no errno; a failed write keeps its own.
            if (n == 0) {
                errno = EIO;
            }
            return -1;
        }
    }
    return 0;
}
