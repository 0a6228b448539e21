// SPDX-License-Identifier: MIT
// rfc2217://: the Telnet wire, what the server tells, and the start: the settings sent
// and read back from the server's answers, row by row of one table.
#include "port/clock.h"
#include "port/port_modem.h"
#include "port/remote/rfc2217.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char *const kCommandNames[kRemoteCommands] = {
    "SIGNATURE",           "SET-BAUDRATE",       "SET-DATASIZE",       "SET-PARITY",
    "SET-STOPSIZE",        "SET-CONTROL",        "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",
    "FLOWCONTROL-SUSPEND", "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
    "PURGE-DATA"};

// SET-PARITY's values, SET-STOPSIZE's.
const uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4, kParitySpace = 5;
const uint8_t kStopOne = 1, kStopTwo = 2;
// NOTIFY-LINESTATE's error bits; the mask asks for these alone.
const uint8_t kLineBreak = 16, kLineFraming = 8, kLineParity = 4, kLineOverrun = 2;
const uint8_t kLineErrors = kLineBreak | kLineFraming | kLineParity | kLineOverrun;
const uint8_t kPurgeReceived = 1; // the server's buffer of data received from the line

unsigned long WantedRate(const PortRequest &request) {
    return request.baud;
}

unsigned long WantedDataSize(const PortRequest &request) {
    return 5 + static_cast<unsigned long>(request.frame.data_bits);
}

unsigned long WantedParity(const PortRequest &request) {
    const uint8_t parity[] = {kParityNone, kParityEven, kParityOdd, kParityMark, kParitySpace};
    return parity[static_cast<int>(request.frame.parity)];
}

unsigned long WantedStopSize(const PortRequest &request) {
    return request.frame.stop_bits == PortStopBits::k2 ? kStopTwo : kStopOne;
}

unsigned long WantedFlow(const PortRequest &request) {
    const uint8_t flow[] = {kControlNoFlow, kControlHardFlow, kControlSoftFlow};
    return flow[static_cast<int>(request.frame.flow)];
}

// A setting the start sends and reads back, in the order they go.
struct Rfc2217Setting {
    uint8_t command;
    const char *name;
    size_t width;                                 // its value's bytes
    unsigned long (*wanted)(const PortRequest &); // the value request asks for
    PortSetting refuses; // what a mismatch refuses; kNone: the rate, within 2% (kCannotRun)
};

// clang-format off
const Rfc2217Setting kSettings[] = {
    {kSetBaudRate, "SET-BAUDRATE", 4, WantedRate,     PortSetting::kNone},
    {kSetDataSize, "SET-DATASIZE", 1, WantedDataSize, PortSetting::kDataBits},
    {kSetParity,   "SET-PARITY",   1, WantedParity,   PortSetting::kParity},
    {kSetStopSize, "SET-STOPSIZE", 1, WantedStopSize, PortSetting::kStopBits},
    {kSetControl,  "SET-CONTROL",  1, WantedFlow,     PortSetting::kFlow},
};
// clang-format on
static_assert(kControlAskFlow == 0, "each current value is asked for by the value 0");

unsigned Bit(bool set, unsigned bit) {
    return set ? bit : 0;
}

unsigned long Value(const uint8_t *value, size_t len) {
    unsigned long number = 0;
    for (size_t i = 0; i < len; ++i) {
        number = number << 8 | value[i];
    }
    return number;
}

