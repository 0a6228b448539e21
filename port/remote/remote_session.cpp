// SPDX-License-Identifier: MIT
// The session of a port on another machine, either kind: its slot, its buffers, the
// socket's reads and sends, the release's last words, and the close.
#include "port/remote/port_remote.h"

#include "port/clock.h"
#include "port/remote/remote_connect.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const long long kReleaseMs = 500; // the longest a release waits to send its last words

// A slot: free, being taken, or a session's (connected or connecting).
enum SlotUse : int { kFree, kTaking, kHeld };

// The sessions, built in their slot's storage as each is taken: storage never touched
// costs no memory.
std::atomic<int> uses[kPortSlots];
// Aligned for RemoteSession, and as each row is exactly one session long, every row is aligned
// too.
alignas(RemoteSession) unsigned char storage[kPortSlots][sizeof(RemoteSession)];

RemoteSession &SessionIn(size_t slot) {
    return *reinterpret_cast<RemoteSession *>(storage[slot]);
}

RemoteSession &Session(void *state) {
    return *static_cast<RemoteSession *>(state);
}

// A new session in a free slot, held from now on; nullptr when every one is taken.
RemoteSession *TakeSlot() {
    for (size_t slot = 0; slot < kPortSlots; ++slot) {
        int free = kFree;
        // Only one thread can win a slot. A failed exchange writes the value it found into free,
        // which is why free is set afresh for each slot.
        if (uses[slot].compare_exchange_strong(free, kTaking)) {
            void *place = storage[slot];
            RemoteSession *session = new (place) RemoteSession();
            // Only now may RemoteReleaseAll look at the slot: while it said kTaking, the session
            // was not yet built.
            uses[slot] = kHeld;
            return session;
        }
    }
    return nullptr;
}

void GiveSlot(RemoteSession &session) {
    // The slot's number comes from the session's distance to the start of the storage: a session 2
    // * sizeof storage[0] bytes in is slot 2.
    const size_t slot =
        static_cast<size_t>(reinterpret_cast<unsigned char *>(&session) - storage[0]) /
        sizeof storage[0];
    // From here another thread may build its session in this storage, so the caller must be done
    // with this one.
    uses[slot] = kFree;
}

// Marks the queue as being changed or sent, for the release; while a break is under
// way the ending signals are held off meanwhile, so a release in this thread never finds
// it half changed.
class Changing {
  public:
    explicit Changing(RemoteSession &session) : session_(session) {
        // Decided once and remembered: SessionFlush can clear in_break while its Changing is
        // alive, and the destructor must still restore the mask that was replaced here.
        held_ = session.in_break != 0;
        if (held_) {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, &was_);
        }
        // Raised after the signals are blocked and lowered before they are let in again, so a
        // handler in this thread does not find a mark of its own thread's and wait for it in vain.
        // It is a count, as marks may overlap.
        session_.changing = session_.changing + 1;
    }
    ~Changing() {
        session_.changing = session_.changing - 1;
        if (held_) {
            pthread_sigmask(SIG_SETMASK, &was_, nullptr);
        }
    }
    Changing(const Changing &) = delete;
    Changing &operator=(const Changing &) = delete;

  private:
    RemoteSession &session_;
    bool held_ = false;
    sigset_t was_;
};

} // namespace

