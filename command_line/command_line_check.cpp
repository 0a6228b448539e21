// SPDX-License-Identifier: MIT
// Which options go together, as the rows say: what each one needs, cannot go with and
// shuts out. The shared rows are checked first, then the program's own, each table in
// its order with the rows checked first before the rest; a row's needs come first, then
// what it cannot go with, then what it shuts out, each list in its order. The first pair
// found is the misuse.
#include "command_line/command_line.h"
#include "command_line/command_line_rows.h"

#include <cstring>

namespace {

using Verdict = CommandLineVerdict;
using Row = CommandLineOption;

// The first c in the length bytes at text; nullptr when there is none.
const char *Within(const char *text, size_t length, char c) {
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == c) {
            return text + i;
        }
    }
    return nullptr;
}

// An option as a list spells it: "-x", "--test", "-f hard".
struct Spelled {
    size_t row;          // its place in the rows; rows.count when there is none
    char value[32] = ""; // the value it must hold; "": any value in effect
};

// One item of a list, of length bytes at text.
Spelled Parse(const CommandLineRows &rows, const char *text, size_t length) {
    Spelled spelled;
    const char *space = Within(text, length, ' ');
    const size_t name = space != nullptr ? static_cast<size_t>(space - text) : length;
    spelled.row = CommandLineFind(rows, text, name);
    if (space != nullptr) {
        snprintf(spelled.value, sizeof spelled.value, "%.*s", static_cast<int>(length - name - 1),
                 space + 1);
    }
    return spelled;
}

// The values of the rows, before the parse and now, and whether each was given.
struct State {
    const CommandLineRows &rows;
    const CommandLine &chosen;
    const double *before;
    const bool *given;
};

bool InEffect(const State &state, size_t i) {
    const Row &row = *state.rows.row[i];
    if (row.kind == CommandLineKind::kSetting || row.field.get != nullptr) {
        return CommandLineValueOf(row, state.chosen) != state.before[i];
    }
    return state.given[i];
}

bool Holds(const State &state, const Spelled &spelled) {
    if (spelled.row >= state.rows.count) {
        return false;
    }
    if (spelled.value[0] == '\0') {
        return InEffect(state, spelled.row);
    }
    const char *word = CommandLineWordOf(*state.rows.row[spelled.row], state.chosen);
    return word != nullptr && strcmp(word, spelled.value) == 0;
}

// How an error names spelled: as the row in effect that implies it, if there is one.
void Name(const State &state, const Spelled &spelled, char *out, size_t size) {
    const CommandLineRows &rows = state.rows;
    for (size_t i = 0; i < rows.count && spelled.value[0] == '\0'; ++i) {
        const char *implies = rows.row[i]->implies;
        if (implies != nullptr && InEffect(state, i) &&
            CommandLineFind(rows, implies, strlen(implies)) == spelled.row) {
            CommandLineSpell(*rows.row[i], out, size);
            return;
        }
    }
    char name[72];
    CommandLineSpell(*rows.row[spelled.row], name, sizeof name);
    snprintf(out, size, "%s%s%s", name, spelled.value[0] != '\0' ? " " : "", spelled.value);
}

Verdict Conflict(const State &state, const Spelled &first, const Spelled &second,
                 CommandLineError &error) {
    char option[112];
    char with[112];
    Name(state, first, option, sizeof option);
    Name(state, second, with, sizeof with);
    return CommandLineMisuse(error, "option '%s' cannot go with '%s'", option, with);
}

// The items of list that hold against row i, which holds: row i is named first, unless
// it shuts them out. A group of the list that starts "VALUE: " holds only while row i
// has that value.
Verdict CheckList(const State &state, size_t i, const char *list, bool shuts_out,
                  CommandLineError &error) {
    Spelled self;
    self.row = i;
    const char *group = list;
    while (group != nullptr && *group != '\0') {
        const char *end = strstr(group, "; ");
        const size_t length = end != nullptr ? static_cast<size_t>(end - group) : strlen(group);
        const char *colon = Within(group, length, ':');
        const char *item = group;
        self.value[0] = '\0';
        if (colon != nullptr) {
            snprintf(self.value, sizeof self.value, "%.*s", static_cast<int>(colon - group), group);
            item = colon + 2;
        }
        const bool holds = Holds(state, self);
        while (holds && item < group + length) {
            const char *comma = strstr(item, ", ");
            const char *item_end =
                comma != nullptr && comma < group + length ? comma : group + length;
            const Spelled other = Parse(state.rows, item, static_cast<size_t>(item_end - item));
            if (Holds(state, other)) {
                return shuts_out ? Conflict(state, other, self, error)
                                 : Conflict(state, self, other, error);
            }
            item = item_end + 2;
        }
        group = end != nullptr ? end + 2 : nullptr;
    }
    return Verdict::kRun;
}

