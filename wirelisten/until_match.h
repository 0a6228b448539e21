// SPDX-License-Identifier: MIT
// until_match.h - the text wirelisten --until waits for, and the search for it in the
// stream as the reads bring it.
//
// The text is given on the command line with \r, \n, \xHH (two hex digits, either case)
// and \\ standing for their bytes; every other byte stands for itself, and a backslash
// before anything else is no text. It is matched byte for byte, zero bytes too, however
// the reads cut it: the search keeps how much of it the bytes so far end with, and a
// table of where to fall back to on a byte that breaks the match, so every byte is
// looked at once.
//
//   UntilTextDecode   the bytes a command-line word stands for, or why it is none
//   UntilMatchStart   a search for the text, before any byte has come
//   UntilMatchFind    the next read's bytes searched: where the text ends in them, or 0
#ifndef UNTIL_MATCH_H
#define UNTIL_MATCH_H

#include <stddef.h>
#include <stdint.h>

const size_t kUntilMostBytes = 1024; // the longest text to wait for, in bytes

struct UntilText {
    unsigned char bytes[kUntilMostBytes];
    size_t length = 0; // 0: none
};

// Decodes word into *text: true, or false with the reason in why (size bytes), as
// "'\\t' is no escape (\\r, \\n, \\xHH or \\\\)", "it is empty" or "it is longer than
// 1024 bytes".
bool UntilTextDecode(const char *word, UntilText *text, char *why, size_t size);

struct UntilMatch {
    const UntilText *text;
    uint16_t fallback[kUntilMostBytes]; // after text[0..i] matched, what still does
    size_t matched;                     // the bytes of the text the stream ends with
};

// Starts a search for text, which must outlive it.
void UntilMatchStart(UntilMatch *match, const UntilText &text);

// Goes on with the len bytes of buf: the count of them up to and including the last
// byte of the text's first whole arrival, or 0 while it has not arrived.
size_t UntilMatchFind(UntilMatch *match, const unsigned char *buf, size_t len);

#endif
