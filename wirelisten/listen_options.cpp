// SPDX-License-Identifier: MIT
#include "listen_options.h"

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

} // namespace

// clang-format off
const CommandLineOption kListenOptions[] = {
    {'x', "hex",       nullptr, nullptr,  TakeHex,       "show every byte received, zero bytes too, as hexdump -C rows", nullptr},
    {'t', "timestamp", nullptr, nullptr,  TakeTimestamp, "put the time of arrival before each line (or row) received",   nullptr},
    {'q', "quiet",     nullptr, nullptr,  TakeQuiet,     "print what arrived and nothing else",                          nullptr},
    {'l', "log",       "FILE",  "a file", TakeLog,       "append every byte received to FILE, exactly",                  nullptr},
    {'r', "reconnect", nullptr, nullptr,  TakeReconnect, "wait for a port that is gone or missing, and go on with it",    nullptr},
};
// clang-format on
const size_t kListenOptionCount = sizeof kListenOptions / sizeof kListenOptions[0];
