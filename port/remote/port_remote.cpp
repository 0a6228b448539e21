// SPDX-License-Identifier: MIT
#include "port/remote/port_remote.h"

#include "port/remote/remote_connect.h"
#include "port/remote/telnet_codec.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const size_t kInBytes = 16384;           // data received and not yet read
const size_t kOutBytes = 16384;          // bytes to send, 0xFF doubled, answers among them
const size_t kOutSpare = 1024;           // of those, kept for the codec's answers
const size_t kReadBytes = 4096;          // the most one receive takes
const long long kRefusalMs = 1000;       // tcp://: a connection that ends this soon refuses
const long long kDrainMs = 5000;         // the longest wait for the server's close at the end
const unsigned long kRateTolerance = 50; // a rate within 1/50 (2%), as a local port's

// RFC 2217's commands, client to server; the server answers each with 100 more.
enum Command : uint8_t {
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowSuspend = 8,
    kFlowResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
    kCommands = 13,
};
const uint8_t kAnswer = 100;
const char *const kCommandNames[kCommands] = {
    "SIGNATURE",           "SET-BAUDRATE",       "SET-DATASIZE",       "SET-PARITY",
    "SET-STOPSIZE",        "SET-CONTROL",        "NOTIFY-LINESTATE",   "NOTIFY-MODEMSTATE",
    "FLOWCONTROL-SUSPEND", "FLOWCONTROL-RESUME", "SET-LINESTATE-MASK", "SET-MODEMSTATE-MASK",
    "PURGE-DATA"};

// SET-CONTROL's values for the outbound flow control, SET-PARITY's, SET-STOPSIZE's.
const uint8_t kControlAskFlow = 0, kControlNoFlow = 1, kControlSoftFlow = 2, kControlHardFlow = 3;
const uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4, kParitySpace = 5;
const uint8_t kStopOne = 1, kStopTwo = 2;
// NOTIFY-LINESTATE's error bits; the mask asks for these alone.
const uint8_t kLineBreak = 16, kLineFraming = 8, kLineParity = 4, kLineOverrun = 2;
const uint8_t kLineErrors = kLineBreak | kLineFraming | kLineParity | kLineOverrun;
const uint8_t kPurgeReceived = 1; // the server's buffer of data received from the line
// SET-CONTROL's values for the break and the output lines; its answers say the state.
const uint8_t kControlBreakOn = 5, kControlBreakOff = 6;
const uint8_t kControlDtrOn = 8, kControlDtrOff = 9, kControlRtsOn = 11, kControlRtsOff = 12;
// NOTIFY-MODEMSTATE's bits: the inputs' states, and which of them changed.
const uint8_t kModemDcd = 0x80, kModemRi = 0x40, kModemDsr = 0x20, kModemCts = 0x10;
const uint8_t kModemDeltaDcd = 0x08, kModemEdgeRi = 0x04, kModemDeltaDsr = 0x02,
              kModemDeltaCts = 0x01;
const uint8_t kModemEverything = 0xff; // the mask once the lines are looked at

// The settings sent and read back, in the order they are, with the value each answer
// holds: a 4-byte rate or one byte.
const uint8_t kSettings[] = {kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize, kSetControl};

} // namespace

struct PortRemote {
    int fd = -1;
    bool rfc2217 = false;
    TelnetCodec codec;
    uint8_t in[kInBytes];
    size_t in_at = 0, in_len = 0;
    uint8_t out[kOutBytes];
    size_t out_at = 0, out_len = 0;
    bool send_broken = false;  // a send failed: the server closed; what it said first is
                               // still read
    bool ended = false;        // the connection ended, or broke: why says how
    const char *why = nullptr; // "the device server closed the connection", ...
    char why_text[160] = "";
    bool reads_nothing = false; // the sender's: data received is dropped
    bool marks = false;         // what is read is marked as PARMRK marks it (port_marks.h): 0xff
                                // doubled, a NOTIFY-LINESTATE break as 0xff 0 0 in its place
    bool suspended = false;     // FLOWCONTROL-SUSPEND, until RESUME
    unsigned answers[kCommands] = {};       // how many answers of each command came
    unsigned long answered[kCommands] = {}; // the last value of each
    bool answered_any = false;
    PortCounts counts;
    int timeout_ms = 0; // each wait for an answer
    // The modem lines as the server last told them, read by any thread: the inputs from
    // NOTIFY-MODEMSTATE, the outputs from SET-CONTROL's answers (raised, as a local
    // port's open leaves them, until told otherwise), and how often each input changed.
    std::atomic<unsigned> modem_state{0};
    std::atomic<unsigned> outputs{kPortDtr | kPortRts};
    std::atomic<unsigned long> cts_changes{0}, dsr_changes{0}, dcd_changes{0}, ri_changes{0};
    bool modem_asked = false; // SET-MODEMSTATE-MASK asks for every line
    char refusal[96] = "";    // why the last output line did not take
};

