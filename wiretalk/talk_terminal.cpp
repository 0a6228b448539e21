// SPDX-License-Identifier: MIT
#include "wiretalk/talk_terminal.h"

#include "console/await_port.h"
#include "console/console.h"
#include "console/console_keys.h"
#include "console/log_file.h"
#include "console/view_options.h"
#include "port/clock.h"
#include "wiretalk/talk_escape.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <unistd.h>

namespace {

const size_t kReadBytes = 4096;    // one read of the port, or of the keys
const size_t kMostKeyBytes = 2;    // what one key may put in the queue (Enter as CR LF)
const size_t kProgressBytes = 200; // one progress line
const int kFailureStatus = 1;
const unsigned char kEscapeKey = static_cast<unsigned char>(kTerminalEscape);

Terminal term; // one terminal a process; static, as its buffers are large

// The start line: "wiretalk: /dev/ttyUSB0 at 115200 8N1; Ctrl-T ? for help".
void SayStart(const TalkChoices &chosen) {
    char frame[kTerminalSayBytes];
    TerminalFrame(chosen, frame, sizeof frame);
    fprintf(stderr, "%s: %s; Ctrl-T ? for help\n", kTalkProgram, frame);
}

// The program ends: the console put back first, so the last words stand as usual.
[[noreturn]] void End(int status, const char *why) {
    ConsoleFlushOrEnd();
    ReceivedViewOwnLine(&term.view, stderr);
    ConsoleKeysRestore();
    if (why != nullptr) {
        fprintf(stderr, "%s: %s: %s\n", kTalkProgram, term.session->chosen.device, why);
    }
    if (status == 0) {
        PortFinish(term.session->port); // what was typed last has gone
    }
    exit(status);
}

// The port is gone, as why says: the end, or under -r said and waited for with the
// console put back, then taken up again as it was set up at the start.
void Gone(const char *why) {
    TalkSession &session = *term.session;
    if (!session.chosen.reconnect) {
        End(kFailureStatus, why);
    }
    ConsoleFlushOrEnd();
    ReceivedViewOwnLine(&term.view, stderr);
    ConsoleKeysRestore();
    fprintf(stderr, "%s: %s: %s\n", kTalkProgram, session.chosen.device, why);
    if (term.file.fd >= 0) { // the rest of a file being sent is not sent to the next
        char line[kProgressBytes];
        SendProgressEnd(&term.file.progress, term.file.sent, ClockNowNs(), line, sizeof line);
        fputs(line, stderr);
        close(term.file.fd);
        term.file.fd = -1;
        term.file.length = term.file.at = 0;
    }
    PortCounts counted; // what this port counted is kept for the status
    if (LineErrorsSince(term.errors, session.port, &counted)) {
        TerminalCountsAdd(&term.earlier, counted);
    }
    PortClose(&session.port);
    PortRequest request = session.request; // --pulse and --break went with the first open
    request.pulse_line = 0;
    request.break_ms = 0;
    session.port = ConsoleAwaitPort(kTalkProgram, request, false, &session.said);
    LineErrorsStart(&term.errors, session.port);
    term.queued = 0; // what was typed for the port that went is not sent to the next
    SayStart(session.chosen);
    if (ConsoleKeysAgain() != 0) {
        End(kFailureStatus, strerror(errno));
    }
}

// What arrived: counted, logged exactly, shown.
void Arrived(const char *buf, size_t len) {
    const TalkSession &session = *term.session;
    term.received += len;
    if (session.log_fd >= 0 && LogFileWrite(session.log_fd, buf, len) != 0) {
        const int error = errno;
        ConsoleFlushOrEnd();
        ReceivedViewOwnLine(&term.view, stderr);
        ConsoleKeysRestore();
        fprintf(stderr, "%s: %s: %s\n", kTalkProgram, session.chosen.log, strerror(error));
        exit(kFailureStatus);
    }
    ReceivedArrival at;
    clock_gettime(CLOCK_REALTIME, &at.wall);
    at.steady_ns = ClockNowNs();
    ReceivedViewShow(&term.view, buf, len, at, stdout);
    ConsoleFlushOrEnd();
}

// One read of the port; false when it went (said, and under -r back again).
bool ReadPort(int *readable_yet_empty) {
    char buf[kReadBytes];
    const ssize_t len = PortRead(term.session->port, buf, sizeof buf);
    const int error = errno;
    const char *why = nullptr;
    if (len > 0) {
        *readable_yet_empty = 0;
        Arrived(buf, static_cast<size_t>(len));
    } else if (ReadGone(term.session->port, len, error, readable_yet_empty, nullptr, &why)) {
        *readable_yet_empty = 0;
        Gone(why);
        return false;
    }
    return true;
}

// One typed key (not Ctrl-T's command): queued for the port, Enter as --eol says, and
// shown under --local-echo.
void Key(unsigned char key) {
    const TalkChoices &chosen = term.session->chosen;
    const char *bytes = reinterpret_cast<const char *>(&key);
    size_t len = 1;
    if (key == '\r') {
        bytes = chosen.eol == TalkEol::kAsRead ? "\r" : TalkEolBytes(chosen.eol);
        len = strlen(bytes);
    }
    memcpy(term.queue + term.queued, bytes, len);
    term.queued += len;
    if (chosen.local_echo) {
        const bool enter = key == '\r';
        fwrite(enter ? "\r\n" : bytes, 1, enter ? 2 : 1, stdout);
        term.view.line_start = enter;
        ConsoleFlushOrEnd();
    }
}

// The keys read: each sent, or the command it is after Ctrl-T, or a letter of a file name.
void Keys(const unsigned char *keys, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        if (term.naming) {
            TerminalNameKey(&term, keys[i]);
        } else if (term.escape) {
            term.escape = false;
            if (keys[i] == kEscapeKey) {
                Key(kEscapeKey);
            } else if (TerminalCommand(&term, keys[i]) == TerminalNext::kQuit) {
                End(0, nullptr);
            }
        } else if (keys[i] == kEscapeKey) {
            term.escape = true;
        } else {
            Key(keys[i]);
        }
    }
}

