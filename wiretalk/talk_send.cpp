// SPDX-License-Identifier: MIT
// talk_send.cpp - wiretalk's sending of what it reads: blocks, lines and chunks, each
// written with the pauses asked for (paced_write.h), and the ways a session ends.
#include "wiretalk/talk_send.h"

#include "console/console.h"
#include "port/clock.h"
#include "wiretalk/paced_write.h"
#include "wiretalk/talk_input.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const size_t kLineBytes = 4096;    // a line of --raw typed at a terminal, or of --hex, at most
                                   // (a terminal's own line holds 4095 bytes)
const size_t kChunkBytes = 16384;  // one read of a file or a pipe sent --raw
const size_t kProgressBytes = 200; // one progress line
const char kQuitLine[] = "q\n";
const unsigned kTypedBreakMs = 250; // a \break typed, unless --break MS says how long

const char kEchoPrefix[] = "data : ";
const char kInputError[] = "input error\n";

// A line, or a chunk of --raw input, that is being sent, and how: wire holds its bytes,
// each LF among them a line end (--raw) or not, and end the line end after them, if any.
struct Piece {
    const char *wire = nullptr;
    size_t length = 0;
    bool lf_ends_lines = false;
    const char *end = nullptr;
    bool pause_after = false; // --line-delay after it, whatever it holds
};

// Says how far a file sent with its progress shown got, once it is done or given up.
void EndProgress(TalkSession &session) {
    if (!session.showing_progress) {
        return;
    }
    char line[kProgressBytes];
    SendProgressEnd(&session.progress, session.progress_sent, ClockNowNs(), line, sizeof line);
    fputs(line, stderr);
    session.showing_progress = false;
}

// SIGINT or SIGTERM while a file's progress is shown: what went is said, then the
// program ends by the signal, as it would have without the progress.
[[noreturn]] void EndStopped(TalkSession &session) {
    EndProgress(session);
    ConsoleFlushOrEnd();
    const int sig = static_cast<int>(*session.stop);
    PortRelease();
    signal(sig, SIG_DFL);
    raise(sig);
    // cppcheck-suppress unreachableCode
    exit(kTalkFailureStatus); // not reached: the signal ends the program
}

// A server on another machine that refused the session as it started, seen once the
// session was under way: said as a refused open is, with its status.
[[noreturn]] void EndRefused(TalkSession &session) {
    EndProgress(session);
    fprintf(stderr, "%s: %s: %s\n", kTalkProgram, session.chosen.device,
            PortFailure(session.port, ECONNREFUSED));
    exit(kTalkRefusedStatus);
}

// Ends the program with status 0 once the port has sent every byte written to it: at
// 4800 baud its output queue holds seconds of blocks.
[[noreturn]] void EndSending(TalkSession &session) {
    ConsoleFlushOrEnd();
    PortFinish(session.port);
    if (*session.stop != 0) {
        EndStopped(session); // the drain was cut short
    }
    if (PortWaitWritable(session.port, 0) < 0 && errno == ECONNREFUSED) {
        EndRefused(session);
    }
    EndProgress(session);
    exit(0);
}

// Under -r, a port that is gone (or missing at the start) is waited for.
void PortThere(TalkSession &session) {
    if (!PortIsOpen(session.port)) {
        // --pulse and --break go with the first open that sets the port up, not again.
        PortRequest request = session.request;
        if (session.opened) {
            request.pulse_line = 0;
            request.break_ms = 0;
        }
        session.port = ConsoleAwaitPort(kTalkProgram, request, true, &session.said);
        session.opened = true;
    }
}

// Counts the bytes of a file the port took, and redraws its progress when due.
void TakenOfFile(size_t count, void *arg) {
    TalkSession &session = *static_cast<TalkSession *>(arg);
    session.progress_sent += count;
    const uint64_t now = ClockNowNs();
    if (SendProgressDue(&session.progress, now)) {
        char line[kProgressBytes];
        SendProgressLine(&session.progress, session.progress_sent, now, line, sizeof line);
        fputs(line, stderr);
    }
}

