// SPDX-License-Identifier: MIT
// port_remote.h - the port module's own: a port on another machine behind the calls of
// port.h (port_url.h names it), as two kinds (port_kind.h) over one session.
//
// Opening one connects (remote_connect.h) and takes no lock: the server owns the port.
// Over rfc2217:// the Telnet layer (telnet_codec.h) offers its options, asks each
// current value (speed, data size, parity, stop size, flow control) and keeps the
// answers, then sets each one and takes the server's answer as the read-back: a value
// other than the one asked for is refused in a local port's words, and the values kept
// are sent back. The modem step follows (port_modem.h). Then it asks for the line errors
// alone (SET-LINESTATE-MASK), none of the modem lines (SET-MODEMSTATE-MASK), and has the
// server discard what it received (PURGE-DATA), as a local port's pending input is
// discarded; neither waits for an answer. Over tcp:// nothing is set; a connection that
// ends within kRefusalMs with nothing of it read is a refusal, its text the reason, never
// data. A receiver's open waits that long; a sender's session starts at once, what comes
// meanwhile kept for the refusal's text, and a refusal seen later fails its writes with
// ECONNREFUSED. A connection that ends before the first COM-PORT-OPTION answer is one too.
// The drain sends all that was written, then over rfc2217:// asks the current speed and
// awaits the answer (up to the connect timeout), since a server answers once every byte
// before the request has reached its port; then it ends the stream and awaits the close.
//
// In a session, reading and writing go through its wire: over rfc2217:// the codec,
// data in and out exact, 0xFF included; FLOWCONTROL-SUSPEND holds what is written until
// FLOWCONTROL-RESUME comes; each NOTIFY-LINESTATE with an error bit adds one to that
// count. Over tcp:// the bytes as they are. Every write is sent with MSG_NOSIGNAL, so a
// closed peer is a failed write. A sender's port (PortRole kSender) drops the data it
// receives, since nothing reads it: a server that gives the far end's data to every
// client must not be held up by it. Each session is a slot of its own (kPortSlots).
//
// The modem lines over RFC 2217: DTR and RTS set through SET-CONTROL, each waiting for
// the server's answer as its read-back (another state: EPROTO, "port cannot take DTR
// on"; none within the timeout: ETIMEDOUT); the inputs as NOTIFY-MODEMSTATE last told
// them, in the stream the reader takes, asked for (SET-MODEMSTATE-MASK) once they are
// first looked at, so they cannot be waited for on a thread of their own (ENOTTY); the
// break through SET-CONTROL, unanswered, and ended by PortRelease with a SET-CONTROL
// break-off sent after whatever the session had begun to send. Over tcp:// there are
// none (ENOTTY). Called from the thread that reads and writes the port. With
// PortRequest.marks, what is read is marked as port_marks.h reads it: 0xff doubled, and
// a break NOTIFY-LINESTATE tells as 0xff 0 0 where it came.
#ifndef PORT_REMOTE_H
#define PORT_REMOTE_H

#include "port/port.h"
#include "port/port_kind.h"
#include "port/remote/telnet_codec.h"

#include <atomic>
#include <csignal>
#include <stddef.h>
#include <stdint.h>

inline constexpr size_t kRemoteInBytes = 16384;  // data received and not yet read
inline constexpr size_t kRemoteOutBytes = 16384; // bytes to send, answers among them
inline constexpr size_t kRemoteOutSpare = 1024;  // of those, kept for the codec's answers
inline constexpr size_t kRemoteReadBytes = 4096; // the most one receive takes
inline constexpr size_t kRemoteCommands = 13;    // RFC 2217's commands, SIGNATURE to PURGE-DATA

inline constexpr char kRemoteServerClosed[] = "the device server closed the connection";

struct RemoteSession;

// How a session's bytes travel: through the Telnet codec, or as they are.
struct RemoteWire {
    // Takes the n bytes received into the session's data (room for twice n).
    void (*take)(RemoteSession &session, const uint8_t *raw, size_t n);
    // Writes n bytes of data into out (room for twice n); gives the count.
    size_t (*put)(const uint8_t *in, size_t n, uint8_t *out);
};

