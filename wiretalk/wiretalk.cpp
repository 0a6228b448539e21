// SPDX-License-Identifier: MIT
// wiretalk - sends each line typed at the console out of its serial port.
//
// main reads the command line (command_line.h: a port and a line other than the
// build's), opens the port and starts one worker, TalkLoop, which reads standard input
// in pieces of at most 99 bytes (a longer line takes several), echoes each piece and
// writes it to the port as one 100-byte block: the piece, a zero byte, zero filler.
// The line "q" ends the program; so does the end of standard input, once every block
// read has gone out. A path that is no terminal (a file, /dev/null, a FIFO) is refused:
// nothing is written to it. Refusals, and the reason a session ended, go to standard
// error. --pulse and --break (talk_options.h) are sent as the port is set up, before
// standard input is read.
//
// Its own options change how what is read is sent (talk_options.h):
//   --raw        what is read goes as it comes, with no echo. Typed at a terminal,
//                LineLoop takes a line at a time (TalkTakeLine, talk_input.h); from a
//                file or a pipe, ChunkLoop sends it byte for byte, kChunkBytes a read.
//                A file of known size shows its progress while standard error is a
//                terminal (send_progress.h).
//   --hex        LineLoop: each line holds hex bytes, echoed and sent as exactly those;
//                a line that is none is refused on standard error and the session goes
//                on. Under either, a line holding just \break typed at a terminal sends
//                a break (SendBreak).
//   --eol        each LF read goes as the chosen line end (in a block too, which then
//                carries at most 98 bytes of text under crlf).
//   --char-delay, --line-delay   pauses, from when the bytes have left (paced_write.h)
//   -r           a port that is gone, or missing at the start, is waited for and
//                opened again (await_port.h); what was being written when it went is
//                said, with the count of bytes the port had not taken, and is not sent
//                again; input is not read meanwhile.
//
// With --test (talk_options.h) the worker is TestSendLoop instead: standard input is not
// read and nothing is echoed. It sends test blocks (link_block.h) back to back, as fast
// as the port takes them, until --count blocks have gone, --seconds have passed (10
// without either), or SIGINT or SIGTERM comes, then the end block, which carries the
// number sent; a status line a second on standard output, and a summary at the end,
// and nothing else there (no "fd====>" line). A run stopped while the port takes
// nothing, so that its end block cannot go, ends with status 1.
//
// With --wiring the worker is WiringSendLoop: the sending end of the wiring check
// (talk_wiring.h), and standard input is not read.

#include "console/await_port.h"
#include "console/console.h"
#include "link_check/link_block.h"
#include "port/port.h"
#include "wiretalk/paced_write.h"
#include "wiretalk/send_progress.h"
#include "wiretalk/talk_input.h"
#include "wiretalk/talk_options.h"
#include "wiretalk/talk_wiring.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef WIRETALK_DEVICE
#define WIRETALK_DEVICE "/dev/ttyS0"
#endif

