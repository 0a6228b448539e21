// SPDX-License-Identifier: MIT
// command_line.h - the options both programs take, parsed the one way.
//
//   PROGRAM [-b RATE] [DEVICE]
//
//   DEVICE             the port, instead of the build's
//   -b, --baud RATE    the line speed in baud, instead of the build's; --baud=RATE too
//   -h, --help         a usage text on standard output that shows the defaults; status 0
//   -V, --version      "PROGRAM VERSION" on standard output; status 0
//   --                 ends the options, so a DEVICE may start with '-'
//
// Short options go through POSIX getopt and may be clustered (-b9600); the long forms
// are taken here. Options and DEVICE may come in any order. RATE is a whole number of
// baud with a constant in serial_rates.h. Misuse (an unknown option, -b without a rate,
// a rate that is no whole number or has no constant, more than one DEVICE) prints one
// line with the reason and a hint to try --help on standard error, nothing on standard
// output, and ends the process with status 2. Help, version and misuse all end the
// process before any port is opened.
#ifndef COMMAND_LINE_H
#define COMMAND_LINE_H

// What the command line chose: the defaults where it said nothing.
struct CommandLine {
    const char *device;
    unsigned long baud;
};

// How a program describes itself in its usage text.
struct CommandLineText {
    const char *program;        // "wirelisten"
    const char *summary;        // what it does, one line
    const char *device_purpose; // "the port to read"
    const char *default_device; // the build's
    unsigned long default_baud; // the build's
    const char *version;        // "0.2.0"
};

// Parses argv; returns only when the program is to run.
CommandLine CommandLineParse(int argc, char **argv, const CommandLineText &text);

#endif
