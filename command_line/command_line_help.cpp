// SPDX-License-Identifier: MIT
// The usage text, made from the rows: the usage lines, each row's help with its default,
// and what holds for every port.
#include "command_line/command_line.h"
#include "command_line/command_line_rows.h"

#include <cstdio>
#include <cstring>

namespace {

using Row = CommandLineOption;

const int kHelpColumn = 23; // where the help lines start
const int kHelpWidth = 79;  // a default that would go past it goes on the next line

// How the default of row is shown: a word as its word, a number as it is written.
void ShowDefault(const Row &row, const CommandLine &defaults, char *out, size_t size) {
    const char *word = CommandLineWordOf(row, defaults);
    const double value = CommandLineValueOf(row, defaults);
    if (word != nullptr) {
        snprintf(out, size, "%s", word);
    } else if (value > -1e15 && value < 1e15 &&
               value == static_cast<double>(static_cast<long long>(value))) {
        snprintf(out, size, "%.0f", value);
    } else {
        snprintf(out, size, "%g", value);
    }
}

// One row of the help: the option, then its help from kHelpColumn, and its default.
void HelpRow(const Row &row, const CommandLine &defaults, FILE *out) {
    char left[96];
    if (row.letter != '\0') {
        snprintf(left, sizeof left, "  -%c, --%s%s%s", row.letter, row.name,
                 row.metavar != nullptr ? " " : "", row.metavar != nullptr ? row.metavar : "");
    } else {
        snprintf(left, sizeof left, "      --%s%s%s", row.name, row.metavar != nullptr ? " " : "",
                 row.metavar != nullptr ? row.metavar : "");
    }
    char help[256];
    snprintf(help, sizeof help, "%s", row.help);
    if (row.setting != PortSetting::kNone) {
        const size_t length = strlen(help);
        CommandLineSettingValues(row.setting, &PortFrameRow::described, help + length,
                                 sizeof help - length);
    }
    const int width = static_cast<int>(strlen(left));
    fprintf(out, "%s%*s", left, width < kHelpColumn - 2 ? kHelpColumn - width : 2, "");
    for (const char *line = help; *line != '\0';) {
        const size_t length = strcspn(line, "\n");
        fwrite(line, 1, length, out);
        line += length;
        if (*line == '\n') {
            fprintf(out, "\n%*s", kHelpColumn, "");
            ++line;
        }
    }
    if (row.shows_default) {
        char shown[64];
        ShowDefault(row, defaults, shown, sizeof shown);
        const char *last_line = strrchr(help, '\n') != nullptr ? strrchr(help, '\n') + 1 : help;
        const bool fits =
            kHelpColumn + strlen(last_line) + strlen(" (default: )") + strlen(shown) <=
            static_cast<size_t>(kHelpWidth);
        if (fits) {
            fprintf(out, " (default: %s)", shown);
        } else {
            fprintf(out, "\n%*s(default: %s)", kHelpColumn, "", shown);
        }
    }
    fputc('\n', out);
}

// The usage line's options of one group: its flags as one cluster, then each option
// that takes a value; long-only options are left to the list.
void UsageGroup(const Row *first, const Row *end, FILE *out) {
    const Row *rows = first;
    const size_t count = static_cast<size_t>(end - first);
    char cluster[kCommandLineMostRows + 1];
    size_t flags = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!rows[i].alone && rows[i].letter != '\0' && rows[i].metavar == nullptr) {
            cluster[flags++] = rows[i].letter;
        }
    }
    cluster[flags] = '\0';
    if (flags > 0) {
        fprintf(out, "[-%s] ", cluster);
    }
    for (size_t i = 0; i < count; ++i) {
        if (!rows[i].alone && rows[i].letter != '\0' && rows[i].metavar != nullptr) {
            fprintf(out, "[-%c %s] ", rows[i].letter, rows[i].metavar);
        }
    }
}

} // namespace

void CommandLineHelp(const CommandLineProgram &program, const CommandLine &defaults, FILE *out) {
    fprintf(out, "Usage: %s ", program.name);
    UsageGroup(CommandLineSharedRows().begin(), CommandLineSharedRows().end(), out);
    UsageGroup(program.own, program.own + program.own_count, out);
    fprintf(out, "[DEVICE]\n       %s", program.name);
    const char *bar = " ";
    for (const Row &row : CommandLineSharedRows()) {
        if (row.alone) {
            fprintf(out, "%s-%c", bar, row.letter);
            bar = " | ";
        }
    }
    fprintf(out, "\n%s\n\n  DEVICE%*s%s (default: %s)\n", program.summary, kHelpColumn - 8, "",
            program.device_purpose, defaults.device);
    const CommandLineRows rows = CommandLineRowsOf(program);
    for (size_t i = 0; i < rows.count; ++i) {
        HelpRow(*rows.row[i], defaults, out);
    }
    fputs("\n"
          "The line runs raw, with the modem-control lines ignored. A port that does not\n"
          "take a setting, or runs more than 2% away from RATE, is refused and left as it\n"
          "was. The port keeps these settings after the program ends. DEVICE may be a\n"
          "device server's port: rfc2217://HOST:PORT (set in-band) or tcp://HOST:PORT.\n",
          out);
}
