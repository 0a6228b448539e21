// SPDX-License-Identifier: MIT
// port_kind.h - the port module's own: what each kind of port fills in, so the calls of
// port.h go through one table whatever the port is.
//
// A kind is a table of operations on its state, as a driver fills in its tty's
// operations: a port on this machine (port_local.h), rfc2217:// and tcp:// (the session
// of port_remote.h, with a table each). PortOpen picks the kind once, from the path or
// the URL, and the kind's open hands back a Port that holds its table and its state.
// Each kind keeps its ports in a static pool of kPortSlots slots, so a signal handler
// can find every port the process holds and end what each has under way.
#ifndef PORT_KIND_H
#define PORT_KIND_H

#include "port/port.h"
#include "port/remote/port_url.h"

#include <poll.h>
#include <stddef.h>
#include <sys/types.h>

// How many ports of each kind a process holds at once.
inline constexpr size_t kPortSlots = 64;

// A rate within 1/kPortRateTolerance (2%) of the one asked for is the rate asked for.
inline constexpr unsigned long kPortRateTolerance = 50;

// Whether rate is within kPortRateTolerance of baud.
inline bool PortRateNear(unsigned long rate, unsigned long baud) {
    const unsigned long off = rate > baud ? rate - baud : baud - rate;
    return off * kPortRateTolerance <= baud;
}

// The calls of port.h on one kind's state, each as port.h says. A few are the kind's
// own, for the open's modem step (port_modem.h):
//   lines_known    the lines as the port knows them now, asking for nothing more
//   lines_raise,   as PortLinesRaise and PortLinesDrop; -1 with EPROTO: the port
//   lines_drop     answered that it keeps the other level
//   rs485_get      the RS-485 setting the port holds, to be put back on a refusal
//   set_up_failed  a failed call's outcome in the open, its detail in result
//   poll_entries   fills entries (kPortPollEntries), gives the count, *now when ready
//   poll_ready     after the poll: what the port is ready for
//   release        ends a break under way and drops the claims; async-signal-safe
struct PortOps {
    int (*wait)(void *state, int timeout_ms);
    ssize_t (*read)(void *state, void *buf, size_t len);
    PortQuiet (*after_empty_read)(void *state, const char **why);
    int (*write)(void *state, const void *buf, size_t len);
    ssize_t (*write_some)(void *state, const void *buf, size_t len);
    int (*wait_writable)(void *state, int timeout_ms);
    bool (*real_rate)(void *state, const char *path);
    void (*drain)(void *state);
    void (*finish)(void *state);
    bool (*error_counts)(void *state, PortCounts *counts);
    int (*lines_get)(void *state, unsigned *lines);
    int (*lines_known)(void *state, unsigned *lines);
    int (*lines_raise)(void *state, unsigned lines);
    int (*lines_drop)(void *state, unsigned lines);
    int (*lines_wait)(void *state, unsigned lines);
    bool (*lines_changes)(void *state, PortLineChanges *changes);
    int (*brk)(void *state, bool on);
    int (*rs485_set)(void *state, const PortRs485 &rs485);
    int (*rs485_get)(void *state, PortRs485 *rs485);
    PortOutcome (*set_up_failed)(void *state, int error, PortResult *result);
    const char *(*failure)(void *state, int error);
    bool (*shared_with_partner)(void *state, PortRole role);
    size_t (*poll_entries)(void *state, short events, struct pollfd *entries, bool *now);
    short (*poll_ready)(void *state, short events, const struct pollfd *entries);
    void (*close)(void *state);
    void (*release)(void *state);
};

// The kinds' opens: request at the path, or at the URL url names.
PortResult LocalOpen(const PortRequest &request);
PortResult Rfc2217Open(const PortRequest &request, const PortUrl &url);
PortResult TcpOpen(const PortRequest &request, const PortUrl &url);

// Releases every port of the kind the process holds (each one's release). Async-signal-
// safe, and safe to call more than once.
void LocalReleaseAll();
void RemoteReleaseAll();

#endif
