// SPDX-License-Identifier: MIT
// wiretalk - sends each line typed at the console out of its serial port.
//
// main reads the command line (command_line.h: a port and a speed other than the
// build's), opens the port and starts one worker, Com1OnWrite, which reads standard input
// in pieces of at most 99 bytes (a longer line takes several), echoes each piece and
// writes it to the port as one 100-byte block: the piece, a zero byte, zero filler.
// The line "q" ends the program; so does the end of standard input, once every block
// read has gone out.

#include "command_line.h"
#include "console.h"
#include "serial_line.h"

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

const CommandLineText kCommandLine = {
    "wiretalk", "Sends each line typed at the console out of a serial port as a 100-byte block.",
    "the port to write", WIRETALK_DEVICE};
const size_t kBlockBytes = 100; // every block on the wire, whatever its text
const char kQuitLine[] = "q\n";

const char kEchoPrefix[] = "data : ";
const char kWriteError[] = "write error\n";
const char kInputError[] = "input error\n";
// "쓰레드 Join 오류" (thread Join error), in EUC-KR
const char kThreadError[] = "\xbe\xb2\xb7\xb9\xb5\xe5 Join \xbf\xc0\xb7\xf9";

char message[kBlockBytes];

// Reads the next piece of a line into message, as fgets does, and gives its length in
// bytes (a typed NUL byte counts), 0 at the end of input or -1 on a read error.
long ReadPiece() {
    // fgets writes only the bytes it reads and one zero byte after them, so with the
    // buffer pre-filled with non-zero bytes the last zero marks the end of the piece.
    memset(message, '\n', sizeof message);
    if (fgets(message, sizeof message, stdin) == nullptr) {
        return ferror(stdin) != 0 ? -1 : 0;
    }
    long end = sizeof message - 1;
    while (message[end] != '\0') {
        --end;
    }
    return end;
}

// Ends the program with status 0 once the port has sent every byte written to it: at
// 4800 baud its output queue holds seconds of blocks.
[[noreturn]] void EndSending(int fd) {
    ConsoleFlushOrEnd();
    tcdrain(fd);
    exit(0);
}

void *Com1OnWrite(void *arg) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    bool at_line_start = true;

    for (;;) {
        ConsoleFlushOrEnd();
        long len = ReadPiece();
        if (len < 0) {
            fputs(kInputError, stdout);
            exit(1);
        } else if (len == 0) {
            EndSending(fd);
        }
        size_t n = static_cast<size_t>(len);
        if (at_line_start && n == strlen(kQuitLine) && memcmp(message, kQuitLine, n) == 0) {
            EndSending(fd);
        }
        at_line_start = message[n - 1] == '\n';

        char name_message[kBlockBytes] = {};
        memcpy(name_message, message, n);
        fputs(kEchoPrefix, stdout);
        fwrite(name_message, 1, n, stdout);
        fputc('\n', stdout);
        // A block whose echo cannot be shown is not sent.
        ConsoleFlushOrEnd();

        if (SerialLineWriteAll(fd, name_message, sizeof name_message) != 0) {
            fputs(kWriteError, stdout);
            exit(1);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    if (!ConsoleStandardStreamsOpen()) {
        return -1;
    }
    const CommandLine chosen = CommandLineParse(argc, argv, kCommandLine);
    int fd = SerialLineOpen(chosen.device, kSerialLineSender, chosen.baud);
    if (fd == -1) {
        return -1;
    }

    pthread_t thread;
    if (pthread_create(&thread, nullptr, Com1OnWrite, reinterpret_cast<void *>(intptr_t{fd})) !=
        0) {
        fputs(kThreadError, stdout);
        exit(1);
    }
    void *thread_result;
    pthread_join(thread, &thread_result);
    return 0;
}
