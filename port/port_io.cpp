// SPDX-License-Identifier: MIT
// The calls on an open port, each through its kind's table (port_kind.h).
#include "port/port.h"
#include "port/port_kind.h"
#include "port/remote/port_url.h"

#include <unistd.h>

int PortWait(const Port &port, int timeout_ms) {
    return port.ops->wait(port.state, timeout_ms);
}

ssize_t PortRead(const Port &port, void *buf, size_t len) {
    return port.ops->read(port.state, buf, len);
}

PortQuiet PortAfterEmptyRead(const Port &port, const char **why) {
    return port.ops->after_empty_read(port.state, why);
}

int PortWrite(const Port &port, const void *buf, size_t len) {
    return port.ops->write(port.state, buf, len);
}

ssize_t PortWriteSome(const Port &port, const void *buf, size_t len) {
    return port.ops->write_some(port.state, buf, len);
}

int PortWaitWritable(const Port &port, int timeout_ms) {
    return port.ops->wait_writable(port.state, timeout_ms);
}

bool PortRunsRealRate(const Port &port, const char *path) {
    return port.ops->real_rate(port.state, path);
}

void PortDrain(const Port &port) {
    port.ops->drain(port.state);
}

bool PortErrorCounts(const Port &port, PortCounts *counts) {
    return port.ops->error_counts(port.state, counts);
}

int PortLinesGet(const Port &port, unsigned *lines) {
    return port.ops->lines_get(port.state, lines);
}

int PortLinesRaise(const Port &port, unsigned lines) {
    return port.ops->lines_raise(port.state, lines & kPortOutputs);
}

int PortLinesDrop(const Port &port, unsigned lines) {
    return port.ops->lines_drop(port.state, lines & kPortOutputs);
}

int PortLinesWait(const Port &port, unsigned lines) {
    return port.ops->lines_wait(port.state, lines & kPortInputs);
}

bool PortLinesChanges(const Port &port, PortLineChanges *changes) {
    return port.ops->lines_changes(port.state, changes);
}

int PortBreak(const Port &port, bool on) {
    return port.ops->brk(port.state, on);
}

int PortRs485Set(const Port &port, const PortRs485 &rs485) {
    return port.ops->rs485_set(port.state, rs485);
}

const char *PortFailure(const Port &port, int error) {
    return port.ops->failure(port.state, error);
}

bool PortPresent(const char *path) {
    return PortUrlKindOf(path) != PortUrlKind::kLocal || access(path, F_OK) == 0;
}

bool PortSharedWithPartner(const Port &port, PortRole role) {
    return port.ops->shared_with_partner(port.state, role);
}

bool PortIsOpen(const Port &port) {
    return port.ops != nullptr;
}

size_t PortPollEntries(const Port &port, short events, struct pollfd *entries, bool *now) {
    return port.ops->poll_entries(port.state, events, entries, now);
}

short PortPollReady(const Port &port, short events, const struct pollfd *entries) {
    return port.ops->poll_ready(port.state, events, entries);
}

void PortClose(Port *port) {
    port->ops->close(port->state);
    *port = Port();
}
