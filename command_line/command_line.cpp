// SPDX-License-Identifier: MIT
#include "command_line/command_line.h"

#include "port/port.h"
#include "port/remote/port_url.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

using Verdict = CommandLineVerdict;
using Row = CommandLineOption;

const int kHelpColumn = 23; // where the help lines start
const int kHelpWidth = 79;  // a default that would go past it goes on the next line
const size_t kMostOptions = 64;
const double kMostSeconds = 1e9;        // about 31 years
const unsigned long kMostMs = 60000;    // a pulse or a break: a minute at most
const unsigned long kMostRs485Ms = 100; // an RS-485 delay: what the kernel keeps at most

// ---- Taking the values ----

// The reason, made as printf makes it, into error.
template <typename... Words>
Verdict Misuse(CommandLineError &error, const char *format, Words... words) {
    snprintf(error.text, sizeof error.text, format, words...);
    return Verdict::kMisuse;
}

bool AllDigits(const char *word) {
    return word[0] != '\0' && strspn(word, "0123456789") == strlen(word);
}

// The values of setting from the frame table, as "5, 6, 7 or 8"; described: as the help
// describes them ("hard (RTS/CTS)").
void ValueList(PortSetting setting, bool described, char *out, size_t size) {
    size_t count = 0;
    for (const PortFrameRow &value : PortFrameRows()) {
        // cppcheck-suppress useStlAlgorithm
        count += value.setting == setting ? 1 : 0;
    }
    out[0] = '\0';
    size_t at = 0;
    for (const PortFrameRow &value : PortFrameRows()) {
        if (value.setting != setting) {
            continue;
        }
        const char *joint = at == 0 ? "" : at + 1 == count ? " or " : ", ";
        const size_t length = strlen(out);
        snprintf(out + length, size - length, "%s%s", joint,
                 described ? value.described : value.spelled);
        ++at;
    }
}

Verdict TakeBaud(const Row &, CommandLine &chosen, const char *value, CommandLineError &error) {
    if (!AllDigits(value)) {
        return Misuse(error, "'%s' is not a whole number of baud", value);
    }
    errno = 0;
    const unsigned long baud = strtoul(value, nullptr, 10);
    if (errno == 0 && baud == 0) {
        return Misuse(error, "'%s' is no rate: a line runs at 1 baud or more", value);
    }
    if (errno != 0 || !PortCanRun(baud)) {
        return Misuse(error, "this platform has no line speed of %s baud", value);
    }
    chosen.baud = baud;
    return Verdict::kRun;
}

// A frame setting: a value as the frame table spells it (a number of bits as a number).
Verdict TakeSetting(const Row &row, CommandLine &chosen, const char *value,
                    CommandLineError &error) {
    const PortSettingName &name = PortSettingNameOf(row.setting);
    if (name.numeric && !AllDigits(value)) {
        return Misuse(error, "'%s' is not %s", value, name.what);
    }
    const PortFrameRow *found = nullptr;
    for (const PortFrameRow &candidate : PortFrameRows()) {
        const bool same =
            name.numeric ? strtoul(value, nullptr, 10) == strtoul(candidate.spelled, nullptr, 10)
                         : strcmp(value, candidate.spelled) == 0;
        if (found == nullptr && candidate.setting == row.setting && same) {
            found = &candidate;
        }
    }
    if (found == nullptr) {
        char values[128];
        ValueList(row.setting, false, values, sizeof values);
        return Misuse(error, "'%s' is not %s (%s)", value, name.what, values);
    }
    if (!found->available) {
        return Misuse(error, "this platform has no %s %s", found->spelled, name.noun);
    }
    PortFrameSet(&chosen.frame, row.setting, found->value);
    return Verdict::kRun;
}

Verdict TakeConnectTimeout(const Row &, CommandLine &chosen, const char *value,
                           CommandLineError &error) {
    return CommandLineTakeSeconds(value, &chosen.connect_timeout, error);
}

Verdict TakeList(const Row &, CommandLine &chosen, const char *, CommandLineError &) {
    chosen.list = true;
    return Verdict::kRun;
}

