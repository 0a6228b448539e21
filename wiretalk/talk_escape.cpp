// SPDX-License-Identifier: MIT
#include "wiretalk/talk_escape.h"

#include "console/console.h"
#include "port/clock.h"
#include "port/remote/port_url.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Carries out the one-key commands of the terminal and edits the file name that one of them asks
// for. TerminalCommand hands a key to a helper that works on the open port or on the shared
// Terminal, and what a helper has to say goes through TerminalSayText. Sending a file takes two
// stages: f sets naming, then the keys given to TerminalNameKey build up the name until Enter has
// TakeFile open it. No byte of the file is read here: TakeFile leaves an open descriptor and
// zeroed counts in term->file for the sending to go on from.
const unsigned char kCtrlC = 0x03;
const unsigned char kCtrlU = 0x15;
const unsigned char kBackspace = 0x08;
const unsigned char kDelete = 0x7f;
const unsigned char kEsc = 0x1b;
const char kParityLetters[] = "NEOMS"; // in the order of PortParity
const char kNoLines[] = "port has no modem-control lines";

// The first entry is a heading that ShowKeys prints after the program's name; the rest are printed
// as they stand. The 250 ms is written out by hand, so it must be changed along with
// kEscapeBreakMs.
const char *const kKeys[] = {
    "Ctrl-T, then:",
    "  q       quit",
    "  b       send a break of 250 ms",
    "  d       toggle DTR",
    "  r       toggle RTS",
    "  l       show the modem lines",
    "  s       show the status",
    "  f       send a file",
    "  ?       show these keys",
    "  Ctrl-T  send Ctrl-T",
};

const char *OnOff(unsigned lines, unsigned line) {
    return (lines & line) != 0 ? "on" : "off";
}

// Whether error says the port has no modem-control lines (a pseudo-terminal, tcp://).
bool NoLines(int error) {
    // These three values get the one plain message; any other, such as EIO, keeps its strerror
    // text.
    return error == ENOTTY || error == EINVAL || error == ENOTSUP;
}

// The key as the user knows it: "x", "Ctrl-X", or its code.
void KeyName(unsigned char key, char (&name)[16]) {
    if (key < 0x20) {
        // Adding 0x40 gives the letter: 0x03 becomes 0x43, so "Ctrl-C".
        snprintf(name, sizeof name, "Ctrl-%c", key + 0x40);
    } else if (key < 0x7f) {
        snprintf(name, sizeof name, "%c", key);
    } else {
        snprintf(name, sizeof name, "0x%02x", key);
    }
}

// Ctrl-T d or r: the output line toggled, read back, said.
void Toggle(Terminal *term, unsigned line, const char *name) {
    const Port &port = term->session->port;
    unsigned lines = 0;
    // The state is asked of the port each time, since Terminal keeps no copy that could fall out
    // of step with it.
    if (PortLinesGet(port, &lines) != 0) {
        TerminalSay(term, "%s", NoLines(errno) ? kNoLines : strerror(errno));
        return;
    }
    const bool was_on = (lines & line) != 0;
    const int set = was_on ? PortLinesDrop(port, line) : PortLinesRaise(port, line);
    // The second read is made only if the change succeeded, so errno still belongs to the call
    // that failed.
    if (set != 0 || PortLinesGet(port, &lines) != 0) {
        TerminalSay(term, "%s", NoLines(errno) ? kNoLines : strerror(errno));
    } else if (((lines & line) != 0) == was_on) {
        // Both calls can succeed and the line still not move. If DTR was on and reads on after the
        // drop, this says "DTR stays on: the port did not take DTR off".
        TerminalSay(term, "%s stays %s: the port did not take %s %s", name, OnOff(lines, line),
                    name, was_on ? "off" : "on");
    } else {
        TerminalSay(term, "%s %s", name, OnOff(lines, line));
    }
}

