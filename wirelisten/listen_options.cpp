// SPDX-License-Identifier: MIT
#include "listen_options.h"

#include <cstdio>

namespace {

using Verdict = CommandLineVerdict;

ListenChoices &Listen(CommandLine &chosen) {
    return static_cast<ListenChoices &>(chosen);
}

Verdict TakeHex(const CommandLineOption &, CommandLine &chosen, const char *, CommandLineError &) {
    Listen(chosen).hex = true;
    return Verdict::kRun;
}

Verdict TakeTimestamp(const CommandLineOption &, CommandLine &chosen, const char *,
                      CommandLineError &) {
    Listen(chosen).timestamp = true;
    return Verdict::kRun;
}

Verdict TakeQuiet(const CommandLineOption &, CommandLine &chosen, const char *,
                  CommandLineError &) {
    Listen(chosen).quiet = true;
    return Verdict::kRun;
}

Verdict TakeLog(const CommandLineOption &, CommandLine &chosen, const char *value,
                CommandLineError &) {
    Listen(chosen).log = value;
    return Verdict::kRun;
}

Verdict TakeReconnect(const CommandLineOption &, CommandLine &chosen, const char *,
                      CommandLineError &) {
    Listen(chosen).reconnect = true;
    return Verdict::kRun;
}

Verdict TakeTest(const CommandLineOption &, CommandLine &chosen, const char *, CommandLineError &) {
    Listen(chosen).test = true;
    return Verdict::kRun;
}

Verdict TakeReflect(const CommandLineOption &, CommandLine &chosen, const char *,
                    CommandLineError &) {
    Listen(chosen).test = true;
    Listen(chosen).reflect = true;
    return Verdict::kRun;
}

Verdict TakeJson(const CommandLineOption &, CommandLine &chosen, const char *, CommandLineError &) {
    Listen(chosen).json = true;
    return Verdict::kRun;
}

Verdict TakeSeconds(const CommandLineOption &, CommandLine &chosen, const char *value,
                    CommandLineError &error) {
    return CommandLineTakeSeconds(value, &Listen(chosen).seconds, error);
}

Verdict TakeModem(const CommandLineOption &, CommandLine &chosen, const char *,
                  CommandLineError &) {
    Listen(chosen).modem = true;
    return Verdict::kRun;
}

Verdict TakeWiring(const CommandLineOption &, CommandLine &chosen, const char *,
                   CommandLineError &) {
    Listen(chosen).wiring = true;
    return Verdict::kRun;
}

// The first of wirelisten's own options chosen beside --wiring; nullptr when none.
const char *BesideWiring(const ListenChoices &listen) {
    const struct {
        bool chosen;
        const char *option;
    } own[] = {{listen.hex, "-x"},
               {listen.timestamp, "-t"},
               {listen.quiet, "-q"},
               {listen.log != nullptr, "-l"},
               {listen.reconnect, "-r"},
               {listen.modem, "-m"},
               {listen.reflect, "--reflect"},
               {listen.test, "--test"},
               {listen.json, "--json"},
               {listen.seconds > 0, "--seconds"}};
    for (const auto &option : own) {
        if (option.chosen) {
            return option.option;
        }
    }
    return nullptr;
}

Verdict Misuse(CommandLineError &error, const char *option, const char *with) {
    snprintf(error.text, sizeof error.text, "option '%s' cannot go with '%s'", option, with);
    return Verdict::kMisuse;
}

} // namespace

// clang-format off
const CommandLineOption kListenOptions[] = {
    {'x', "hex",       nullptr, nullptr,  TakeHex,       "show every byte received, zero bytes too, as hexdump -C rows", nullptr},
    {'t', "timestamp", nullptr, nullptr,  TakeTimestamp, "put the time of arrival before each line (or row) received",   nullptr},
    {'q', "quiet",     nullptr, nullptr,  TakeQuiet,     "print what arrived and nothing else",                          nullptr},
    {'l', "log",       "FILE",  "a file", TakeLog,       "append every byte received to FILE, exactly",                  nullptr},
    {'r', "reconnect", nullptr, nullptr,  TakeReconnect, "wait for a port that is gone or missing, and go on with it",    nullptr},
    {'\0', "test",    nullptr, nullptr,  TakeTest,      "count wiretalk --test's blocks and end with a verdict",        nullptr},
    {'\0', "reflect", nullptr, nullptr,  TakeReflect,   "--test, and write each intact block back first",               nullptr},
    {'\0', "json",    nullptr, nullptr,  TakeJson,      "with --test: the report as JSON, one object a line",           nullptr},
    {'\0', "seconds", "S",     "a number of seconds", TakeSeconds, "with --test: end after S seconds",                  nullptr},
    {'m', "modem",     nullptr, nullptr,  TakeModem,     "show the modem-control inputs at the open and each change,\nand each break received", nullptr},
    {'\0', "wiring",  nullptr, nullptr,  TakeWiring,    "map which far output reaches which input (wiretalk --wiring)", nullptr},
};
// clang-format on
const size_t kListenOptionCount = sizeof kListenOptions / sizeof kListenOptions[0];

CommandLineVerdict ListenCheck(const CommandLine &chosen, CommandLineError &error) {
    const ListenChoices &listen = static_cast<const ListenChoices &>(chosen);
    const char *mode = listen.reflect ? "--reflect" : "--test";
    const char *beside_wiring = listen.wiring ? BesideWiring(listen) : nullptr;
    if (beside_wiring != nullptr) {
        return Misuse(error, beside_wiring, "--wiring");
    } else if (listen.test && listen.modem) {
        return Misuse(error, "-m", mode);
    } else if (listen.test && listen.hex) {
        return Misuse(error, "-x", mode);
    } else if (listen.test && listen.timestamp) {
        return Misuse(error, "-t", mode);
    } else if (listen.test && listen.quiet) {
        return Misuse(error, "-q", mode);
    } else if (!listen.test && listen.json) {
        snprintf(error.text, sizeof error.text, "option '--json' needs '--test'");
        return Verdict::kMisuse;
    } else if (!listen.test && listen.seconds > 0) {
        snprintf(error.text, sizeof error.text, "option '--seconds' needs '--test'");
        return Verdict::kMisuse;
    }
    return Verdict::kRun;
}
