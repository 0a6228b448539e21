// SPDX-License-Identifier: MIT
// The calls on an open port, each through its kind's table (port_kind.h).
#include "port/port.h"
#include "port/port_kind.h"
#include "port/remote/port_url.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace {

// The calls on Port(), no port: each fails as a call on a closed descriptor does (EBADF),
// and closing or releasing it does nothing.
int NoneFails(void *) {
    // Callers tell failures apart by errno, so it is set on every call, not left over from an
    // earlier one.
    errno = EBADF;
    return -1;
}

// Fills two slots of kNone, wait and wait_writable, which have the same signature.
int NoneWait(void *state, int) {
    return NoneFails(state);
}

// The buffer is left untouched, and the int -1 widens to a ssize_t -1.
ssize_t NoneRead(void *state, void *, size_t) {
    return NoneFails(state);
}

PortQuiet NoneAfterEmptyRead(void *, const char **why) {
    *why = "end of file";
    // Gone, not merely quiet: with no port behind it, waiting longer could bring no data.
    return PortQuiet::kGone;
}

int NoneWrite(void *state, const void *, size_t) {
    return NoneFails(state);
}

ssize_t NoneWriteSome(void *state, const void *, size_t) {
    return NoneFails(state);
}

bool NoneRealRate(void *, const char *) {
    return false;
}

// Serves as both drain and finish: nothing was written, so there is nothing to wait for.
void NoneDrain(void *) {}

// False leaves *counts unwritten, so a caller must not read it then.
bool NoneCounts(void *, PortCounts *) {
    return false;
}

// Stands for lines_get and lines_known; *lines is not written on failure.
int NoneLines(void *state, unsigned *) {
    return NoneFails(state);
}

// Stands for raising, dropping and waiting on lines, which share one signature.
int NoneOutputs(void *state, unsigned) {
    return NoneFails(state);
}

bool NoneChanges(void *, PortLineChanges *) {
    return false;
}

int NoneBreak(void *state, bool) {
    return NoneFails(state);
}

int NoneRs485Set(void *state, const PortRs485 &) {
    return NoneFails(state);
}

int NoneRs485Get(void *state, PortRs485 *) {
    return NoneFails(state);
}

PortOutcome NoneSetUpFailed(void *, int error, PortResult *result) {
    // The error is handed on unchanged with kGone, the one outcome for which ModemSet keeps
    // result->error.
    result->error = error;
    return PortOutcome::kGone;
}

const char *NoneFailure(void *, int error) {
    // The text belongs to the C library and a later strerror call may overwrite it, so use it or
    // copy it first.
    return strerror(error);
}

bool NoneShared(void *, PortRole) {
    return false;
}

size_t NonePollEntries(void *, short, struct pollfd *, bool *now) {
    *now = false;
    // No entry is filled, so the caller's poll gains nothing from this port; the hangup shows
    // afterwards, through NonePollReady.
    return 0;
}

short NonePollReady(void *, short, const struct pollfd *) {
    // A hangup whatever events were asked for. The entries are not looked at, as none were filled.
    return POLLHUP;
}

// Used for close and release alike, which makes a second PortClose on the same Port harmless.
void NoneEnd(void *) {}

// In the order of PortOps.
const PortOps kNone = {
    NoneWait,     NoneRead,        NoneAfterEmptyRead, NoneWrite,   NoneWriteSome,   NoneWait,
    NoneRealRate, NoneDrain,       NoneDrain,          NoneCounts,  NoneLines,       NoneLines,
    NoneOutputs,  NoneOutputs,     NoneOutputs,        NoneChanges, NoneBreak,       NoneRs485Set,
    NoneRs485Get, NoneSetUpFailed, NoneFailure,        NoneShared,  NonePollEntries, NonePollReady,
    NoneEnd,      NoneEnd,
};