void ShowLines(Terminal *term) {
    unsigned lines = 0;
    if (PortLinesGet(term->session->port, &lines) != 0) {
        TerminalSay(term, "%s", NoLines(errno) ? kNoLines : strerror(errno));
        return;
    }
    TerminalSay(term, "DTR %s, RTS %s, CTS %s, DSR %s, DCD %s, RI %s", OnOff(lines, kPortDtr),
                OnOff(lines, kPortRts), OnOff(lines, kPortCts), OnOff(lines, kPortDsr),
                OnOff(lines, kPortDcd), OnOff(lines, kPortRi));
}

void SendBreak(Terminal *term) {
    const Port &port = term->session->port;
    if (PortBreak(port, true) != 0) {
        TerminalSay(term, "port cannot take a break: %s", strerror(errno));
        return;
    }
    // The length of the break is this sleep, and the calling thread does nothing else until it is
    // over.
    ClockSleepMs(kEscapeBreakMs);
    PortBreak(port, false);
    TerminalSay(term, "break sent (%u ms)", kEscapeBreakMs);
}

void ShowStatus(Terminal *term) {
    char frame[kTerminalSayBytes];
    TerminalFrame(term->session->chosen, frame, sizeof frame);
    TerminalSay(term, "%s", frame);
    TerminalSay(term, "sent %" PRIu64 " byte%s, received %" PRIu64 " byte%s", term->sent,
                term->sent == 1 ? "" : "s", term->received, term->received == 1 ? "" : "s");
    PortCounts since;
    if (!LineErrorsSince(term->errors, term->session->port, &since)) {
        TerminalSayText(term, "line errors: not counted by this port");
        return;
    }
    // The count so far covers only the port now open. The sum goes into the local copy, so
    // term->earlier is unchanged and s can be asked again without counting twice.
    TerminalCountsAdd(&since, term->earlier);
    TerminalSay(term,
                "line errors since the start: framing %lu, parity %lu, overrun %lu, "
                "buffer overrun %lu, breaks %lu",
                since.framing, since.parity, since.overrun, since.buffer_overrun, since.brk);
}

void ShowKeys(Terminal *term) {
    TerminalSay(term, "%s", kKeys[0]);
    for (size_t i = 1; i < sizeof kKeys / sizeof kKeys[0]; ++i) {
        // Only the heading needs TerminalSay, which flushes and starts a fresh line; these rows
        // follow directly. The CR brings the cursor back to the first column where the terminal
        // does not add it to an LF.
        fprintf(stderr, "%s\r\n", kKeys[i]);
    }
}

// The prompt for a file name, on a line of its own.
void Prompt(Terminal *term) {
    ConsoleFlushOrEnd();
    ReceivedViewOwnLine(&term->view, stderr);
    fprintf(stderr, "%s: file to send: ", kTalkProgram);
}

// Enter on a file name: the file opened and its sending begun (talk_terminal.cpp goes
// on with it), or why not.
void TakeFile(Terminal *term) {
    fputs("\r\n", stderr);
    // Cleared before anything can fail, so each return below ends the naming and another try
    // starts with a new f.
    term->naming = false;
    if (term->name_length == 0) {
        TerminalSayText(term, "no file sent");
        return;
    }
    // There is room for the zero byte because TerminalNameKey stops at 1023 bytes of the 1024.
    term->name[term->name_length] = '\0';
    // The type is checked only once the file is open, so the open itself must do no harm:
    // O_NONBLOCK keeps it from waiting on a FIFO with no writer, and O_NOCTTY keeps a terminal
    // device from becoming the controlling one.
    const int fd = open(term->name, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        TerminalSay(term, "%s: %s", term->name, strerror(errno));
        return;
    }
    struct stat about;
    if (fstat(fd, &about) != 0 || !S_ISREG(about.st_mode)) {
        TerminalSay(term, "%s: not a regular file", term->name);
        close(fd);
        return;
    }
    // From here term->file owns the descriptor, and a value of 0 or more is what makes
    // TerminalCommand turn down another f.
    term->file.fd = fd;
    term->file.length = term->file.at = 0;
    term->file.sent = 0;
    term->file.progress = SendProgressStart(static_cast<uint64_t>(about.st_size), ClockNowNs());
}

} // namespace

