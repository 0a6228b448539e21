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
// error.

#include "console.h"
#include "port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef WIRETALK_DEVICE
#define WIRETALK_DEVICE "/dev/ttyS0"
#endif

namespace {

const char kProgram[] = "wiretalk";
const CommandLineProgram kCommandLine = {
    kProgram, "Sends each line typed at the console out of a serial port as a 100-byte block.",
    "the port to write", WIRE_VERSION};
const int kPortStatus = 255;    // the port cannot be opened or is refused
const int kFailureStatus = 1;   // a session ended on a failure
const size_t kBlockBytes = 100; // every block on the wire, whatever its text
const char kQuitLine[] = "q\n";

const char kEchoPrefix[] = "data : ";
const char kWriteError[] = "write error\n";
const char kInputError[] = "input error\n";

// The session as main set it up, handed to the worker.
struct Session {
    CommandLine chosen;
    Port port;
    char typed_piece[kBlockBytes] = {};
};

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
            EndSession(kWriteError, session.chosen.device, strerror(errno));
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    Session session;
    ConsoleStart(argc, argv, kCommandLine, WIRETALK_DEVICE, WIRE_BAUD, session.chosen);
    PortRequest request = ConsoleRequest(session.chosen, PortRole::kSender);
    request.terminal_only = true; // nothing is written to a file or a FIFO
    const PortResult port = ConsoleOpenPort(kProgram, request);
    if (port.outcome != PortOutcome::kReady) {
        return kPortStatus;
    }
    session.port = port.port;
    return ConsoleRunWorker(kProgram, TalkLoop, &session, false);
}