namespace {

const char kServerClosed[] = "the device server closed the connection";

PortRemote the_remote; // one port at a time

long long NowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int MsLeft(long long deadline) {
    if (deadline < 0) {
        return -1;
    }
    const long long left = deadline - NowMs();
    return left <= 0 ? 0 : static_cast<int>(left);
}

void End(PortRemote &remote, const char *why) {
    if (!remote.ended) {
        remote.ended = true;
        snprintf(remote.why_text, sizeof remote.why_text, "%s", why);
        remote.why = remote.why_text;
    }
}

// The codec's answers go out ahead of any data still to be queued.
void Queue(void *context, const uint8_t *bytes, size_t len) {
    PortRemote &remote = *static_cast<PortRemote *>(context);
    if (remote.out_at > 0 && remote.out_len + len > sizeof remote.out) {
        memmove(remote.out, remote.out + remote.out_at, remote.out_len - remote.out_at);
        remote.out_len -= remote.out_at;
        remote.out_at = 0;
    }
    if (remote.out_len + len <= sizeof remote.out) {
        memcpy(remote.out + remote.out_len, bytes, len);
        remote.out_len += len;
    }
}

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
    PortRemote &remote = *static_cast<PortRemote *>(context);
    const uint8_t asked = command >= kAnswer ? command - kAnswer : kCommands;
    if (asked >= kCommands) {
        return; // nothing a client is told
    }
    const size_t wanted = asked == kSetBaudRate ? 4 : 1;
    const bool sized = asked == 0 || asked == kPurgeData || asked == kFlowSuspend ||
                       asked == kFlowResume || len == wanted;
    if (!sized) {
        char why[96];
        snprintf(why, sizeof why, "protocol error: a %s answer of %zu bytes", kCommandNames[asked],
                 len);
        End(remote, why);
        return;
    }
    remote.answers[asked] += 1;
    remote.answered[asked] = Value(value, len);
    remote.answered_any = remote.answered_any || asked != kNotifyModemState;
    if (asked == kNotifyLineState) {
        const uint8_t state = static_cast<uint8_t>(remote.answered[asked]);
        if (remote.marks && (state & kLineBreak) != 0 && sizeof remote.in - remote.in_len >= 3) {
            const uint8_t mark[] = {0xff, 0, 0};
            memcpy(remote.in + remote.in_len, mark, sizeof mark);
            remote.in_len += sizeof mark;
        }
        remote.counts.framing += (state & kLineFraming) != 0 ? 1 : 0;
        remote.counts.parity += (state & kLineParity) != 0 ? 1 : 0;
        remote.counts.overrun += (state & kLineOverrun) != 0 ? 1 : 0;
        remote.counts.brk += (state & kLineBreak) != 0 ? 1 : 0;
    } else if (asked == kNotifyModemState) {
        const unsigned state = static_cast<unsigned>(remote.answered[asked]);
        remote.modem_state = state;
        remote.cts_changes += (state & kModemDeltaCts) != 0 ? 1 : 0;
        remote.dsr_changes += (state & kModemDeltaDsr) != 0 ? 1 : 0;
        remote.dcd_changes += (state & kModemDeltaDcd) != 0 ? 1 : 0;
        remote.ri_changes += (state & kModemEdgeRi) != 0 ? 1 : 0;
    } else if (asked == kSetControl) {
        const unsigned long control = remote.answered[asked];
        const unsigned line = Bit(control >= kControlDtrOn && control <= kControlDtrOff, kPortDtr) |
                              Bit(control >= kControlRtsOn && control <= kControlRtsOff, kPortRts);
        const bool on = control == kControlDtrOn || control == kControlRtsOn;
        if (line != 0) {
            remote.outputs = on ? remote.outputs | line : remote.outputs & ~line;
        }
    } else if (asked == kFlowSuspend) {
        remote.suspended = true;
    } else if (asked == kFlowResume) {
        remote.suspended = false;
    }
}