// The port is gone, as error (the errno of the call that found it so) says: without -r
// the session ends as a failed write ends it; under -r the same is said, and it goes on.
void SayGone(TalkSession &session, int error) {
    if (error == ECONNREFUSED && !session.chosen.reconnect) {
        EndRefused(session);
    }
    if (!session.chosen.reconnect) {
        EndProgress(session);
        TalkEndSession(kTalkWriteError, session.chosen.device, PortFailure(session.port, error));
    }
    fputs(kTalkWriteError, stdout);
    ConsoleFlushOrEnd();
    fprintf(stderr, "%s: %s: %s\n", kTalkProgram, session.chosen.device,
            PortFailure(session.port, error));
}

// The port went while what was being sent had untaken of its whole bytes left: says so
// (the piece is not sent again) and gives the port back to wait for it (-r), or ends the
// session as before.
void PortWent(TalkSession &session, size_t untaken, size_t whole) {
    SayGone(session, errno);
    char what[96];
    if (!session.chosen.raw || isatty(STDIN_FILENO) != 0) {
        snprintf(what, sizeof what, "%sline %lu",
                 session.chosen.raw || session.chosen.hex ? "" : "a block of ", session.line);
    } else {
        snprintf(what, sizeof what, "the input's bytes from %" PRIu64, session.offset);
    }
    fprintf(stderr, "%s: %s: not sent: %zu of the %zu bytes of %s\n", kTalkProgram,
            session.chosen.device, untaken, whole, what);
    PortClose(&session.port);
}

// Waits until standard input has more to read, watching the port meanwhile, with what
// was printed flushed first when flush. held: the next read takes nothing from standard
// input itself, so only the port is looked at. A port that hangs up (a pseudo-terminal
// whose far end closed, an adapter unplugged) is said as a failed write would say it,
// with nothing of the input lost: under -r it is waited for, and standard input is not
// read until it is back.
void AwaitInput(TalkSession &session, bool held, bool flush) {
    for (;;) {
        PortThere(session);
        if (flush) {
            ConsoleFlushOrEnd();
        }
        struct pollfd entries[1 + kPortPollEntries];
        entries[0] = {STDIN_FILENO, POLLIN, 0};
        bool now = false;
        const size_t count = PortPollEntries(session.port, 0, entries + 1, &now);
        struct pollfd *first = held ? entries + 1 : entries;
        const nfds_t watched = static_cast<nfds_t>(held ? count : count + 1);
        if (poll(first, watched, held || now ? 0 : -1) < 0) {
            if (errno != EINTR) {
                return; // the read says what is wrong
            }
            if (*session.stop != 0) {
                EndStopped(session);
            }
            continue;
        }
        if ((PortPollReady(session.port, 0, entries + 1) & POLLHUP) != 0) {
            // What a write to it gives: a refusal its server sent as the session began,
            // or EIO.
            const bool refused = PortWaitWritable(session.port, 0) < 0 && errno == ECONNREFUSED;
            SayGone(session, refused ? ECONNREFUSED : EIO);
            PortClose(&session.port);
            continue;
        }
        if (held || entries[0].revents != 0) {
            return;
        }
    }
}