// The file being sent: its next chunk read when the last has gone, its progress redrawn,
// and its end said once all of it has gone.
void FileOn() {
    TerminalFile &file = term.file;
    if (file.fd < 0 || file.at < file.length) {
        return;
    }
    char line[kProgressBytes];
    const ssize_t len = read(file.fd, file.chunk, sizeof file.chunk);
    if (len > 0) {
        file.length = static_cast<size_t>(len);
        file.at = 0;
        const uint64_t now = ClockNowNs();
        if (SendProgressDue(&file.progress, now)) {
            SendProgressLine(&file.progress, file.sent, now, line, sizeof line);
            fputs(line, stderr);
        }
        return;
    }
    const int error = errno;
    close(file.fd);
    file.fd = -1;
    file.length = file.at = 0;
    SendProgressEnd(&file.progress, file.sent, ClockNowNs(), line, sizeof line);
    line[strcspn(line, "\n")] = '\0';
    fprintf(stderr, "%s\r\n", line);
    term.view.line_start = true;
    if (len < 0) {
        TerminalSay(&term, "%s: %s", term.name, strerror(error));
    }
}

// The port takes what it can: the file's chunk first, then the keys. False when it went
// (said, and under -r back again).
bool WritePort() {
    TerminalFile &file = term.file;
    const bool from_file = file.at < file.length;
    const char *bytes = from_file ? file.chunk + file.at : term.queue;
    const size_t len = from_file ? file.length - file.at : term.queued;
    const ssize_t took = PortWriteSome(term.session->port, bytes, len);
    if (took < 0) {
        if (errno != EAGAIN && errno != EINTR) {
            Gone(PortFailure(term.session->port, errno));
            return false;
        }
        return true;
    }
    const size_t n = static_cast<size_t>(took);
    term.sent += n;
    if (from_file) {
        file.at += n;
        file.sent += n;
    } else {
        memmove(term.queue, term.queue + n, term.queued - n);
        term.queued -= n;
    }
    return true;
}

} // namespace

void TalkTerminalLog(const TalkChoices &chosen, int *log) {
    if (chosen.log == nullptr) {
        return;
    }
    const char *why = nullptr;
    *log = LogFileOpen(chosen.log, &why);
    if (*log < 0) {
        fprintf(stderr, "%s: %s: %s\n", kTalkProgram, chosen.log, why);
        exit(kFailureStatus);
    }
}

// One poll a turn over the keys and the port, then what each is ready for.
void *TalkTerminalLoop(void *arg) {
    TalkSession &session = *static_cast<TalkSession *>(arg);
    term.session = &session;
    term.view = ReceivedViewTerminal(ViewStamps(session.chosen), session.chosen.map_in);
    if (!PortIsOpen(session.port)) { // missing at the start, under -r
        session.port = ConsoleAwaitPort(kTalkProgram, session.request, false, &session.said);
    }
    LineErrorsStart(&term.errors, session.port);
    SayStart(session.chosen);
    if (ConsoleKeysRaw() != 0) {
        End(kFailureStatus, strerror(errno));
    }
    int readable_yet_empty = 0;

    for (;;) {
        FileOn();
        const bool to_write = term.file.at < term.file.length || term.queued > 0;
        const bool room = term.queued + kMostKeyBytes <= sizeof term.queue;
        struct pollfd entries[1 + kPortPollEntries];
        entries[0] = {room ? STDIN_FILENO : -1, POLLIN, 0}; // keys wait while the queue is full
        bool now = false;
        const short events = static_cast<short>(POLLIN | (to_write ? POLLOUT : 0));
        const size_t count = PortPollEntries(session.port, events, entries + 1, &now);
        if (poll(entries, static_cast<nfds_t>(1 + count), now ? 0 : -1) < 0) {
            if (errno != EINTR) {
                End(kFailureStatus, strerror(errno));
            }
            continue;
        }
        // A port that went and came back is another one: the next turn polls it afresh.
        const short ready = PortPollReady(session.port, events, entries + 1);
        if ((ready & (POLLIN | POLLHUP)) != 0 && !ReadPort(&readable_yet_empty)) {
            continue;
        }
        if ((ready & POLLOUT) != 0 && to_write && !WritePort()) {
            continue;
        }
        if (room && (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            unsigned char keys[kReadBytes];
            const size_t most = (sizeof term.queue - term.queued) / kMostKeyBytes;
            const ssize_t len = read(STDIN_FILENO, keys, most < sizeof keys ? most : sizeof keys);
            if (len == 0 || (len < 0 && errno != EINTR && errno != EAGAIN)) {
                End(0, nullptr); // the end of input
            }
            Keys(keys, len > 0 ? static_cast<size_t>(len) : 0);
        }
    }
}
