// SPDX-License-Identifier: MIT
// command_line.h - the options a program takes, as one table of rows that the parser,
// the help text, the usage errors and the checks of what goes together are all made
// from.
//
// A row gives an option's short letter (or none), its long name, the metavar of its
// value (or none), what a missing value is called, its help line, and what it is:
//
//   a flag      no value; sets a bool field of the choices
//   a number    a whole number of milliseconds or blocks in the row's range, or a
//               decimal number of seconds, into a field
//   a word      one of the row's words, into an enum field (as the frame table does)
//   a text      the value itself, kept as given
//   a setting   a frame setting, as the frame table spells it (port_frame.h)
//   a take      a value that needs its own function (a rate, dtr|rts,MS ...)
//
// Both programs take the shared rows:
//
//   DEVICE                the port, instead of the build's
//   -b, --baud RATE       the line speed in baud: any whole rate the platform can set
//   -d, --databits BITS   the frame and flow control, as the frame table spells them
//   -p, --parity PARITY   (port_frame.h)
//   -s, --stopbits BITS
//   -f, --flow FLOW
//   --connect-timeout S   for a port on another machine: the longest wait for each
//                         address's connect and each answer (port_url.h)
//   --dtr on|off          DTR and RTS set so once the port is open (port_modem.h)
//   --rts on|off
//   --rs485               RS-485 direction control: RTS raised while sending
//   --rs485-delay BEFORE,AFTER  its delays, 0 to 100 ms each
//   -L, --list            list the ports instead (CommandLine.list)
//   -h, --help            a usage text that shows the defaults
//   -V, --version         "PROGRAM VERSION"
//   --                    ends the options, so a DEVICE may start with '-'
//
// and each program adds its own rows. Short options go through POSIX getopt, with the
// program's getopt string built from its rows, and may be clustered (-b9600, -xtq); the
// long forms, as --baud RATE or --baud=RATE, are taken here. Options and DEVICE may come
// in any order. Parsing gives what was chosen, a request for help or the version, or a
// usage error with its reason; it never prints or ends the process: the program does.
// An option the program does not have but the other program does is named as the
// other's (command_line_elsewhere.cpp), not as unknown.
// A DEVICE that starts with a URL's scheme must be a whole URL, and a row says whether
// its option sets the line (misuse over tcp://, which sets nothing) or needs a local
// port (misuse over any URL). A second DEVICE is misuse, "more than one device", unless
// a row that lets several (ManyDevices) is in effect; then up to
// kCommandLineMostDevices, each checked so.
//
// Which options go together is on the rows too (command_line_check.cpp): the option a
// row needs, the options it cannot go with, and the options it shuts out. An option is
// in effect when its field differs from what it held before the parse (a row without a
// field: when it was given); "-f hard" is in effect when the flow is hard.
#ifndef COMMAND_LINE_H
#define COMMAND_LINE_H

#include "port/port.h"

#include <stddef.h>
#include <stdio.h>

#include <type_traits>

// The most DEVICEs one command line names (where a row lets it name more than one).
const size_t kCommandLineMostDevices = 64;

// What every program chooses: the defaults where the command line says nothing. A
// program with rows of its own keeps its choices in a struct derived from this one.
struct CommandLine {
    const char *device = nullptr; // the first of devices
    // Every DEVICE named, in order; the default alone where none was.
    const char *devices[kCommandLineMostDevices] = {};
    size_t device_count = 0;
    unsigned long baud = 0;
    PortFrame frame;
    bool list = false;                            // -L: list the ports instead
    double connect_timeout = kPortConnectSeconds; // --connect-timeout, in seconds
    // The modem-control lines (port_modem.h):
    PortLevel dtr = PortLevel::kAsOpened;
    PortLevel rts = PortLevel::kAsOpened;
    PortRs485 rs485;
    bool rs485_delay = false; // --rs485-delay was given
};

// Which ports an option can be given for.
enum class CommandLineReach {
    kAnyPort,   // every kind
    kSetsLine,  // it sets the line, or reads its modem lines: only over RFC 2217 and a
                // local port, not over tcp://, which carries bytes alone
    kLocalOnly, // it needs a local port: not over any URL
};

enum class CommandLineVerdict {
    kRun,     // the program is to run (or list) with what was chosen
    kHelp,    // -h: print CommandLineHelp, status 0
    kVersion, // -V: print "PROGRAM VERSION", status 0
    kMisuse,  // the reason is in CommandLineError, status 2
};

// Why a command line was misused, as one line without the program's name.
struct CommandLineError {
    char text[2 * 4096 + 128] = "";
};

// What a row is, and so how its value is taken.
enum class CommandLineKind { kTake, kFlag, kNumber, kWord, kText, kSetting };

