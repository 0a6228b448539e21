// SPDX-License-Identifier: MIT
#include "command_line.h"

#include "console.h"
#include "serial_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

const int kUsageStatus = 2;
// Both programs' options, and the listener's own (x, t, q, r, l), which the talker does
// not know.
const char kShortOptions[] = "hVLb:d:p:s:f:xtqrl:";
const char kListenerOptions[] = "xtqrl";

// The options that take a value, and what they ask for when it is missing.
struct ValueOption {
    char name;
    const char *long_name;
    const char *wanted;
};
const ValueOption kValueOptions[] = {
    {'b', "baud", "a rate"},         {'d', "databits", "a number of data bits"},
    {'p', "parity", "a parity"},     {'s', "stopbits", "a number of stop bits"},
    {'f', "flow", "a flow control"}, {'l', "log", "a file"},
};
// The options that take none.
const struct {
    char name;
    const char *long_name;
} kFlagOptions[] = {{'h', "help"},      {'V', "version"}, {'L', "list"},     {'x', "hex"},
                    {'t', "timestamp"}, {'q', "quiet"},   {'r', "reconnect"}};

// Whether the program knows the option name.
bool Known(const CommandLineText &text, char name) {
    return text.listener || strchr(kListenerOptions, name) == nullptr;
}

const char *const kParityNames[] = {"none", "even", "odd", "mark", "space"};
const char *const kFlowNames[] = {"none", "hard", "soft"};

// Ends with the usage status: the reason, given in pieces and printed as they are,
// then a hint, on standard error.
[[noreturn]] void Misuse(const CommandLineText &text, const char *reason, const char *more = "",
                         const char *more2 = "", const char *more3 = "", const char *more4 = "") {
    fprintf(stderr, "%s: ", text.program);
    const char *const pieces[] = {reason, more, more2, more3, more4};
    for (const char *piece : pieces) {
        fputs(piece, stderr);
    }
    fprintf(stderr, "\nTry '%s --help' for more information.\n", text.program);
    exit(kUsageStatus);
}

const char kListenerHelp[] =
    "  -x, --hex            show every byte received, zero bytes too, as hexdump -C rows\n"
    "  -t, --timestamp      put the time of arrival before each line (or row) received\n"
    "  -q, --quiet          print what arrived and nothing else\n"
    "  -l, --log FILE       append every byte received to FILE, exactly\n"
    "  -r, --reconnect      wait for a port that is gone or missing, and go on with it\n";

[[noreturn]] void Help(const CommandLineText &text) {
    printf("Usage: %s [-b RATE] [-d BITS] [-p PARITY] [-s BITS] [-f FLOW] %s[DEVICE]\n"
           "       %s -L | -h | -V\n"
           "%s\n"
           "\n"
           "  DEVICE               %s (default: %s)\n"
           "  -b, --baud RATE      line speed in baud, any whole rate (default: %lu)\n"
           "  -d, --databits BITS  data bits: 5, 6, 7 or 8 (default: 8)\n"
           "  -p, --parity PARITY  none, even, odd, mark or space (default: none)\n"
           "  -s, --stopbits BITS  stop bits: 1 or 2 (default: 1)\n"
           "  -f, --flow FLOW      flow control: none, hard (RTS/CTS) or soft (XON/XOFF)\n"
           "                       (default: none)\n"
           "%s"
           "  -L, --list           list this system's serial ports and exit\n"
           "  -h, --help           print this help and exit\n"
           "  -V, --version        print the version and exit\n"
           "\n"
           "The line runs raw, with the modem-control lines ignored. A port that does not\n"
           "take a setting, or runs more than 2%% away from RATE, is refused and left as it\n"
           "was. The port keeps these settings after the program ends.\n",
           text.program, text.listener ? "[-xtqr] [-l FILE] " : "", text.program, text.summary,
           text.device_purpose, text.default_device, text.default_baud,
           text.listener ? kListenerHelp : "");
    ConsoleFlushOrEnd();
    exit(0);
}

// The index of word in names, or misuse with what it is not.
template <size_t N>
int Named(const CommandLineText &text, const char *word, const char *const (&names)[N],
          const char *what) {
    for (size_t i = 0; i < N; ++i) {
        if (strcmp(word, names[i]) == 0) {
            return static_cast<int>(i);
        }
    }
    Misuse(text, "'", word, "' is not ", what);
}

// A whole number from the digits of word, or misuse; 0 (no rate, and no number of bits)
// when it is too large to hold.
unsigned long Whole(const CommandLineText &text, const char *word, const char *what) {
    if (word[0] == '\0' || strspn(word, "0123456789") != strlen(word)) {
        Misuse(text, "'", word, "' is not ", what);
    }
    errno = 0;
    unsigned long value = strtoul(word, nullptr, 10);
    return errno != 0 ? 0 : value;
}

// A number of bits from low to high, or misuse that says which there are (choices).
int Bits(const CommandLineText &text, const char *word, const char *what, unsigned long low,
         unsigned long high, const char *choices) {
    const unsigned long bits = Whole(text, word, what);
    if (bits < low || bits > high) {
        Misuse(text, "'", word, "' is not ", what, choices);
    }
    return static_cast<int>(bits);
}