Verdict CheckRow(const State &state, size_t i, CommandLineError &error) {
    const Row &row = *state.rows.row[i];
    if (row.needs != nullptr && InEffect(state, i) &&
        !Holds(state, Parse(state.rows, row.needs, strlen(row.needs)))) {
        Spelled self;
        self.row = i;
        char name[112];
        Name(state, self, name, sizeof name); // as the option that implies it, if one does
        return CommandLineMisuse(error, "option '%s' needs '%s'", name, row.needs);
    }
    Verdict verdict = row.cannot_go_with != nullptr
                          ? CheckList(state, i, row.cannot_go_with, false, error)
                          : Verdict::kRun;
    if (verdict == Verdict::kRun && row.shuts_out != nullptr) {
        verdict = CheckList(state, i, row.shuts_out, true, error);
    }
    return verdict;
}

// The rows [first, end), those checked first before the rest.
Verdict CheckTable(const State &state, size_t first, size_t end, CommandLineError &error) {
    Verdict verdict = Verdict::kRun;
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = first; i < end && verdict == Verdict::kRun; ++i) {
            if (state.rows.row[i]->checked_first == (pass == 0)) {
                verdict = CheckRow(state, i, error);
            }
        }
    }
    return verdict;
}

// Whether row takes value.
bool Takes(const Row &row, const char *value) {
    bool takes = false;
    for (size_t w = 0; w < row.word_count; ++w) {
        takes = takes || strcmp(row.words[w].word, value) == 0;
    }
    for (const PortFrameRow &frame : PortFrameRows()) {
        takes = takes || (row.kind == CommandLineKind::kSetting && frame.setting == row.setting &&
                          strcmp(frame.spelled, value) == 0);
    }
    return takes;
}

// Whether each option named in list, a list of host's, is a row of rows, with a value it
// can take.
bool Known(const CommandLineRows &rows, const Row &host, const char *list, char *bad, size_t size) {
    for (const char *item = list; item != nullptr && *item != '\0';) {
        const size_t length = strcspn(item, ",;");
        const char *colon = Within(item, length, ':');
        const char *start = colon != nullptr ? colon + 2 : item;
        const Spelled spelled = Parse(rows, start, length - static_cast<size_t>(start - item));
        char prefix[32] = "";
        if (colon != nullptr) {
            snprintf(prefix, sizeof prefix, "%.*s", static_cast<int>(colon - item), item);
        }
        bool known = spelled.row < rows.count && (colon == nullptr || Takes(host, prefix));
        if (known && spelled.value[0] != '\0') {
            known = Takes(*rows.row[spelled.row], spelled.value);
        }
        if (!known) {
            snprintf(bad, size, "%.*s", static_cast<int>(length), item);
            return false;
        }
        item = item[length] != '\0' ? item + length + 2 : nullptr;
    }
    return true;
}

} // namespace

CommandLineVerdict CommandLineCheckTogether(const CommandLineRows &rows, const CommandLine &chosen,
                                            const double *before, const bool *given,
                                            CommandLineError &error) {
    const State state = {rows, chosen, before, given};
    Verdict verdict = CheckTable(state, 0, rows.own_first, error);
    if (verdict == Verdict::kRun) {
        verdict = CheckTable(state, rows.own_first, rows.own_end, error);
    }
    return verdict == Verdict::kRun ? CheckTable(state, rows.own_end, rows.count, error) : verdict;
}

CommandLineVerdict CommandLineCheckRows(const CommandLineProgram &program,
                                        CommandLineError &error) {
    const CommandLineRows rows = CommandLineRowsOf(program);
    for (size_t i = 0; i < rows.count; ++i) {
        const Row &row = *rows.row[i];
        const char *lists[] = {row.implies, row.needs, row.cannot_go_with, row.shuts_out};
        char bad[128];
        for (const char *list : lists) {
            // cppcheck-suppress useStlAlgorithm
            if (!Known(rows, row, list, bad, sizeof bad)) {
                return CommandLineMisuse(error, "--%s names '%s', which %s does not take", row.name,
                                         bad, program.name);
            }
        }
        if (row.implies != nullptr &&
            rows.row[CommandLineFind(rows, row.implies, strlen(row.implies))]->kind !=
                CommandLineKind::kFlag) {
            return CommandLineMisuse(error, "--%s implies '%s', which is no flag", row.name,
                                     row.implies);
        }
    }
    return Verdict::kRun;
}
