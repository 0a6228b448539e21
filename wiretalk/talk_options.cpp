// SPDX-License-Identifier: MIT
#include "talk_options.h"

#include <cstdio>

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

Verdict TakeWiring(const CommandLineOption &, CommandLine &chosen, const char *,
                   CommandLineError &) {
    Talk(chosen).wiring = true;
    return Verdict::kRun;
}

} // namespace

// clang-format off
const CommandLineOption kTalkOptions[] = {
    {'\0', "test",    nullptr, nullptr,              TakeTest,    "send numbered test blocks for wirelisten --test to check", nullptr},
    {'\0', "count",   "N",     "a number of blocks", TakeCount,   "with --test: send N blocks",                               nullptr},
    {'\0', "seconds", "S",     "a number of seconds", TakeSeconds, "with --test: send for S seconds (10 without --count)",     nullptr},
    {'\0', "wiring",  nullptr, nullptr,              TakeWiring,  "step TX, RTS and DTR for wirelisten --wiring to map",       nullptr},
};
// clang-format on
const size_t kTalkOptionCount = sizeof kTalkOptions / sizeof kTalkOptions[0];

CommandLineVerdict TalkCheck(const CommandLine &chosen, CommandLineError &error) {
    const TalkChoices &talk = static_cast<const TalkChoices &>(chosen);
    const char *alone = talk.count != 0 ? "--count" : talk.seconds > 0 ? "--seconds" : nullptr;
    if (talk.wiring && talk.test) {
        snprintf(error.text, sizeof error.text, "option '--wiring' cannot go with '--test'");
        return Verdict::kMisuse;
    } else if (!talk.test && alone != nullptr) {
        snprintf(error.text, sizeof error.text, "option '%s' needs '--test'", alone);
        return Verdict::kMisuse;
    }
    return Verdict::kRun;
}