// Sends what is queued, as much as the socket takes now.
void Flush(PortRemote &remote) {
    while (remote.out_at < remote.out_len && !remote.ended && !remote.send_broken) {
        const ssize_t n = send(remote.fd, remote.out + remote.out_at,
                               remote.out_len - remote.out_at, MSG_NOSIGNAL);
        if (n > 0) {
            remote.out_at += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            remote.send_broken = true; // the reading side tells the end, after its text
            remote.out_at = remote.out_len = 0;
        } else {
            End(remote, strerror(errno));
        }
    }
    if (remote.out_at == remote.out_len) {
        remote.out_at = remote.out_len = 0;
    }
}

// Whether the connection has ended, for a call that writes: a failed send ends it.
bool Gone(PortRemote &remote) {
    if (remote.send_broken) {
        End(remote, kServerClosed);
    }
    return remote.ended;
}

// Room for received data, the data kept moved to the front.
size_t InRoom(PortRemote &remote) {
    if (remote.in_at == remote.in_len) {
        remote.in_at = remote.in_len = 0;
    } else if (remote.in_at > 0 && sizeof remote.in - remote.in_len < kReadBytes) {
        memmove(remote.in, remote.in + remote.in_at, remote.in_len - remote.in_at);
        remote.in_len -= remote.in_at;
        remote.in_at = 0;
    }
    return sizeof remote.in - remote.in_len;
}

// Takes in what the socket holds now, once: true when something came (or the end).
bool Pump(PortRemote &remote) {
    const size_t room = InRoom(remote);
    if (remote.ended || room == 0) {
        return false;
    }
    uint8_t raw[kReadBytes];
    // Marked, each byte may take two, and a break's mark three for a 7-byte command.
    const size_t most = remote.marks ? room / 2 : room;
    if (most == 0) {
        return false;
    }
    const ssize_t n = recv(remote.fd, raw, most < sizeof raw ? most : sizeof raw, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return false;
    }
    if (n <= 0) {
        End(remote, n == 0 || errno == ECONNRESET ? kServerClosed : strerror(errno));
        return true;
    }
    if (!remote.rfc2217) {
        memcpy(remote.in + remote.in_len, raw, static_cast<size_t>(n));
        remote.in_len = remote.reads_nothing ? 0 : remote.in_len + static_cast<size_t>(n);
        return true;
    }
    if (remote.marks) {
        // A byte at a time, so a break's mark lands between the data bytes around it.
        for (ssize_t i = 0; i < n && remote.codec.error == nullptr; ++i) {
            uint8_t byte = 0;
            if (TelnetDecode(&remote.codec, raw + i, 1, &byte) == 1) {
                remote.in[remote.in_len++] = byte;
                if (byte == kTelnetIac) {
                    remote.in[remote.in_len++] = byte; // a received 0xff, as PARMRK has it
                }
            }
        }
    } else {
        remote.in_len +=
            TelnetDecode(&remote.codec, raw, static_cast<size_t>(n), remote.in + remote.in_len);
    }
    if (remote.codec.error != nullptr) {
        char why[160];
        snprintf(why, sizeof why, "protocol error: %s", remote.codec.error);
        End(remote, why);
    }
    if (remote.reads_nothing) {
        remote.in_at = remote.in_len = 0;
    }
    Flush(remote);
    return true;
}

