// SPDX-License-Identifier: MIT
// The parser: getopt for the short options, the long forms here, the device, and then
// the checks of the URL's reach and of what goes together.
#include "command_line/command_line.h"
#include "command_line/command_line_rows.h"

#include "port/port.h"
#include "port/remote/port_url.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

using Verdict = CommandLineVerdict;
using Row = CommandLineOption;
using Rows = CommandLineRows;

template <typename... Words>
Verdict Misuse(CommandLineError &error, const char *format, Words... words) {
    return CommandLineMisuse(error, format, words...);
}

const Row *ByLetter(const Rows &rows, int letter) {
    for (size_t i = 0; i < rows.count; ++i) {
        // Long-only rows carry a zero letter, which must not match anything.
        if (rows.row[i]->letter != '\0' && rows.row[i]->letter == letter) {
            return rows.row[i];
        }
    }
    return nullptr;
}

// The getopt string of rows: each letter, with ':' after one that takes a value.
void GetoptString(const Rows &rows, char (&out)[2 * kCommandLineMostRows + 1]) {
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

// A DEVICE named. A second one is kept, its misuse in *several until a row that lets
// several is seen to be in effect once the whole line is read.
Verdict Device(CommandLine &chosen, const char *device, bool &named, CommandLineError *several,
               CommandLineError &error) {
    if (named && chosen.device_count == kCommandLineMostDevices) {
        return Misuse(error, "more than %zu devices", kCommandLineMostDevices);
    }
    if (named && chosen.device_count == 1) {
        Misuse(*several, "more than one device: '%s' and '%s'", chosen.device, device);
    }
    if (!named) {
        chosen.device = device;
        chosen.device_count = 0;
    }
    chosen.devices[chosen.device_count++] = device;
    named = true;
    return Verdict::kRun;
}

// Whether a row that lets several DEVICEs be named is in effect: given, or its field
// changed (by another row that implies it).
bool ManyDevicesAllowed(const Rows &rows, const CommandLine &chosen, const double *before,
                        const bool *given) {
    for (size_t i = 0; i < rows.count; ++i) {
        if (rows.row[i]->many_devices &&
            (given[i] || CommandLineValueOf(*rows.row[i], chosen) != before[i])) {
            return true;
        }
    }
    return false;
}

// The long option at argv[*at] ("--name", "--name=value", or "--name value"); *used is
// its row.
Verdict LongOption(const Rows &rows, const char *program, CommandLine &chosen, int argc,
                   char **argv, int *at, const Row **used, CommandLineError &error) {
    const char *arg = argv[*at];
    const char *equals = strchr(arg, '=');
    const int length =
        equals != nullptr ? static_cast<int>(equals - arg - 2) : static_cast<int>(strlen(arg + 2));
    char option[66];
    snprintf(option, sizeof option, "--%.*s", length, arg + 2); // the name alone, before any '='
    const char *name = option + 2;
    for (size_t i = 0; i < rows.count; ++i) {
        const Row &row = *rows.row[i];
        if (strcmp(name, row.name) != 0 || (row.metavar == nullptr && equals != nullptr)) {
            continue;
        }
        *used = &row;
        if (row.metavar == nullptr) {
            ++*at;
            return CommandLineTakeValue(rows, row, chosen, nullptr, error);
        }
        if (equals != nullptr) {
            ++*at;
            return CommandLineTakeValue(rows, row, chosen, equals + 1, error);
        }
        if (*at + 1 >= argc) {
            return Misuse(error, "option '%s' needs %s", arg, row.wanted);
        }
        *at += 2;
        return CommandLineTakeValue(rows, row, chosen, argv[*at - 1], error);
    }
    if (CommandLineElsewhere(rows, program, option, equals != nullptr, error)) {
        return Verdict::kMisuse;
    }
    return Misuse(error, "unknown option '%s'", arg);
}

// The next short option of the cluster at argv[optind], through getopt; *used is its
// row.
Verdict ShortOption(const Rows &rows, const char *program, const char *letters, CommandLine &chosen,
                    int argc, char **argv, const Row **used, CommandLineError &error) {
    const int option = getopt(argc, argv, letters);
    const bool failed = option == '?' || option == ':';
    const char name[] = {'-', static_cast<char>(failed ? optopt : option), '\0'};
    const Row *row = ByLetter(rows, name[1]);
    if (row == nullptr && CommandLineElsewhere(rows, program, name, false, error)) {
        return Verdict::kMisuse;
    }
    if (row == nullptr) {
        return Misuse(error, "unknown option '%s'", name);
    }
    if (failed) {
        return row->metavar != nullptr ? Misuse(error, "option '%s' needs %s", name, row->wanted)
                                       : Misuse(error, "unknown option '%s'", name);
    }
    *used = row;
    return CommandLineTakeValue(rows, *row, chosen, row->metavar != nullptr ? optarg : nullptr,
                                error);
}

// A DEVICE that names a port on another machine: a whole URL, and none of the options
// given (given, by the rows' places) one it cannot take.
Verdict CheckReach(const char *device, const Rows &rows, const bool *given,
                   CommandLineError &error) {
    PortUrl url;
    if (!PortUrlParse(device, &url)) {
        return Misuse(error,
                      "'%s' is no device server's port (rfc2217://HOST:PORT or "
                      "tcp://HOST:PORT): %s",
                      device, url.malformed);
    }
    for (size_t i = 0; i < rows.count && url.kind != PortUrlKind::kLocal; ++i) {
        const Row &row = *rows.row[i];
        const bool tcp = url.kind == PortUrlKind::kTcp;
        if (!given[i] || row.reach == CommandLineReach::kAnyPort ||
            (row.reach == CommandLineReach::kSetsLine && !tcp)) {
            continue;
        }
        char name[72];
        CommandLineSpell(row, name, sizeof name);
        return row.reach == CommandLineReach::kSetsLine
                   ? Misuse(error, "option '%s' cannot go with a tcp:// port, which sets nothing",
                            name)
                   : Misuse(error, "option '%s' needs a local port, not '%s'", name, device);
    }
    return Verdict::kRun;
}

} // namespace

