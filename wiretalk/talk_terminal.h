// SPDX-License-Identifier: MIT
// talk_terminal.h - wiretalk --terminal: a terminal on the device, in one loop.
//
// The console goes raw (console_keys.h) and every key goes to the port as it is typed,
// Ctrl-C, Tab, arrows and Backspace among them; Enter (a CR) goes as --eol says, CR
// unless told. What arrives is passed to standard output as it comes (the terminal's
// view, received_view.h, with --map-in and the stamps of -t), and to the log of -l
// exactly. One poll waits on the console and the port; bytes for the port wait in a
// queue the loop writes as the port takes them, so what arrives is shown while a slow
// port drains, and a full queue stops the reading of keys until it has room.
//
// The escape key, Ctrl-T, then one key, drives the line without leaving (talk_escape.h).
// What the program says itself goes to standard error, each on a line of its own, and
// never to the port.
//
// A port that goes ends the program with status 1 and the reason, or under -r is said,
// waited for with the console put back (so keys typed meanwhile are neither read nor
// sent) and taken up again with the same settings. The console is put back on every
// end: Ctrl-T q and the end of input (status 0), the port gone, a write error on the
// screen or the log, and the ending signals.
//
//   TalkTerminalStart  the start line on standard error, and the log opened
//   TalkTerminalLoop   the worker; arg is the TalkSession
#ifndef TALK_TERMINAL_H
#define TALK_TERMINAL_H

#include "wiretalk/talk_send.h"

// The key that starts a command: Ctrl-T.
inline constexpr char kTerminalEscape = 0x14;

// Opens -l's log (ending the program with status 1 and the reason when it cannot be
// kept) into *log, before the port is opened.
void TalkTerminalLog(const TalkChoices &chosen, int *log);

void *TalkTerminalLoop(void *arg);

#endif