// Waits up to timeout_ms (-1: for ever) for the socket, and takes what it gives: to
// read when data is wanted and there is room, to send when something is queued. 1 when
// it did something, 0 when the time ran out, -1 with errno when the wait failed.
int Step(PortRemote &remote, int timeout_ms) {
    short events = 0;
    if (InRoom(remote) > 0) {
        events |= POLLIN;
    }
    if (remote.out_at < remote.out_len) {
        events |= POLLOUT;
    }
    struct pollfd socket = {remote.fd, events, 0};
    const int ready = poll(&socket, 1, timeout_ms);
    if (ready <= 0) {
        return ready;
    }
    if ((socket.revents & POLLOUT) != 0) {
        Flush(remote);
    }
    if ((socket.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (events & POLLIN) != 0) {
        Pump(remote);
    }
    return 1;
}

void Send(PortRemote &remote, uint8_t command, const uint8_t *value, size_t len) {
    uint8_t bytes[6 + 2 * 4];
    Queue(&remote, bytes, TelnetComPortCommand(command, value, len, bytes));
    Flush(remote);
}

// Sends setting at value (a rate in 4 bytes, the rest in one).
void SendSetting(PortRemote &remote, uint8_t setting, unsigned long value) {
    const uint8_t rate[] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    const uint8_t one = static_cast<uint8_t>(value);
    Send(remote, setting, setting == kSetBaudRate ? rate : &one, setting == kSetBaudRate ? 4 : 1);
}

// Waits for the count'th answer to setting, each wait up to timeout_ms: false when the
// connection ended or the time ran out.
bool AwaitAnswer(PortRemote &remote, uint8_t setting, unsigned count, int timeout_ms) {
    const long long deadline = NowMs() + timeout_ms;
    while (remote.answers[setting] < count && !remote.ended) {
        const int stepped = Step(remote, MsLeft(deadline));
        if (stepped == 0 || (stepped < 0 && errno != EINTR)) {
            return false;
        }
    }
    return remote.answers[setting] >= count;
}

// The value of setting that request asks for.
unsigned long Wanted(const PortRequest &request, uint8_t setting) {
    const PortFrame &frame = request.frame;
    switch (setting) {
    case kSetBaudRate:
        return request.baud;
    case kSetDataSize:
        return 5 + static_cast<unsigned long>(frame.data_bits);
    case kSetParity: {
        const uint8_t parity[] = {kParityNone, kParityEven, kParityOdd, kParityMark, kParitySpace};
        return parity[static_cast<int>(frame.parity)];
    }
    case kSetStopSize:
        return frame.stop_bits == PortStopBits::k2 ? kStopTwo : kStopOne;
    default: {
        const uint8_t flow[] = {kControlNoFlow, kControlHardFlow, kControlSoftFlow};
        return flow[static_cast<int>(frame.flow)];
    }
    }
}

PortSetting SettingOf(uint8_t setting) {
    switch (setting) {
    case kSetDataSize:
        return PortSetting::kDataBits;
    case kSetParity:
        return PortSetting::kParity;
    case kSetStopSize:
        return PortSetting::kStopBits;
    default:
        return PortSetting::kFlow;
    }
}

bool Near(unsigned long rate, unsigned long baud) {
    const unsigned long off = rate > baud ? rate - baud : baud - rate;
    return off * kRateTolerance <= baud;
}

// A set-up that did not come to a session: closes the socket.
PortResult Failed(PortResult result, PortRemote &remote, PortOutcome outcome, const char *why) {
    close(remote.fd);
    remote.fd = -1;
    result.outcome = outcome;
    result.port = Port();
    if (why != nullptr) {
        snprintf(result.reason, sizeof result.reason, "%s", why);
    }
    return result;
}

// The text of a server that refused the session: its data, a line, blanks for what
// would not print.
PortResult Refused(const PortResult &result, PortRemote &remote) {
    char text[kPortReasonBytes - 40];
    size_t at = 0;
    for (size_t i = remote.in_at; i < remote.in_len && at + 1 < sizeof text; ++i) {
        const uint8_t byte = remote.in[i];
        text[at++] = byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : ' ';
    }
    while (at > 0 && text[at - 1] == ' ') {
        --at;
    }
    text[at] = '\0';
    char why[kPortReasonBytes];
    snprintf(why, sizeof why, "refused by the device server: %s",
             at > 0 ? text : "it closed the connection");
    return Failed(result, remote, PortOutcome::kRemoteFailed, why);
}

// What ended a set-up, as its outcome.
PortResult Ended(const PortResult &result, PortRemote &remote, uint8_t setting) {
    if (remote.ended && !remote.answered_any && strcmp(remote.why, kServerClosed) == 0) {
        return Refused(result, remote);
    }
    char why[kPortReasonBytes];
    if (remote.ended) {
        snprintf(why, sizeof why, "%s", remote.why);
    } else {
        snprintf(why, sizeof why, "device server did not answer %s", kCommandNames[setting]);
    }
    return Failed(result, remote, PortOutcome::kRemoteFailed, why);
}

// tcp://: a server that ends the connection at once, before anything was written,
// refused it.
PortResult RawStart(PortResult result, PortRemote &remote) {
    const long long deadline = NowMs() + kRefusalMs;
    while (!remote.ended && InRoom(remote) > 0) {
        const int stepped = Step(remote, MsLeft(deadline));
        if (stepped == 0 || (stepped < 0 && errno != EINTR)) {
            break;
        }
    }
    if (remote.ended && strcmp(remote.why, kServerClosed) == 0) {
        return Refused(result, remote);
    } else if (remote.ended) {
        return Failed(result, remote, PortOutcome::kRemoteFailed, remote.why);
    }
    return result;
}

// The modem step of a port's set-up (port_modem.h), over RFC 2217.
PortOutcome ModemStep(PortRemote &remote, const PortRequest &request, PortResult *result);

// rfc2217://: the options offered, the current values asked and kept, each setting
// sent and its answer compared.
PortResult ComPortStart(const PortRequest &request, PortResult result, PortRemote &remote) {
    uint8_t greeting[kTelnetGreetingBytes];
    Queue(&remote, greeting,
          TelnetStart(&remote.codec, TelnetSink{Queue, ComPort, &remote}, greeting));
    static_assert(kControlAskFlow == 0, "each current value is asked for by the value 0");
    for (const uint8_t setting : kSettings) {
        SendSetting(remote, setting, 0);
    }
    unsigned long kept[kCommands] = {};
    for (const uint8_t setting : kSettings) {
        if (!AwaitAnswer(remote, setting, 1, request.connect_timeout_ms)) {
            return Ended(result, remote, setting);
        }
        kept[setting] = remote.answered[setting];
    }
    for (const uint8_t setting : kSettings) {
        SendSetting(remote, setting, Wanted(request, setting));
    }
    PortOutcome outcome = PortOutcome::kReady;
    for (const uint8_t setting : kSettings) {
        if (!AwaitAnswer(remote, setting, 2, request.connect_timeout_ms)) {
            return Ended(result, remote, setting);
        }
        const unsigned long got = remote.answered[setting];
        const unsigned long wanted = Wanted(request, setting);
        if (outcome != PortOutcome::kReady) {
            continue;
        } else if (setting == kSetBaudRate && !Near(got, wanted)) {
            outcome = PortOutcome::kCannotRun;
            result.nearest = got;
        } else if (setting != kSetBaudRate && got != wanted) {
            outcome = PortOutcome::kCannotTake;
            result.refused = SettingOf(setting);
        }
    }
    if (outcome == PortOutcome::kReady) {
        outcome = ModemStep(remote, request, &result);
        if (outcome == PortOutcome::kRemoteFailed) {
            return Failed(result, remote, outcome, nullptr);
        }
    }
    if (outcome != PortOutcome::kReady) {
        for (const uint8_t setting : kSettings) {
            SendSetting(remote, setting, kept[setting]);
        }
        for (const uint8_t setting : kSettings) {
            AwaitAnswer(remote, setting, 3, request.connect_timeout_ms);
        }
        return Failed(result, remote, outcome, nullptr);
    }
    const uint8_t line_mask = kLineErrors;
    const uint8_t modem_mask = 0;
    const uint8_t purge = kPurgeReceived;
    Send(remote, kSetLineStateMask, &line_mask, 1);
    Send(remote, kSetModemStateMask, &modem_mask, 1);
    Send(remote, kPurgeData, &purge, 1);
    remote.in_at = remote.in_len = 0; // what came before the purge, as tcflush
    if (remote.ended) {
        return Failed(result, remote, PortOutcome::kRemoteFailed, remote.why);
    }
    return result;
}

} // namespace

