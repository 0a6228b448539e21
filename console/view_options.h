// SPDX-License-Identifier: MIT
// view_options.h - the options of how what arrives is shown and kept, one set of rows
// for both programs (wirelisten's view, and wiretalk's terminal):
//
//   -t, --timestamp      the time of arrival before each line (or row) received
//   --stamp FORMAT       -t, its stamps as clock, iso, elapsed or delta (received_view.h)
//   -l, --log FILE       every byte received appended to FILE, exactly (log_file.h)
//
//   ViewStamps   how lines are stamped: --stamp's format, clock for -t alone, or none
#ifndef VIEW_OPTIONS_H
#define VIEW_OPTIONS_H

#include "command_line/command_line.h"
#include "console/received_view.h"

struct ViewChoices : CommandLine {
    bool timestamp = false;
    ReceivedStamp stamp = ReceivedStamp::kNone; // --stamp's format (kNone: not given)
    const char *log = nullptr;                  // nullptr: none
};

inline constexpr CommandLineWord kViewStamps[] = {{"clock", ReceivedStamp::kClock},
                                                  {"iso", ReceivedStamp::kIso},
                                                  {"elapsed", ReceivedStamp::kElapsed},
                                                  {"delta", ReceivedStamp::kDelta}};

// clang-format off
inline constexpr CommandLineOption kViewTimestampRow =
    CommandLineFlag<&ViewChoices::timestamp>('t', "timestamp", "put the time of arrival before each line (or row) received");
inline constexpr CommandLineOption kViewLogRow =
    CommandLineText<&ViewChoices::log>('l', "log", "FILE", "a file", "append every byte received to FILE, exactly");
inline constexpr CommandLineOption kViewStampRow =
    CommandLineWords<&ViewChoices::stamp>('\0', "stamp", "FORMAT", "a stamp format", kViewStamps, "a stamp format", "-t, the stamps as clock, iso, elapsed (since the\n"
                                                                                                              "first byte) or delta (since the stamp before)")
        .Implies("-t");
// clang-format on

ReceivedStamp ViewStamps(const ViewChoices &chosen);

#endif
