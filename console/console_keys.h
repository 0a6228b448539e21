// SPDX-License-Identifier: MIT
// console_keys.h - the console as a terminal program has it: the terminal on standard
// input put raw, so each key comes to the program as it is typed, and put back exactly
// as it was found at every end of the program (ConsoleAtEveryEnd, console.h).
//
// Raw is cfmakeraw's setting, written out in POSIX terms: no ICANON, ECHO, ECHONL,
// ISIG or IEXTEN, so Ctrl-C, Ctrl-Z and Ctrl-D are keys like any other; no IGNBRK,
// BRKINT, PARMRK, ISTRIP, INLCR, IGNCR, ICRNL or IXON, so Enter comes as CR and Ctrl-S
// and Ctrl-Q too; no OPOST, so what is written to the screen goes as it is; CS8 without
// parity; VMIN 1 and VTIME 0. Putting it back is one tcsetattr, at once, of what was
// saved: safe in a signal handler, harmless when done already.
//
//   ConsoleKeysRaw      standard input's terminal put raw: 0, or -1 with errno (ENOTTY)
//   ConsoleKeysRestore  the terminal put back as it was found
//   ConsoleKeysAgain    raw again after a restore, discarding keys typed meanwhile
#ifndef CONSOLE_KEYS_H
#define CONSOLE_KEYS_H

int ConsoleKeysRaw();
void ConsoleKeysRestore();
int ConsoleKeysAgain();

#endif