PortResult RemoteOpen(const PortRequest &request, const PortUrl &url) {
    PortResult result;
    PortRemote &remote = the_remote;
    char reason[kPortReasonBytes - 20];
    const int fd = RemoteConnect(url, request.connect_timeout_ms, reason, sizeof reason);
    result.opened = fd;
    if (fd < 0) {
        result.outcome = PortOutcome::kRemoteFailed;
        snprintf(result.reason, sizeof result.reason, "cannot connect: %s", reason);
        return result;
    }
    remote.~PortRemote();
    new (&remote) PortRemote();
    remote.fd = fd;
    remote.timeout_ms = request.connect_timeout_ms;
    remote.rfc2217 = url.kind == PortUrlKind::kRfc2217;
    if (request.descriptor_limit > 0 && fd >= request.descriptor_limit) {
        return Failed(result, remote, PortOutcome::kPastLimit, nullptr);
    }
    result.port.fd = fd;
    result.port.remote = &remote;
    result = remote.rfc2217 ? ComPortStart(request, result, remote) : RawStart(result, remote);
    // A sender never reads its port: what a server sends it (the far end's data, shared
    // with a listener on the same port) must not fill its buffers and hold the server.
    remote.reads_nothing = request.role == PortRole::kSender;
    remote.marks = request.marks && remote.rfc2217;
    return result;
}