CommandLineVerdict CommandLineParse(int argc, char **argv, const CommandLineProgram &program,
                                    CommandLine &chosen, CommandLineError &error) {
    const Rows rows = CommandLineRowsOf(program);
    char letters[2 * kCommandLineMostRows + 1];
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
    CommandLineError several;              // a second DEVICE's misuse, where nothing lets it
    bool given[kCommandLineMostRows] = {}; // by the rows' places in rows
    double before[kCommandLineMostRows] = {};
    for (size_t i = 0; i < rows.count; ++i) {
        before[i] = CommandLineValueOf(*rows.row[i], chosen);
    }
    while (verdict == Verdict::kRun && optind < argc) {
        const char *arg = argv[optind];
        const Row *row = nullptr;
        if (strcmp(arg, "--") == 0) {
            for (++optind; verdict == Verdict::kRun && optind < argc; ++optind) {
                verdict = Device(chosen, argv[optind], named, &several, error);
            }
        } else if (strncmp(arg, "--", 2) == 0) {
            verdict = LongOption(rows, program.name, chosen, argc, argv, &optind, &row, error);
        } else if (arg[0] != '-' || arg[1] == '\0') {
            verdict = Device(chosen, arg, named, &several, error);
            ++optind;
        } else {
            verdict = ShortOption(rows, program.name, letters, chosen, argc, argv, &row, error);
        }
        for (size_t i = 0; i < rows.count; ++i) {
            given[i] = given[i] || rows.row[i] == row;
        }
    }
    if (!named) {
        chosen.devices[0] = chosen.device; // the default
        chosen.device_count = 1;
    }
    if (chosen.device_count > 1 && !ManyDevicesAllowed(rows, chosen, before, given)) {
        // Told where the second DEVICE came, before anything after it that may be wrong
        // too, as a line read in order finds it.
        error = several;
        return Verdict::kMisuse;
    }
    for (size_t i = 0; verdict == Verdict::kRun && i < chosen.device_count; ++i) {
        verdict = CheckReach(chosen.devices[i], rows, given, error);
    }
    if (verdict == Verdict::kRun) {
        verdict = CommandLineCheckTogether(rows, chosen, before, given, error);
    }
    return verdict;
}