// A COM-PORT-OPTION subnegotiation from the server.
void ComPort(void *context, uint8_t command, const uint8_t *value, size_t len) {
    RemoteSession &session = *static_cast<RemoteSession *>(context);
    const uint8_t asked = command >= kAnswer ? command - kAnswer : kRemoteCommands;
    if (asked >= kRemoteCommands) {
        return; // nothing a client is told
    }
    // A value is read from the answer's first bytes: some servers send more (a rate as
    // an 8-byte long, the rate first). One too short breaks the protocol.
    const size_t wanted = asked == kSetBaudRate ? 4 : 1;
    const bool sized = asked == 0 || asked == kPurgeData || asked == kFlowSuspend ||
                       asked == kFlowResume || len >= wanted;
    if (!sized) {
        char why[96];
        snprintf(why, sizeof why, "protocol error: a %s answer of %zu bytes", kCommandNames[asked],
                 len);
        SessionEnd(session, why);
        return;
    }
    session.answers[asked] += 1;
    session.answered[asked] = Value(value, len < wanted ? len : wanted);
    session.answered_any = session.answered_any || asked != kNotifyModemState;
    if (asked == kNotifyLineState) {
        const uint8_t state = static_cast<uint8_t>(session.answered[asked]);
        if (session.marks && (state & kLineBreak) != 0 && sizeof session.in - session.in_len >= 3) {
            const uint8_t mark[] = {0xff, 0, 0};
            memcpy(session.in + session.in_len, mark, sizeof mark);
            session.in_len += sizeof mark;
        }
        session.counts.framing += (state & kLineFraming) != 0 ? 1 : 0;
        session.counts.parity += (state & kLineParity) != 0 ? 1 : 0;
        session.counts.overrun += (state & kLineOverrun) != 0 ? 1 : 0;
        session.counts.brk += (state & kLineBreak) != 0 ? 1 : 0;
    } else if (asked == kNotifyModemState) {
        const unsigned state = static_cast<unsigned>(session.answered[asked]);
        session.modem_state = state;
        session.cts_changes += (state & kModemDeltaCts) != 0 ? 1 : 0;
        session.dsr_changes += (state & kModemDeltaDsr) != 0 ? 1 : 0;
        session.dcd_changes += (state & kModemDeltaDcd) != 0 ? 1 : 0;
        session.ri_changes += (state & kModemEdgeRi) != 0 ? 1 : 0;
    } else if (asked == kSetControl) {
        const unsigned long control = session.answered[asked];
        const unsigned line = Bit(control >= kControlDtrOn && control <= kControlDtrOff, kPortDtr) |
                              Bit(control >= kControlRtsOn && control <= kControlRtsOff, kPortRts);
        const bool on = control == kControlDtrOn || control == kControlRtsOn;
        if (line != 0) {
            session.outputs = on ? session.outputs | line : session.outputs & ~line;
        }
    } else if (asked == kFlowSuspend) {
        session.suspended = true;
    } else if (asked == kFlowResume) {
        session.suspended = false;
    }
}

// The bytes received, through the codec: marked, a byte at a time, so a break's mark
// lands between the data bytes around it.
void Take(RemoteSession &session, const uint8_t *raw, size_t n) {
    if (session.marks) {
        for (size_t i = 0; i < n && session.codec.error == nullptr; ++i) {
            uint8_t byte = 0;
            if (TelnetDecode(&session.codec, raw + i, 1, &byte) == 1) {
                session.in[session.in_len++] = byte;
                if (byte == kTelnetIac) {
                    session.in[session.in_len++] = byte; // a received 0xff, as PARMRK has it
                }
            }
        }
    } else {
        session.in_len += TelnetDecode(&session.codec, raw, n, session.in + session.in_len);
    }
    if (session.codec.error != nullptr) {
        char why[160];
        snprintf(why, sizeof why, "protocol error: %s", session.codec.error);
        SessionEnd(session, why);
    }
}

const RemoteWire kTelnetWire = {Take, TelnetEscape};

// Sends setting at value.
void SendSetting(RemoteSession &session, const Rfc2217Setting &setting, unsigned long value) {
    const uint8_t bytes[] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                             static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    Rfc2217Send(session, setting.command, bytes + sizeof bytes - setting.width, setting.width);
}

// What ended a set-up while it waited for setting's answer, as its outcome.
PortResult Ended(const PortResult &result, RemoteSession &session, const Rfc2217Setting &setting) {
    if (session.ended && !session.answered_any && strcmp(session.why, kRemoteServerClosed) == 0) {
        return SessionRefused(result, session);
    }
    char why[kPortReasonBytes];
    if (session.ended) {
        snprintf(why, sizeof why, "%s", session.why);
    } else {
        snprintf(why, sizeof why, "device server did not answer %s", setting.name);
    }
    return SessionFailed(result, session, PortOutcome::kRemoteFailed, why);
}

