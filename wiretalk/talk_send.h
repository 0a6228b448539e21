// SPDX-License-Identifier: MIT
// talk_send.h - wiretalk's sending of what it reads: the session main sets up, and the
// workers that read standard input and write it to the port.
//
//   TalkBlockLoop   a piece of a line a block of kTalkBlockBytes, each echoed first
//   TalkLineLoop    --hex, and --raw typed at a terminal: a line at a time
//   TalkChunkLoop   --raw from a file or a pipe: byte for byte, in chunks as they come
//
// Each waits for input watching the port too, so a port that hangs up is gone before
// the next line is read. Each ends the program itself: with status 0 at the end of
// standard input (or the line "q" in blocks) once the port has sent every byte, with
// status 1 and the reason on standard error when the input or the port fails
// (TalkEndSession), and by the signal when SIGINT or SIGTERM stops a file whose progress
// is shown.
#ifndef TALK_SEND_H
#define TALK_SEND_H

#include "console/await_port.h"
#include "port/port.h"
#include "wiretalk/send_progress.h"
#include "wiretalk/talk_input.h"
#include "wiretalk/talk_options.h"

#include <csignal>
#include <stddef.h>
#include <stdint.h>

inline constexpr char kTalkProgram[] = "wiretalk";
const int kTalkFailureStatus = 1;   // a session ended on a failure
const int kTalkRefusedStatus = 255; // a server refused the session as it started
const size_t kTalkBlockBytes = 100; // every block on the wire, whatever its text

// The session as main set it up, handed to the worker.
struct TalkSession {
    TalkChoices chosen;
    PortRequest request; // -r opens the port again with it
    Port port;
    AwaitSaid said;                        // the refusal last said while -r waits for the port
    bool opened = false;                   // the port has been set up once
    volatile sig_atomic_t *stop = nullptr; // set by SIGINT or SIGTERM (ConsoleStopOn)
    int log_fd = -1;                       // --terminal's -l; -1: none
    TalkReader input;                      // standard input, for blocks and lines
    char typed_piece[kTalkBlockBytes] = {};
    unsigned long line = 1; // of standard input: the one being read or sent
    // --raw from a file or a pipe: the input's bytes before the chunk being sent, and the
    // progress, shown while standard error is a terminal and the file's size is known.
    uint64_t offset = 0;
    bool showing_progress = false;
    SendProgress progress;
    uint64_t progress_sent = 0;
};

// The workers; arg is the TalkSession.
void *TalkBlockLoop(void *arg);
void *TalkLineLoop(void *arg);
void *TalkChunkLoop(void *arg);

// Ends a session with status 1: its line on standard output, its reason on standard
// error as "wiretalk: <what>: <why>".
[[noreturn]] void TalkEndSession(const char *line, const char *what, const char *why);

// The line a session that could not write ends with.
inline constexpr char kTalkWriteError[] = "write error\n";

#endif
