// SPDX-License-Identifier: MIT
// talk_escape.h - the commands of wiretalk --terminal, each Ctrl-T and one key, and the
// state of the terminal they work on:
//
//   q         quit
//   b         a break of kEscapeBreakMs
//   d, r      DTR, RTS toggled, then read back and said
//   l         the modem-control lines
//   s         the port, its rate and frame, the bytes each way, the line-error counts
//   f         a file name asked for (Backspace, Ctrl-U; Enter takes it; Ctrl-C, Esc or
//             an empty name gives none), then the file sent raw with its progress
//   ?         the keys
//   Ctrl-T    one Ctrl-T sent
// Any other key is said to be none and sends nothing. Each says what it did as
// "wiretalk: ..." on a line of its own on standard error (TerminalSay).
//
//   TerminalSay      a line of the program's own
//   TerminalCommand  the command of the key after Ctrl-T
//   TerminalNameKey  one key of the file name being typed
//   TerminalCountsAdd  line-error counts added up, over the ports -r took up
//   TerminalFrame    the port, its rate and frame, as the start line says them
#ifndef TALK_ESCAPE_H
#define TALK_ESCAPE_H

#include "console/received_view.h"
#include "port/port_reading.h"
#include "wiretalk/send_progress.h"
#include "wiretalk/talk_send.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

inline constexpr unsigned kEscapeBreakMs = 250;     // Ctrl-T b
inline constexpr size_t kTerminalQueueBytes = 4096; // bytes for the port, at most
inline constexpr size_t kTerminalNameBytes = 1024;  // a file name typed, at most
inline constexpr size_t kTerminalSayBytes = 1200;   // one line the program says

// A file being sent (Ctrl-T f): its bytes go before any key typed meanwhile.
struct TerminalFile {
    int fd = -1; // -1: none
    char chunk[kTerminalQueueBytes];
    size_t length = 0, at = 0; // the chunk read, and how much of it the port took
    uint64_t sent = 0;
    SendProgress progress;
};

struct Terminal {
    TalkSession *session = nullptr;
    ReceivedView view;
    LineErrors errors;               // since the port now open was opened
    PortCounts earlier;              // the counts of the ports that went before it (-r)
    uint64_t sent = 0, received = 0; // bytes the port took, and bytes read from it
    char queue[kTerminalQueueBytes]; // keys for the port
    size_t queued = 0;
    bool escape = false; // Ctrl-T came: the next key is a command
    bool naming = false; // a file name is being typed
    char name[kTerminalNameBytes];
    size_t name_length = 0;
    TerminalFile file;
};

enum class TerminalNext { kGoOn, kQuit };

// Writes "wiretalk: " and text on standard error, with CR LF, on a line of its own after
// what was shown.
void TerminalSayText(Terminal *term, const char *text);

// The same, the text made of format and args as snprintf makes it.
template <typename... Args> void TerminalSay(Terminal *term, const char *format, Args... args) {
    char text[kTerminalSayBytes];
    snprintf(text, sizeof text, format, args...);
    TerminalSayText(term, text);
}

TerminalNext TerminalCommand(Terminal *term, unsigned char key);
void TerminalNameKey(Terminal *term, unsigned char key);

// Adds more to *counts.
void TerminalCountsAdd(PortCounts *counts, const PortCounts &more);

// "/dev/ttyUSB0 at 115200 8N1", "... 7E2 flow rts/cts", or the URL alone for tcp://,
// which sets nothing; into out (size bytes).
void TerminalFrame(const TalkChoices &chosen, char *out, size_t size);

#endif