int RemoteWait(PortRemote *remote, int timeout_ms) {
    const long long deadline = timeout_ms < 0 ? -1 : NowMs() + timeout_ms;
    while (remote->in_at == remote->in_len && !remote->ended) {
        const int stepped = Step(*remote, MsLeft(deadline));
        if (stepped <= 0) {
            return stepped;
        }
    }
    return 1;
}

ssize_t RemoteRead(PortRemote *remote, void *buf, size_t len) {
    if (remote->in_at == remote->in_len) {
        Pump(*remote);
    }
    const size_t held = remote->in_len - remote->in_at;
    if (held == 0) {
        errno = EAGAIN;
        return remote->ended ? 0 : -1;
    }
    const size_t n = held < len ? held : len;
    memcpy(buf, remote->in + remote->in_at, n);
    remote->in_at += n;
    return static_cast<ssize_t>(n);
}

PortQuiet RemoteAfterEmptyRead(PortRemote *remote, const char **why) {
    if (!remote->ended) {
        return PortQuiet::kTakenElsewhere;
    }
    *why = remote->why;
    return PortQuiet::kGone;
}

ssize_t RemoteWriteSome(PortRemote *remote, const void *buf, size_t len) {
    struct pollfd socket = {remote->fd, POLLIN, 0};
    if (poll(&socket, 1, 0) > 0) {
        Pump(*remote); // a suspend, or the end, may have come
    }
    Flush(*remote);
    if (Gone(*remote)) {
        errno = EPIPE;
        return -1;
    }
    const size_t room = sizeof remote->out - remote->out_len;
    const size_t take = room > kOutSpare ? (room - kOutSpare) / 2 : 0;
    if (remote->suspended || take == 0) {
        errno = EAGAIN;
        return -1;
    }
    const size_t n = len < take ? len : take;
    remote->out_len += remote->rfc2217 ? TelnetEscape(static_cast<const uint8_t *>(buf), n,
                                                      remote->out + remote->out_len)
                                       : (memcpy(remote->out + remote->out_len, buf, n), n);
    Flush(*remote);
    return static_cast<ssize_t>(n);
}

int RemoteWaitWritable(PortRemote *remote, int timeout_ms) {
    const long long deadline = timeout_ms < 0 ? -1 : NowMs() + timeout_ms;
    for (;;) {
        if (Gone(*remote)) {
            errno = EIO;
            return -1;
        }
        const size_t room = sizeof remote->out - remote->out_len;
        if (!remote->suspended && room > kOutSpare + 1) {
            return 1;
        }
        const int stepped = Step(*remote, MsLeft(deadline));
        if (stepped <= 0) {
            return stepped;
        }
    }
}