Verdict TakeHelp(const Row &, CommandLine &, const char *, CommandLineError &) {
    return Verdict::kHelp;
}

Verdict TakeVersion(const Row &, CommandLine &, const char *, CommandLineError &) {
    return Verdict::kVersion;
}

// --dtr, --rts: on or off.
Verdict TakeLevel(const Row &row, CommandLine &chosen, const char *value, CommandLineError &error) {
    const bool on = strcmp(value, "on") == 0;
    if (!on && strcmp(value, "off") != 0) {
        return Misuse(error, "'%s' is not on or off", value);
    }
    (strcmp(row.name, "dtr") == 0 ? chosen.dtr : chosen.rts) =
        on ? PortLevel::kOn : PortLevel::kOff;
    return Verdict::kRun;
}

Verdict TakeRs485(const Row &, CommandLine &chosen, const char *, CommandLineError &) {
    chosen.rs485.enabled = true;
    return Verdict::kRun;
}

// --rs485-delay BEFORE,AFTER: two whole numbers of milliseconds, 0 to kMostRs485Ms.
Verdict TakeRs485Delay(const Row &, CommandLine &chosen, const char *value,
                       CommandLineError &error) {
    char before[16] = "";
    const char *comma = strchr(value, ',');
    unsigned long before_ms = 0;
    unsigned long after_ms = 0;
    if (comma != nullptr && static_cast<size_t>(comma - value) < sizeof before) {
        snprintf(before, sizeof before, "%.*s", static_cast<int>(comma - value), value);
    }
    if (comma == nullptr || !CommandLineWhole(before, &before_ms) ||
        !CommandLineWhole(comma + 1, &after_ms) || before_ms > kMostRs485Ms ||
        after_ms > kMostRs485Ms) {
        return Misuse(error, "'%s' is not two delays in milliseconds, BEFORE,AFTER, each 0 to %lu",
                      value, kMostRs485Ms);
    }
    chosen.rs485.before_ms = static_cast<unsigned>(before_ms);
    chosen.rs485.after_ms = static_cast<unsigned>(after_ms);
    chosen.rs485_delay = true;
    return Verdict::kRun;
}

// What the shared rows cannot say alone: RTS is the flow control's under -f hard, and
// RS-485's under --rs485.
Verdict SharedCheck(const CommandLine &chosen, CommandLineError &error) {
    const bool hard = chosen.frame.flow == PortFlow::kHard;
    const bool rts = chosen.rts != PortLevel::kAsOpened;
    if (rts && hard) {
        return CommandLineConflict("--rts", "-f hard", error);
    } else if (chosen.rs485.enabled && hard) {
        return CommandLineConflict("--rs485", "-f hard", error);
    } else if (chosen.rs485.enabled && rts) {
        return CommandLineConflict("--rs485", "--rts", error);
    } else if (chosen.rs485_delay && !chosen.rs485.enabled) {
        return Misuse(error, "%s", "option '--rs485-delay' needs '--rs485'");
    }
    return Verdict::kRun;
}

void ShowBaud(const Row &, const CommandLine &defaults, char *out, size_t size) {
    snprintf(out, size, "%lu", defaults.baud);
}

void ShowSetting(const Row &row, const CommandLine &defaults, char *out, size_t size) {
    snprintf(out, size, "%s", PortFrameChosen(defaults.frame, row.setting).spelled);
}

void ShowSeconds(const Row &, const CommandLine &defaults, char *out, size_t size) {
    snprintf(out, size, "%g", defaults.connect_timeout);
}

