// SPDX-License-Identifier: MIT
// talk_input.h - what wiretalk makes of one line read under --raw or --hex, before any
// of it is sent: the bytes to send and whether a line end follows them, or why the
// line is refused; and the line ends --eol chooses.
//
// Under --raw a line is its bytes as read, its LF taken off and sent as the chosen line
// end. Under --hex a line holds bytes of two hex digits each, upper or lower case
// ("01 03 00 0a", "0A0b"), with blanks (spaces and tabs) between bytes and before and
// after them; a CR at its end (a file of CRLF lines) counts as a blank. A line that
// holds anything else, or a byte of one digit, is refused whole, at the column of the
// first character that is no hex byte (1 for the first). It sends no line end unless
// one was chosen. Typed at a terminal, under either, a line holding just \break sends a
// break; read from a file or a pipe it is a line like any other.
//
//   TalkEolBytes   the bytes of a line end
//   TalkTakeLine   one line's bytes, or its refusal
#ifndef TALK_INPUT_H
#define TALK_INPUT_H

#include <stddef.h>

// The line end sent for each line (--eol); kAsRead when none was chosen: a typed LF
// goes as an LF, and under --hex a line goes with none.
enum class TalkEol { kAsRead, kLf, kCr, kCrlf };

enum class TalkLineKind {
    kData,    // send the bytes, then the line end if line_end
    kRefused, // nothing of it is sent: column says where
    kBreak,   // send a break instead
};

struct TalkLine {
    TalkLineKind kind = TalkLineKind::kData;
    size_t length = 0;     // kData: the bytes in out
    bool line_end = false; // kData: a line end follows them
    size_t column = 0;     // kRefused: where, from 1
};

// "\n", "\r" or "\r\n"; kAsRead is "\n".
const char *TalkEolBytes(TalkEol eol);

// Takes the len bytes of line (its LF last, if it had one) under --hex (hex) or --raw,
// typed at a terminal (typed) or not; what is to be sent goes into out, which has room
// for len bytes.
TalkLine TalkTakeLine(const char *line, size_t len, bool hex, bool typed, TalkEol eol, char *out);

#endif