int RemoteWrite(PortRemote *remote, const void *buf, size_t len) {
    const uint8_t *next = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        const ssize_t n = RemoteWriteSome(remote, next, len);
        if (n > 0) {
            next += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        // Nothing taken: the server holds it (EAGAIN) until it takes more, or it is gone.
        const bool held = errno == EAGAIN;
        if (!held || (RemoteWaitWritable(remote, -1) < 0 && errno != EINTR)) {
            return -1;
        }
    }
    return 0;
}

void RemoteDrain(PortRemote *remote) {
    // Everything queued sent, then the end of the stream said and the server's close
    // awaited, so no byte written is lost to a reset.
    while (remote->out_at < remote->out_len && !remote->ended && !remote->send_broken) {
        if (Step(*remote, -1) < 0 && errno != EINTR) {
            return;
        }
    }
    shutdown(remote->fd, SHUT_WR);
    const long long deadline = NowMs() + kDrainMs;
    while (!remote->ended) {
        remote->in_at = remote->in_len = 0; // nothing reads it any more
        const int stepped = Step(*remote, MsLeft(deadline));
        if (stepped == 0 || (stepped < 0 && errno != EINTR)) {
            return;
        }
    }
}

bool RemoteErrorCounts(const PortRemote *remote, PortCounts *counts) {
    if (!remote->rfc2217) {
        return false;
    }
    *counts = remote->counts;
    return true;
}

const char *RemoteFailure(const PortRemote *remote, int error) {
    if (remote->ended) {
        return remote->why;
    }
    if (error == EPROTO && remote->refusal[0] != '\0') {
        return remote->refusal;
    }
    if (error == ETIMEDOUT) {
        return "device server did not answer SET-CONTROL";
    }
    return error == EPIPE || error == ECONNRESET ? kServerClosed : strerror(error);
}

// ---- The modem lines, through SET-CONTROL and NOTIFY-MODEMSTATE ----