// clang-format off
const Row kShared[] = {
    {'b', "baud",     "RATE",   "a rate",                TakeBaud,    "line speed in baud, any whole rate", ShowBaud, PortSetting::kNone, false, CommandLineReach::kSetsLine},
    {'d', "databits", "BITS",   "a number of data bits", TakeSetting, "data bits: ",    ShowSetting, PortSetting::kDataBits, false, CommandLineReach::kSetsLine},
    {'p', "parity",   "PARITY", "a parity",              TakeSetting, "",               ShowSetting, PortSetting::kParity, false, CommandLineReach::kSetsLine},
    {'s', "stopbits", "BITS",   "a number of stop bits", TakeSetting, "stop bits: ",    ShowSetting, PortSetting::kStopBits, false, CommandLineReach::kSetsLine},
    {'f', "flow",     "FLOW",   "a flow control",        TakeSetting, "flow control: ", ShowSetting, PortSetting::kFlow, false, CommandLineReach::kSetsLine},
    {'\0', "connect-timeout", "S", "a number of seconds", TakeConnectTimeout, "for rfc2217:// and tcp://: the longest wait\nfor a connect or an answer", ShowSeconds},
    {'\0', "dtr",        "on|off",       "on or off",  TakeLevel,      "set DTR so once the port is open", nullptr, PortSetting::kNone, false, CommandLineReach::kSetsLine},
    {'\0', "rts",        "on|off",       "on or off",  TakeLevel,      "set RTS so once the port is open", nullptr, PortSetting::kNone, false, CommandLineReach::kSetsLine},
    {'\0', "rs485",      nullptr,        nullptr,      TakeRs485,      "RS-485 direction control: RTS raised while sending", nullptr, PortSetting::kNone, false, CommandLineReach::kLocalOnly},
    {'\0', "rs485-delay", "BEFORE,AFTER", "two delays", TakeRs485Delay, "with --rs485: RTS raised BEFORE ms\nahead of the first byte and dropped AFTER ms after\nthe last, 0 to 100 each", nullptr, PortSetting::kNone, false, CommandLineReach::kLocalOnly},
    {'L', "list",     nullptr,  nullptr,                 TakeList,    "list this system's serial ports and exit", nullptr, PortSetting::kNone, true},
    {'h', "help",     nullptr,  nullptr,                 TakeHelp,    "print this help and exit",                 nullptr, PortSetting::kNone, true},
    {'V', "version",  nullptr,  nullptr,                 TakeVersion, "print the version and exit",               nullptr, PortSetting::kNone, true},
};
// clang-format on

// ---- The rows of one program ----

// The shared rows and the program's own, in the order the help lists them: the shared
// rows not used alone, the program's own, then those used alone.
struct Rows {
    const Row *row[kMostOptions];
    size_t count = 0;
};

Rows AllRows(const CommandLineProgram &program) {
    Rows rows;
    for (const Row &row : kShared) {
        if (!row.alone && rows.count < kMostOptions) {
            rows.row[rows.count++] = &row;
        }
    }
    for (size_t i = 0; i < program.own_count && rows.count < kMostOptions; ++i) {
        rows.row[rows.count++] = &program.own[i];
    }
    for (const Row &row : kShared) {
        if (row.alone && rows.count < kMostOptions) {
            rows.row[rows.count++] = &row;
        }
    }
    return rows;
}

const Row *ByLetter(const Rows &rows, int letter) {
    for (size_t i = 0; i < rows.count; ++i) {
        if (rows.row[i]->letter != '\0' && rows.row[i]->letter == letter) {
            return rows.row[i];
        }
    }
    return nullptr;
}

// The getopt string of rows: each letter, with ':' after one that takes a value.
void GetoptString(const Rows &rows, char (&out)[2 * kMostOptions + 1]) {
    size_t at = 0;
    for (size_t i = 0; i < rows.count; ++i) {
        if (rows.row[i]->letter != '\0') {
            out[at++] = rows.row[i]->letter;
            if (rows.row[i]->metavar != nullptr) {
                out[at++] = ':';
            }
        }
    }
    out[at] = '\0';
}

// ---- Parsing ----

Verdict Device(CommandLine &chosen, const char *device, bool &named, CommandLineError &error) {
    if (named) {
        return Misuse(error, "more than one device: '%s' and '%s'", chosen.device, device);
    }
    chosen.device = device;
    named = true;
    return Verdict::kRun;
}

