// SPDX-License-Identifier: MIT
// The shared rows, and taking a value by the kind of its row.
#include "command_line/command_line.h"
#include "command_line/command_line_rows.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Verdict = CommandLineVerdict;
using Row = CommandLineOption;

const double kMostSeconds = 1e9;        // about 31 years
const unsigned long kMostRs485Ms = 100; // an RS-485 delay: what the kernel keeps at most
const unsigned kMostBaud = UINT_MAX;    // the most a port of any platform can be set to

// Whether word is decimal digits and nothing else; an empty word is not. It stands before the
// strtoul calls on typed values because strtoul alone would take leading spaces, a sign (wrapping
// "-1" to a huge number) and trailing letters.
bool AllDigits(const char *word) {
    return word[0] != '\0' && strspn(word, "0123456789") == strlen(word);
}

// Each way a rate can be wrong has its own message, and chosen.baud is written only after every
// check, so a refused rate leaves it as it was.
Verdict TakeBaud(const Row &, CommandLine &chosen, const char *value, CommandLineError &error) {
    if (!AllDigits(value)) {
        return CommandLineMisuse(error, "'%s' is not a whole number of baud", value);
    }
    // strtoul sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good rate look out of range.
    errno = 0;
    const unsigned long baud = strtoul(value, nullptr, 10);
    if (errno == 0 && baud == 0) {
        return CommandLineMisuse(error, "'%s' is no rate: a line runs at 1 baud or more", value);
    }
    // Both tests are needed: where unsigned long has 64 bits, 4294967296 parses without error and
    // only the comparison stops it; where it has 32 bits, strtoul reports the overflow through
    // errno.
    if (errno != 0 || baud > kMostBaud) {
        return CommandLineMisuse(error, "'%s' is out of range: a line runs at 1 to %u baud", value,
                                 kMostBaud);
    }
    if (!PortCanRun(baud)) {
        return CommandLineMisuse(error, "this platform has no line speed of %s baud", value);
    }
    chosen.baud = baud;
    return Verdict::kRun;
}

// A frame setting: a value as the frame table spells it (a number of bits as a number).
Verdict TakeSetting(const Row &row, CommandLine &chosen, const char *value,
                    CommandLineError &error) {
    const PortSettingName &name = PortSettingNameOf(row.setting);
    // The digits are checked first because the loop below converts value with strtoul, which would
    // read "8x" as 8.
    if (name.numeric && !AllDigits(value)) {
        return CommandLineMisuse(error, "'%s' is not %s", value, name.what);
    }
    const PortFrameRow *found = nullptr;
    for (const PortFrameRow &candidate : PortFrameRows()) {
        // Numbers compare by value, so "08" finds the row spelled "8"; words compare exactly, case
        // included. The loop passes over the rows of every setting, and a row spelled as a word
        // converts to 0, so a match counts only together with the test of candidate.setting below.
        const bool same =
            name.numeric ? strtoul(value, nullptr, 10) == strtoul(candidate.spelled, nullptr, 10)
                         : strcmp(value, candidate.spelled) == 0;
        if (found == nullptr && candidate.setting == row.setting && same) {
            found = &candidate;
        }
    }
    if (found == nullptr) {
        char values[128];
        CommandLineSettingValues(row.setting, &PortFrameRow::spelled, values, sizeof values);
        return CommandLineMisuse(error, "'%s' is not %s (%s)", value, name.what, values);
    }
    // A value the table knows but the platform lacks is told apart from a misspelled one. The
    // message uses the table's spelling, so "08" is reported as "8".
    if (!found->available) {
        return CommandLineMisuse(error, "this platform has no %s %s", found->spelled, name.noun);
    }
    PortFrameSet(&chosen.frame, row.setting, found->value);
    return Verdict::kRun;
}

