// SPDX-License-Identifier: MIT
// command_line_rows.h - what the parser, the checks and the help share: one program's
// rows in one list, finding a row by how an option is spelled, and taking a value by
// the row's kind (command_line_take.cpp).
#ifndef COMMAND_LINE_ROWS_H
#define COMMAND_LINE_ROWS_H

#include "command_line/command_line.h"

#include <stddef.h>
#include <stdio.h>

inline constexpr size_t kCommandLineMostRows = 64;

// The shared rows and the program's own, in the order the help lists them: the shared
// rows not used alone, the program's own, then those used alone.
struct CommandLineRows {
    const CommandLineOption *row[kCommandLineMostRows];
    size_t count = 0;
    size_t own_first = 0, own_end = 0; // the program's own rows are [own_first, own_end)
};

CommandLineRows CommandLineRowsOf(const CommandLineProgram &program);

// The place in rows of the option spelled as "-x" or "--name", length bytes of spelled;
// rows.count when there is none.
size_t CommandLineFind(const CommandLineRows &rows, const char *spelled, size_t length);

// The values of setting from the frame table, each by its name (PortFrameRow::spelled,
// "5, 6, 7 or 8"; PortFrameRow::described, "none, hard (RTS/CTS) or soft (XON/XOFF)").
void CommandLineSettingValues(PortSetting setting, const char *PortFrameRow::*name, char *out,
                              size_t size);

// How errors name a row: "-x", or "--name" for one without a letter.
void CommandLineSpell(const CommandLineOption &row, char *out, size_t size);

// The word of the value row holds in chosen ("hard", "off"); nullptr when it has none.
const char *CommandLineWordOf(const CommandLineOption &row, const CommandLine &chosen);

// The value of row's field in chosen, as a number (a frame setting's enumerator).
double CommandLineValueOf(const CommandLineOption &row, const CommandLine &chosen);

// Takes value (nullptr for an option without one) by row's kind into chosen, and sets
// the flag it implies.
CommandLineVerdict CommandLineTakeValue(const CommandLineRows &rows, const CommandLineOption &row,
                                        CommandLine &chosen, const char *value,
                                        CommandLineError &error);

// kMisuse, with the reason made as printf makes it into error.
template <typename... Words>
CommandLineVerdict CommandLineMisuse(CommandLineError &error, const char *format, Words... words) {
    snprintf(error.text, sizeof error.text, format, words...);
    return CommandLineVerdict::kMisuse;
}

// For an option that program's rows do not have, spelled as option ("-x", or "--name"
// with valued when a value followed '='): true, with the misuse in error, when it is an
// option of another program (CommandLineEveryOwnOption), naming what program takes
// instead when it has the same option by another spelling; false when it is no one's.
bool CommandLineElsewhere(const CommandLineRows &rows, const char *program, const char *option,
                          bool valued, CommandLineError &error);

// The options that cannot go together, once all are taken: kMisuse for the first pair
// found, with the reason in error. before holds each row's value before the parse
// (CommandLineValueOf), given whether it was given.
CommandLineVerdict CommandLineCheckTogether(const CommandLineRows &rows, const CommandLine &chosen,
                                            const double *before, const bool *given,
                                            CommandLineError &error);

#endif
