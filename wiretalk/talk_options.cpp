// SPDX-License-Identifier: MIT
#include "wiretalk/talk_options.h"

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

Verdict TakeCharDelay(const CommandLineOption &, CommandLine &chosen, const char *value,
                      CommandLineError &error) {
    return CommandLineTakeMs(value, &Talk(chosen).char_delay_ms, error);
}

Verdict TakeLineDelay(const CommandLineOption &, CommandLine &chosen, const char *value,
                      CommandLineError &error) {
    return CommandLineTakeMs(value, &Talk(chosen).line_delay_ms, error);
}

Verdict TakeReconnect(const CommandLineOption &, CommandLine &chosen, const char *,
                      CommandLineError &) {
    Talk(chosen).reconnect = true;
    return Verdict::kRun;
}

Verdict TakeWiring(const CommandLineOption &, CommandLine &chosen, const char *,
                   CommandLineError &) {
    Talk(chosen).wiring = true;
    return Verdict::kRun;
}

// --pulse dtr,MS or rts,MS.
Verdict TakePulse(const CommandLineOption &, CommandLine &chosen, const char *value,
                  CommandLineError &error) {
    const bool dtr = strncmp(value, "dtr,", 4) == 0;
    if (!dtr && strncmp(value, "rts,", 4) != 0) {
        snprintf(error.text, sizeof error.text, "'%s' is not dtr or rts and milliseconds (dtr,100)",
                 value);
        return Verdict::kMisuse;
    }
    Talk(chosen).pulse_line = dtr ? kPortDtr : kPortRts;
    return CommandLineTakeMs(value + 4, &Talk(chosen).pulse_ms, error);
}

Verdict TakeBreak(const CommandLineOption &, CommandLine &chosen, const char *value,
                  CommandLineError &error) {
    return CommandLineTakeMs(value, &Talk(chosen).break_ms, error);
}

// A pulse of a line that something else holds.
Verdict PulseCheck(const TalkChoices &talk, CommandLineError &error) {
    const bool rts = talk.pulse_line == kPortRts;
    const char *option = rts ? "--pulse rts" : "--pulse dtr";
    if (rts && talk.frame.flow == PortFlow::kHard) {
        return CommandLineConflict(option, "-f hard", error);
    } else if (rts && talk.rs485.enabled) {
        return CommandLineConflict(option, "--rs485", error);
    } else if ((rts ? talk.rts : talk.dtr) == PortLevel::kOff) {
        return CommandLineConflict(option, rts ? "--rts off" : "--dtr off", error);
    }
    return Verdict::kRun;
}

// The wiring check steps DTR and RTS itself, and its far end maps every change.
Verdict WiringCheck(const TalkChoices &talk, CommandLineError &error) {
    const char *other = talk.dtr != PortLevel::kAsOpened   ? "--dtr"
                        : talk.rts != PortLevel::kAsOpened ? "--rts"
                        : talk.rs485.enabled               ? "--rs485"
                        : talk.pulse_line != 0             ? "--pulse"
                        : talk.break_ms != 0               ? "--break"
                                                           : nullptr;
    return other != nullptr ? CommandLineConflict("--wiring", other, error) : Verdict::kRun;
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
    {'\0', "wiring",  nullptr, nullptr,              TakeWiring,  "step TX, RTS and DTR for wirelisten --wiring to map",       nullptr, PortSetting::kNone, false, CommandLineReach::kLocalOnly},
    {'\0', "pulse",   "dtr|rts,MS", "a line and milliseconds", TakePulse, "drop DTR or RTS for MS ms once the port is set up", nullptr, PortSetting::kNone, false, CommandLineReach::kSetsLine},
    {'\0', "break",   "MS",    "milliseconds",       TakeBreak,   "send a break of MS ms once the port is set up",              nullptr, PortSetting::kNone, false, CommandLineReach::kSetsLine},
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
    if (talk.raw && talk.hex) {
        return CommandLineConflict("--raw", "--hex", error);
    }
    const char *sending = talk.raw                       ? "--raw"
                          : talk.hex                     ? "--hex"
                          : talk.eol != TalkEol::kAsRead ? "--eol"
                          : talk.char_delay_ms != 0      ? "--char-delay"
                          : talk.line_delay_ms != 0      ? "--line-delay"
                          : talk.reconnect               ? "-r"
                                                         : nullptr;
    if ((talk.test || talk.wiring) && sending != nullptr) {
        return CommandLineConflict(sending, talk.test ? "--test" : "--wiring", error);
    }
    if (talk.wiring && WiringCheck(talk, error) != Verdict::kRun) {
        return Verdict::kMisuse;
    }
    return talk.pulse_line != 0 ? PulseCheck(talk, error) : Verdict::kRun;
}