// The table of port's kind; Port()'s is kNone.
const PortOps &Ops(const Port &port) {
    // The one place that tests for a missing table, so the calls below need no check of their own.
    // The state they pass along is never dereferenced by the functions of kNone.
    return port.ops != nullptr ? *port.ops : kNone;
}

} // namespace

int PortWait(const Port &port, int timeout_ms) {
    return Ops(port).wait(port.state, timeout_ms);
}

ssize_t PortRead(const Port &port, void *buf, size_t len) {
    return Ops(port).read(port.state, buf, len);
}

PortQuiet PortAfterEmptyRead(const Port &port, const char **why) {
    return Ops(port).after_empty_read(port.state, why);
}

int PortWrite(const Port &port, const void *buf, size_t len) {
    return Ops(port).write(port.state, buf, len);
}

ssize_t PortWriteSome(const Port &port, const void *buf, size_t len) {
    return Ops(port).write_some(port.state, buf, len);
}

int PortWaitWritable(const Port &port, int timeout_ms) {
    return Ops(port).wait_writable(port.state, timeout_ms);
}

bool PortRunsRealRate(const Port &port, const char *path) {
    return Ops(port).real_rate(port.state, path);
}

void PortDrain(const Port &port) {
    Ops(port).drain(port.state);
}

void PortFinish(const Port &port) {
    Ops(port).finish(port.state);
}

bool PortErrorCounts(const Port &port, PortCounts *counts) {
    return Ops(port).error_counts(port.state, counts);
}

int PortLinesGet(const Port &port, unsigned *lines) {
    return Ops(port).lines_get(port.state, lines);
}

int PortLinesRaise(const Port &port, unsigned lines) {
    // Only outputs get through: bits for input lines are dropped here without an error, so a kind
    // never sees them.
    return Ops(port).lines_raise(port.state, lines & kPortOutputs);
}

int PortLinesDrop(const Port &port, unsigned lines) {
    return Ops(port).lines_drop(port.state, lines & kPortOutputs);
}

int PortLinesWait(const Port &port, unsigned lines) {
    // The reverse of raising and dropping: here only the input lines are kept.
    return Ops(port).lines_wait(port.state, lines & kPortInputs);
}

bool PortLinesChanges(const Port &port, PortLineChanges *changes) {
    return Ops(port).lines_changes(port.state, changes);
}

int PortBreak(const Port &port, bool on) {
    return Ops(port).brk(port.state, on);
}

int PortRs485Set(const Port &port, const PortRs485 &rs485) {
    return Ops(port).rs485_set(port.state, rs485);
}

const char *PortFailure(const Port &port, int error) {
    return Ops(port).failure(port.state, error);
}

bool PortPresent(const char *path) {
    // A URL counts as present without any connection being tried, as there is no local file to
    // look for. For a path, F_OK asks only whether it exists, so a port the user may not open is
    // present too.
    return PortUrlKindOf(path) != PortUrlKind::kLocal || access(path, F_OK) == 0;
}

bool PortSharedWithPartner(const Port &port, PortRole role) {
    return Ops(port).shared_with_partner(port.state, role);
}

bool PortIsOpen(const Port &port) {
    // Looks at the table and not the state, the same test Ops makes, so a closed Port and a new
    // one both give false.
    return port.ops != nullptr;
}

size_t PortPollEntries(const Port &port, short events, struct pollfd *entries, bool *now) {
    // Call this before poll and PortPollReady after it, with the same events and entries; the
    // count returned is how many entries to hand to poll.
    return Ops(port).poll_entries(port.state, events, entries, now);
}

short PortPollReady(const Port &port, short events, const struct pollfd *entries) {
    return Ops(port).poll_ready(port.state, events, entries);
}

void PortClose(Port *port) {
    // The kind closes first, while table and state are still there. Resetting the Port afterwards
    // sends later calls on it to kNone, where they fail with EBADF instead of reaching a state
    // that was given up.
    Ops(*port).close(port->state);
    *port = Port();
}
