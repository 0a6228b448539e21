// SPDX-License-Identifier: MIT
// A port on this machine: its slots, its claims, its open and its table.
#include "port/local/port_local.h"
#include "port/claim/port_claim.h"
#include "port/local/line_backend.h"
#include "port/local/port_line.h"
#include "port/port_kind.h"
#include "port/write_all.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A slot: free, being taken, or a port's (opened or being opened).
enum SlotUse : int { kFree, kTaking, kHeld };

struct LocalPort {
    std::atomic<int> use{kFree};
    volatile sig_atomic_t fd = -1;
    volatile sig_atomic_t in_break = 0; // a break is under way, or about to start
    std::atomic<ClaimSlot *> claim{nullptr};
};

LocalPort slots[kPortSlots];

extern const PortOps kLocalOps;

LocalPort &Local(void *state) {
    return *static_cast<LocalPort *>(state);
}

// A free slot, held from now on; nullptr when every one is taken.
LocalPort *TakeSlot() {
    for (LocalPort &slot : slots) {
        int free = kFree;
        if (slot.use.compare_exchange_strong(free, kTaking)) {
            slot.fd = -1;
            slot.in_break = 0;
            slot.claim = nullptr;
            slot.use = kHeld;
            return &slot;
        }
    }
    return nullptr;
}

void GiveSlot(LocalPort *slot) {
    slot->fd = -1;
    slot->use = kFree;
}

Port PortOf(LocalPort *slot) {
    Port port;
    port.ops = &kLocalOps;
    port.state = slot;
    return port;
}

// ---- The claims, all of them here ----

// A claim slot for the port; false when every one is in use.
bool ClaimTake(LocalPort *slot) {
    slot->claim = ClaimSlotTake();
    return slot->claim != nullptr;
}

LockFileClaim ClaimLockFiles(LocalPort *slot, const PortRequest &request) {
    return ClaimLockFile(slot->claim, request.lock_dir, request.path, request.role,
                         request.lock_file_first);
}

void ClaimDropLockFiles(LocalPort *slot) {
    ClaimDropLockFile(slot->claim);
}

bool ClaimPort(LocalPort *slot, const PortRequest &request, bool terminal,
               const LockFileClaim &lock_file, pid_t *holder, bool *by_lock_file) {
    return ClaimDescriptor(slot->claim, slot->fd, request.role, terminal, lock_file, holder,
                           by_lock_file);
}

// Gives the claims back and frees their slot: the port is about to be closed.
void ClaimsForget(LocalPort *slot) {
    ClaimSlot *const claim = slot->claim;
    slot->claim = nullptr;
    ClaimForget(claim);
}

// Drops the port's claims; async-signal-safe.
void ClaimsRelease(LocalPort *slot) {
    ClaimRelease(slot->claim);
}

// Drops the claims of every claim slot, a port's or not yet; async-signal-safe.
void ClaimsReleaseAll() {
    ClaimReleaseAll();
}

// ---- The open ----

// Ends an open that did not come to a port: drops what was claimed, closes what was
// opened and gives the slot back.
PortResult Refused(PortResult result, LocalPort *slot, PortOutcome outcome) {
    // The claims go before the descriptor, whose number another port may take next.
    ClaimDropLockFiles(slot);
    ClaimsForget(slot);
    const int fd = slot->fd;
    if (fd >= 0) {
        slot->fd = -1;
        close(fd);
    }
    GiveSlot(slot);
    result.outcome = outcome;
    result.port = Port();
    return result;
}

// Step 2: the lock files, for a device alone (a file needs none). A lock that no
// loopback partner of this program holds refuses the port before it is opened.
LockFileClaim LockFiles(LocalPort *slot, const PortRequest &request, PortResult *result) {
    struct stat device;
    if (stat(request.path, &device) != 0 || !S_ISCHR(device.st_mode)) {
        return {};
    }
    const LockFileClaim lock_file = ClaimLockFiles(slot, request);
    result->lock_dir_error = lock_file.dir_error;
    result->holder = lock_file.holder;
    memcpy(result->lock_reason, lock_file.reason, sizeof result->lock_reason);
    return lock_file;
}

// Whether errno after a failed call means the port went, rather than refused the call.
bool GoneError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

} // namespace