// A number in the row's unit.
Verdict TakeNumber(const Row &row, CommandLine &chosen, const char *value,
                   CommandLineError &error) {
    // Seconds may have a fraction and go by the limits in CommandLineSeconds; row.least and
    // row.most are not looked at for them.
    if (row.unit == CommandLineUnit::kSeconds) {
        double seconds = 0;
        if (!CommandLineSeconds(value, &seconds)) {
            return CommandLineMisuse(error, "'%s' is not a number of seconds above 0", value);
        }
        row.field.set(chosen, seconds);
        return Verdict::kRun;
    }
    unsigned long whole = 0;
    // whole is compared only once CommandLineWhole has accepted the word. Both bounds are
    // inclusive, and the unit below decides only how the misuse is worded.
    if (!CommandLineWhole(value, &whole) || whole < row.least || whole > row.most) {
        return row.unit == CommandLineUnit::kBlocks
                   ? CommandLineMisuse(error, "'%s' is not a number of blocks (%lu or more)", value,
                                       row.least)
               : row.unit == CommandLineUnit::kBytes
                   ? CommandLineMisuse(error, "'%s' is not a number of bytes, %lu to %lu", value,
                                       row.least, row.most)
                   : CommandLineMisuse(error, "'%s' is not a number of milliseconds, %lu to %lu",
                                       value, row.least, row.most);
    }
    // Number fields are set through a double, which holds whole numbers exactly up to 2^53.
    row.field.set(chosen, static_cast<double>(whole));
    return Verdict::kRun;
}

// One of the row's words; a misuse names them all, as "'x' is not a line end (lf, cr,
// crlf or any)", or "'x' is not on or off" for a row whose words say what they are.
Verdict TakeWord(const Row &row, CommandLine &chosen, const char *value, CommandLineError &error) {
    // Words match exactly, case included; what is stored is the number paired with the word, which
    // CommandLineWordOf later turns back into the word.
    for (size_t i = 0; i < row.word_count; ++i) {
        if (strcmp(value, row.words[i].word) == 0) {
            row.field.set(chosen, row.words[i].value);
            return Verdict::kRun;
        }
    }
    // It must start empty, since each pass appends at strlen(values). The first word gets no joint
    // and the last gets " or ": two words give "on or off", four give "lf, cr, crlf or any". A
    // list too long for the buffer is cut but stays terminated.
    char values[128] = "";
    for (size_t i = 0; i < row.word_count; ++i) {
        const size_t used = strlen(values);
        snprintf(values + used, sizeof values - used, "%s%s",
                 i == 0                    ? ""
                 : i + 1 == row.word_count ? " or "
                                           : ", ",
                 row.words[i].word);
    }
    return row.what != nullptr
               ? CommandLineMisuse(error, "'%s' is not %s (%s)", value, row.what, values)
               : CommandLineMisuse(error, "'%s' is not %s", value, values);
}

Verdict TakeHelp(const Row &, CommandLine &, const char *, CommandLineError &) {
    return Verdict::kHelp;
}

Verdict TakeVersion(const Row &, CommandLine &, const char *, CommandLineError &) {
    return Verdict::kVersion;
}

// Only the switch is set and the delays are left alone, so --rs485-delay may come before or after
// --rs485.
Verdict TakeRs485(const Row &, CommandLine &chosen, const char *, CommandLineError &) {
    chosen.rs485.enabled = true;
    return Verdict::kRun;
}

// --rs485-delay BEFORE,AFTER: two whole numbers of milliseconds, 0 to kMostRs485Ms.
Verdict TakeRs485Delay(const Row &, CommandLine &chosen, const char *value,
                       CommandLineError &error) {
    // This stays empty when there is no comma or the first part has 16 characters or more;
    // CommandLineWhole then refuses it as it does any empty word.
    char before[16] = "";
    const char *comma = strchr(value, ',');
    unsigned long before_ms = 0;
    unsigned long after_ms = 0;
    // The first part is copied because CommandLineWhole reads up to the terminator. Copying only
    // what fits whole keeps a cut-off number from passing as a different one.
    if (comma != nullptr && static_cast<size_t>(comma - value) < sizeof before) {
        snprintf(before, sizeof before, "%.*s", static_cast<int>(comma - value), value);
    }
    // The missing comma is tested first, as comma + 1 would otherwise be read from a null pointer.
    // "10,20" gives 10 and 20; "5," fails on its empty second part, and "1,2,3" fails because
    // "2,3" is not all digits.
    if (comma == nullptr || !CommandLineWhole(before, &before_ms) ||
        !CommandLineWhole(comma + 1, &after_ms) || before_ms > kMostRs485Ms ||
        after_ms > kMostRs485Ms) {
        return CommandLineMisuse(
            error, "'%s' is not two delays in milliseconds, BEFORE,AFTER, each 0 to %lu", value,
            kMostRs485Ms);
    }
    // Both are at most kMostRs485Ms here, so narrowing to unsigned loses nothing.
    chosen.rs485.before_ms = static_cast<unsigned>(before_ms);
    chosen.rs485.after_ms = static_cast<unsigned>(after_ms);
    chosen.rs485_delay = true;
    return Verdict::kRun;
}