// Takes the value of option name into chosen.
void Take(const CommandLineText &text, CommandLine &chosen, char name, const char *value) {
    switch (name) {
    case 'b':
        chosen.baud = Whole(text, value, "a whole number of baud");
        if (!SerialLineCanRun(chosen.baud)) {
            Misuse(text, "this platform has no line speed of ", value, " baud");
        }
        break;
    case 'd':
        chosen.frame.data_bits =
            Bits(text, value, "a number of data bits", 5, 8, " (5, 6, 7 or 8)");
        break;
    case 'p':
        chosen.frame.parity = static_cast<SerialLineParity>(
            Named(text, value, kParityNames, "a parity (none, even, odd, mark or space)"));
        if (!SerialLineHasParity(chosen.frame.parity)) {
            Misuse(text, "this platform has no ", value, " parity");
        }
        break;
    case 's':
        chosen.frame.stop_bits = Bits(text, value, "a number of stop bits", 1, 2, " (1 or 2)");
        break;
    case 'l':
        chosen.log = value;
        break;
    case 'f':
        chosen.frame.flow = static_cast<SerialLineFlow>(
            Named(text, value, kFlowNames, "a flow control (none, hard or soft)"));
        if (!SerialLineHasFlow(chosen.frame.flow)) {
            Misuse(text, "this platform has no ", value, " flow control");
        }
        break;
    default:
        break;
    }
}

[[noreturn]] void Version(const CommandLineText &text) {
    printf("%s %s\n", text.program, text.version);
    ConsoleFlushOrEnd();
    exit(0);
}

void Device(const CommandLineText &text, CommandLine &chosen, const char *device, bool &named) {
    if (named) {
        Misuse(text, "more than one device: '", chosen.device, "' and '", device, "'");
    }
    chosen.device = device;
    named = true;
}

} // namespace

// Does what a flag option (-h, -V, -L) says.
void Flag(const CommandLineText &text, CommandLine &chosen, char name) {
    switch (name) {
    case 'h':
        Help(text);
    case 'V':
        Version(text);
    case 'x':
        chosen.hex = true;
        break;
    case 't':
        chosen.timestamp = true;
        break;
    case 'q':
        chosen.quiet = true;
        break;
    case 'r':
        chosen.reconnect = true;
        break;
    default:
        chosen.list = true;
        break;
    }
}

// Takes the long option at argv[*at] ("--name", "--name=value", or "--name value").
void LongOption(const CommandLineText &text, CommandLine &chosen, int argc, char **argv, int *at) {
    const char *arg = argv[*at];
    const char *equals = strchr(arg, '=');
    const size_t length = equals != nullptr ? static_cast<size_t>(equals - arg) : strlen(arg);
    for (const auto &flag : kFlagOptions) {
        if (Known(text, flag.name) && equals == nullptr && length == strlen(flag.long_name) + 2 &&
            strncmp(arg + 2, flag.long_name, length - 2) == 0) {
            ++*at;
            Flag(text, chosen, flag.name);
            return;
        }
    }
    for (const ValueOption &option : kValueOptions) {
        if (!Known(text, option.name) || length != strlen(option.long_name) + 2 ||
            strncmp(arg + 2, option.long_name, length - 2) != 0) {
            continue;
        }
        if (equals != nullptr) {
            ++*at;
            Take(text, chosen, option.name, equals + 1);
        } else if (*at + 1 >= argc) {
            Misuse(text, "option '", arg, "' needs ", option.wanted);
        } else {
            Take(text, chosen, option.name, argv[*at + 1]);
            *at += 2;
        }
        return;
    }
    Misuse(text, "unknown option '", arg, "'");
}

CommandLine CommandLineParse(int argc, char **argv, const CommandLineText &text) {
    CommandLine chosen = {text.default_device,
                          text.default_baud,
                          kSerialLineDefaultFrame,
                          false,
                          false,
                          false,
                          false,
                          false,
                          nullptr};
    bool named = false;
    opterr = 0;
    optind = 1;
    // getopt takes each element that starts a cluster of short options; operands, "--"
    // and the long forms are taken here, so the order of arguments does not matter on
    // any platform, whether its getopt permutes or not.
    while (optind < argc) {
        const char *arg = argv[optind];
        if (strcmp(arg, "--") == 0) {
            for (++optind; optind < argc; ++optind) {
                Device(text, chosen, argv[optind], named);
            }
        } else if (strncmp(arg, "--", 2) == 0) {
            LongOption(text, chosen, argc, argv, &optind);
        } else if (arg[0] != '-' || arg[1] == '\0') {
            Device(text, chosen, arg, named);
            ++optind;
        } else {
            int option = getopt(argc, argv, kShortOptions);
            char name[] = {'-', static_cast<char>(option == '?' || option == ':' ? optopt : option),
                           '\0'};
            const char *wanted = nullptr;
            for (const ValueOption &value_option : kValueOptions) {
                // cppcheck-suppress useStlAlgorithm
                wanted = value_option.name == optopt ? value_option.wanted : wanted;
            }
            const bool failed = option == '?' || option == ':';
            if (!Known(text, name[1]) || (failed && wanted == nullptr)) {
                Misuse(text, "unknown option '", name, "'");
            } else if (failed) {
                Misuse(text, "option '", name, "' needs ", wanted);
            } else if (strchr("hVLxtqr", option) != nullptr) {
                Flag(text, chosen, static_cast<char>(option));
            } else {
                Take(text, chosen, static_cast<char>(option), optarg);
            }
        }
    }
    return chosen;
}