struct RemoteSession {
    const PortOps *ops = nullptr;
    const RemoteWire *wire = nullptr;
    volatile sig_atomic_t fd = -1;
    TelnetCodec codec;
    uint8_t in[kRemoteInBytes];
    size_t in_at = 0, in_len = 0;
    uint8_t out[kRemoteOutBytes];
    size_t out_at = 0, out_len = 0;
    volatile sig_atomic_t changing = 0; // the queue is being changed or sent: the release waits
    volatile sig_atomic_t in_break = 0; // a break is under way, or about to start
    bool break_ending = false;          // its end is queued: once sent, none is under way
    bool send_broken = false;           // a send failed: the server closed; what it said first is
                                        // still read
    bool ended = false;                 // the connection ended, or broke: why says how
    const char *why = nullptr;          // "the device server closed the connection", ...
    char why_text[kPortReasonBytes] = "";
    bool reads_nothing = false; // the sender's: data received is dropped
    long long held_until = 0;   // tcp://'s sender: until then what comes is kept, and an end
                                // with it is a refusal, its text the reason
    bool refused = false;       // the session ended so: writes fail with ECONNREFUSED
    bool starting = false;      // RFC 2217's set-up: data that fills the room is dropped, as
                                // the purge that ends it would drop it, so a busy line cannot
                                // hold up the answers read behind it
    bool marks = false;         // what is read is marked as PARMRK marks it (port_marks.h): 0xff
                                // doubled, a NOTIFY-LINESTATE break as 0xff 0 0 in its place
    bool suspended = false;     // FLOWCONTROL-SUSPEND, until RESUME
    unsigned answers[kRemoteCommands] = {};       // how many answers of each command came
    unsigned long answered[kRemoteCommands] = {}; // the last value of each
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

// Connects a session of ops over wire for request to url, in a slot of its own: the
// session, or nullptr with the refusal in *result (kRemoteFailed, kPastLimit).
RemoteSession *SessionOpen(const PortRequest &request, const PortUrl &url, const PortOps *ops,
                           const RemoteWire *wire, PortResult *result);

// The port of a session.
Port SessionPort(RemoteSession &session);

// Ends a set-up that did not come to a session: closes it, gives its slot back, and
// gives result with outcome and (unless nullptr) why as the reason.
PortResult SessionFailed(PortResult result, RemoteSession &session, PortOutcome outcome,
                         const char *why);
// A server that refused the session: its text, a line, as the reason.
PortResult SessionRefused(const PortResult &result, RemoteSession &session);
// Writes "refused by the device server: " and the server's text (what came and was not
// read, as a line) into why.
void SessionRefusal(const RemoteSession &session, char *why, size_t size);

// The session ends, for why (the first reason stays).
void SessionEnd(RemoteSession &session, const char *why);
// Queues len bytes to send, ahead of any data still to be queued (a TelnetSink's answer).
void SessionQueue(void *session, const uint8_t *bytes, size_t len);
// Queues n bytes of data to send, as the wire puts them (room checked by the caller).
void SessionQueueData(RemoteSession &session, const uint8_t *data, size_t n);
// Sends what is queued, as much as the socket takes now.
void SessionFlush(RemoteSession &session);
// Room for received data, the data kept moved to the front (once a tcp:// sender's start
// is over, what it kept is dropped).
size_t SessionInRoom(RemoteSession &session);
// Takes in what the socket holds now, once: true when something came (or the end).
bool SessionPump(RemoteSession &session);
// Whether the connection has ended, for a call that writes: a failed send ends it (at
// a tcp:// sender's start, after what the server said and its end are taken in).
bool SessionGone(RemoteSession &session);
// Waits up to timeout_ms (-1: for ever) for the socket, and takes what it gives: to
// read when there is room, to send when something is queued. 1 when it did something,
// 0 when the time ran out, -1 with errno when the wait failed.
int SessionStep(RemoteSession &session, int timeout_ms);

// Sends everything queued, waiting as long as it takes: false when a stop cut it short.
bool SessionSendQueued(RemoteSession &session);

// Sends the queued bytes the session had begun to send, then len bytes, from a signal
// handler too: no byte of it lands inside a half-sent command. Waits a bounded while.
void SessionSendNow(RemoteSession &session, const uint8_t *bytes, size_t len);

// The calls of port.h both kinds answer the same way (port_kind.h's PortOps).
int SessionWait(void *state, int timeout_ms);
ssize_t SessionRead(void *state, void *buf, size_t len);
PortQuiet SessionAfterEmptyRead(void *state, const char **why);
int SessionWrite(void *state, const void *buf, size_t len);
ssize_t SessionWriteSome(void *state, const void *buf, size_t len);
int SessionWaitWritable(void *state, int timeout_ms);
bool SessionRealRate(void *state, const char *path);
void SessionDrain(void *state); // what is queued sent; the session goes on

// The last of a session, once what is queued has gone: the end of the stream said, and
// the server's close awaited (kDrainMs at the longest).
void SessionEndStream(RemoteSession &session);
int SessionRs485Set(void *state, const PortRs485 &rs485);
int SessionRs485Get(void *state, PortRs485 *rs485);
PortOutcome SessionSetUpFailed(void *state, int error, PortResult *result);
const char *SessionFailure(void *state, int error);
bool SessionSharedWithPartner(void *state, PortRole role);
size_t SessionPollEntries(void *state, short events, struct pollfd *entries, bool *now);
short SessionPollReady(void *state, short events, const struct pollfd *entries);
void SessionClose(void *state);

#endif