// The long option at argv[*at] ("--name", "--name=value", or "--name value"); *used is
// its row.
Verdict LongOption(const Rows &rows, CommandLine &chosen, int argc, char **argv, int *at,
                   const Row **used, CommandLineError &error) {
    const char *arg = argv[*at];
    const char *equals = strchr(arg, '=');
    const int length =
        equals != nullptr ? static_cast<int>(equals - arg - 2) : static_cast<int>(strlen(arg + 2));
    char name[64];
    snprintf(name, sizeof name, "%.*s", length, arg + 2); // the name alone, before any '='
    for (size_t i = 0; i < rows.count; ++i) {
        const Row &row = *rows.row[i];
        if (strcmp(name, row.name) != 0 || (row.metavar == nullptr && equals != nullptr)) {
            continue;
        }
        *used = &row;
        if (row.metavar == nullptr) {
            ++*at;
            return row.take(row, chosen, nullptr, error);
        }
        if (equals != nullptr) {
            ++*at;
            return row.take(row, chosen, equals + 1, error);
        }
        if (*at + 1 >= argc) {
            return Misuse(error, "option '%s' needs %s", arg, row.wanted);
        }
        *at += 2;
        return row.take(row, chosen, argv[*at - 1], error);
    }
    return Misuse(error, "unknown option '%s'", arg);
}

// The next short option of the cluster at argv[optind], through getopt; *used is its
// row.
Verdict ShortOption(const Rows &rows, const char *letters, CommandLine &chosen, int argc,
                    char **argv, const Row **used, CommandLineError &error) {
    const int option = getopt(argc, argv, letters);
    const bool failed = option == '?' || option == ':';
    const char name[] = {'-', static_cast<char>(failed ? optopt : option), '\0'};
    const Row *row = ByLetter(rows, name[1]);
    if (row == nullptr) {
        return Misuse(error, "unknown option '%s'", name);
    }
    if (failed) {
        return row->metavar != nullptr ? Misuse(error, "option '%s' needs %s", name, row->wanted)
                                       : Misuse(error, "unknown option '%s'", name);
    }
    *used = row;
    return row->take(*row, chosen, row->metavar != nullptr ? optarg : nullptr, error);
}

// A DEVICE that names a port on another machine: a whole URL, and none of the options
// given (given, by the rows' places) one it cannot take.
Verdict CheckReach(const CommandLine &chosen, const Rows &rows, const bool *given,
                   CommandLineError &error) {
    PortUrl url;
    if (!PortUrlParse(chosen.device, &url)) {
        return Misuse(error,
                      "'%s' is no device server's port (rfc2217://HOST:PORT or "
                      "tcp://HOST:PORT): %s",
                      chosen.device, url.malformed);
    }
    for (size_t i = 0; i < rows.count && url.kind != PortUrlKind::kLocal; ++i) {
        const Row &row = *rows.row[i];
        const bool tcp = url.kind == PortUrlKind::kTcp;
        if (!given[i] || row.reach == CommandLineReach::kAnyPort ||
            (row.reach == CommandLineReach::kSetsLine && !tcp)) {
            continue;
        }
        char name[72];
        if (row.letter != '\0') {
            snprintf(name, sizeof name, "-%c", row.letter);
        } else {
            snprintf(name, sizeof name, "--%s", row.name);
        }
        return row.reach == CommandLineReach::kSetsLine
                   ? Misuse(error, "option '%s' cannot go with a tcp:// port, which sets nothing",
                            name)
                   : Misuse(error, "option '%s' needs a local port, not '%s'", name, chosen.device);
    }
    return Verdict::kRun;
}

