// SPDX-License-Identifier: MIT
#include "command_line.h"

#include "console.h"
#include "serial_rates.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

const int kUsageStatus = 2;
const char kShortOptions[] = "hVb:";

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

[[noreturn]] void Help(const CommandLineText &text) {
    printf("Usage: %s [-b RATE] [DEVICE]\n"
           "%s\n"
           "\n"
           "  DEVICE           %s (default: %s)\n"
           "  -b, --baud RATE  line speed in baud (default: %lu)\n"
           "  -h, --help       print this help and exit\n"
           "  -V, --version    print the version and exit\n"
           "\n"
           "The line runs raw at RATE, 8 data bits, no parity, 1 stop bit, with no flow\n"
           "control and the modem-control lines ignored. The port keeps these settings\n"
           "after the program ends.\n",
           text.program, text.summary, text.device_purpose, text.default_device, text.default_baud);
    ConsoleFlushOrEnd();
    exit(0);
}

[[noreturn]] void Version(const CommandLineText &text) {
    printf("%s %s\n", text.program, text.version);
    ConsoleFlushOrEnd();
    exit(0);
}

// RATE as a whole number of baud with a constant on this platform.
unsigned long Rate(const CommandLineText &text, const char *rate) {
    if (rate[0] == '\0' || strspn(rate, "0123456789") != strlen(rate)) {
        Misuse(text, "'", rate, "' is not a whole number of baud");
    }
    errno = 0;
    unsigned long baud = strtoul(rate, nullptr, 10);
    if (errno != 0 || SerialRateConstant(baud) == B0) {
        Misuse(text, "this platform has no line speed of ", rate, " baud");
    }
    return baud;
}

void Device(const CommandLineText &text, CommandLine &chosen, const char *device, bool &named) {
    if (named) {
        Misuse(text, "more than one device: '", chosen.device, "' and '", device, "'");
    }
    chosen.device = device;
    named = true;
}

} // namespace

CommandLine CommandLineParse(int argc, char **argv, const CommandLineText &text) {
    CommandLine chosen = {text.default_device, text.default_baud};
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
        } else if (strcmp(arg, "--help") == 0) {
            Help(text);
        } else if (strcmp(arg, "--version") == 0) {
            Version(text);
        } else if (strcmp(arg, "--baud") == 0) {
            if (optind + 1 >= argc) {
                Misuse(text, "option '", arg, "' needs a rate");
            }
            chosen.baud = Rate(text, argv[optind + 1]);
            optind += 2;
        } else if (strncmp(arg, "--baud=", 7) == 0) {
            chosen.baud = Rate(text, arg + 7);
            ++optind;
        } else if (strncmp(arg, "--", 2) == 0) {
            Misuse(text, "unknown option '", arg, "'");
        } else if (arg[0] != '-' || arg[1] == '\0') {
            Device(text, chosen, arg, named);
            ++optind;
        } else {
            int option = getopt(argc, argv, kShortOptions);
            char name[] = {'-', static_cast<char>(optopt), '\0'};
            if (option == 'h') {
                Help(text);
            } else if (option == 'V') {
                Version(text);
            } else if (option == 'b') {
                chosen.baud = Rate(text, optarg);
            } else if (option == '?' && optopt == 'b') {
                Misuse(text, "option '", name, "' needs a rate");
            } else {
                Misuse(text, "unknown option '", name, "'");
            }
        }
    }
    return chosen;
}
