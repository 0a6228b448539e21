// SPDX-License-Identifier: MIT
// port_reading.cpp - the line-error counts since the port was opened, and what a read
// that gave no bytes means.
#include "port/port_reading.h"

#include "port/clock.h"

#include <cerrno>
#include <cstring>

namespace {

// The counts now less those at the open.
PortCounts Since(const PortCounts &open, const PortCounts &now) {
    PortCounts since;
    since.framing = now.framing - open.framing;
    since.parity = now.parity - open.parity;
    since.overrun = now.overrun - open.overrun;
    since.buffer_overrun = now.buffer_overrun - open.buffer_overrun;
    since.brk = now.brk - open.brk;
    return since;
}

} // namespace

void LineErrorsStart(LineErrors *errors, const Port &port) {
    errors->counting = PortErrorCounts(port, &errors->at_open);
    errors->seen = errors->at_open;
}

bool LineErrorsSince(const LineErrors &errors, const Port &port, PortCounts *since) {
    PortCounts now;
    if (!errors.counting || !PortErrorCounts(port, &now)) {
        return false;
    }
    *since = Since(errors.at_open, now);
    return true;
}

bool LineErrorsMoved(LineErrors *errors, const Port &port, PortCounts *since) {
    PortCounts now;
    if (!errors->counting || !PortErrorCounts(port, &now) ||
        memcmp(&now, &errors->seen, sizeof now) == 0) {
        return false;
    }
    errors->seen = now;
    *since = Since(errors->at_open, now);
    return true;
}

bool ReadGone(const Port &port, ssize_t len, int read_error, int *readable_yet_empty,
              const volatile sig_atomic_t *stop, const char **why) {
    if (len < 0 && read_error == EINTR) {
        return false; // interrupted before it took anything: wait again
    }
    // EIO counts as nothing read until the port says otherwise: some platforms (Cygwin)
    // give it for a framing, parity, overrun or break error on a healthy line.
    const bool empty =
        len == 0 ||
        (len < 0 && (read_error == EAGAIN || read_error == EWOULDBLOCK || read_error == EIO));
    *why = len < 0 ? strerror(read_error) : "end of file";
    const PortQuiet quiet = empty ? PortAfterEmptyRead(port, why) : PortQuiet::kGone;
    *readable_yet_empty = quiet == PortQuiet::kReadableYetEmpty ? *readable_yet_empty + 1 : 0;
    if (quiet == PortQuiet::kTakenElsewhere) {
        return false; // another process took the bytes first: the line itself is fine
    } else if (quiet == PortQuiet::kReadableYetEmpty && *readable_yet_empty < kEmptyReadsGone) {
        ClockSleepMs(kBusyPauseMs, stop); // another process is reading it right now
        return false;
    }
    return true; // hung up, unplugged, the far end closed, or the read failed
}
