// SPDX-License-Identifier: MIT
#include "wiretalk/paced_write.h"

#include "port/clock.h"

#include <cerrno>

namespace {

bool Stopped(const Pacing &pacing) {
    return pacing.stop != nullptr && *pacing.stop != 0;
}

// Writes what the port takes of len bytes, waiting while it takes none: the count it
// took, or -1 with errno when it is gone (EINTR: stopped).
ssize_t WriteSome(const Port &port, const char *bytes, size_t len, const Pacing &pacing) {
    for (;;) {
        const ssize_t n = PortWriteSome(port, bytes, len);
        if (n > 0) {
            return n;
        } else if (n == 0) {
            errno = EIO; // a port that takes nothing and says nothing is gone
            return -1;
        } else if (Stopped(pacing)) {
            errno = EINTR;
            return -1;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (PortWaitWritable(port, -1) < 0 && errno != EINTR) {
                return -1;
            }
        } else if (errno != EINTR) {
            return -1;
        }
    }
}

} // namespace

int PacedWrite(const Port &port, const char *bytes, size_t len, const Pacing &pacing,
               size_t *untaken) {
    const size_t most = pacing.char_delay_ms != 0 ? 1 : len;
    size_t at = 0;
    while (at < len) {
        const size_t want = len - at < most ? len - at : most;
        const ssize_t n = WriteSome(port, bytes + at, want, pacing);
        if (n < 0) {
            *untaken = len - at;
            return -1;
        }
        at += static_cast<size_t>(n);
        if (pacing.taken != nullptr) {
            pacing.taken(static_cast<size_t>(n), pacing.arg);
        }
        if (pacing.char_delay_ms != 0) {
            PacedPause(port, pacing.char_delay_ms);
        }
    }
    *untaken = 0;
    return 0;
}

void PacedPause(const Port &port, unsigned long ms) {
    if (ms == 0) {
        return;
    }
    PortDrain(port);
    ClockSleepMs(static_cast<long>(ms));
}