constexpr CommandLineWord kLevels[] = {{"on", PortLevel::kOn}, {"off", PortLevel::kOff}};

using K = CommandLineReach;

// clang-format off
constexpr Row kShared[] = {
    CommandLineTake<&CommandLine::baud>('b', "baud", "RATE", "a rate", TakeBaud, "line speed in baud, any whole rate").ShowsDefault().Reach(K::kSetsLine),
    CommandLineSetting('d', "databits", "BITS",   "a number of data bits", PortSetting::kDataBits, "data bits: ").ShowsDefault().Reach(K::kSetsLine),
    CommandLineSetting('p', "parity",   "PARITY", "a parity",              PortSetting::kParity,   "").ShowsDefault().Reach(K::kSetsLine),
    CommandLineSetting('s', "stopbits", "BITS",   "a number of stop bits", PortSetting::kStopBits, "stop bits: ").ShowsDefault().Reach(K::kSetsLine),
    CommandLineSetting('f', "flow",     "FLOW",   "a flow control",        PortSetting::kFlow,     "flow control: ").ShowsDefault().Reach(K::kSetsLine),
    CommandLineNumber<&CommandLine::connect_timeout>('\0', "connect-timeout", "S", "a number of seconds", CommandLineUnit::kSeconds, 0, 0,
        "for rfc2217:// and tcp://: the longest wait\nfor a connect or an answer").ShowsDefault(),
    CommandLineWords<&CommandLine::dtr>('\0', "dtr", "on|off", "on or off", kLevels, nullptr, "set DTR so once the port is open").Reach(K::kSetsLine),
    CommandLineWords<&CommandLine::rts>('\0', "rts", "on|off", "on or off", kLevels, nullptr, "set RTS so once the port is open").Reach(K::kSetsLine)
        .CannotGoWith("-f hard"),
    CommandLineTake('\0', "rs485", nullptr, nullptr, TakeRs485, "RS-485 direction control: RTS raised while sending").Reach(K::kLocalOnly)
        .CannotGoWith("-f hard, --rts"),
    CommandLineTake('\0', "rs485-delay", "BEFORE,AFTER", "two delays", TakeRs485Delay,
        "with --rs485: RTS raised BEFORE ms\nahead of the first byte and dropped AFTER ms after\nthe last, 0 to 100 each").Reach(K::kLocalOnly)
        .Needs("--rs485"),
    CommandLineFlag<&CommandLine::list>('L', "list", "list this system's serial ports and exit").Alone(),
    CommandLineTake('h', "help", nullptr, nullptr, TakeHelp, "print this help and exit").Alone(),
    CommandLineTake('V', "version", nullptr, nullptr, TakeVersion, "print the version and exit").Alone(),
};
// clang-format on

} // namespace

// The table is over the one static array, so CommandLineHelp can take begin() from one call and
// end() from another.
PortTable<CommandLineOption> CommandLineSharedRows() {
    return PortTable<CommandLineOption>(kShared, sizeof kShared / sizeof kShared[0]);
}

