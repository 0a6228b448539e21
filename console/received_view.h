// SPDX-License-Identifier: MIT
// received_view.h - how what arrived is shown on standard output: wirelisten's view, and
// the terminal's (wiretalk --terminal).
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
// What ends a line of text (--eol) is shown as a newline: LF (the default, where every
// byte is shown as it came); CR, an LF then shown as it is; CR LF, a CR alone or an LF
// alone shown as it is (a CR that ends a read is held until the next byte tells); or
// any of CR, LF and CR LF, an LF right after a CR, even in the next read, then not
// shown. Zero bytes, which are not shown, come between none of these. Hex rows show
// every byte whatever ends a line.
//
// With time stamps (-t), one stands before every row, or before every line of text: at
// the first byte shown and at the first byte shown after a line end, so zero filler
// after a line end gets no stamp of its own and a line that arrives over two reads is
// stamped once. A stamp is the read's arrival as its caller took it (--stamp): the local
// wall-clock time, "[HH:MM:SS.mmm] " or "[YYYY-MM-DDTHH:MM:SS.mmm+HH:MM] "; or on the
// steady clock, so a step of the wall clock bends neither, the seconds since the first
// byte received, "[S.mmm] ", or since the stamp before, "[+S.mmm] " (the first +0.000).
// Milliseconds are cut, not rounded, and a delta is the step between the two elapsed
// times as shown, so the deltas add up to the elapsed time.
//
// The terminal's view passes every byte on as it came, zero bytes and control
// sequences too, as terminal programs do, with a line end mapped where asked: a lone CR
// shown as CR LF (an LF right after it, even in the next read, then not shown), or an
// LF shown as CR LF. Its stamps stand before the first byte of every line: the first
// byte, and the first after each LF or lone CR (a CR whose next byte is no LF).
//
//   ReceivedViewStart  a view with the options given, before anything has arrived
//   ReceivedViewTerminal  the terminal's view, before anything has arrived
//   ReceivedViewShow   one read's bytes shown
//   ReceivedViewEnd    what the view still holds (a CR under crlf) shown, at an end
//   ReceivedViewNote   a note (a modem line, a break) on a line of its own, between rows
//                      or lines: a newline first when text was left mid-line, and a
//                      stamp of its own under -t
//   ReceivedViewOwnLine  before a line of the program's own on the terminal's screen: a CR LF
//                      when what was shown was left mid-line
#ifndef RECEIVED_VIEW_H
#define RECEIVED_VIEW_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

// What ends a line of text.
enum class ReceivedEol { kLf, kCr, kCrLf, kAny };

// The terminal's view: what a line end that arrives is shown as.
enum class ReceivedMap { kNone, kCr, kLf };

// How a line, or row, is stamped.
enum class ReceivedStamp { kNone, kClock, kIso, kElapsed, kDelta };

// When a read came in: the wall-clock time (CLOCK_REALTIME) and the steady clock's, in
// nanoseconds (CLOCK_MONOTONIC).
struct ReceivedArrival {
    struct timespec wall;
    uint64_t steady_ns;
};

struct ReceivedView {
    bool hex;
    ReceivedStamp stamp;
    ReceivedEol eol;
    uint64_t offset;        // bytes received so far
    bool line_start;        // the next byte shown begins a line
    bool held_cr;           // crlf: a CR not shown yet, a line end if an LF comes next
    bool after_cr;          // any: the last byte shown was a CR, so an LF now is not shown
    bool timed;             // a byte has come: first_ns holds when
    uint64_t first_ns;      // the steady time of the first byte received
    uint64_t last_stamp_ms; // the elapsed time the last stamp showed
    bool stamped;           // a stamp has been shown
    bool terminal;          // the terminal's view: every byte as it came
    ReceivedMap map;        // the terminal's: the line end mapped
};

ReceivedView ReceivedViewStart(bool hex, ReceivedStamp stamp, ReceivedEol eol);
ReceivedView ReceivedViewTerminal(ReceivedStamp stamp, ReceivedMap map);

// Shows the len bytes of one read, which arrived at arrived, on out.
void ReceivedViewShow(ReceivedView *view, const char *buf, size_t len,
                      const ReceivedArrival &arrived, FILE *out);

// Shows on out what view holds back until the next byte, as it is.
void ReceivedViewEnd(ReceivedView *view, FILE *out);

// Shows note, a line without its newline, taken at at, on out.
void ReceivedViewNote(ReceivedView *view, const char *note, const ReceivedArrival &at, FILE *out);

// The terminal's view: a CR LF on out when what was shown was left mid-line, so that a
// line the program writes next (on out, or another stream to the same screen) stands on
// its own; the next byte shown then begins a line.
void ReceivedViewOwnLine(ReceivedView *view, FILE *out);

#endif