// Writes a piece's bytes with the pauses asked for. False when the port went under -r:
// the rest of the piece is then given up.
bool Send(TalkSession &session, const Piece &piece) {
    const TalkChoices &chosen = session.chosen;
    const char *end = TalkEolBytes(chosen.eol);
    const size_t end_length = strlen(end);
    // Each LF is written as the line end, and paced, only where that changes anything.
    const bool split =
        piece.lf_ends_lines && (end_length != 1 || end[0] != '\n' || chosen.line_delay_ms != 0);
    size_t whole = piece.length + (piece.end != nullptr ? strlen(piece.end) : 0);
    for (size_t i = 0; split && i < piece.length; ++i) {
        whole += piece.wire[i] == '\n' ? end_length - 1 : 0;
    }
    Pacing pacing;
    pacing.char_delay_ms = chosen.char_delay_ms;
    pacing.taken = session.showing_progress ? TakenOfFile : nullptr;
    pacing.arg = &session;
    pacing.stop = session.showing_progress ? session.stop : nullptr;
    size_t sent = 0;
    size_t untaken = 0;
    // Writes len bytes, then the line pause if line_ends.
    auto write = [&](const char *bytes, size_t len, bool line_ends) {
        if (PacedWrite(session.port, bytes, len, pacing, &untaken) != 0) {
            if (errno == EINTR) {
                EndStopped(session);
            }
            PortWent(session, whole - sent - (len - untaken), whole);
            return false;
        }
        sent += len;
        if (line_ends) {
            PacedPause(session.port, chosen.line_delay_ms);
        }
        return true;
    };
    size_t at = 0;
    while (at < piece.length) {
        const char *lf =
            split ? static_cast<const char *>(memchr(piece.wire + at, '\n', piece.length - at))
                  : nullptr;
        const size_t upto = lf != nullptr ? static_cast<size_t>(lf - piece.wire) : piece.length;
        if (!write(piece.wire + at, upto - at, false) ||
            (lf != nullptr && !write(end, end_length, true))) {
            return false;
        }
        if (lf != nullptr && session.showing_progress) {
            session.progress_sent -= end_length - 1; // the progress counts the file's bytes
        }
        at = lf != nullptr ? upto + 1 : upto;
    }
    if (piece.end != nullptr && !write(piece.end, strlen(piece.end), false)) {
        return false;
    }
    if (piece.pause_after) {
        PacedPause(session.port, chosen.line_delay_ms);
    }
    return true;
}

// The echo of what a hex line sends: "data : 01 03 0a".
void EchoHex(const char *bytes, size_t len, const char *end) {
    fputs(kEchoPrefix, stdout);
    for (size_t i = 0; i < len; ++i) {
        printf(i == 0 ? "%02x" : " %02x", static_cast<unsigned char>(bytes[i]));
    }
    for (size_t i = 0; end != nullptr && end[i] != '\0'; ++i) {
        printf(len + i == 0 ? "%02x" : " %02x", static_cast<unsigned char>(end[i]));
    }
    fputc('\n', stdout);
}

// A \break typed: what was written before it goes first, then the line is held in break
// for --break's length, or kTypedBreakMs. A port that takes no break is said, and the
// session goes on; one that cannot end it is gone.
void SendBreak(const TalkSession &session) {
    const unsigned ms = session.chosen.break_ms != 0 ? session.chosen.break_ms : kTypedBreakMs;
    PortDrain(session.port);
    if (PortBreak(session.port, true) != 0) {
        fprintf(stderr, "%s: %s: no break sent: %s\n", kTalkProgram, session.chosen.device,
                strerror(errno));
        return;
    }
    ClockSleepMs(static_cast<long>(ms));
    if (PortBreak(session.port, false) != 0) {
        TalkEndSession(kTalkWriteError, session.chosen.device, strerror(errno));
    }
}

} // namespace

// Ends a session: its line on standard output, its reason on standard error.
[[noreturn]] void TalkEndSession(const char *line, const char *what, const char *why) {
    fputs(line, stdout);
    fflush(stdout);
    fprintf(stderr, "%s: %s: %s\n", kTalkProgram, what, why);
    exit(kTalkFailureStatus);
}

// Block mode: a piece of a line a block, echoed first. Under --eol crlf a piece holds
// at most 98 bytes, so its line end and the zero byte still fit.
void *TalkBlockLoop(void *arg) {
    TalkSession &session = *static_cast<TalkSession *>(arg);
    const TalkEol eol = session.chosen.eol;
    const size_t most = eol == TalkEol::kCrlf ? kTalkBlockBytes - 1 : kTalkBlockBytes;
    bool at_line_start = true;

    for (;;) {
        AwaitInput(session, TalkReaderHolds(session.input), true);
        const long len = TalkReadPiece(&session.input, session.typed_piece, most);
        if (len < 0) {
            TalkEndSession(kInputError, "standard input", strerror(errno));
        } else if (len == 0) {
            EndSending(session);
        }
        const size_t n = static_cast<size_t>(len);
        if (at_line_start && n == strlen(kQuitLine) &&
            memcmp(session.typed_piece, kQuitLine, n) == 0) {
            EndSending(session);
        }
        at_line_start = session.typed_piece[n - 1] == '\n';

        char block[kTalkBlockBytes] = {};
        memcpy(block, session.typed_piece, n);
        if (at_line_start && eol != TalkEol::kAsRead) {
            memcpy(block + n - 1, TalkEolBytes(eol), strlen(TalkEolBytes(eol)));
        }
        fputs(kEchoPrefix, stdout);
        fwrite(session.typed_piece, 1, n, stdout);
        fputc('\n', stdout);
        // A block whose echo cannot be shown is not sent.
        ConsoleFlushOrEnd();

        Piece piece;
        piece.wire = block;
        piece.length = sizeof block;
        piece.pause_after = true;
        Send(session, piece);
        session.line += at_line_start ? 1 : 0;
    }
}