// The result holds pointers to the rows, not copies, so program.own must outlive it. Only the
// first count entries of row are set. With 20 rows of its own, a program gets the 10 shared ones
// at 0 to 9, its own at 10 to 29, and the 3 used alone at 30 to 32.
CommandLineRows CommandLineRowsOf(const CommandLineProgram &program) {
    CommandLineRows rows;
    for (const Row &row : kShared) {
        // Here and in the loops below, rows beyond kCommandLineMostRows are left out without a
        // report, which keeps the writes inside the array.
        if (!row.alone && rows.count < kCommandLineMostRows) {
            rows.row[rows.count++] = &row;
        }
    }
    rows.own_first = rows.count;
    for (size_t i = 0; i < program.own_count && rows.count < kCommandLineMostRows; ++i) {
        rows.row[rows.count++] = &program.own[i];
    }
    rows.own_end = rows.count;
    for (const Row &row : kShared) {
        if (row.alone && rows.count < kCommandLineMostRows) {
            rows.row[rows.count++] = &row;
        }
    }
    return rows;
}

// The length lets a caller pass just the part before '=': "--baud=9600" with length 6 finds the
// baud row. Names must match in full; a shortened one is not found.
size_t CommandLineFind(const CommandLineRows &rows, const char *spelled, size_t length) {
    for (size_t i = 0; i < rows.count; ++i) {
        const Row &row = *rows.row[i];
        // The test of the second character keeps a bare "--" from being read as a letter; by_name
        // needs more than two characters, so "--" finds nothing.
        const bool by_letter = length == 2 && spelled[0] == '-' && spelled[1] != '-' &&
                               row.letter != '\0' && spelled[1] == row.letter;
        // The lengths are compared too because strncmp alone would accept a prefix: "--rs485"
        // would also match the row "rs485-delay".
        const bool by_name = length > 2 && strncmp(spelled, "--", 2) == 0 &&
                             strlen(row.name) == length - 2 &&
                             strncmp(spelled + 2, row.name, length - 2) == 0;
        if (by_letter || by_name) {
            return i;
        }
    }
    return rows.count;
}

// The letter is preferred: the baud row gives "-b", the dtr row "--dtr". Either form can be handed
// back to CommandLineFind.
void CommandLineSpell(const Row &row, char *out, size_t size) {
    if (row.letter != '\0') {
        snprintf(out, size, "-%c", row.letter);
    } else {
        snprintf(out, size, "--%s", row.name);
    }
}

// Frame settings live together in chosen.frame and are looked up there; other rows read their own
// field. A row without a getter counts as 0.
double CommandLineValueOf(const Row &row, const CommandLine &chosen) {
    if (row.kind == CommandLineKind::kSetting) {
        return PortFrameChosen(chosen.frame, row.setting).value;
    }
    return row.field.get != nullptr ? row.field.get(chosen) : 0;
}

// A row without words, such as the baud rate, gives nullptr, and the help then shows its default
// as a number.
const char *CommandLineWordOf(const Row &row, const CommandLine &chosen) {
    if (row.kind == CommandLineKind::kSetting) {
        return PortFrameChosen(chosen.frame, row.setting).spelled;
    }
    const double value = CommandLineValueOf(row, chosen);
    for (size_t i = 0; i < row.word_count; ++i) {
        // Exact comparison of doubles serves here because TakeWord stores the value from this same
        // table.
        if (row.words[i].value == value) {
            return row.words[i].word;
        }
    }
    return nullptr;
}

// Number, word and setting rows read value as a string, so it must not be null for them; a flag
// ignores it.
CommandLineVerdict CommandLineTakeValue(const CommandLineRows &rows, const Row &row,
                                        CommandLine &chosen, const char *value,
                                        CommandLineError &error) {
    Verdict verdict = Verdict::kRun;
    switch (row.kind) {
    case CommandLineKind::kTake:
        verdict = row.take(row, chosen, value, error);
        break;
    case CommandLineKind::kFlag:
        row.field.set(chosen, 1);
        break;
    case CommandLineKind::kNumber:
        verdict = TakeNumber(row, chosen, value, error);
        break;
    case CommandLineKind::kWord:
        verdict = TakeWord(row, chosen, value, error);
        break;
    case CommandLineKind::kText:
        // The text is handed on unexamined, even when empty.
        row.field.set_text(chosen, value);
        break;
    case CommandLineKind::kSetting:
        verdict = TakeSetting(row, chosen, value, error);
        break;
    }
    // Only an option that was taken sets what it implies; a misuse, or a verdict such as kHelp,
    // skips this. The implied row's field is set directly, so anything that row implies in turn is
    // not followed. An implied option that is not among rows, or has no setter, is passed over.
    if (verdict == Verdict::kRun && row.implies != nullptr) {
        const size_t implied = CommandLineFind(rows, row.implies, strlen(row.implies));
        if (implied < rows.count && rows.row[implied]->field.set != nullptr) {
            rows.row[implied]->field.set(chosen, 1);
        }
    }
    return verdict;
}