// Takes one read's worth from the socket through the wire's codec. True when something came of it,
// bytes or the session's end; false when there is nothing to read now, no room, or the session had
// already ended.
bool SessionPump(RemoteSession &session) {
    const size_t room = SessionInRoom(session);
    if (session.ended || room == 0) {
        return false;
    }
    uint8_t raw[kRemoteReadBytes];
    // Marked, each byte may take two, and a break's mark three for a 7-byte command.
    const size_t most = session.marks ? room / 2 : room;
    if (most == 0) {
        return false;
    }
    // With marks on and 10 bytes of room, at most 5 are read, so the buffer holds them even if
    // each one doubles.
    const ssize_t n = recv(session.fd, raw, most < sizeof raw ? most : sizeof raw, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return false;
    }
    // While held_until is set, a close by the server counts as its refusal, and what it sent
    // before closing becomes the reason. That text must still be in the buffer, so it is read
    // before anything clears it.
    if (n <= 0 && session.held_until != 0 && (n == 0 || errno == ECONNRESET)) {
        char why[kPortReasonBytes];
        SessionRefusal(session, why, sizeof why); // an end at the start refuses
        SessionEnd(session, why);
        session.refused = true;
        return true;
    }
    if (n <= 0) {
        SessionEnd(session, n == 0 || errno == ECONNRESET ? kRemoteServerClosed : strerror(errno));
        return true;
    }
    session.wire->take(session, raw, static_cast<size_t>(n));
    // Decoded first and dropped afterwards: the codec has to see the whole stream, since the
    // server's answers come in it too.
    if (session.reads_nothing && session.held_until == 0) {
        session.in_at = session.in_len = 0;
    }
    // Decoding may have queued replies to the server; they go out now and do not wait for the next
    // write.
    SessionFlush(session);
    return true;
}

bool SessionGone(RemoteSession &session) {
    // The server may have sent its reason before the connection broke, so during the start what is
    // pending is read first. The loop stops when a read brings nothing or ends the session.
    while (session.send_broken && session.held_until != 0 && SessionPump(session)) {
    }
    if (session.send_broken) {
        // Has no effect if the reads above already ended the session, as SessionEnd keeps the
        // first reason.
        SessionEnd(session, kRemoteServerClosed);
    }
    return session.ended;
}

namespace {

// Sends len bytes whole, waiting until deadline at most: async-signal-safe.
size_t SendWhole(int fd, const uint8_t *bytes, size_t len, long long deadline) {
    size_t sent = 0;
    while (sent < len) {
        // The send is tried before the clock is looked at, so bytes the socket can take at once go
        // even when the deadline has passed.
        const ssize_t n = send(fd, bytes + sent, len - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        struct pollfd out = {fd, POLLOUT, 0};
        const int left = ClockMsUntil(deadline);
        if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || left == 0 ||
            (poll(&out, 1, left) < 0 && errno != EINTR)) {
            break;
        }
    }
    return sent;
}

} // namespace

RemoteSession *SessionOpen(const PortRequest &request, const PortUrl &url, const PortOps *ops,
                           const RemoteWire *wire, PortResult *result) {
    // The slot comes before the connect, so a full table fails without the server seeing a
    // connection.
    RemoteSession *session = TakeSlot();
    if (session == nullptr) {
        result->outcome = PortOutcome::kRemoteFailed;
        snprintf(result->reason, sizeof result->reason, "cannot connect: %s", strerror(EMFILE));
        return nullptr;
    }
    // Shorter than a full reason, to leave room for the "cannot connect: " put before it.
    char reason[kPortReasonBytes - 20];
    const int fd = RemoteConnect(url, request.connect_timeout_ms, reason, sizeof reason);
    result->opened = fd;
    if (fd < 0) {
        // Only the slot is given back: SessionClose would also close a descriptor, and there is
        // none yet.
        GiveSlot(*session);
        result->outcome = PortOutcome::kRemoteFailed;
        snprintf(result->reason, sizeof result->reason, "cannot connect: %s", reason);
        return nullptr;
    }
    session->ops = ops;
    session->wire = wire;
    session->fd = fd;
    session->timeout_ms = request.connect_timeout_ms;
    // Descriptors count from 0, so with a limit of 1024, 1023 passes and 1024 is closed again. A
    // limit of 0 or less turns the check off.
    if (request.descriptor_limit > 0 && fd >= request.descriptor_limit) {
        *result = SessionFailed(*result, *session, PortOutcome::kPastLimit, nullptr);
        return nullptr;
    }
    result->port = SessionPort(*session);
    return session;
}

