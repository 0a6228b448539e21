// SPDX-License-Identifier: MIT
// listen_options.h - wirelisten's own options, the rows it adds to the shared ones
// (command_line.h). They change what is shown and kept, never what is read:
//
//   -x, --hex            every byte received, zero bytes too, as hexdump -C rows
//   -t, --timestamp      the time of arrival before each line (or row) received
//   -q, --quiet          what arrived on standard output, and nothing else
//   -l, --log FILE       every byte received appended to FILE, exactly
//   -r, --reconnect      a port that is gone or missing is waited for and opened again
#ifndef LISTEN_OPTIONS_H
#define LISTEN_OPTIONS_H

#include "command_line.h"

struct ListenChoices : CommandLine {
    bool hex = false;
    bool timestamp = false;
    bool quiet = false;
    bool reconnect = false;
    const char *log = nullptr; // nullptr: none
};

// The rows; every one of them takes its value into a ListenChoices.
extern const CommandLineOption kListenOptions[];
extern const size_t kListenOptionCount;

#endif
