// SPDX-License-Identifier: MIT
// console.h - the program's own standard streams, kept apart from the port and checked.
//
// A program started with a standard stream closed would otherwise see its port open
// in that slot, and print onto the line or read its input from it. And standard output
// that cannot be written (a full disk, /dev/full, a pipe whose reader is gone) must end
// the program at once, so a capture holds an exact prefix of what was printed and the
// exit status tells.
#ifndef CONSOLE_H
#define CONSOLE_H

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Call it before
// anything else is opened. Gives false when /dev/null cannot be opened.
bool ConsoleStandardStreamsOpen();

// Flushes standard output. If that fails, or any earlier write to it failed, writes
// "output error\n" to standard error (only once, whichever thread gets there first)
// and ends the process at once with status 1, without flushing anything else.
void ConsoleFlushOrEnd();

#endif