Port SessionPort(RemoteSession &session) {
    Port port;
    port.ops = session.ops;
    port.state = &session;
    return port;
}

PortResult SessionFailed(PortResult result, RemoteSession &session, PortOutcome outcome,
                         const char *why) {
    // Closes the session and frees its slot, so callers must not use it afterwards. The result is
    // a copy that keeps what was already filled in, such as opened or nearest; a null why keeps
    // its reason as well.
    SessionClose(&session);
    result.outcome = outcome;
    result.port = Port();
    if (why != nullptr) {
        snprintf(result.reason, sizeof result.reason, "%s", why);
    }
    return result;
}

PortResult SessionRefused(const PortResult &result, RemoteSession &session) {
    char why[kPortReasonBytes];
    SessionRefusal(session, why, sizeof why);
    return SessionFailed(result, session, PortOutcome::kRemoteFailed, why);
}

void SessionRefusal(const RemoteSession &session, char *why, size_t size) {
    char text[kPortReasonBytes - 40];
    size_t at = 0;
    // Bytes that do not print become spaces and trailing ones are cut: "port busy\r\n" is shown as
    // "port busy". If nothing is left, the reason says that the server closed the connection.
    for (size_t i = session.in_at; i < session.in_len && at + 1 < sizeof text; ++i) {
        const uint8_t byte = session.in[i];
        text[at++] = byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : ' ';
    }
    while (at > 0 && text[at - 1] == ' ') {
        --at;
    }
    text[at] = '\0';
    snprintf(why, size, "refused by the device server: %s",
             at > 0 ? text : "it closed the connection");
}

void SessionEnd(RemoteSession &session, const char *why) {
    // The first reason stays, since later errors are mostly its consequences. The text is copied,
    // as callers pass buffers from their own stack.
    if (!session.ended) {
        session.ended = true;
        snprintf(session.why_text, sizeof session.why_text, "%s", why);
        session.why = session.why_text;
    }
}

void SessionQueue(void *context, const uint8_t *bytes, size_t len) {
    RemoteSession &session = Session(context);
    const Changing changing(session);
    // Bytes already sent are dropped from the front only when the tail is too short. In a buffer
    // of 100 with out_at 60 and out_len 90, 20 more do not fit; the 30 unsent move to the front
    // and out_len becomes 50.
    if (session.out_at > 0 && session.out_len + len > sizeof session.out) {
        memmove(session.out, session.out + session.out_at, session.out_len - session.out_at);
        session.out_len -= session.out_at;
        session.out_at = 0;
    }
    // Goes in whole or not at all, so that no command is cut in the middle of the stream.
    if (session.out_len + len <= sizeof session.out) {
        memcpy(session.out + session.out_len, bytes, len);
        session.out_len += len;
    }
}

void SessionQueueData(RemoteSession &session, const uint8_t *data, size_t n) {
    const Changing changing(session);
    // The room is not checked here: the caller must know that the bytes fit in the form put gives
    // them, which can be longer than n.
    session.out_len += session.wire->put(data, n, session.out + session.out_len);
}

void SessionFlush(RemoteSession &session) {
    const Changing changing(session);
    while (session.out_at < session.out_len && !session.ended && !session.send_broken) {
        const ssize_t n = send(session.fd, session.out + session.out_at,
                               session.out_len - session.out_at, MSG_NOSIGNAL);
        if (n > 0) {
            session.out_at += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket is full: the rest stays queued, and SessionStep asks for POLLOUT as long
            // as it does.
            return;
        } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
            session.send_broken = true; // the reading side tells the end, after its text
            session.out_at = session.out_len = 0;
        } else {
            SessionEnd(session, strerror(errno));
        }
    }
    // A break counts as over only once the queue is empty with its end in it; until then in_break
    // stays set and a release still sends the break's end itself.
    if (session.out_at == session.out_len) {
        session.out_at = session.out_len = 0;
        session.in_break = session.break_ending ? 0 : session.in_break;
        session.break_ending = false;
    }
}