// ---- The help ----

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
        ValueList(row.setting, true, help + length, sizeof help - length);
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
    if (row.show_default != nullptr) {
        char shown[64];
        row.show_default(row, defaults, shown, sizeof shown);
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
void UsageGroup(const Row *rows, size_t count, FILE *out) {
    char cluster[kMostOptions + 1];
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

CommandLineVerdict CommandLineParse(int argc, char **argv, const CommandLineProgram &program,
                                    CommandLine &chosen, CommandLineError &error) {
    const Rows rows = AllRows(program);
    char letters[2 * kMostOptions + 1];
    GetoptString(rows, letters);
    bool named = false;
    // getopt keeps its place inside a cluster between calls, even across argv arrays:
    // optind 0 makes glibc's and musl's start afresh, and a call on an argv with no
    // options leaves the others at a clean start too.
    char nothing[] = "";
    char *no_options[] = {nothing, nullptr};
    opterr = 0;
    optind = 0;
    (void)getopt(1, no_options, "");
    optind = 1;
    // getopt takes each element that starts a cluster of short options; operands, "--"
    // and the long forms are taken here, so the order of arguments does not matter on
    // any platform, whether its getopt permutes or not.
    Verdict verdict = Verdict::kRun;
    bool given[kMostOptions] = {}; // by the rows' places in rows
    while (verdict == Verdict::kRun && optind < argc) {
        const char *arg = argv[optind];
        const Row *row = nullptr;
        if (strcmp(arg, "--") == 0) {
            for (++optind; verdict == Verdict::kRun && optind < argc; ++optind) {
                verdict = Device(chosen, argv[optind], named, error);
            }
        } else if (strncmp(arg, "--", 2) == 0) {
            verdict = LongOption(rows, chosen, argc, argv, &optind, &row, error);
        } else if (arg[0] != '-' || arg[1] == '\0') {
            verdict = Device(chosen, arg, named, error);
            ++optind;
        } else {
            verdict = ShortOption(rows, letters, chosen, argc, argv, &row, error);
        }
        for (size_t i = 0; i < rows.count; ++i) {
            given[i] = given[i] || rows.row[i] == row;
        }
    }
    if (verdict == Verdict::kRun) {
        verdict = CheckReach(chosen, rows, given, error);
    }
    if (verdict == Verdict::kRun) {
        verdict = SharedCheck(chosen, error);
    }
    if (verdict == Verdict::kRun && program.check != nullptr) {
        verdict = program.check(chosen, error);
    }
    return verdict;
}

bool CommandLineWhole(const char *word, unsigned long *value) {
    if (!AllDigits(word)) {
        return false;
    }
    errno = 0;
    *value = strtoul(word, nullptr, 10);
    return errno == 0;
}

bool CommandLineSeconds(const char *word, double *seconds) {
    const size_t whole = strspn(word, "0123456789");
    const size_t fraction = word[whole] == '.' ? strspn(word + whole + 1, "0123456789") : 0;
    const size_t length = whole + (word[whole] == '.' ? 1 + fraction : 0);
    if (whole + fraction == 0 || word[length] != '\0') {
        return false;
    }
    *seconds = strtod(word, nullptr);
    if (*seconds > kMostSeconds) {
        *seconds = kMostSeconds; // no run is longer, and its nanoseconds still fit
    }
    return *seconds > 0;
}

int CommandLineHexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    } else if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

CommandLineVerdict CommandLineTakeSeconds(const char *word, double *seconds,
                                          CommandLineError &error) {
    return CommandLineSeconds(word, seconds)
               ? Verdict::kRun
               : Misuse(error, "'%s' is not a number of seconds above 0", word);
}

CommandLineVerdict CommandLineTakeMs(const char *word, unsigned *ms, CommandLineError &error) {
    unsigned long value = 0;
    if (!CommandLineWhole(word, &value) || value == 0 || value > kMostMs) {
        return Misuse(error, "'%s' is not a number of milliseconds, 1 to %lu", word, kMostMs);
    }
    *ms = static_cast<unsigned>(value);
    return Verdict::kRun;
}

CommandLineVerdict CommandLineConflict(const char *option, const char *with,
                                       CommandLineError &error) {
    return Misuse(error, "option '%s' cannot go with '%s'", option, with);
}

void CommandLineHelp(const CommandLineProgram &program, const CommandLine &defaults, FILE *out) {
    fprintf(out, "Usage: %s ", program.name);
    UsageGroup(kShared, sizeof kShared / sizeof kShared[0], out);
    UsageGroup(program.own, program.own_count, out);
    fprintf(out, "[DEVICE]\n       %s", program.name);
    const char *bar = " ";
    for (const Row &row : kShared) {
        if (row.alone) {
            fprintf(out, "%s-%c", bar, row.letter);
            bar = " | ";
        }
    }
    fprintf(out, "\n%s\n\n  DEVICE%*s%s (default: %s)\n", program.summary, kHelpColumn - 8, "",
            program.device_purpose, defaults.device);
    const Rows rows = AllRows(program);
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
