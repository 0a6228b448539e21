// SPDX-License-Identifier: MIT
#include "wirelisten/listen_options.h"

#include <cstdio>
#include <cstring>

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
               {listen.stamp != ReceivedStamp::kNone, "--stamp"},
               {listen.timestamp, "-t"},
               {listen.eol != ReceivedEol::kLf, "--eol"},
               {listen.until.length != 0, "--until"},
               {listen.quiet, "-q"},
               {listen.log != nullptr, "-l"},
               {listen.reconnect, "-r"},
               {listen.modem, "-m"},
               {listen.reflect, "--reflect"},
               {listen.test, "--test"},
               {listen.json, "--json"},
               {listen.seconds > 0, "--seconds"}};
    for (const auto &option : own) {
        // cppcheck-suppress useStlAlgorithm
        if (option.chosen) {
            return option.option;
        }
    }
    return nullptr;
}

// A word of an option's values, and the value it stands for.
template <typename Value> struct Word {
    const char *word;
    Value value;
};

const Word<ReceivedEol> kEols[] = {{"lf", ReceivedEol::kLf},
                                   {"cr", ReceivedEol::kCr},
                                   {"crlf", ReceivedEol::kCrLf},
                                   {"any", ReceivedEol::kAny}};
const Word<ReceivedStamp> kStamps[] = {{"clock", ReceivedStamp::kClock},
                                       {"iso", ReceivedStamp::kIso},
                                       {"elapsed", ReceivedStamp::kElapsed},
                                       {"delta", ReceivedStamp::kDelta}};

// Takes value, one of words, into *chosen; kMisuse naming them all, as "'x' is not a
// line end (lf, cr, crlf or any)", when it is none of them.
template <typename Value, size_t kCount>
Verdict TakeWord(const Word<Value> (&words)[kCount], const char *what, const char *value,
                 Value *chosen, CommandLineError &error) {
    for (const Word<Value> &word : words) {
        if (strcmp(value, word.word) == 0) {
            *chosen = word.value;
            return Verdict::kRun;
        }
    }
    char values[64] = "";
    for (size_t i = 0; i < kCount; ++i) {
        const size_t used = strlen(values);
        snprintf(values + used, sizeof values - used, "%s%s",
                 i == 0            ? ""
                 : i + 1 == kCount ? " or "
                                   : ", ",
                 words[i].word);
    }
    snprintf(error.text, sizeof error.text, "'%s' is not %s (%s)", value, what, values);
    return Verdict::kMisuse;
}

Verdict TakeEol(const CommandLineOption &, CommandLine &chosen, const char *value,
                CommandLineError &error) {
    return TakeWord(kEols, "a line end", value, &Listen(chosen).eol, error);
}

Verdict TakeStamp(const CommandLineOption &, CommandLine &chosen, const char *value,
                  CommandLineError &error) {
    Listen(chosen).timestamp = true; // --stamp is -t with a format
    return TakeWord(kStamps, "a stamp format", value, &Listen(chosen).stamp, error);
}

Verdict TakeUntil(const CommandLineOption &, CommandLine &chosen, const char *value,
                  CommandLineError &error) {
    char why[64];
    if (UntilTextDecode(value, &Listen(chosen).until, why, sizeof why)) {
        return Verdict::kRun;
    }
    snprintf(error.text, sizeof error.text, "'%s' is no text to wait for: %s", value, why);
    return Verdict::kMisuse;
}

// The default of --eol, which no build changes.
void ShowEol(const CommandLineOption &, const CommandLine &, char *out, size_t size) {
    const ReceivedEol fresh = ListenChoices().eol;
    for (const Word<ReceivedEol> &word : kEols) {
        if (word.value == fresh) {
            snprintf(out, size, "%s", word.word);
        }
    }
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
    {'\0', "eol",     "EOL",   "a line end",          TakeEol,     "what ends a line of text and starts a stamp:\n"
                                                                    "lf, cr, crlf or any",                               ShowEol},
    {'\0', "stamp",   "FORMAT", "a stamp format",     TakeStamp,   "-t, the stamps as clock, iso, elapsed (since the\n"
                                                                    "first byte) or delta (since the stamp before)",    nullptr},
    {'\0', "until",   "TEXT",  "a text",              TakeUntil,   "end with status 0 once TEXT has arrived\n"
                                                                    "(with \\r, \\n, \\xHH and \\\\ for their bytes)",    nullptr},
    {'\0', "test",    nullptr, nullptr,  TakeTest,      "count wiretalk --test's blocks and end with a verdict",        nullptr},
    {'\0', "reflect", nullptr, nullptr,  TakeReflect,   "--test, and write each intact block back first",               nullptr},
    {'\0', "json",    nullptr, nullptr,  TakeJson,      "with --test: the report as JSON, one object a line",           nullptr},
    {'\0', "seconds", "S",     "a number of seconds", TakeSeconds, "end after S seconds (with --until: status 3)",      nullptr},
    {'m', "modem",     nullptr, nullptr,  TakeModem,     "show the modem-control inputs at the open and each change,\nand each break received", nullptr, PortSetting::kNone, false, CommandLineReach::kSetsLine},
    {'\0', "wiring",  nullptr, nullptr,  TakeWiring,    "map which far output reaches which input (wiretalk --wiring)", nullptr, PortSetting::kNone, false, CommandLineReach::kLocalOnly},
};
// clang-format on
const size_t kListenOptionCount = sizeof kListenOptions / sizeof kListenOptions[0];

ReceivedStamp ListenStamps(const ListenChoices &chosen) {
    return !chosen.timestamp                      ? ReceivedStamp::kNone
           : chosen.stamp != ReceivedStamp::kNone ? chosen.stamp
                                                  : ReceivedStamp::kClock;
}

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
    } else if (listen.test && listen.stamp != ReceivedStamp::kNone) {
        return Misuse(error, "--stamp", mode);
    } else if (listen.test && listen.timestamp) {
        return Misuse(error, "-t", mode);
    } else if (listen.test && listen.quiet) {
        return Misuse(error, "-q", mode);
    } else if (listen.test && listen.eol != ReceivedEol::kLf) {
        return Misuse(error, "--eol", mode);
    } else if (listen.test && listen.until.length != 0) {
        return Misuse(error, "--until", mode);
    } else if (!listen.test && listen.json) {
        snprintf(error.text, sizeof error.text, "option '--json' needs '--test'");
        return Verdict::kMisuse;
    }
    return Verdict::kRun;
}