void TerminalSayText(Terminal *term, const char *text) {
    ConsoleFlushOrEnd(); // what arrived first
    ReceivedViewOwnLine(&term->view, stderr);
    fprintf(stderr, "%s: %s\r\n", kTalkProgram, text);
}

TerminalNext TerminalCommand(Terminal *term, unsigned char key) {
    char name[16];
    switch (key) {
    case 'q':
        return TerminalNext::kQuit;
    case 'b':
        SendBreak(term);
        break;
    case 'd':
        Toggle(term, kPortDtr, "DTR");
        break;
    case 'r':
        Toggle(term, kPortRts, "RTS");
        break;
    case 'l':
        ShowLines(term);
        break;
    case 's':
        ShowStatus(term);
        break;
    case 'f':
        // TerminalFile holds one descriptor, and a second TakeFile would overwrite it while it is
        // still open.
        if (term->file.fd >= 0) {
            TerminalSayText(term, "a file is being sent already");
            break;
        }
        term->naming = true;
        term->name_length = 0;
        Prompt(term);
        break;
    case '?':
        ShowKeys(term);
        break;
    default:
        KeyName(key, name);
        TerminalSay(term, "Ctrl-T %s is no command; Ctrl-T ? for help", name);
        break;
    }
    return TerminalNext::kGoOn;
}

void TerminalNameKey(Terminal *term, unsigned char key) {
    if (key == '\r' || key == '\n') {
        TakeFile(term);
    } else if (key == kCtrlC || key == kEsc) {
        fputs("\r\n", stderr);
        term->naming = false;
        TerminalSayText(term, "no file sent");
    } else if (key == kBackspace || key == kDelete) {
        if (term->name_length > 0) {
            --term->name_length;
            // Steps back, blanks the character and steps back again, since a backspace alone only
            // moves the cursor.
            fputs("\b \b", stderr);
        }
    } else if (key == kCtrlU) {
        term->name_length = 0;
        // Returns to the first column, erases to the end of the line and prints the prompt anew;
        // its words must stay the same as in Prompt.
        fprintf(stderr, "\r\x1b[K%s: file to send: ", kTalkProgram);
    } else if (key >= 0x20 && term->name_length + 1 < sizeof term->name) {
        // One byte is kept free for the zero byte, and a key past that is dropped without an echo.
        // Bytes from 0x80 up are taken, so a UTF-8 name can be typed.
        term->name[term->name_length++] = static_cast<char>(key);
        fputc(key, stderr);
    }
}

void TerminalCountsAdd(PortCounts *counts, const PortCounts &more) {
    counts->framing += more.framing;
    counts->parity += more.parity;
    counts->overrun += more.overrun;
    counts->buffer_overrun += more.buffer_overrun;
    counts->brk += more.brk;
}

void TerminalFrame(const TalkChoices &chosen, char *out, size_t size) {
    if (PortUrlKindOf(chosen.device) == PortUrlKind::kTcp) {
        snprintf(out, size, "%s", chosen.device);
        return;
    }
    const PortFrame &frame = chosen.frame;
    const char *flow = frame.flow == PortFlow::kHard   ? " flow rts/cts"
                       : frame.flow == PortFlow::kSoft ? " flow xon/xoff"
                                                       : "";
    // data_bits holds the number less five: 3 gives 8, and with parity index 0 and one stop bit
    // the frame reads "8N1".
    snprintf(out, size, "%s at %lu %d%c%d%s", chosen.device, chosen.baud,
             5 + static_cast<int>(frame.data_bits), kParityLetters[static_cast<int>(frame.parity)],
             frame.stop_bits == PortStopBits::k2 ? 2 : 1, flow);
}
