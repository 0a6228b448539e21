// SPDX-License-Identifier: MIT
// command_line.h - the options a program takes, as one table of rows that the parser,
// the help text and the usage errors are all made from.
//
// Each row gives an option's short letter (or none), its long name, the metavar of its
// value (or none), what a missing value is called, the function that takes the value,
// its help line and how its default is shown. Both programs take the shared rows:
//
//   DEVICE                the port, instead of the build's
//   -b, --baud RATE       the line speed in baud: any whole rate the platform can set
//   -d, --databits BITS   the frame and flow control, as the frame table spells them
//   -p, --parity PARITY   (port_frame.h)
//   -s, --stopbits BITS
//   -f, --flow FLOW
//   --connect-timeout S   for a port on another machine: the longest wait for each
//                         address's connect and each answer (port_url.h)
//   --dtr on|off          DTR and RTS set so once the port is open (port_modem.h)
//   --rts on|off
//   --rs485               RS-485 direction control: RTS raised while sending
//   --rs485-delay BEFORE,AFTER  its delays, 0 to 100 ms each
//   -L, --list            list the ports instead (CommandLine.list)
//   -h, --help            a usage text that shows the defaults
//   -V, --version         "PROGRAM VERSION"
//   --                    ends the options, so a DEVICE may start with '-'
//
// and each program adds its own rows. --rts cannot go with -f hard, nor --rs485 with
// either; --rs485-delay needs --rs485. Short options go through POSIX getopt, with the
// program's getopt string built from its rows, and may be clustered (-b9600, -xtq); the
// long forms, as --baud RATE or --baud=RATE, are taken here. Options and DEVICE may come
// in any order. Parsing gives what was chosen, a request for help or the version, or a
// usage error with its reason; it never prints or ends the process: the program does.
// A DEVICE that starts with a URL's scheme must be a whole URL, and a row says whether
// its option sets the line (misuse over tcp://, which sets nothing) or needs a local
// port (misuse over any URL).
#ifndef COMMAND_LINE_H
#define COMMAND_LINE_H

#include "port/port.h"

#include <stddef.h>
#include <stdio.h>

// What every program chooses: the defaults where the command line says nothing. A
// program with rows of its own keeps its choices in a struct derived from this one.
struct CommandLine {
    const char *device = nullptr;
    unsigned long baud = 0;
    PortFrame frame;
    bool list = false;                            // -L: list the ports instead
    double connect_timeout = kPortConnectSeconds; // --connect-timeout, in seconds
    // The modem-control lines (port_modem.h):
    PortLevel dtr = PortLevel::kAsOpened;
    PortLevel rts = PortLevel::kAsOpened;
    PortRs485 rs485;
    bool rs485_delay = false; // --rs485-delay was given
};

// Which ports an option can be given for.
enum class CommandLineReach {
    kAnyPort,   // every kind
    kSetsLine,  // it sets the line, or reads its modem lines: only over RFC 2217 and a
                // local port, not over tcp://, which carries bytes alone
    kLocalOnly, // it needs a local port: not over any URL
};

enum class CommandLineVerdict {
    kRun,     // the program is to run (or list) with what was chosen
    kHelp,    // -h: print CommandLineHelp, status 0
    kVersion, // -V: print "PROGRAM VERSION", status 0
    kMisuse,  // the reason is in CommandLineError, status 2
};

// Why a command line was misused, as one line without the program's name.
struct CommandLineError {
    char text[2 * 4096 + 128] = "";
};

struct CommandLineOption {
    char letter;         // '\0': the long form alone
    const char *name;    // "baud"
    const char *metavar; // "RATE"; nullptr: the option takes no value
    const char *wanted;  // "a rate": what the option needs when its value is missing
    // Takes the value (nullptr for an option without one) of this row into chosen: kRun
    // to go on, kHelp or kVersion to stop there, or kMisuse with the reason in error.
    CommandLineVerdict (*take)(const CommandLineOption &row, CommandLine &chosen, const char *value,
                               CommandLineError &error);
    // The help line; a '\n' in it goes on in the same column. For a frame setting the
    // help goes on with the setting's values from the frame table.
    const char *help;
    // Writes how the default for this option is shown into out; nullptr: none is shown.
    void (*show_default)(const CommandLineOption &row, const CommandLine &defaults, char *out,
                         size_t size);
    PortSetting setting = PortSetting::kNone; // the frame setting the option chooses
    bool alone = false; // used on its own (-L, -h, -V): the usage's second line
    CommandLineReach reach = CommandLineReach::kAnyPort; // given for a URL that cannot
                                                         // take it: misuse
};

// How a program describes itself, and the rows of its own.
struct CommandLineProgram {
    const char *name;           // "wirelisten"
    const char *summary;        // what it does, one line
    const char *device_purpose; // "the port to read"
    const char *version;        // "0.6.0"
    const CommandLineOption *own = nullptr;
    size_t own_count = 0;
    // What the rows cannot say alone, once they are all taken: kMisuse, with the reason in
    // error, for options that cannot go together; kRun otherwise. nullptr: none.
    CommandLineVerdict (*check)(const CommandLine &chosen, CommandLineError &error) = nullptr;
};

// For a program's own rows: a whole number of one digit or more (false when it is none,
// or too large); a decimal number of seconds above 0, such as 10 or 0.5, at most 10^9
// (about 31 years; more is taken as that), false when it is none.
bool CommandLineWhole(const char *word, unsigned long *value);
bool CommandLineSeconds(const char *word, double *seconds);

// The value of a hex digit, either case, or -1 for any other character.
int CommandLineHexDigit(char c);

// Takes a --seconds value into *seconds: kRun, or kMisuse with the reason in error.
CommandLineVerdict CommandLineTakeSeconds(const char *word, double *seconds,
                                          CommandLineError &error);

// Takes a number of milliseconds, 1 to 60000, of option (--break) into *ms: kRun, or
// kMisuse with the reason in error.
CommandLineVerdict CommandLineTakeMs(const char *word, unsigned *ms, CommandLineError &error);

// The misuse of option with another ("option '--rts' cannot go with '-f hard'").
CommandLineVerdict CommandLineConflict(const char *option, const char *with,
                                       CommandLineError &error);

// Parses argv into chosen, which holds the defaults on the way in.
CommandLineVerdict CommandLineParse(int argc, char **argv, const CommandLineProgram &program,
                                    CommandLine &chosen, CommandLineError &error);

// Writes the usage text, which shows the defaults, to out.
void CommandLineHelp(const CommandLineProgram &program, const CommandLine &defaults, FILE *out);

#endif
