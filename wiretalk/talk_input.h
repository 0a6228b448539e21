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
// Blocks, --hex and --raw typed at a terminal read standard input a piece of a line at a
// time through a TalkReader, as fgets would, from a buffer of its own, so that a wait
// for input knows whether it holds the next piece already.
//
//   TalkEolBytes     the bytes of a line end
//   TalkTakeLine     one line's bytes, or its refusal
//   TalkReadPiece    the next piece of a line read
//   TalkReaderHolds  whether the next piece is there without a wait
#ifndef TALK_INPUT_H
#define TALK_INPUT_H

#include <stddef.h>

// What one read of the input takes at most.
const size_t kTalkReaderBytes = 4096;

// Input read a piece of a line at a time: what was read from fd and not yet taken.
struct TalkReader {
    int fd = 0; // standard input
    char held[kTalkReaderBytes] = {};
    size_t at = 0, length = 0; // the bytes held are held[at] to held[length - 1]
    bool ended = false;        // the end of the input was read: nothing more is
};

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

// Reads the next piece of a line into the size bytes of piece, as fgets does: up to its
// LF, or size - 1 bytes, or the end of the input, with a zero byte after it. Gives its
// length in bytes (a NUL byte read counts), 0 at the end of the input, or -1 with errno
// on a read error. A read cut short by a signal is tried again.
long TalkReadPiece(TalkReader *reader, char *piece, size_t size);

// Whether TalkReadPiece gives its piece without reading: bytes are held, or the end of
// the input was read.
bool TalkReaderHolds(const TalkReader &reader);

#endif
