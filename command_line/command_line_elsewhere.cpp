// SPDX-License-Identifier: MIT
// The options of each program's own rows, by how they are spelled, so that the other
// program can say whose an option is. Each program links its own rows alone; a test
// holds this table to both.
#include "command_line/command_line.h"
#include "command_line/command_line_rows.h"

#include <cstdio>
#include <cstring>

namespace {

using Own = CommandLineOwnOption;

// clang-format off
constexpr Own kOwn[] = {
    {"wiretalk", '\0', "test", false},
    {"wiretalk", '\0', "count", true},
    {"wiretalk", '\0', "seconds", true},
    {"wiretalk", '\0', "interval", true},
    {"wiretalk", '\0', "block-bytes", true},
    {"wiretalk", '\0', "raw", false},
    {"wiretalk", '\0', "hex", false},
    {"wiretalk", '\0', "eol", true},
    {"wiretalk", '\0', "char-delay", true},
    {"wiretalk", '\0', "line-delay", true},
    {"wiretalk", 'r', "reconnect", false},
    {"wiretalk", '\0', "wiring", false},
    {"wiretalk", '\0', "pulse", true},
    {"wiretalk", '\0', "break", true},
    {"wiretalk", 'T', "terminal", false},
    {"wiretalk", '\0', "local-echo", false},
    {"wiretalk", '\0', "map-in", true},
    {"wiretalk", 't', "timestamp", false},
    {"wiretalk", '\0', "stamp", true},
    {"wiretalk", 'l', "log", true},
    {"wirelisten", 'x', "hex", false},
    {"wirelisten", 't', "timestamp", false},
    {"wirelisten", 'q', "quiet", false},
    {"wirelisten", 'l', "log", true},
    {"wirelisten", 'r', "reconnect", false},
    {"wirelisten", '\0', "eol", true},
    {"wirelisten", '\0', "stamp", true},
    {"wirelisten", '\0', "until", true},
    {"wirelisten", '\0', "test", false},
    {"wirelisten", '\0', "reflect", false},
    {"wirelisten", '\0', "json", false},
    {"wirelisten", '\0', "interval", true},
    {"wirelisten", '\0', "expect", true},
    {"wirelisten", '\0', "junit", true},
    {"wirelisten", '\0', "block-bytes", true},
    {"wirelisten", '\0', "seconds", true},
    {"wirelisten", 'm', "modem", false},
    {"wirelisten", '\0', "wiring", false},
};
// clang-format on

// Whether own is spelled as option: "-x" by its letter, "--name" by its name; a name
// given a value ("--name=...") is its only when it takes one.
bool SpelledAs(const Own &own, const char *option, bool valued) {
    if (option[1] != '-') {
        return own.letter != '\0' && option[1] == own.letter && option[2] == '\0';
    }
    return strcmp(option + 2, own.name) == 0 && (own.takes_value || !valued);
}

} // namespace

PortTable<CommandLineOwnOption> CommandLineEveryOwnOption() {
    return PortTable<CommandLineOwnOption>(kOwn, sizeof kOwn / sizeof kOwn[0]);
}

bool CommandLineElsewhere(const CommandLineRows &rows, const char *program, const char *option,
                          bool valued, CommandLineError &error) {
    for (const Own &own : kOwn) {
        if (strcmp(own.program, program) == 0 || !SpelledAs(own, option, valued)) {
            continue;
        }
        char name[72] = "--";
        snprintf(name + 2, sizeof name - 2, "%s", own.name);
        const size_t mine =
            option[1] != '-' ? CommandLineFind(rows, name, strlen(name)) : rows.count;
        if (mine == rows.count) {
            CommandLineMisuse(error, "option '%s' is an option of %s", option, own.program);
            return true;
        }
        char spelled[72];
        CommandLineSpell(*rows.row[mine], spelled, sizeof spelled);
        CommandLineMisuse(error, "option '%s' is an option of %s; %s takes '%s'", option,
                          own.program, program, spelled);
        return true;
    }
    return false;
}
