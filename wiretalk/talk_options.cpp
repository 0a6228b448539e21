// SPDX-License-Identifier: MIT
#include "talk_options.h"

#include <cstdio>
#include <cstring>

namespace {

using Verdict = CommandLineVerdict;

TalkChoices &Talk(CommandLine &chosen) {
    return static_cast<TalkChoices &>(chosen);
}

Verdict TakeTest(const CommandLineOption &, CommandLine &chosen, const char *, CommandLineError &) {
    Talk(chosen).test = true;
    return Verdict::kRun;
}

Verdict TakeCount(const CommandLineOption &, CommandLine &chosen, const char *value,
                  CommandLineError &error) {
    unsigned long count = 0;
    if (!CommandLineWhole(value, &count) || count == 0 || count > 0xffffffffUL) {
        snprintf(error.text, sizeof error.text, "'%s' is not a number of blocks (1 or more)",
                 value);
        return Verdict::kMisuse;
    }
    Talk(chosen).count = count;
    return Verdict::kRun;
}

Verdict TakeSeconds(const CommandLineOption &, CommandLine &chosen, const char *value,
                    CommandLineError &error) {
    return CommandLineTakeSeconds(value, &Talk(chosen).seconds, error);
}

Verdict TakeRaw(const CommandLineOption &, CommandLine &chosen, const char *, CommandLineError &) {
    Talk(chosen).raw = true;
    return Verdict::kRun;
}

Verdict TakeHex(const CommandLineOption &, CommandLine &chosen, const char *, CommandLineError &) {
    Talk(chosen).hex = true;
    return Verdict::kRun;
}

Verdict TakeEol(const CommandLineOption &, CommandLine &chosen, const char *value,
                CommandLineError &error) {
    const struct {
        const char *name;
        TalkEol eol;
    } kEols[] = {{"lf", TalkEol::kLf}, {"cr", TalkEol::kCr}, {"crlf", TalkEol::kCrlf}};
    for (const auto &eol : kEols) {
        if (strcmp(value, eol.name) == 0) {
            Talk(chosen).eol = eol.eol;
            return Verdict::kRun;
        }
    }
    snprintf(error.text, sizeof error.text, "'%s' is not a line end (lf, cr or crlf)", value);
    return Verdict::kMisuse;
}

// A pause in whole milliseconds, 0 to kMostDelayMs.
Verdict TakeDelay(const char *value, unsigned long *ms, CommandLineError &error) {
    const unsigned long kMostDelayMs = 3600000; // an hour
    if (!CommandLineWhole(value, ms) || *ms > kMostDelayMs) {
        snprintf(error.text, sizeof error.text, "'%s' is not a number of milliseconds (0 to %lu)",
                 value, kMostDelayMs);
        return Verdict::kMisuse;
    }
    return Verdict::kRun;
}

Verdict TakeCharDelay(const CommandLineOption &, CommandLine &chosen, const char *value,
                      CommandLineError &error) {
    return TakeDelay(value, &Talk(chosen).char_delay_ms, error);
}

Verdict TakeLineDelay(const CommandLineOption &, CommandLine &chosen, const char *value,
                      CommandLineError &error) {
    return TakeDelay(value, &Talk(chosen).line_delay_ms, error);
}

Verdict TakeReconnect(const CommandLineOption &, CommandLine &chosen, const char *,
                      CommandLineError &) {
    Talk(chosen).reconnect = true;
    return Verdict::kRun;
}

Verdict Misuse(CommandLineError &error, const char *option, const char *with) {
    snprintf(error.text, sizeof error.text, "option '%s' cannot go with '%s'", option, with);
    return Verdict::kMisuse;
}

} // namespace

// clang-format off
const CommandLineOption kTalkOptions[] = {
    {'\0', "test",    nullptr, nullptr,              TakeTest,    "send numbered test blocks for wirelisten --test to check", nullptr},
    {'\0', "count",   "N",     "a number of blocks", TakeCount,   "with --test: send N blocks",                               nullptr},
    {'\0', "seconds", "S",     "a number of seconds", TakeSeconds, "with --test: send for S seconds (10 without --count)",     nullptr},
    {'\0', "raw",        nullptr, nullptr,          TakeRaw,       "send what is read as it comes: no blocks, no echo, q is data", nullptr},
    {'\0', "hex",        nullptr, nullptr,          TakeHex,       "hex on this program's side: each line holds hex bytes\n(01 03 0a), sent as exactly those bytes", nullptr},
    {'\0', "eol",        "EOL",   "a line end",     TakeEol,       "the line end sent for each line: lf, cr or crlf",        nullptr},
    {'\0', "char-delay", "MS",    "a number of milliseconds", TakeCharDelay, "pause MS milliseconds after every byte has left",    nullptr},
    {'\0', "line-delay", "MS",    "a number of milliseconds", TakeLineDelay, "pause MS milliseconds after every line end (block) has left", nullptr},
    {'r',  "reconnect",  nullptr, nullptr,          TakeReconnect, "wait for a port that is gone or missing, and go on with it", nullptr},
};
// clang-format on
const size_t kTalkOptionCount = sizeof kTalkOptions / sizeof kTalkOptions[0];

CommandLineVerdict TalkCheck(const CommandLine &chosen, CommandLineError &error) {
    const TalkChoices &talk = static_cast<const TalkChoices &>(chosen);
    const char *alone = talk.count != 0 ? "--count" : talk.seconds > 0 ? "--seconds" : nullptr;
    if (!talk.test && alone != nullptr) {
        snprintf(error.text, sizeof error.text, "option '%s' needs '--test'", alone);
        return Verdict::kMisuse;
    }
    if (talk.raw && talk.hex) {
        return Misuse(error, "--raw", "--hex");
    }
    const char *sending = talk.raw                       ? "--raw"
                          : talk.hex                     ? "--hex"
                          : talk.eol != TalkEol::kAsRead ? "--eol"
                          : talk.char_delay_ms != 0      ? "--char-delay"
                          : talk.line_delay_ms != 0      ? "--line-delay"
                          : talk.reconnect               ? "-r"
                                                         : nullptr;
    if (talk.test && sending != nullptr) {
        return Misuse(error, sending, "--test");
    }
    return Verdict::kRun;
}