// More than a question: it may empty the buffer or move its bytes, so values of in_at and in_len
// read before the call no longer hold.
size_t SessionInRoom(RemoteSession &session) {
    if (session.held_until != 0 && ClockMsUntil(session.held_until) == 0) {
        session.held_until = 0; // the start is over: what a sender was sent goes
        session.in_at = session.in_len = session.reads_nothing ? 0 : session.in_at;
    }
    // During the start only the server's answers matter, so a buffer filled with line data is
    // thrown away; otherwise there would be no room to read on and the answers behind it would
    // never be reached.
    if (session.in_at == session.in_len ||
        (session.starting && session.in_len == sizeof session.in)) {
        session.in_at = session.in_len = 0;
    } else if (session.in_at > 0 && sizeof session.in - session.in_len < kRemoteReadBytes) {
        // Moved only when less than one read fits behind the data, which spares a copy on most
        // calls.
        memmove(session.in, session.in + session.in_at, session.in_len - session.in_at);
        session.in_len -= session.in_at;
        session.in_at = 0;
    }
    return sizeof session.in - session.in_len;
}

int SessionStep(RemoteSession &session, int timeout_ms) {
    short events = 0;
    // Without room POLLIN is not asked for, as poll would return at once again and again for bytes
    // nobody can take.
    if (SessionInRoom(session) > 0) {
        events |= POLLIN;
    }
    if (session.out_at < session.out_len) {
        events |= POLLOUT;
    }
    struct pollfd socket = {session.fd, events, 0};
    const int ready = poll(&socket, 1, timeout_ms);
    // 0 when the time ran out, -1 with poll's errno, which callers check for EINTR.
    if (ready <= 0) {
        return ready;
    }
    if ((socket.revents & POLLOUT) != 0) {
        SessionFlush(session);
    }
    // A hang-up or error is left to SessionPump, whose recv delivers the bytes still pending
    // before it reports the end.
    if ((socket.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (events & POLLIN) != 0) {
        SessionPump(session);
    }
    return 1;
}

void SessionSendNow(RemoteSession &session, const uint8_t *bytes, size_t len) {
    // One deadline for all that follows: if waiting for the other thread takes 200 ms, 300 are
    // left for both sends.
    const long long deadline = ClockNowMs() + kReleaseMs;
    while (session.changing != 0 && ClockMsUntil(deadline) > 0) {
        ClockSleepMs(1); // another thread is sending: it soon has
    }
    const int fd = session.fd;
    // Still marked after the wait, the queue may be half changed, so nothing is sent from it.
    if (session.changing != 0 || fd < 0 || session.ended || session.send_broken) {
        return;
    }
    // The queue goes first, and the last bytes only if all of it went: a command may be partly
    // sent, and bytes put in its middle would be read as part of it.
    const size_t queued = session.out_len - session.out_at;
    const size_t sent = SendWhole(fd, session.out + session.out_at, queued, deadline);
    session.out_at += sent;
    if (sent == queued) {
        SendWhole(fd, bytes, len, deadline);
    }
}

void RemoteReleaseAll() {
    for (size_t slot = 0; slot < kPortSlots; ++slot) {
        // A slot being taken is passed over, as its session may not be built yet.
        if (uses[slot] == kHeld) {
            RemoteSession &session = SessionIn(slot);
            session.ops->release(&session);
        }
    }
}

void SessionClose(void *state) {
    RemoteSession &session = Session(state);
    const int fd = session.fd;
    // Cleared before the close, so that SessionSendNow does not pick up a number the system may
    // already have given to another file. The slot goes last, once nothing here needs the session.
    session.fd = -1;
    close(fd);
    GiveSlot(session);
}
