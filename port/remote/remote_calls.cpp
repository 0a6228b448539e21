// SPDX-License-Identifier: MIT
// The calls of port.h that both kinds of port on another machine answer alike.
#include "port/clock.h"
#include "port/remote/port_remote.h"
#include "port/write_all.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

namespace {

const long long kDrainMs = 5000; // the longest wait for the server's close at the end

RemoteSession &Session(void *state) {
    return *static_cast<RemoteSession *>(state);
}

// The data the reader may take: none while the start's is held.
size_t Shown(const RemoteSession &session) {
    return session.held_until != 0 ? 0 : session.in_len - session.in_at;
}

} // namespace

int SessionWait(void *state, int timeout_ms) {
    RemoteSession &session = Session(state);
    const long long deadline = timeout_ms < 0 ? -1 : ClockNowMs() + timeout_ms;
    while (Shown(session) == 0 && !session.ended) {
        const int stepped = SessionStep(session, ClockMsUntil(deadline));
        if (stepped <= 0) {
            return stepped;
        }
    }
    return 1;
}

ssize_t SessionRead(void *state, void *buf, size_t len) {
    RemoteSession &session = Session(state);
    if (Shown(session) == 0) {
        SessionPump(session);
    }
    const size_t held = Shown(session);
    if (held == 0) {
        errno = EAGAIN;
        return session.ended ? 0 : -1;
    }
    const size_t n = held < len ? held : len;
    memcpy(buf, session.in + session.in_at, n);
    session.in_at += n;
    return static_cast<ssize_t>(n);
}

PortQuiet SessionAfterEmptyRead(void *state, const char **why) {
    const RemoteSession &session = Session(state);
    if (!session.ended) {
        return PortQuiet::kTakenElsewhere;
    }
    *why = session.why;
    return PortQuiet::kGone;
}

ssize_t SessionWriteSome(void *state, const void *buf, size_t len) {
    RemoteSession &session = Session(state);
    struct pollfd socket = {session.fd, POLLIN, 0};
    if (poll(&socket, 1, 0) > 0) {
        // A suspend, or the end, may have come; at a tcp:// sender's start, all that came,
        // so a refusal's text and its end are taken in together.
        while (SessionPump(session) && session.held_until != 0 && !session.ended) {
        }
    }
    SessionFlush(session);
    if (SessionGone(session)) {
        errno = session.refused ? ECONNREFUSED : EPIPE;
        return -1;
    }
    const size_t room = sizeof session.out - session.out_len;
    const size_t take = room > kRemoteOutSpare ? (room - kRemoteOutSpare) / 2 : 0;
    if (session.suspended || take == 0) {
        errno = EAGAIN;
        return -1;
    }
    const size_t n = len < take ? len : take;
    SessionQueueData(session, static_cast<const uint8_t *>(buf), n);
    SessionFlush(session);
    return static_cast<ssize_t>(n);
}

int SessionWaitWritable(void *state, int timeout_ms) {
    RemoteSession &session = Session(state);
    const long long deadline = timeout_ms < 0 ? -1 : ClockNowMs() + timeout_ms;
    for (;;) {
        if (SessionGone(session)) {
            errno = session.refused ? ECONNREFUSED : EIO;
            return -1;
        }
        const size_t room = sizeof session.out - session.out_len;
        if (!session.suspended && room > kRemoteOutSpare + 1) {
            return 1;
        }
        const int stepped = SessionStep(session, ClockMsUntil(deadline));
        if (stepped <= 0) {
            return stepped;
        }
    }
}

int SessionWrite(void *state, const void *buf, size_t len) {
    const uint8_t *next = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        const ssize_t n = SessionWriteSome(state, next, len);
        if (n > 0) {
            next += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        // Nothing taken: the server holds it (EAGAIN) until it takes more, or it is gone.
        const bool held = errno == EAGAIN;
        if (!held || (SessionWaitWritable(state, -1) < 0 && (errno != EINTR || PortStopped()))) {
            return -1;
        }
    }
    return 0;
}