namespace {

// The lines are looked at: the server is asked for every change of them from now on.
void AskForModemLines(PortRemote &remote) {
    if (!remote.modem_asked && !remote.ended) {
        remote.modem_asked = true;
        Send(remote, kSetModemStateMask, &kModemEverything, 1);
    }
}

// How a refusal of line set on, or off, is named.
PortModem Refusal(unsigned line, bool on) {
    return line == kPortDtr ? (on ? PortModem::kDtrOn : PortModem::kDtrOff)
                            : (on ? PortModem::kRtsOn : PortModem::kRtsOff);
}

// Sets one output line and waits for the server's answer: 0, or -1 with errno
// (ETIMEDOUT: no answer; EPROTO: it answered another state, said in remote.refusal;
// EIO: the connection ended).
int SetOutput(PortRemote &remote, unsigned line, bool on) {
    const uint8_t value = line == kPortDtr ? (on ? kControlDtrOn : kControlDtrOff)
                                           : (on ? kControlRtsOn : kControlRtsOff);
    Send(remote, kSetControl, &value, 1);
    if (!AwaitAnswer(remote, kSetControl, remote.answers[kSetControl] + 1, remote.timeout_ms)) {
        errno = remote.ended ? EIO : ETIMEDOUT;
        return -1;
    }
    if (((remote.outputs & line) != 0) != on) {
        snprintf(remote.refusal, sizeof remote.refusal, "port cannot take %s",
                 PortModemRefusal(Refusal(line, on)));
        errno = EPROTO;
        return -1;
    }
    return 0;
}

void SleepMs(unsigned ms) {
    struct timespec pause = {static_cast<time_t>(ms / 1000),
                             static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Sets line on or off in the set-up: kReady, kCannotTake (with the refusal), or
// kRemoteFailed (with the reason).
PortOutcome SetUpOutput(PortRemote &remote, unsigned line, bool on, PortResult *result) {
    if (SetOutput(remote, line, on) == 0) {
        return PortOutcome::kReady;
    }
    if (errno == EPROTO) {
        result->refused_modem = Refusal(line, on);
        return PortOutcome::kCannotTake;
    }
    snprintf(result->reason, sizeof result->reason, "%s",
             remote.ended ? remote.why : "device server did not answer SET-CONTROL");
    return PortOutcome::kRemoteFailed;
}

int SetOutputs(PortRemote *remote, unsigned lines, bool on) {
    const unsigned outputs[] = {kPortDtr, kPortRts};
    for (const unsigned line : outputs) {
        // cppcheck-suppress useStlAlgorithm
        if ((lines & line) != 0 && SetOutput(*remote, line, on) != 0) {
            return -1;
        }
    }
    return 0;
}

// DTR and RTS, each read back from the server's answer, then the pulse and the break,
// as port_modem.h takes them on a local port. RS-485 is the local port's alone.
PortOutcome ModemStep(PortRemote &remote, const PortRequest &request, PortResult *result) {
    if (request.rs485.enabled) {
        result->refused_modem = PortModem::kRs485;
        return PortOutcome::kCannotTake;
    }
    const struct {
        unsigned line;
        PortLevel level;
    } outputs[] = {{kPortDtr, request.dtr}, {kPortRts, request.rts}};
    for (const auto &output : outputs) {
        const PortOutcome outcome =
            output.level == PortLevel::kAsOpened
                ? PortOutcome::kReady
                : SetUpOutput(remote, output.line, output.level == PortLevel::kOn, result);
        if (outcome != PortOutcome::kReady) {
            return outcome;
        }
    }
    if (request.pulse_line != 0) {
        PortOutcome outcome = SetUpOutput(remote, request.pulse_line, false, result);
        if (outcome != PortOutcome::kReady) {
            return outcome;
        }
        SleepMs(request.pulse_ms);
        outcome = SetUpOutput(remote, request.pulse_line, true, result);
        if (outcome != PortOutcome::kReady) {
            return outcome;
        }
    }
    if (request.break_ms != 0) {
        const uint8_t on = kControlBreakOn;
        const uint8_t off = kControlBreakOff;
        Send(remote, kSetControl, &on, 1);
        SleepMs(request.break_ms);
        Send(remote, kSetControl, &off, 1);
    }
    return PortOutcome::kReady;
}

} // namespace

int RemoteLinesGet(PortRemote *remote, unsigned *lines) {
    if (!remote->rfc2217) {
        errno = ENOTTY;
        return -1;
    }
    AskForModemLines(*remote);
    const unsigned state = remote->modem_state;
    *lines = remote->outputs | Bit((state & kModemCts) != 0, kPortCts) |
             Bit((state & kModemDsr) != 0, kPortDsr) | Bit((state & kModemDcd) != 0, kPortDcd) |
             Bit((state & kModemRi) != 0, kPortRi);
    return 0;
}

int RemoteLinesRaise(PortRemote *remote, unsigned lines) {
    if (!remote->rfc2217) {
        errno = ENOTTY;
        return -1;
    }
    return SetOutputs(remote, lines, true);
}

int RemoteLinesDrop(PortRemote *remote, unsigned lines) {
    if (!remote->rfc2217) {
        errno = ENOTTY;
        return -1;
    }
    return SetOutputs(remote, lines, false);
}

int RemoteLinesWait(PortRemote *, unsigned) {
    // The server's word on the lines comes in the stream the reader takes: a second
    // thread cannot wait on it, so the lines are looked at after the reader's waits.
    errno = ENOTTY;
    return -1;
}

bool RemoteLinesChanges(PortRemote *remote, PortLineChanges *changes) {
    if (!remote->rfc2217) {
        return false;
    }
    AskForModemLines(*remote);
    changes->cts = remote->cts_changes;
    changes->dsr = remote->dsr_changes;
    changes->dcd = remote->dcd_changes;
    changes->ri = remote->ri_changes;
    return true;
}

int RemoteBreak(PortRemote *remote, bool on) {
    if (!remote->rfc2217) {
        errno = ENOTTY;
        return -1;
    }
    const uint8_t value = on ? kControlBreakOn : kControlBreakOff;
    Send(*remote, kSetControl, &value, 1);
    return 0;
}

void RemoteClose(PortRemote *remote) {
    close(remote->fd);
    remote->fd = -1;
}