// The unit of a number row, which says how it is written and how a wrong one is told.
enum class CommandLineUnit {
    kMilliseconds, // whole, least to most: "'x' is not a number of milliseconds, 1 to 60000"
    kBlocks,       // whole, least to most: "'x' is not a number of blocks (1 or more)"
    kSeconds,      // decimal above 0, at most 10^9: "'x' is not a number of seconds above 0"
    kBytes,        // whole, least to most: "'x' is not a number of bytes, 78 to 4096"
};

// A word of a row's values and the enumerator it stands for, as an int.
struct CommandLineWord {
    const char *word;
    int value;
    template <typename Value>
    constexpr CommandLineWord(const char *spelled, Value stands_for) noexcept
        : word(spelled), value(static_cast<int>(stands_for)) {}
};

// The field of the choices a row sets, read as a number: a flag as 0 or 1, an enumerator
// as its int, a text as 1 when it is set. A text is written by set_text, any other by set.
struct CommandLineField {
    double (*get)(const CommandLine &chosen) = nullptr;
    void (*set)(CommandLine &chosen, double value) = nullptr;
    void (*set_text)(CommandLine &chosen, const char *text) = nullptr;
};

struct CommandLineOption {
    char letter = '\0';            // '\0': the long form alone
    const char *name = nullptr;    // "baud"
    const char *metavar = nullptr; // "RATE"; nullptr: the option takes no value
    const char *wanted = nullptr;  // "a rate": what the option needs when its value is missing
    // The help line; a '\n' in it goes on in the same column. For a frame setting the
    // help goes on with the setting's values from the frame table.
    const char *help = "";
    CommandLineKind kind = CommandLineKind::kTake;
    // kTake: takes the value (nullptr for an option without one) of this row into chosen:
    // kRun to go on, kHelp or kVersion to stop there, or kMisuse with the reason in error.
    CommandLineVerdict (*take)(const CommandLineOption &row, CommandLine &chosen, const char *value,
                               CommandLineError &error) = nullptr;
    CommandLineField field; // none for a take row that keeps nothing to check or show
    CommandLineUnit unit = CommandLineUnit::kMilliseconds; // a number's
    unsigned long least = 0, most = 0;                     // a whole number's range
    const CommandLineWord *words = nullptr;                // a word's values, or a take
    size_t word_count = 0;                                 // row's to name its value by
    const char *what = nullptr; // a word's values: "a line end" ("'x' is not a line end (lf,
                                // cr or crlf)"); nullptr: "'x' is not on or off"
    PortSetting setting = PortSetting::kNone; // the frame setting the option chooses
    bool shows_default = false;               // the help shows the default
    bool alone = false; // used on its own (-L, -h, -V): the usage's second line
    CommandLineReach reach = CommandLineReach::kAnyPort; // given for a URL that cannot
                                                         // take it: misuse
    // What goes together. Options are spelled as the errors name them: "-x", "--test",
    // and with a value, "-f hard". Lists are separated by ", ".
    const char *implies = nullptr; // a flag this one sets too ("--stamp" sets "-t"),
                                   // which errors name as this one while it is in effect
    const char *needs = nullptr;   // "option '--count' needs '--test'"
    // "option 'THIS' cannot go with 'EACH'"; groups separated by "; " may start with a
    // value of this row, "rts: ...", to hold only while it has that value.
    const char *cannot_go_with = nullptr;
    const char *shuts_out = nullptr; // "option 'EACH' cannot go with 'THIS'"
    bool checked_first = false;      // checked before the other rows of its table
    bool many_devices = false;       // in effect, it lets the command line name several
                                     // DEVICEs; otherwise a second is misuse
};

// ---- Making rows ----

