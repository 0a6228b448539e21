// SPDX-License-Identifier: MIT
// tcp://: the bytes as they are, nothing set, and its start: a server that ends the
// connection within kRefusalMs, before anything of it was read, refused it.
#include "port/clock.h"
#include "port/remote/port_remote.h"
#include "port/write_all.h"

#include <cerrno>
#include <cstring>

namespace {

const long long kRefusalMs = 1000; // a connection that ends this soon refuses

void Take(RemoteSession &session, const uint8_t *raw, size_t n) {
    memcpy(session.in + session.in_len, raw, n);
    session.in_len += n;
}

size_t Put(const uint8_t *in, size_t n, uint8_t *out) {
    memcpy(out, in, n);
    return n;
}

const RemoteWire kRawWire = {Take, Put};

bool ErrorCounts(void *, PortCounts *) {
    return false;
}

int NoLines(void *, unsigned *) {
    errno = ENOTTY;
    return -1;
}

int NoOutputs(void *, unsigned) {
    errno = ENOTTY;
    return -1;
}

bool NoChanges(void *, PortLineChanges *) {
    return false;
}

int NoBreak(void *, bool) {
    errno = ENOTTY;
    return -1;
}

// Before the close: a sender's start waited out first, so a server that refuses it in
// that time is seen as one; then what is queued sent, and the end of the stream.
void Finish(void *state) {
    RemoteSession &session = *static_cast<RemoteSession *>(state);
    while (session.held_until != 0 && !session.ended && !session.send_broken) {
        const int stepped = SessionStep(session, ClockMsUntil(session.held_until));
        if (stepped == 0 || (stepped < 0 && (errno != EINTR || PortStopped()))) {
            break;
        }
    }
    if (SessionSendQueued(session)) {
        SessionEndStream(session);
    }
}

void Release(void *) {} // nothing is ever under way

// In the order of PortOps.
const PortOps kTcpOps = {
    SessionWait,
    SessionRead,
    SessionAfterEmptyRead,
    SessionWrite,
    SessionWriteSome,
    SessionWaitWritable,
    SessionRealRate,
    SessionDrain,
    Finish,
    ErrorCounts,
    NoLines,
    NoLines,
    NoOutputs,
    NoOutputs,
    NoOutputs,
    NoChanges,
    NoBreak,
    SessionRs485Set,
    SessionRs485Get,
    SessionSetUpFailed,
    SessionFailure,
    SessionSharedWithPartner,
    SessionPollEntries,
    SessionPollReady,
    SessionClose,
    Release,
};

} // namespace

PortResult TcpOpen(const PortRequest &request, const PortUrl &url) {
    PortResult result;
    RemoteSession *session = SessionOpen(request, url, &kTcpOps, &kRawWire, &result);
    if (session == nullptr) {
        return result;
    }
    const long long deadline = ClockNowMs() + kRefusalMs;
    if (request.role == PortRole::kSender && !request.sender_reads) {
        // A sender starts at once: it never reads its port, so what comes at the start
        // is only kept, for the text of a refusal, and its writes go out meanwhile. One
        // that reads it (a terminal) waits for a refusal as a receiver does.
        session->reads_nothing = true;
        session->held_until = deadline;
        return result;
    }
    while (!session->ended && SessionInRoom(*session) > 0) {
        const int stepped = SessionStep(*session, ClockMsUntil(deadline));
        if (stepped == 0 || (stepped < 0 && errno != EINTR)) {
            break;
        }
    }
    if (session->ended && strcmp(session->why, kRemoteServerClosed) == 0) {
        return SessionRefused(result, *session);
    } else if (session->ended) {
        return SessionFailed(result, *session, PortOutcome::kRemoteFailed, session->why);
    }
    return result;
}
