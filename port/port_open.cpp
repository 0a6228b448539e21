// SPDX-License-Identifier: MIT
// The open itself: the steps of port.h, in order.
#include "port/claim/port_claim.h"
#include "port/local/port_line.h"
#include "port/port.h"
#include "port/remote/port_remote.h"
#include "port/remote/port_url.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Ends an open that did not come to a port: closes what was opened and drops what was
// claimed.
PortResult Refused(PortResult result, int fd, PortOutcome outcome) {
    // The claims go before the descriptor, whose number another port may take next.
    ClaimDropLockFile(result.port.claim);
    ClaimForget(result.port.claim);
    result.port.claim = nullptr;
    if (fd >= 0) {
        close(fd);
    }
    result.outcome = outcome;
    result.port.fd = -1;
    return result;
}

// Step 2: the lock files, for a device alone (a file needs none). A lock that no
// loopback partner of this program holds refuses the port before it is opened.
LockFileClaim LockFiles(const PortRequest &request, PortResult *result) {
    struct stat device;
    if (stat(request.path, &device) != 0 || !S_ISCHR(device.st_mode)) {
        return {};
    }
    const LockFileClaim lock_file = ClaimLockFile(
        result->port.claim, request.lock_dir, request.path, request.role, request.lock_file_first);
    result->lock_dir_error = lock_file.dir_error;
    result->holder = lock_file.holder;
    memcpy(result->lock_reason, lock_file.reason, sizeof result->lock_reason);
    return lock_file;
}

} // namespace

bool PortCanRun(unsigned long baud) {
    return LineCanRun(baud);
}

PortResult PortOpen(const PortRequest &request) {
    PortUrl url;
    if (PortUrlParse(request.path, &url) && url.kind != PortUrlKind::kLocal) {
        return RemoteOpen(request, url); // no lock: the server owns the port
    }
    PortResult result;
    if (!PortCanRun(request.baud)) {
        return Refused(result, -1, PortOutcome::kCannotRun);
    }
    result.port.claim = ClaimSlotTake();
    if (result.port.claim == nullptr) {
        result.error = EMFILE; // as many ports as there are slots are open
        return Refused(result, -1, PortOutcome::kOpenFailed);
    }
    LockFileClaim lock_file = LockFiles(request, &result);
    if (lock_file.held && !lock_file.partner_possible) {
        return Refused(result, -1, PortOutcome::kInUse);
    }

    const int fd = open(request.path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    result.opened = fd;
    if (fd < 0) {
        result.error = errno;
        return Refused(result, fd,
                       result.error == EBUSY ? PortOutcome::kInUse : PortOutcome::kOpenFailed);
    }
    result.terminal = isatty(fd) != 0;
    if (!result.terminal && request.terminal_only) {
        return Refused(result, fd, PortOutcome::kNotATerminal);
    }
    if (!result.terminal) {
        // A character device that is no port (/dev/null) needs none.
        ClaimDropLockFile(result.port.claim);
        lock_file.held = false;
    }
    if (request.descriptor_limit > 0 && fd >= request.descriptor_limit) {
        return Refused(result, fd, PortOutcome::kPastLimit);
    }

    bool by_lock_file = false;
    if (!ClaimDescriptor(result.port.claim, fd, request.role, result.terminal, lock_file,
                         &result.holder, &by_lock_file)) {
        result.opened = by_lock_file ? -1 : result.opened; // as if never opened
        return Refused(result, fd, PortOutcome::kInUse);
    }
    result.holder = 0;
    result.stale_holder = lock_file.stale_holder; // said once the port is this program's

    // A sender whose loopback partner holds the port leaves the partner's way of reading.
    const bool keep_input = result.terminal && request.role == PortRole::kSender &&
                            RecordLockHolder(fd, static_cast<int>(PortRole::kReceiver)) > 0;
    const PortOutcome line =
        result.terminal ? LineSet(fd, request, keep_input, &result) : PortOutcome::kReady;
    if (line != PortOutcome::kReady) {
        if (line != PortOutcome::kGone) {
            result.error = 0;
        }
        return Refused(result, fd, line);
    }
    result.port.fd = fd;
    return result;
}
