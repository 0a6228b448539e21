// SPDX-License-Identifier: MIT
// rfc2217://: the modem lines through SET-CONTROL and NOTIFY-MODEMSTATE, the break, the
// line errors, the release, and the kind's table.
#include "port/remote/rfc2217.h"

#include "port/clock.h"
#include "port/write_all.h"

#include <cerrno>
#include <cstdio>

namespace {

const uint8_t kModemEverything = 0xff; // the mask once the lines are looked at

RemoteSession &Session(void *state) {
    return *static_cast<RemoteSession *>(state);
}

unsigned Bit(bool set, unsigned bit) {
    return set ? bit : 0;
}

// How a refusal of line set on, or off, is named.
PortModem Refusal(unsigned line, bool on) {
    return line == kPortDtr ? (on ? PortModem::kDtrOn : PortModem::kDtrOff)
                            : (on ? PortModem::kRtsOn : PortModem::kRtsOff);
}

// Sets one output line and waits for the server's answer: 0, or -1 with errno
// (ETIMEDOUT: no answer; EPROTO: it answered another state, said in session.refusal;
// EIO: the connection ended).
int SetOutput(RemoteSession &session, unsigned line, bool on) {
    const uint8_t value = line == kPortDtr ? (on ? kControlDtrOn : kControlDtrOff)
                                           : (on ? kControlRtsOn : kControlRtsOff);
    Rfc2217Send(session, kSetControl, &value, 1);
    if (!Rfc2217Await(session, kSetControl, session.answers[kSetControl] + 1, session.timeout_ms)) {
        errno = session.ended ? EIO : ETIMEDOUT;
        return -1;
    }
    if (((session.outputs & line) != 0) != on) {
        snprintf(session.refusal, sizeof session.refusal, "port cannot take %s",
                 PortModemRefusal(Refusal(line, on)));
        errno = EPROTO;
        return -1;
    }
    return 0;
}

int SetOutputs(RemoteSession &session, unsigned lines, bool on) {
    const unsigned outputs[] = {kPortDtr, kPortRts};
    for (const unsigned line : outputs) {
        // cppcheck-suppress useStlAlgorithm
        if ((lines & line) != 0 && SetOutput(session, line, on) != 0) {
            return -1;
        }
    }
    return 0;
}

// The lines as the server last told them.
unsigned Known(const RemoteSession &session) {
    const unsigned state = session.modem_state;
    return session.outputs | Bit((state & kModemCts) != 0, kPortCts) |
           Bit((state & kModemDsr) != 0, kPortDsr) | Bit((state & kModemDcd) != 0, kPortDcd) |
           Bit((state & kModemRi) != 0, kPortRi);
}

bool ErrorCounts(void *state, PortCounts *counts) {
    *counts = Session(state).counts;
    return true;
}

// The lines are looked at: the server is asked for every change of them from now on.
int LinesGet(void *state, unsigned *lines) {
    RemoteSession &session = Session(state);
    if (!session.modem_asked && !session.ended) {
        session.modem_asked = true;
        Rfc2217Send(session, kSetModemStateMask, &kModemEverything, 1);
    }
    *lines = Known(session);
    return 0;
}

int LinesKnown(void *state, unsigned *lines) {
    *lines = Known(Session(state));
    return 0;
}

int LinesRaise(void *state, unsigned lines) {
    return SetOutputs(Session(state), lines, true);
}

int LinesDrop(void *state, unsigned lines) {
    return SetOutputs(Session(state), lines, false);
}

int LinesWait(void *, unsigned) {
    // The server's word on the lines comes in the stream the reader takes: a second
    // thread cannot wait on it, so the lines are looked at after the reader's waits.
    errno = ENOTTY;
    return -1;
}

bool LinesChanges(void *state, PortLineChanges *changes) {
    const RemoteSession &session = Session(state);
    unsigned lines = 0;
    LinesGet(state, &lines);
    changes->cts = session.cts_changes;
    changes->dsr = session.dsr_changes;
    changes->dcd = session.dcd_changes;
    changes->ri = session.ri_changes;
    return true;
}

// The break, unanswered, noted for the release from before it starts; over once its
// end has gone whole (SessionFlush).
int Break(void *state, bool on) {
    RemoteSession &session = Session(state);
    const uint8_t value = on ? kControlBreakOn : kControlBreakOff;
    session.in_break = on ? 1 : session.in_break;
    session.break_ending = !on;
    Rfc2217Send(session, kSetControl, &value, 1);
    return 0;
}

// Ends a break under way: a SET-CONTROL break-off after what was begun.
void Release(void *state) {
    RemoteSession &session = Session(state);
    if (session.in_break == 0) {
        return;
    }
    const uint8_t value = kControlBreakOff;
    uint8_t bytes[6 + 2];
    const size_t len = TelnetComPortCommand(kSetControl, &value, 1, bytes);
    SessionSendNow(session, bytes, len);
    session.in_break = 0;
}

// Everything written sent, then a request the server answers (the current speed) and
// its answer awaited, up to the connect timeout: false when what was queued could not
// go. A server handles its stream in order, so once it answers, every byte before the
// request has reached its port, and a server that drops its port as the client closes
// loses none of them.
bool Barrier(RemoteSession &session) {
    if (!SessionSendQueued(session)) {
        return false;
    }
    const unsigned count = session.answers[kSetBaudRate] + 1;
    const uint8_t current[4] = {};
    Rfc2217Send(session, kSetBaudRate, current, sizeof current);
    const long long deadline = ClockNowMs() + session.timeout_ms;
    while (session.answers[kSetBaudRate] < count && !session.ended && !session.send_broken) {
        const int stepped = SessionStep(session, ClockMsUntil(deadline));
        if (stepped == 0 || (stepped < 0 && (errno != EINTR || PortStopped()))) {
            break;
        }
    }
    return true;
}

void Drain(void *state) {
    Barrier(Session(state));
}

// Before the close: the barrier, then the end of the stream as over tcp://.
void Finish(void *state) {
    RemoteSession &session = Session(state);
    if (Barrier(session)) {
        SessionEndStream(session);
    }
}

// In the order of PortOps.
const PortOps kRfc2217Ops = {
    SessionWait,
    SessionRead,
    SessionAfterEmptyRead,
    SessionWrite,
    SessionWriteSome,
    SessionWaitWritable,
    SessionRealRate,
    Drain,
    Finish,
    ErrorCounts,
    LinesGet,
    LinesKnown,
    LinesRaise,
    LinesDrop,
    LinesWait,
    LinesChanges,
    Break,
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

const PortOps *Rfc2217Ops() {
    return &kRfc2217Ops;
}