// A row being made: each call sets one more of what it says, as
// CommandLineFlag<&Choices::raw>('\0', "raw", "...").CannotGoWith("--hex").
class CommandLineRowMaker {
  public:
    constexpr explicit CommandLineRowMaker(const CommandLineOption &row) noexcept : row_(row) {}
    constexpr operator CommandLineOption() const noexcept {
        return row_;
    }
    constexpr CommandLineRowMaker ShowsDefault() const noexcept {
        CommandLineOption row = row_;
        row.shows_default = true;
        return CommandLineRowMaker(row);
    }
    constexpr CommandLineRowMaker Alone() const noexcept {
        CommandLineOption row = row_;
        row.alone = true;
        return CommandLineRowMaker(row);
    }
    constexpr CommandLineRowMaker Reach(CommandLineReach reach) const noexcept {
        CommandLineOption row = row_;
        row.reach = reach;
        return CommandLineRowMaker(row);
    }
    // The words a take row's value is named by in the lists of what goes together.
    template <size_t kCount>
    constexpr CommandLineRowMaker Spelled(const CommandLineWord (&words)[kCount]) const noexcept {
        CommandLineOption row = row_;
        row.words = words;
        row.word_count = kCount;
        return CommandLineRowMaker(row);
    }
    constexpr CommandLineRowMaker Implies(const char *option) const noexcept {
        CommandLineOption row = row_;
        row.implies = option;
        return CommandLineRowMaker(row);
    }
    constexpr CommandLineRowMaker Needs(const char *option) const noexcept {
        CommandLineOption row = row_;
        row.needs = option;
        return CommandLineRowMaker(row);
    }
    constexpr CommandLineRowMaker CannotGoWith(const char *options) const noexcept {
        CommandLineOption row = row_;
        row.cannot_go_with = options;
        return CommandLineRowMaker(row);
    }
    constexpr CommandLineRowMaker ShutsOut(const char *options) const noexcept {
        CommandLineOption row = row_;
        row.shuts_out = options;
        return CommandLineRowMaker(row);
    }
    constexpr CommandLineRowMaker CheckedFirst() const noexcept {
        CommandLineOption row = row_;
        row.checked_first = true;
        return CommandLineRowMaker(row);
    }
    constexpr CommandLineRowMaker ManyDevices() const noexcept {
        CommandLineOption row = row_;
        row.many_devices = true;
        return CommandLineRowMaker(row);
    }

  private:
    CommandLineOption row_;
};

// The reading and writing of a field, for a pointer to a member of CommandLine or of a
// struct derived from it.
template <typename Member> struct CommandLineMember;
template <typename Choices, typename Value> struct CommandLineMember<Value Choices::*> {
    using ChoicesType = Choices;
    using ValueType = Value;
};

template <auto kMember> double CommandLineGet(const CommandLine &chosen) {
    using Member = CommandLineMember<decltype(kMember)>;
    using Value = typename Member::ValueType;
    const Value &value = static_cast<const typename Member::ChoicesType &>(chosen).*kMember;
    if constexpr (std::is_enum<Value>::value) {
        return static_cast<int>(value);
    } else if constexpr (std::is_pointer<Value>::value) {
        return value != nullptr ? 1 : 0;
    } else {
        return static_cast<double>(value);
    }
}

template <auto kMember> void CommandLineSet(CommandLine &chosen, double value) {
    using Member = CommandLineMember<decltype(kMember)>;
    using Value = typename Member::ValueType;
    auto &choices = static_cast<typename Member::ChoicesType &>(chosen);
    if constexpr (std::is_enum<Value>::value) {
        choices.*kMember = static_cast<Value>(static_cast<int>(value));
    } else if constexpr (std::is_same<Value, bool>::value) {
        choices.*kMember = value != 0;
    } else {
        choices.*kMember = static_cast<Value>(value);
    }
}

template <auto kMember> void CommandLineSetText(CommandLine &chosen, const char *text) {
    using Member = CommandLineMember<decltype(kMember)>;
    static_cast<typename Member::ChoicesType &>(chosen).*kMember = text;
}

// A field that is a number, a flag or an enum is set as a number; a const char * one, as
// a text.
template <auto kMember> constexpr CommandLineField CommandLineFieldOf() {
    CommandLineField field;
    field.get = CommandLineGet<kMember>;
    if constexpr (std::is_pointer<
                      typename CommandLineMember<decltype(kMember)>::ValueType>::value) {
        field.set_text = CommandLineSetText<kMember>;
    } else {
        field.set = CommandLineSet<kMember>;
    }
    return field;
}

constexpr CommandLineOption CommandLineRow(char letter, const char *name, const char *metavar,
                                           const char *wanted, const char *help,
                                           CommandLineKind kind) {
    CommandLineOption row;
    row.letter = letter;
    row.name = name;
    row.metavar = metavar;
    row.wanted = wanted;
    row.help = help;
    row.kind = kind;
    return row;
}

// A flag: the option sets *kMember true.
template <auto kMember>
constexpr CommandLineRowMaker CommandLineFlag(char letter, const char *name, const char *help) {
    CommandLineOption row =
        CommandLineRow(letter, name, nullptr, nullptr, help, CommandLineKind::kFlag);
    row.field = CommandLineFieldOf<kMember>();
    return CommandLineRowMaker(row);
}

// A number in unit, least to most when it is whole.
template <auto kMember>
constexpr CommandLineRowMaker
CommandLineNumber(char letter, const char *name, const char *metavar, const char *wanted,
                  CommandLineUnit unit, unsigned long least, unsigned long most, const char *help) {
    CommandLineOption row =
        CommandLineRow(letter, name, metavar, wanted, help, CommandLineKind::kNumber);
    row.field = CommandLineFieldOf<kMember>();
    row.unit = unit;
    row.least = least;
    row.most = most;
    return CommandLineRowMaker(row);
}