// --hex, and --raw typed at a terminal: a line at a time, each taken (TalkTakeLine)
// before any of it is sent. A line longer than kLineBytes - 1 goes under --raw in
// pieces, and is refused under --hex.
void *TalkLineLoop(void *arg) {
    TalkSession &session = *static_cast<TalkSession *>(arg);
    const TalkChoices &chosen = session.chosen;
    static char line[kLineBytes];
    static char wire[kLineBytes];
    bool too_long = false; // the rest of a refused hex line is still to come
    const bool typed = isatty(STDIN_FILENO) != 0;

    for (;;) {
        AwaitInput(session, TalkReaderHolds(session.input), true);
        const long len = TalkReadPiece(&session.input, line, sizeof line);
        if (len < 0) {
            TalkEndSession(kInputError, "standard input", strerror(errno));
        } else if (len == 0) {
            EndSending(session);
        }
        const size_t n = static_cast<size_t>(len);
        const bool whole = line[n - 1] == '\n';
        if (chosen.hex && (too_long || !whole)) {
            const bool refused = too_long || n == sizeof line - 1;
            if (!too_long && refused) {
                fprintf(stderr, "%s: standard input: line %lu: longer than %zu bytes\n",
                        kTalkProgram, session.line, sizeof line - 1);
            }
            too_long = refused && !whole;
            if (refused) {
                session.line += whole ? 1 : 0;
                continue;
            }
            // the input ended in the middle of a line: taken as it is below
        }
        const TalkLine taken = TalkTakeLine(line, n, chosen.hex, typed, chosen.eol, wire);
        if (taken.kind == TalkLineKind::kBreak) {
            SendBreak(session);
        } else if (taken.kind == TalkLineKind::kRefused) {
            fprintf(stderr, "%s: standard input: line %lu, column %zu: not a hex byte\n",
                    kTalkProgram, session.line, taken.column);
        } else if (taken.length != 0 || taken.line_end) {
            Piece piece;
            piece.wire = wire;
            piece.length = taken.length;
            piece.end = taken.line_end ? TalkEolBytes(chosen.eol) : nullptr;
            piece.pause_after = chosen.hex || taken.line_end;
            if (chosen.hex) {
                EchoHex(wire, taken.length, piece.end);
                // What goes on the wire was echoed whole first.
                ConsoleFlushOrEnd();
            }
            Send(session, piece);
        }
        session.line += whole ? 1 : 0;
    }
}

// --raw from a file or a pipe: byte for byte, in chunks as they come.
void *TalkChunkLoop(void *arg) {
    TalkSession &session = *static_cast<TalkSession *>(arg);
    static char chunk[kChunkBytes];
    struct stat input;
    if (isatty(STDERR_FILENO) != 0 && fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode) &&
        input.st_size > 0) {
        session.showing_progress = true;
        session.progress = SendProgressStart(static_cast<uint64_t>(input.st_size), ClockNowNs());
        ConsoleStopOn(session.stop);
    }

    for (;;) {
        if (*session.stop != 0) {
            EndStopped(session);
        }
        AwaitInput(session, false, false);
        const ssize_t len = read(STDIN_FILENO, chunk, sizeof chunk);
        if (len < 0 && errno == EINTR) {
            continue;
        } else if (len < 0) {
            const int error = errno;
            EndProgress(session);
            TalkEndSession(kInputError, "standard input", strerror(error));
        } else if (len == 0) {
            EndSending(session);
        }
        Piece piece;
        piece.wire = chunk;
        piece.length = static_cast<size_t>(len);
        piece.lf_ends_lines = true;
        Send(session, piece);
        session.offset += static_cast<uint64_t>(len);
    }
}
