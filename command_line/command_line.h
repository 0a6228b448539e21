// SPDX-License-Identifier: MIT
// command_line.h - the options both programs take, parsed the one way.
//
//   PROGRAM [-b RATE] [-d BITS] [-p PARITY] [-s BITS] [-f FLOW] [DEVICE]
//
//   DEVICE                the port, instead of the build's
//   -b, --baud RATE       the line speed in baud, instead of the build's: any whole rate
//                         the platform can set (serial_line.h)
//   -d, --databits BITS   5, 6, 7 or 8; 8 unless told
//   -p, --parity PARITY   none, even, odd, mark or space; none unless told
//   -s, --stopbits BITS   1 or 2; 1 unless told
//   -f, --flow FLOW       none, hard (RTS/CTS) or soft (XON/XOFF); none unless told
//   -L, --list            the program is to list the ports instead (CommandLine.list)
//   -x, --hex             the listener's own options, which the talker does not know:
//   -t, --timestamp       what the listener shows and keeps (wirelisten.cpp says how)
//   -q, --quiet
//   -l, --log FILE
//   -r, --reconnect
//   -h, --help            a usage text on standard output that shows the defaults; status 0
//   -V, --version         "PROGRAM VERSION" on standard output; status 0
//   --                    ends the options, so a DEVICE may start with '-'
//
// Short options go through POSIX getopt and may be clustered (-b9600); the long forms,
// as --baud RATE or --baud=RATE, are taken here. Options and DEVICE may come in any
// order. Misuse (an unknown option, an option without its value, a value that is not one
// of the above, a rate that is no whole number or that the platform cannot set, 0
// among them, mark or space parity or hardware flow control where the platform has
// none, more than one DEVICE) prints one line with the reason and a hint to try --help
// on standard error, nothing on standard output, and ends the process with status 2.
// Help, version and misuse all end the process before any port is opened.
#ifndef COMMAND_LINE_H
#define COMMAND_LINE_H

#include "serial_line.h"

// What the command line chose: the defaults where it said nothing.
struct CommandLine {
    const char *device;
    unsigned long baud;
    SerialLineFrame frame;
    bool list; // -L: list the ports instead
    // The listener's own (CommandLineText.listener):
    bool hex;        // -x
    bool timestamp;  // -t
    bool quiet;      // -q
    bool reconnect;  // -r
    const char *log; // -l FILE; nullptr: none
};

// How a program describes itself in its usage text.
struct CommandLineText {
    const char *program;        // "wirelisten"
    const char *summary;        // what it does, one line
    const char *device_purpose; // "the port to read"
    const char *default_device; // the build's
    unsigned long default_baud; // the build's
    const char *version;        // "0.2.0"
    bool listener;              // takes the listener's own options too
};

// Parses argv; returns only when the program is to run.
CommandLine CommandLineParse(int argc, char **argv, const CommandLineText &text);

#endif
