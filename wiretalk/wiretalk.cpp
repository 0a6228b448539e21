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
// With --test (talk_options.h) the worker is TestSendLoop instead: standard input is not
// read and nothing is echoed. It sends test blocks (test_block.h) back to back, as fast
// as the port takes them, until --count blocks have gone, --seconds have passed (10
// without either), or SIGINT or SIGTERM comes, then the end block, which carries the
// number sent; a status line a second on standard output, and a summary at the end,
// and nothing else there (no "fd====>" line). A run stopped while the port takes
// nothing, so that its end block cannot go, ends with status 1.
//
// With --wiring the worker is WiringSendLoop: the sending end of the wiring check
// (talk_wiring.h), and standard input is not read.

#include "console.h"
#include "port.h"
#include "talk_options.h"
#include "talk_wiring.h"
#include "test_block.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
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
    kTalkOptionCount,
    TalkCheck};
const int kPortStatus = 255;    // the port cannot be opened or is refused
const int kFailureStatus = 1;   // a session ended on a failure
const size_t kBlockBytes = 100; // every block on the wire, whatever its text
const char kQuitLine[] = "q\n";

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
    Port port;
    char typed_piece[kBlockBytes] = {};
};

// SIGINT or SIGTERM in a test run (ConsoleStopOn).
volatile sig_atomic_t stop_requested = 0;

// Reads the next piece of a line into typed_piece, as fgets does, and gives its length
// in bytes (a typed NUL byte counts), 0 at the end of input or -1 on a read error.
long ReadPiece(char (&typed_piece)[kBlockBytes]) {
    // fgets writes only the bytes it reads and one zero byte after them, so with the
    // buffer pre-filled with non-zero bytes the last zero marks the end of the piece.
    memset(typed_piece, '\n', sizeof typed_piece);
    if (fgets(typed_piece, sizeof typed_piece, stdin) == nullptr) {
        return ferror(stdin) != 0 ? -1 : 0;
    }
    long end = sizeof typed_piece - 1;
    while (typed_piece[end] != '\0') {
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

// Ends the program with status 0 once the port has sent every byte written to it: at
// 4800 baud its output queue holds seconds of blocks.
[[noreturn]] void EndSending(const Session &session) {
    ConsoleFlushOrEnd();
    PortDrain(session.port);
    exit(0);
}

void *TalkLoop(void *arg) {
    Session &session = *static_cast<Session *>(arg);
    bool at_line_start = true;

    for (;;) {
        ConsoleFlushOrEnd();
        const long len = ReadPiece(session.typed_piece);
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
        fputs(kEchoPrefix, stdout);
        fwrite(block, 1, n, stdout);
        fputc('\n', stdout);
        // A block whose echo cannot be shown is not sent.
        ConsoleFlushOrEnd();

        if (PortWrite(session.port, block, sizeof block) != 0) {
            EndSession(kWriteError, session.chosen.device, PortFailure(session.port, errno));
        }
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

} // namespace

int main(int argc, char **argv) {
    Session session;
    ConsoleStart(argc, argv, kCommandLine, WIRETALK_DEVICE, WIRE_BAUD, session.chosen);
    PortRequest request = ConsoleRequest(session.chosen, PortRole::kSender);
    request.terminal_only = true; // nothing is written to a file or a FIFO
    request.pulse_line = session.chosen.pulse_line;
    request.pulse_ms = session.chosen.pulse_ms;
    request.break_ms = session.chosen.break_ms;
    // A test run's standard output carries its status lines and summary alone.
    const PortResult port = ConsoleOpenPort(kProgram, request, !session.chosen.test);
    if (port.outcome != PortOutcome::kReady) {
        return kPortStatus;
    }
    session.port = port.port;
    if (session.chosen.test) {
        ConsoleStopOn(&stop_requested);
    }
    return ConsoleRunWorker(kProgram,
                            session.chosen.wiring ? WiringSendLoop
                            : session.chosen.test ? TestSendLoop
                                                  : TalkLoop,
                            &session, false);
}