namespace {

const char kProgram[] = "wiretalk";
const CommandLineProgram kCommandLine = {
    kProgram,
    "Sends each line typed at the console out of a serial port as a 100-byte block.",
    "the port to write",
    WIRE_VERSION,
    kTalkOptions,
    kTalkOptionCount};
const int kPortStatus = 255;       // the port cannot be opened or is refused
const int kFailureStatus = 1;      // a session ended on a failure
const size_t kBlockBytes = 100;    // every block on the wire, whatever its text
const size_t kLineBytes = 4096;    // a line of --raw typed at a terminal, or of --hex, at most
                                   // (a terminal's own line holds 4095 bytes)
const size_t kChunkBytes = 16384;  // one read of a file or a pipe sent --raw
const size_t kProgressBytes = 200; // one progress line
const char kQuitLine[] = "q\n";
const unsigned kTypedBreakMs = 250; // a \break typed, unless --break MS says how long
const long kNsPerMs = 1000000;

const char kEchoPrefix[] = "data : ";
const char kWriteError[] = "write error\n";
const char kInputError[] = "input error\n";

const double kTestSeconds = 10;              // a test run with neither --count nor --seconds
const uint64_t kStatusNs = 1000000000ULL;    // a status line a second
const uint64_t kStopGraceNs = 1000000000ULL; // once stopped, for the block under way and
                                             // the end block to go

// The session as main set it up, handed to the worker.
struct Session {
    TalkChoices chosen;
    PortRequest request; // -r opens the port again with it
    Port port;
    AwaitSaid said;      // the refusal last said while -r waits for the port
    bool opened = false; // the port has been set up once
    char typed_piece[kBlockBytes] = {};
    unsigned long line = 1; // of standard input: the one being read or sent
    // --raw from a file or a pipe: the input's bytes before the chunk being sent, and the
    // progress, shown while standard error is a terminal and the file's size is known.
    uint64_t offset = 0;
    bool showing_progress = false;
    SendProgress progress;
    uint64_t progress_sent = 0;
};

// A line, or a chunk of --raw input, that is being sent, and how: wire holds its bytes,
// each LF among them a line end (--raw) or not, and end the line end after them, if any.
struct Piece {
    const char *wire = nullptr;
    size_t length = 0;
    bool lf_ends_lines = false;
    const char *end = nullptr;
    bool pause_after = false; // --line-delay after it, whatever it holds
};

// SIGINT or SIGTERM in a test run (ConsoleStopOn).
volatile sig_atomic_t stop_requested = 0;

// Reads the next piece of a line into the size bytes of piece, as fgets does, and gives
// its length in bytes (a typed NUL byte counts), 0 at the end of input or -1 on a read
// error.
long ReadPiece(char *piece, size_t size) {
    // fgets writes only the bytes it reads and one zero byte after them, so with the
    // buffer pre-filled with non-zero bytes the last zero marks the end of the piece.
    memset(piece, '\n', size);
    if (fgets(piece, static_cast<int>(size), stdin) == nullptr) {
        return ferror(stdin) != 0 ? -1 : 0;
    }
    long end = static_cast<long>(size) - 1;
    while (piece[end] != '\0') {
        --end;
    }
    return end;
}

// Ends a session: its line on standard output, its reason on standard error.
[[noreturn]] void EndSession(const char *line, const char *what, const char *why) {
    fputs(line, stdout);
    fflush(stdout);
    fprintf(stderr, "%s: %s: %s\n", kProgram, what, why);
    exit(kFailureStatus);
}

// Says how far a file sent with its progress shown got, once it is done or given up.
void EndProgress(Session &session) {
    if (!session.showing_progress) {
        return;
    }
    char line[kProgressBytes];
    SendProgressEnd(&session.progress, session.progress_sent, SendProgressNowNs(), line,
                    sizeof line);
    fputs(line, stderr);
    session.showing_progress = false;
}

// SIGINT or SIGTERM while a file's progress is shown: what went is said, then the
// program ends by the signal, as it would have without the progress.
[[noreturn]] void EndStopped(Session &session) {
    EndProgress(session);
    ConsoleFlushOrEnd();
    const int sig = static_cast<int>(stop_requested);
    PortRelease();
    signal(sig, SIG_DFL);
    raise(sig);
    // cppcheck-suppress unreachableCode
    exit(kFailureStatus); // not reached: the signal ends the program
}

// Ends the program with status 0 once the port has sent every byte written to it: at
// 4800 baud its output queue holds seconds of blocks.
[[noreturn]] void EndSending(Session &session) {
    ConsoleFlushOrEnd();
    PortDrain(session.port);
    if (stop_requested != 0) {
        EndStopped(session); // the drain was cut short
    }
    EndProgress(session);
    exit(0);
}

// Before input is read: under -r, a port that is gone (or missing at the start) is
// waited for first.
void PortThere(Session &session) {
    if (!PortIsOpen(session.port)) {
        // --pulse and --break go with the first open that sets the port up, not again.
        PortRequest request = session.request;
        if (session.opened) {
            request.pulse_line = 0;
            request.break_ms = 0;
        }
        session.port = ConsoleAwaitPort(kProgram, request, true, &session.said);
        session.opened = true;
    }
}

// Counts the bytes of a file the port took, and redraws its progress when due.
void TakenOfFile(size_t count, void *arg) {
    Session &session = *static_cast<Session *>(arg);
    session.progress_sent += count;
    const uint64_t now = SendProgressNowNs();
    if (SendProgressDue(&session.progress, now)) {
        char line[kProgressBytes];
        SendProgressLine(&session.progress, session.progress_sent, now, line, sizeof line);
        fputs(line, stderr);
    }
}

// The port went while what was being sent had untaken of its whole bytes left: says so
// (the piece is not sent again) and gives the port back to wait for it (-r), or ends the
// session as before.
void PortWent(Session &session, size_t untaken, size_t whole) {
    const int error = errno;
    if (!session.chosen.reconnect) {
        EndProgress(session);
        EndSession(kWriteError, session.chosen.device, PortFailure(session.port, error));
    }
    fputs(kWriteError, stdout);
    ConsoleFlushOrEnd();
    fprintf(stderr, "%s: %s: %s\n", kProgram, session.chosen.device,
            PortFailure(session.port, error));
    char what[96];
    if (!session.chosen.raw || isatty(STDIN_FILENO) != 0) {
        snprintf(what, sizeof what, "%sline %lu",
                 session.chosen.raw || session.chosen.hex ? "" : "a block of ", session.line);
    } else {
        snprintf(what, sizeof what, "the input's bytes from %" PRIu64, session.offset);
    }
    fprintf(stderr, "%s: %s: not sent: %zu of the %zu bytes of %s\n", kProgram,
            session.chosen.device, untaken, whole, what);
    PortClose(&session.port);
}

// Writes a piece's bytes with the pauses asked for. False when the port went under -r:
// the rest of the piece is then given up.
bool Send(Session &session, const Piece &piece) {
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
    pacing.stop = session.showing_progress ? &stop_requested : nullptr;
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

// Block mode: a piece of a line a block, echoed first. Under --eol crlf a piece holds
// at most 98 bytes, so its line end and the zero byte still fit.
void *TalkLoop(void *arg) {
    Session &session = *static_cast<Session *>(arg);
    const TalkEol eol = session.chosen.eol;
    const size_t most = eol == TalkEol::kCrlf ? kBlockBytes - 1 : kBlockBytes;
    bool at_line_start = true;

    for (;;) {
        PortThere(session);
        ConsoleFlushOrEnd();
        const long len = ReadPiece(session.typed_piece, most);
        if (len < 0) {
            EndSession(kInputError, "standard input", strerror(errno));
        } else if (len == 0) {
            EndSending(session);
        }
        const size_t n = static_cast<size_t>(len);
        if (at_line_start && n == strlen(kQuitLine) &&
            memcmp(session.typed_piece, kQuitLine, n) == 0) {
            EndSending(session);
        }
        at_line_start = session.typed_piece[n - 1] == '\n';

        char block[kBlockBytes] = {};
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
void SendBreak(const Session &session) {
    const unsigned ms = session.chosen.break_ms != 0 ? session.chosen.break_ms : kTypedBreakMs;
    PortDrain(session.port);
    if (PortBreak(session.port, true) != 0) {
        fprintf(stderr, "%s: %s: no break sent: %s\n", kProgram, session.chosen.device,
                strerror(errno));
        return;
    }
    struct timespec left = {static_cast<time_t>(ms / 1000),
                            static_cast<long>(ms % 1000) * kNsPerMs};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    if (PortBreak(session.port, false) != 0) {
        EndSession(kWriteError, session.chosen.device, strerror(errno));
    }
}

// --hex, and --raw typed at a terminal: a line at a time, each taken (TalkTakeLine)
// before any of it is sent. A line longer than kLineBytes - 1 goes under --raw in
// pieces, and is refused under --hex.
void *LineLoop(void *arg) {
    Session &session = *static_cast<Session *>(arg);
    const TalkChoices &chosen = session.chosen;
    static char line[kLineBytes];
    static char wire[kLineBytes];
    bool too_long = false; // the rest of a refused hex line is still to come
    const bool typed = isatty(STDIN_FILENO) != 0;

    for (;;) {
        PortThere(session);
        ConsoleFlushOrEnd();
        const long len = ReadPiece(line, sizeof line);
        if (len < 0) {
            EndSession(kInputError, "standard input", strerror(errno));
        } else if (len == 0) {
            EndSending(session);
        }
        const size_t n = static_cast<size_t>(len);
        const bool whole = line[n - 1] == '\n';
        if (chosen.hex && (too_long || !whole)) {
            const bool refused = too_long || n == sizeof line - 1;
            if (!too_long && refused) {
                fprintf(stderr, "%s: standard input: line %lu: longer than %zu bytes\n", kProgram,
                        session.line, sizeof line - 1);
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
            fprintf(stderr, "%s: standard input: line %lu, column %zu: not a hex byte\n", kProgram,
                    session.line, taken.column);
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
void *ChunkLoop(void *arg) {
    Session &session = *static_cast<Session *>(arg);
    static char chunk[kChunkBytes];
    struct stat input;
    if (isatty(STDERR_FILENO) != 0 && fstat(STDIN_FILENO, &input) == 0 && S_ISREG(input.st_mode) &&
        input.st_size > 0) {
        session.showing_progress = true;
        session.progress =
            SendProgressStart(static_cast<uint64_t>(input.st_size), SendProgressNowNs());
        ConsoleStopOn(&stop_requested);
    }

    for (;;) {
        if (stop_requested != 0) {
            EndStopped(session);
        }
        PortThere(session);
        const ssize_t len = read(STDIN_FILENO, chunk, sizeof chunk);
        if (len < 0 && errno == EINTR) {
            continue;
        } else if (len < 0) {
            const int error = errno;
            EndProgress(session);
            EndSession(kInputError, "standard input", strerror(error));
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

// A run identifier no earlier run is likely to have had: from /dev/urandom, else from the
// clock and the process.
uint32_t RandomRun() {
    uint32_t run = 0;
    const int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    const bool read_whole = random >= 0 && read(random, &run, sizeof run) == sizeof run;
    if (random >= 0) {
        close(random);
    }
    return read_whole
               ? run
               : static_cast<uint32_t>(TestNowNs() ^ (static_cast<uint64_t>(getpid()) << 20));
}

// What a test run has sent so far.
struct Sent {
    uint32_t blocks = 0; // data blocks
    uint64_t bytes = 0;  // every byte written, the end block's among them
    uint64_t bytes_at_status = 0;
    uint64_t start_ns = 0;
};

// "     3 s  sent 1380 blocks, 138000 bytes, 46000 bytes/s": the bytes a second over the
// last second.
void SayStatus(Sent &sent, uint64_t now_ns) {
    const uint64_t seconds = (now_ns - sent.start_ns) / kStatusNs;
    printf("%6" PRIu64 " s  sent %" PRIu32 " blocks, %" PRIu64 " bytes, %" PRIu64 " bytes/s\n",
           seconds, sent.blocks, sent.bytes, sent.bytes - sent.bytes_at_status);
    sent.bytes_at_status = sent.bytes;
    ConsoleFlushOrEnd();
}

// The milliseconds from now_ns to the first of the times given (0 for one that is none).
int MsUntil(uint64_t now_ns, uint64_t a_ns, uint64_t b_ns) {
    uint64_t until = a_ns;
    if (b_ns != 0 && b_ns < until) {
        until = b_ns;
    }
    return until <= now_ns ? 0 : static_cast<int>((until - now_ns + 999999) / 1000000);
}

void *TestSendLoop(void *arg) {
    Session &session = *static_cast<Session *>(arg);
    const TalkChoices &chosen = session.chosen;
    const double seconds = chosen.seconds > 0  ? chosen.seconds
                           : chosen.count == 0 ? kTestSeconds
                                               : 0;
    Sent sent;
    sent.start_ns = TestNowNs();
    const uint64_t until_ns =
        seconds > 0 ? sent.start_ns + static_cast<uint64_t>(seconds * 1e9) : UINT64_MAX;
    uint64_t next_status_ns = sent.start_ns + kStatusNs;
    uint64_t stop_by_ns = 0; // once stopped: when to give the rest up
    TestBlock block;
    block.run = RandomRun();
    block.boot = TestBootTag();
    uint8_t wire[kTestBlockBytes];
    size_t at = sizeof wire; // the next byte of wire to write; all of it written
    bool ending = false;     // wire holds the end block
    bool cut_short = false;  // stopped with the port taking nothing: no end block went

    for (;;) {
        const uint64_t now = TestNowNs();
        if (stop_requested != 0 && stop_by_ns == 0) {
            stop_by_ns = now + kStopGraceNs;
        }
        if (now >= next_status_ns) {
            SayStatus(sent, now);
            next_status_ns += kStatusNs * ((now - next_status_ns) / kStatusNs + 1);
        }
        if (at == sizeof wire && ending) {
            break; // the end block has gone
        } else if (at == sizeof wire) {
            const bool done = stop_by_ns != 0 ||
                              (chosen.count != 0 && sent.blocks == chosen.count) || now >= until_ns;
            ending = done;
            block.kind = done ? TestBlockKind::kEnd : TestBlockKind::kData;
            block.sequence = sent.blocks;
            block.sent_ns = TestNowNs();
            TestBlockEncode(block, wire);
            at = 0;
        }
        const ssize_t n = PortWriteSome(session.port, wire + at, sizeof wire - at);
        if (n > 0) {
            at += static_cast<size_t>(n);
            sent.bytes += static_cast<uint64_t>(n);
            sent.blocks += at == sizeof wire && !ending ? 1 : 0;
        } else if (n < 0 && errno == EINTR) {
            // a signal: looked at above
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stop_by_ns != 0 &&
                   now >= stop_by_ns) {
            fprintf(stderr, "%s: %s: the port takes nothing more: the end block is not sent\n",
                    kProgram, chosen.device);
            cut_short = true;
            break;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const uint64_t limit_ns = stop_by_ns != 0 ? stop_by_ns : until_ns;
            if (PortWaitWritable(session.port, MsUntil(now, next_status_ns, limit_ns)) < 0 &&
                errno != EINTR) {
                EndSession(kWriteError, chosen.device, PortFailure(session.port, errno));
            }
        } else {
            EndSession(kWriteError, chosen.device, PortFailure(session.port, n < 0 ? errno : EIO));
        }
    }

    const double took = static_cast<double>(TestNowNs() - sent.start_ns) / 1e9;
    printf("summary  sent %" PRIu32 " blocks%s, %" PRIu64 " bytes in %.2f s, %.0f bytes/s\n",
           sent.blocks, ending && at == sizeof wire ? " and the end block" : "", sent.bytes, took,
           took > 0 ? static_cast<double>(sent.bytes) / took : 0.0);
    ConsoleFlushOrEnd();
    if (cut_short) {
        exit(kFailureStatus);
    }
    PortDrain(session.port); // a second signal ends the wait
    exit(0);
}

void *WiringSendLoop(void *arg) {
    const Session &session = *static_cast<const Session *>(arg);
    exit(TalkWiring(kProgram, session.chosen.device, session.port));
}

// The worker for what was chosen.
void *(*Worker(const TalkChoices &chosen))(void *) {
    if (chosen.wiring) {
        return WiringSendLoop;
    } else if (chosen.test) {
        return TestSendLoop;
    } else if (chosen.hex || (chosen.raw && isatty(STDIN_FILENO) != 0)) {
        return LineLoop;
    }
    return chosen.raw ? ChunkLoop : TalkLoop;
}

// Opens the port: false when the program is to end with kPortStatus. Under -r a port
// that is missing or refused is said once and waited for before input is read; a path
// that is no terminal stays refused.
bool OpenPort(Session &session) {
    // A test run's standard output carries its status lines and summary alone.
    const PortResult port = ConsoleOpenPort(kProgram, session.request, !session.chosen.test);
    session.port = port.port;
    session.said.outcome = port.outcome; // said already
    session.said.error = port.error;
    session.opened = port.outcome == PortOutcome::kReady;
    return port.outcome == PortOutcome::kReady ||
           (session.chosen.reconnect && port.outcome != PortOutcome::kNotATerminal);
}

} // namespace

int main(int argc, char **argv) {
    Session session;
    ConsoleStart(argc, argv, kCommandLine, WIRETALK_DEVICE, WIRE_BAUD, session.chosen);
    session.request = ConsoleRequest(session.chosen, PortRole::kSender);
    session.request.terminal_only = true; // nothing is written to a file or a FIFO
    session.request.pulse_line = session.chosen.pulse_line;
    session.request.pulse_ms = session.chosen.pulse_ms;
    session.request.break_ms = session.chosen.break_ms;
    if (!OpenPort(session)) {
        return kPortStatus;
    }
    if (session.chosen.test) {
        ConsoleStopOn(&stop_requested);
    }
    return ConsoleRunWorker(kProgram, Worker(session.chosen), &session, false);
}