// For a word that is not all digits *value is left untouched; on overflow it holds ULONG_MAX and
// the result is false, so callers must test the result before using it.
bool CommandLineWhole(const char *word, unsigned long *value) {
    if (!AllDigits(word)) {
        return false;
    }
    errno = 0;
    *value = strtoul(word, nullptr, 10);
    return errno == 0;
}

// Takes plain decimals: "5", "0.5", ".5" and "5." pass. The form is checked by hand because strtod
// would also accept "inf", "nan", a sign, hex and exponents.
bool CommandLineSeconds(const char *word, double *seconds) {
    const size_t whole = strspn(word, "0123456789");
    const size_t fraction = word[whole] == '.' ? strspn(word + whole + 1, "0123456789") : 0;
    // The length the word must have if it is a plain decimal. ".5" gives whole 0, fraction 1 and
    // length 2, where the word ends; "1e3" gives length 1, where an 'e' stands, so it is refused.
    // A lone "." has no digit on either side.
    const size_t length = whole + (word[whole] == '.' ? 1 + fraction : 0);
    if (whole + fraction == 0 || word[length] != '\0') {
        return false;
    }
    *seconds = strtod(word, nullptr);
    // A number too large for a double comes back from strtod as infinity and is lowered here too.
    if (*seconds > kMostSeconds) {
        *seconds = kMostSeconds; // no run is longer, and its nanoseconds still fit
    }
    // Zero is refused only now, so "0.0" has already been stored in *seconds when this returns
    // false.
    return *seconds > 0;
}

// The digit's value, 0 to 15, in either case: 'C' gives 12. Any other character, the terminator
// included, gives -1.
int CommandLineHexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    } else if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Zero is refused as well as anything above the limit, and *ms is written only on success.
CommandLineVerdict CommandLineTakeMs(const char *word, unsigned *ms, CommandLineError &error) {
    unsigned long value = 0;
    if (!CommandLineWhole(word, &value) || value == 0 || value > kCommandLineMostMs) {
        return CommandLineMisuse(error, "'%s' is not a number of milliseconds, 1 to %lu", word,
                                 kCommandLineMostMs);
    }
    *ms = static_cast<unsigned>(value);
    return Verdict::kRun;
}

// Values the platform lacks are listed too, as available is not looked at. size must be at least
// 1, for the terminator.
void CommandLineSettingValues(PortSetting setting, const char *PortFrameRow::*name, char *out,
                              size_t size) {
    // Counted in a pass of its own, because the joint before the last value can be chosen only
    // when the total is known.
    size_t count = 0;
    for (const PortFrameRow &value : PortFrameRows()) {
        // cppcheck-suppress useStlAlgorithm
        count += value.setting == setting ? 1 : 0;
    }
    // Text is appended from out itself, so a caller may pass the end of a longer string: HelpRow
    // does, and its "data bits: " stays in front of the list.
    out[0] = '\0';
    size_t at = 0;
    for (const PortFrameRow &value : PortFrameRows()) {
        if (value.setting != setting) {
            continue;
        }
        // at == 0 is tested first, so a single value gets no joint. With four values the last has
        // at 3, and 3 + 1 == 4 gives " or ", as in "5, 6, 7 or 8".
        const char *joint = at == 0 ? "" : at + 1 == count ? " or " : ", ";
        const size_t length = strlen(out);
        snprintf(out + length, size - length, "%s%s", joint, value.*name);
        ++at;
    }
}