bool PortCanRun(unsigned long baud) {
    return LineCanRun(baud);
}

PortResult LocalOpen(const PortRequest &request) {
    PortResult result;
    LocalPort *slot = TakeSlot();
    if (slot == nullptr) {
        result.error = EMFILE;
        result.outcome = PortOutcome::kOpenFailed;
        return result;
    }
    if (!PortCanRun(request.baud)) {
        return Refused(result, slot, PortOutcome::kCannotRun);
    }
    if (!ClaimTake(slot)) {
        result.error = EMFILE; // as many ports as there are slots are open
        return Refused(result, slot, PortOutcome::kOpenFailed);
    }
    LockFileClaim lock_file = LockFiles(slot, request, &result);
    if (lock_file.held && !lock_file.partner_possible) {
        return Refused(result, slot, PortOutcome::kInUse);
    }

    const int fd = open(request.path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    result.opened = fd;
    if (fd < 0) {
        result.error = errno;
        return Refused(result, slot,
                       result.error == EBUSY ? PortOutcome::kInUse : PortOutcome::kOpenFailed);
    }
    slot->fd = fd;
    result.terminal = isatty(fd) != 0;
    if (!result.terminal && request.terminal_only) {
        return Refused(result, slot, PortOutcome::kNotATerminal);
    }
    if (!result.terminal) {
        ClaimDropLockFiles(slot); // a character device that is no port (/dev/null) needs none
        lock_file.held = false;
    }
    if (request.descriptor_limit > 0 && fd >= request.descriptor_limit) {
        return Refused(result, slot, PortOutcome::kPastLimit);
    }

    bool by_lock_file = false;
    if (!ClaimPort(slot, request, result.terminal, lock_file, &result.holder, &by_lock_file)) {
        result.opened = by_lock_file ? -1 : result.opened; // as if never opened
        return Refused(result, slot, PortOutcome::kInUse);
    }
    result.holder = 0;
    result.stale_holder = lock_file.stale_holder; // said once the port is this program's

    // A sender whose loopback partner holds the port leaves the partner's way of reading.
    const bool keep_input = result.terminal && request.role == PortRole::kSender &&
                            RecordLockHolder(fd, static_cast<int>(PortRole::kReceiver)) > 0;
    const PortOutcome line = result.terminal
                                 ? LineSet(PortOf(slot), fd, request, keep_input, &result)
                                 : PortOutcome::kReady;
    if (line != PortOutcome::kReady) {
        if (line != PortOutcome::kGone) {
            result.error = 0;
        }
        return Refused(result, slot, line);
    }
    result.port = PortOf(slot);
    return result;
}

void LocalReleaseAll() {
    for (LocalPort &slot : slots) {
        if (slot.use == kHeld) {
            kLocalOps.release(&slot);
        }
    }
    ClaimsReleaseAll();
}

int LocalDescriptor(const Port &port) {
    return port.ops == &kLocalOps ? Local(port.state).fd : -1;
}

ClaimSlot *LocalClaim(const Port &port) {
    return port.ops == &kLocalOps ? Local(port.state).claim.load() : nullptr;
}

// ---- The calls of port.h ----

namespace {

int Wait(void *state, int timeout_ms) {
    const int fd = Local(state).fd;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval timeout = {timeout_ms / 1000,
                              static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
    return select(fd + 1, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &timeout);
}

ssize_t Read(void *state, void *buf, size_t len) {
    return read(Local(state).fd, buf, len);
}

PortQuiet AfterEmptyRead(void *state, const char **why) {
    const int fd = Local(state).fd;
    if (isatty(fd) == 0) {
        // A terminal that hung up answers terminal calls with EIO.
        *why = errno == EIO ? "the port hung up" : "end of file";
        return PortQuiet::kGone;
    }
    struct pollfd line = {fd, POLLIN, 0};
    if (poll(&line, 1, 0) != 1) {
        return PortQuiet::kTakenElsewhere;
    }
    if ((line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        *why = (line.revents & POLLHUP) != 0 ? "the port hung up" : "the port reports an error";
        return PortQuiet::kGone;
    }
    *why = "the port stays readable but gives nothing";
    return (line.revents & POLLIN) != 0 ? PortQuiet::kReadableYetEmpty : PortQuiet::kTakenElsewhere;
}

int Write(void *state, const void *buf, size_t len) {
    return WriteAll(Local(state).fd, buf, len);
}

ssize_t WriteSome(void *state, const void *buf, size_t len) {
    return write(Local(state).fd, buf, len);
}

int WaitWritable(void *state, int timeout_ms) {
    struct pollfd line = {Local(state).fd, POLLOUT, 0};
    const int ready = poll(&line, 1, timeout_ms);
    if (ready > 0 && (line.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        errno = EIO;
        return -1;
    }
    return ready;
}

bool RealRate(void *state, const char *path) {
    return LineRealRate(Local(state).fd, path);
}

void Drain(void *state) {
    tcdrain(Local(state).fd);
}

bool ErrorCounts(void *state, PortCounts *counts) {
    return LineErrorCounts(Local(state).fd, counts);
}

int LinesGet(void *state, unsigned *lines) {
    return LineModemGet(Local(state).fd, lines);
}

int LinesRaise(void *state, unsigned lines) {
    return LineModemRaise(Local(state).fd, lines);
}

int LinesDrop(void *state, unsigned lines) {
    return LineModemDrop(Local(state).fd, lines);
}

int LinesWait(void *state, unsigned lines) {
    return LineModemWait(Local(state).fd, lines);
}

bool LinesChanges(void *state, PortLineChanges *changes) {
    return LineModemChanges(Local(state).fd, changes);
}

// Starts or ends the break, noted for the release from before it starts, so no signal
// can come between.
int Break(void *state, bool on) {
    LocalPort &port = Local(state);
    if (on) {
        port.in_break = 1;
    }
    const int done = LineBreak(port.fd, on);
    const int error = errno;
    if ((done == 0) != on) {
        port.in_break = 0; // ended, or never started
    }
    errno = error;
    return done;
}

int Rs485Set(void *state, const PortRs485 &rs485) {
    return LineRs485Set(Local(state).fd, rs485);
}

int Rs485Get(void *state, PortRs485 *rs485) {
    return LineRs485Get(Local(state).fd, rs485);
}

PortOutcome SetUpFailed(void *, int error, PortResult *result) {
    result->error = error;
    return GoneError(error) ? PortOutcome::kGone : PortOutcome::kNoModemLines;
}

const char *Failure(void *, int error) {
    return strerror(error);
}

bool SharedWithPartner(void *state, PortRole role) {
    const PortRole partner = role == PortRole::kSender ? PortRole::kReceiver : PortRole::kSender;
    return RecordLockHolder(Local(state).fd, static_cast<int>(partner)) > 0;
}

size_t PollEntries(void *state, short events, struct pollfd *entries, bool *now) {
    entries[0] = {Local(state).fd, events, 0};
    *now = false;
    return 1;
}

short PollReady(void *, short events, const struct pollfd *entries) {
    const short gone = POLLHUP | POLLERR | POLLNVAL;
    return static_cast<short>((entries[0].revents & events) |
                              ((entries[0].revents & gone) != 0 ? POLLHUP : 0));
}

void Close(void *state) {
    LocalPort &port = Local(state);
    ClaimsForget(&port);
    const int fd = port.fd;
    port.fd = -1;
    close(fd);
    GiveSlot(&port);
}

// Ends the break the port holds, if it does, then drops its claims.
void Release(void *state) {
    LocalPort &port = Local(state);
    const int fd = port.fd;
    if (port.in_break != 0 && fd >= 0) {
        LineBreak(fd, false);
        port.in_break = 0;
    }
    ClaimsRelease(&port);
}

// In the order of PortOps.
const PortOps kLocalOps = {
    Wait,           Read,
    AfterEmptyRead, Write,
    WriteSome,      WaitWritable,
    RealRate,       Drain,
    Drain,          ErrorCounts,
    LinesGet,       LinesGet,
    LinesRaise,     LinesDrop,
    LinesWait,      LinesChanges,
    Break,          Rs485Set,
    Rs485Get,       SetUpFailed,
    Failure,        SharedWithPartner,
    PollEntries,    PollReady,
    Close,          Release,
};

} // namespace
