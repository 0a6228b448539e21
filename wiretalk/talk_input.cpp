// SPDX-License-Identifier: MIT
#include "wiretalk/talk_input.h"

#include "command_line/command_line.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {

// A typed line that asks for a break.
const char kBreakLine[] = "\\break\n";

bool Blank(char c) {
    return c == ' ' || c == '\t';
}

// Bytes are written to out as they are decoded, so after a refusal out may hold the start of the
// line; kind has to be looked at first.
TalkLine HexLine(const char *line, size_t len, TalkEol eol, char *out) {
    TalkLine taken;
    size_t end = len;
    if (end > 0 && line[end - 1] == '\n') {
        --end;
    }
    if (end > 0 && line[end - 1] == '\r') {
        --end;
    }
    for (size_t at = 0; at < end;) {
        if (Blank(line[at])) {
            ++at;
            continue;
        }
        const int high = CommandLineHexDigit(line[at]);
        // The bound keeps the second digit inside the line. In "01 3" the 3 is at index 3 with
        // nothing after it, so low is -1 and the line is refused at column 4.
        const int low = at + 1 < end ? CommandLineHexDigit(line[at + 1]) : -1;
        if (high < 0 || low < 0) {
            taken.kind = TalkLineKind::kRefused;
            taken.column = at + 1;
            return taken;
        }
        out[taken.length++] = static_cast<char>(high * 16 + low);
        at += 2;
    }
    taken.line_end = eol != TalkEol::kAsRead;
    return taken;
}

} // namespace

const char *TalkEolBytes(TalkEol eol) {
    switch (eol) {
    case TalkEol::kCr:
        return "\r";
    case TalkEol::kCrlf:
        return "\r\n";
    case TalkEol::kAsRead:
    case TalkEol::kLf:
        break;
    }
    return "\n";
}

TalkLine TalkTakeLine(const char *line, size_t len, bool hex, bool typed, TalkEol eol, char *out) {
    // The length includes the LF, so \break cut off by the end of the input does not match. This
    // comes before the hex branch, which would refuse the backslash.
    if (typed && len == sizeof kBreakLine - 1 && memcmp(line, kBreakLine, len) == 0) {
        TalkLine taken;
        taken.kind = TalkLineKind::kBreak;
        return taken;
    }
    if (hex) {
        return HexLine(line, len, eol, out);
    }
    TalkLine taken;
    // A piece without its LF gets no line end, so a long line taken in several pieces gets just
    // one, after the last.
    taken.line_end = len > 0 && line[len - 1] == '\n';
    taken.length = len - (taken.line_end ? 1 : 0);
    for (size_t i = 0; i < taken.length; ++i) {
        out[i] = line[i];
    }
    return taken;
}

long TalkReadPiece(TalkReader *reader, char *piece, size_t size) {
    size_t length = 0;
    // size must be at least 2: with 1 the loop never runs, and the 0 returned would read as the
    // end of the input.
    while (length + 1 < size) {
        if (reader->at == reader->length) {
            if (reader->ended) {
                break;
            }
            const ssize_t got = read(reader->fd, reader->held, sizeof reader->held);
            if (got < 0 && errno == EINTR) {
                continue;
            } else if (got < 0) {
                return -1;
            }
            reader->at = 0;
            reader->length = static_cast<size_t>(got);
            // The end is remembered, so a last line without an LF is given first and the next call
            // returns 0 without another read, which at a terminal could wait for more typing.
            reader->ended = got == 0;
            continue;
        }
        const char c = reader->held[reader->at++];
        piece[length++] = c;
        if (c == '\n') {
            break;
        }
    }
    piece[length] = '\0';
    return static_cast<long>(length);
}

bool TalkReaderHolds(const TalkReader &reader) {
    return reader.at < reader.length || reader.ended;
}