// The options offered, the current values asked and kept, each setting sent and its
// answer compared, then the modem step.
PortResult Start(const PortRequest &request, PortResult result, RemoteSession &session) {
    session.starting = true; // until the purge
    uint8_t greeting[kTelnetGreetingBytes];
    SessionQueue(
        &session, greeting,
        TelnetStart(&session.codec, TelnetSink{SessionQueue, ComPort, &session}, greeting));
    for (const Rfc2217Setting &setting : kSettings) {
        SendSetting(session, setting, 0);
    }
    unsigned long kept[kRemoteCommands] = {};
    for (const Rfc2217Setting &setting : kSettings) {
        if (!Rfc2217Await(session, setting.command, 1, request.connect_timeout_ms)) {
            return Ended(result, session, setting);
        }
        kept[setting.command] = session.answered[setting.command];
    }
    for (const Rfc2217Setting &setting : kSettings) {
        SendSetting(session, setting, setting.wanted(request));
    }
    PortOutcome outcome = PortOutcome::kReady;
    for (const Rfc2217Setting &setting : kSettings) {
        if (!Rfc2217Await(session, setting.command, 2, request.connect_timeout_ms)) {
            return Ended(result, session, setting);
        }
        const unsigned long got = session.answered[setting.command];
        const unsigned long wanted = setting.wanted(request);
        const bool rate = setting.refuses == PortSetting::kNone;
        if (outcome != PortOutcome::kReady) {
            continue;
        } else if (rate && !PortRateNear(got, wanted)) {
            outcome = PortOutcome::kCannotRun;
            result.nearest = got;
        } else if (!rate && got != wanted) {
            outcome = PortOutcome::kCannotTake;
            result.refused = setting.refuses;
        }
    }
    if (outcome == PortOutcome::kReady && ModemAsked(request)) {
        outcome = ModemSet(SessionPort(session), request, &result);
        if (outcome == PortOutcome::kRemoteFailed) {
            return SessionFailed(result, session, outcome, nullptr);
        }
    }
    if (outcome != PortOutcome::kReady) {
        for (const Rfc2217Setting &setting : kSettings) {
            SendSetting(session, setting, kept[setting.command]);
        }
        for (const Rfc2217Setting &setting : kSettings) {
            Rfc2217Await(session, setting.command, 3, request.connect_timeout_ms);
        }
        return SessionFailed(result, session, outcome, nullptr);
    }
    const uint8_t line_mask = kLineErrors;
    const uint8_t modem_mask = 0;
    const uint8_t purge = kPurgeReceived;
    Rfc2217Send(session, kSetLineStateMask, &line_mask, 1);
    Rfc2217Send(session, kSetModemStateMask, &modem_mask, 1);
    Rfc2217Send(session, kPurgeData, &purge, 1);
    session.in_at = session.in_len = 0; // what came before the purge, as tcflush
    session.starting = false;
    if (session.ended) {
        return SessionFailed(result, session, PortOutcome::kRemoteFailed, session.why);
    }
    return result;
}

} // namespace

void Rfc2217Send(RemoteSession &session, uint8_t command, const uint8_t *value, size_t len) {
    uint8_t bytes[6 + 2 * 4];
    SessionQueue(&session, bytes, TelnetComPortCommand(command, value, len, bytes));
    SessionFlush(session);
}

bool Rfc2217Await(RemoteSession &session, uint8_t command, unsigned count, int timeout_ms) {
    const long long deadline = ClockNowMs() + timeout_ms;
    while (session.answers[command] < count && !session.ended) {
        // Past the deadline the last step takes what is pending and the wait ends: a
        // server that never pauses cannot hold it.
        const int left = ClockMsUntil(deadline);
        const int stepped = SessionStep(session, left);
        if (stepped == 0 || (stepped < 0 && errno != EINTR) || left == 0) {
            break;
        }
    }
    return session.answers[command] >= count;
}

PortResult Rfc2217Open(const PortRequest &request, const PortUrl &url) {
    PortResult result;
    RemoteSession *session = SessionOpen(request, url, Rfc2217Ops(), &kTelnetWire, &result);
    if (session == nullptr) {
        return result;
    }
    result = Start(request, result, *session);
    if (result.outcome == PortOutcome::kReady) {
        // A sender never reads its port, unless it is a terminal: what a server sends it
        // (the far end's data, shared with a listener on the same port) must not fill
        // its buffers and hold the server.
        session->reads_nothing = request.role == PortRole::kSender && !request.sender_reads;
        session->marks = request.marks;
    }
    return result;
}
