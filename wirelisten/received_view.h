// SPDX-License-Identifier: MIT
// received_view.h - how wirelisten shows what arrived on standard output.
//
// As text (the default): every byte but zero bytes, in order, with no newline of its
// own. As hex (-x): every byte, zero bytes too, in the rows of hexdump -C:
//
//   00000000  68 65 6c 6c 6f 0a                                 |hello.|
//
// the offset of the row's first byte from the first byte received (8 lowercase hex
// digits, more past 4 GiB), two spaces, up to 16 bytes with an extra space after the
// eighth, padding so the '|' of a short row stands where a full row's does, and the
// printable ASCII between bars, others as '.'. Each read starts a row of its own, so a
// row shows as soon as its bytes arrive; no row is squeezed into '*'.
//
// With time stamps (-t), "[HH:MM:SS.mmm] ", the local time the read came in (as its
// caller took it from CLOCK_REALTIME), stands
// before every row, or before every line of text: at the first byte shown and at the
// first byte shown after a newline, so zero filler after a newline gets no stamp of its
// own and a line that arrives over two reads is stamped once.
//
// A note (a modem line, a break) stands on a line of its own, between rows or lines:
// a newline first when text was left mid-line, and a stamp of its own under -t.
#ifndef RECEIVED_VIEW_H
#define RECEIVED_VIEW_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

struct ReceivedView {
    bool hex;
    bool stamps;
    uint64_t offset; // bytes received so far
    bool line_start; // the next byte shown begins a line
};

// A view with the options given, before anything has arrived.
ReceivedView ReceivedViewStart(bool hex, bool stamps);

// Shows the len bytes of one read, which arrived at the wall-clock time arrived, on out.
void ReceivedViewShow(ReceivedView *view, const char *buf, size_t len,
                      const struct timespec &arrived, FILE *out);

// Shows note, a line without its newline, taken at the wall-clock time at, on out.
void ReceivedViewNote(ReceivedView *view, const char *note, const struct timespec &at, FILE *out);

#endif
