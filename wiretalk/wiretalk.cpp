// SPDX-License-Identifier: MIT
// wiretalk - sends each line typed at the console out of its serial port.
//
// main reads the command line (command_line.h: a port and a speed other than the
// build's), opens the port and starts one worker, TalkLoop, which reads standard input
// in pieces of at most 99 bytes (a longer line takes several), echoes each piece and
// writes it to the port as one 100-byte block: the piece, a zero byte, zero filler.
// The line "q" ends the program; so does the end of standard input, once every block
// read has gone out. A path that is no terminal (a file, /dev/null, a FIFO) is refused:
// nothing is written to it. Refusals, and the reason a session ended, go to standard
// error.

#include "command_line.h"
#include "console.h"
#include "port_list.h"
#include "serial_line.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <termios.h>

#ifndef WIRETALK_DEVICE
#define WIRETALK_DEVICE "/dev/ttyS0"
#endif

namespace {

const char kProgram[] = "wiretalk";
const CommandLineText kCommandLine = {
    kProgram,
    "Sends each line typed at the console out of a serial port as a 100-byte block.",
    "the port to write",
    WIRETALK_DEVICE,
    WIRE_BAUD,
    WIRE_VERSION,
    false};
const int kPortStatus = 255;    // the port cannot be opened or is refused
const size_t kBlockBytes = 100; // every block on the wire, whatever its text
const char kQuitLine[] = "q\n";

const char kEchoPrefix[] = "data : ";
const char kWriteError[] = "write error\n";
const char kInputError[] = "input error\n";
// "쓰레드 Join 오류" (thread Join error), in EUC-KR
const char kThreadError[] = "\xbe\xb2\xb7\xb9\xb5\xe5 Join \xbf\xc0\xb7\xf9";

// The port as the command line named it, for the messages.
const char *port_path = WIRETALK_DEVICE;

char typed_piece[kBlockBytes];

// Reads the next piece of a line into typed_piece, as fgets does, and gives its length
// in bytes (a typed NUL byte counts), 0 at the end of input or -1 on a read error.
long ReadPiece() {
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
    exit(1);
}

// Ends the program with status 0 once the port has sent every byte written to it: at
// 4800 baud its output queue holds seconds of blocks.
[[noreturn]] void EndSending(int fd) {
    ConsoleFlushOrEnd();
    tcdrain(fd);
    exit(0);
}

void *TalkLoop(void *arg) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    bool at_line_start = true;

    for (;;) {
        ConsoleFlushOrEnd();
        long len = ReadPiece();
        if (len < 0) {
            EndSession(kInputError, "standard input", strerror(errno));
        } else if (len == 0) {
            EndSending(fd);
        }
        size_t n = static_cast<size_t>(len);
        if (at_line_start && n == strlen(kQuitLine) && memcmp(typed_piece, kQuitLine, n) == 0) {
            EndSending(fd);
        }
        at_line_start = typed_piece[n - 1] == '\n';

        char block[kBlockBytes] = {};
        memcpy(block, typed_piece, n);
        fputs(kEchoPrefix, stdout);
        fwrite(block, 1, n, stdout);
        fputc('\n', stdout);
        // A block whose echo cannot be shown is not sent.
        ConsoleFlushOrEnd();

        if (SerialLineWriteAll(fd, block, sizeof block) != 0) {
            EndSession(kWriteError, port_path, strerror(errno));
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (!ConsoleStandardStreamsOpen()) {
        return -1;
    }
    const CommandLine chosen = CommandLineParse(argc, argv, kCommandLine);
    if (chosen.list) {
        return ConsoleListPorts(kProgram, kPortListSysRoot, kPortListDevRoot, kSerialLineLockDir);
    }
    port_path = chosen.device;
    const SerialLineResult port =
        ConsoleOpenPort(kProgram, {chosen.device, kSerialLineSender, chosen.baud, chosen.frame, 0,
                                   true, kSerialLineLockDir});
    if (port.outcome != SerialLineOutcome::kReady) {
        return kPortStatus;
    }

    pthread_t thread;
    int created =
        pthread_create(&thread, nullptr, TalkLoop, reinterpret_cast<void *>(intptr_t{port.fd}));
    if (created != 0) {
        fputs(kThreadError, stdout);
        fflush(stdout);
        fprintf(stderr, "%s: cannot start its worker thread: %s\n", kProgram, strerror(created));
        exit(1);
    }
    void *thread_result;
    pthread_join(thread, &thread_result);
    return 0;
}