// One of words, which are what (nullptr: the words alone say it).
template <auto kMember, size_t kCount>
constexpr CommandLineRowMaker
CommandLineWords(char letter, const char *name, const char *metavar, const char *wanted,
                 const CommandLineWord (&words)[kCount], const char *what, const char *help) {
    CommandLineOption row =
        CommandLineRow(letter, name, metavar, wanted, help, CommandLineKind::kWord);
    row.field = CommandLineFieldOf<kMember>();
    row.words = words;
    row.word_count = kCount;
    row.what = what;
    return CommandLineRowMaker(row);
}

// The value itself, into a const char * field.
template <auto kMember>
constexpr CommandLineRowMaker CommandLineText(char letter, const char *name, const char *metavar,
                                              const char *wanted, const char *help) {
    CommandLineOption row =
        CommandLineRow(letter, name, metavar, wanted, help, CommandLineKind::kText);
    row.field = CommandLineFieldOf<kMember>();
    return CommandLineRowMaker(row);
}

// A frame setting, whose values and default the help shows from the frame table.
constexpr CommandLineRowMaker CommandLineSetting(char letter, const char *name, const char *metavar,
                                                 const char *wanted, PortSetting setting,
                                                 const char *help) {
    CommandLineOption row =
        CommandLineRow(letter, name, metavar, wanted, help, CommandLineKind::kSetting);
    row.setting = setting;
    return CommandLineRowMaker(row);
}

// A value that take reads.
using CommandLineTaker = CommandLineVerdict (*)(const CommandLineOption &row, CommandLine &chosen,
                                                const char *value, CommandLineError &error);
constexpr CommandLineRowMaker CommandLineTake(char letter, const char *name, const char *metavar,
                                              const char *wanted, CommandLineTaker take,
                                              const char *help) {
    CommandLineOption row =
        CommandLineRow(letter, name, metavar, wanted, help, CommandLineKind::kTake);
    row.take = take;
    return CommandLineRowMaker(row);
}

// The same, with the field it sets, which the checks and the help look at.
template <auto kMember>
constexpr CommandLineRowMaker CommandLineTake(char letter, const char *name, const char *metavar,
                                              const char *wanted, CommandLineTaker take,
                                              const char *help) {
    CommandLineOption row =
        CommandLineRow(letter, name, metavar, wanted, help, CommandLineKind::kTake);
    row.take = take;
    row.field = CommandLineFieldOf<kMember>();
    return CommandLineRowMaker(row);
}

// How a program describes itself, and the rows of its own.
struct CommandLineProgram {
    const char *name;           // "wirelisten"
    const char *summary;        // what it does, one line
    const char *device_purpose; // "the port to read"
    const char *version;        // "0.6.0"
    const CommandLineOption *own = nullptr;
    size_t own_count = 0;
};

// The rows every program takes, in the order of their table.
PortTable<CommandLineOption> CommandLineSharedRows();

// An option of one program's own rows, as another program's usage errors name it
// ("option '--pulse' is an option of wiretalk").
struct CommandLineOwnOption {
    const char *program; // "wiretalk"
    char letter;         // '\0': the long form alone
    const char *name;    // "pulse"
    bool takes_value;
};

// The own rows of both programs, each program's in the order of its table.
PortTable<CommandLineOwnOption> CommandLineEveryOwnOption();

// For a program's own rows: a whole number of one digit or more (false when it is none,
// or too large); a decimal number of seconds above 0, such as 10 or 0.5, at most 10^9
// (about 31 years; more is taken as that), false when it is none.
bool CommandLineWhole(const char *word, unsigned long *value);
bool CommandLineSeconds(const char *word, double *seconds);

// The value of a hex digit, either case, or -1 for any other character.
int CommandLineHexDigit(char c);

inline constexpr unsigned long kCommandLineMostMs = 60000; // a pause, a pulse or a break

// Takes a number of milliseconds, 1 to kCommandLineMostMs, of option (--break) into *ms: kRun, or
// kMisuse with the reason in error.
CommandLineVerdict CommandLineTakeMs(const char *word, unsigned *ms, CommandLineError &error);

// Parses argv into chosen, which holds the defaults on the way in.
CommandLineVerdict CommandLineParse(int argc, char **argv, const CommandLineProgram &program,
                                    CommandLine &chosen, CommandLineError &error);

// kMisuse, with the reason in error, when a row of program names an option that it does
// not have (in what it implies, needs, cannot go with or shuts out), or a value that
// option does not take; kRun otherwise.
CommandLineVerdict CommandLineCheckRows(const CommandLineProgram &program, CommandLineError &error);

// Writes the usage text, which shows the defaults, to out.
void CommandLineHelp(const CommandLineProgram &program, const CommandLine &defaults, FILE *out);

#endif