bool SessionRealRate(void *, const char *) {
    return false; // the server's line is out of sight
}

bool SessionSendQueued(RemoteSession &session) {
    while (session.out_at < session.out_len && !session.ended && !session.send_broken) {
        if (SessionStep(session, -1) < 0 && (errno != EINTR || PortStopped())) {
            return false;
        }
    }
    return true;
}

void SessionDrain(void *state) {
    SessionSendQueued(Session(state));
}

void SessionEndStream(RemoteSession &session) {
    // The end of the stream said and the server's close awaited, so no byte written is
    // lost to a reset.
    shutdown(session.fd, SHUT_WR);
    const long long deadline = ClockNowMs() + kDrainMs;
    while (!session.ended) {
        session.in_at = session.in_len = 0; // nothing reads it any more
        const int stepped = SessionStep(session, ClockMsUntil(deadline));
        if (stepped == 0 || (stepped < 0 && (errno != EINTR || PortStopped()))) {
            return;
        }
    }
}

int SessionRs485Set(void *, const PortRs485 &) {
    errno = ENOTTY; // the server's port is no RS-485 transceiver of ours
    return -1;
}

int SessionRs485Get(void *, PortRs485 *) {
    errno = ENOTTY;
    return -1;
}

PortOutcome SessionSetUpFailed(void *state, int error, PortResult *result) {
    const RemoteSession &session = Session(state);
    if (error == ENOTTY) {
        return PortOutcome::kNoModemLines;
    }
    snprintf(result->reason, sizeof result->reason, "%s",
             session.ended ? session.why : "device server did not answer SET-CONTROL");
    return PortOutcome::kRemoteFailed;
}

const char *SessionFailure(void *state, int error) {
    const RemoteSession &session = Session(state);
    if (session.ended) {
        return session.why;
    }
    if (error == EPROTO && session.refusal[0] != '\0') {
        return session.refusal;
    }
    if (error == ETIMEDOUT) {
        return "device server did not answer SET-CONTROL";
    }
    return error == EPIPE || error == ECONNRESET ? kRemoteServerClosed : strerror(error);
}

bool SessionSharedWithPartner(void *, PortRole) {
    return false; // the server owns the port and takes no second client of ours
}

size_t SessionPollEntries(void *state, short events, struct pollfd *entries, bool *now) {
    RemoteSession &session = Session(state);
    const bool readable = (events & POLLIN) != 0 && Shown(session) > 0;
    const bool writable = (events & POLLOUT) != 0 && !session.suspended &&
                          sizeof session.out - session.out_len > kRemoteOutSpare + 1;
    *now = readable || writable || session.ended || session.send_broken;
    // The socket is read whenever there is room, so a suspend, an answer or the end is
    // taken in, and written while anything is queued.
    short wanted = SessionInRoom(session) > 0 ? POLLIN : 0;
    wanted |= session.out_at < session.out_len ? POLLOUT : 0;
    entries[0] = {session.fd, wanted, 0};
    return 1;
}

short SessionPollReady(void *state, short events, const struct pollfd *entries) {
    RemoteSession &session = Session(state);
    if ((entries[0].revents & POLLOUT) != 0) {
        SessionFlush(session);
    }
    if ((entries[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        (entries[0].events & POLLIN) != 0) {
        SessionPump(session);
    }
    if (SessionGone(session)) {
        return static_cast<short>(POLLHUP | (events & POLLIN));
    }
    short ready = 0;
    ready |= (events & POLLIN) != 0 && Shown(session) > 0 ? POLLIN : 0;
    ready |= (events & POLLOUT) != 0 && !session.suspended &&
                     sizeof session.out - session.out_len > kRemoteOutSpare + 1
                 ? POLLOUT
                 : 0;
    return ready;
}
