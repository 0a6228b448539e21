// SPDX-License-Identifier: MIT
// talk_options.h - wiretalk's own options, the rows it adds to the shared ones
// (command_line.h):
//
//   --test               send numbered test blocks (link_block.h) instead of what is
//                        typed, for wirelisten --test to check, then an end block;
//                        several DEVICEs, each its own run
//   --count N            with --test: send N blocks, however long they take
//   --interval S         with --test: a status line every S seconds (1 unless told)
//   --seconds S          with --test: send for S seconds (decimal); 10 without --count;
//                        with both, whichever comes first
//   --block-bytes N      with --test: blocks of N bytes on the wire, 78 to 4096 (100)
//   --raw                send what is read as it comes: no blocks, no echo, q is data
//   --hex                each line typed holds hex bytes, sent as exactly those bytes
//   --eol lf|cr|crlf     the line end sent for each line read
//   --char-delay MS      a pause after every byte, from when it has left the port
//   --line-delay MS      a pause after every line end (every block without --raw or
//                        --hex), from when it has left the port
//   -r, --reconnect      a port that is gone or missing is waited for and opened again
//   --wiring             the sending end of the wiring check (wiring.h): its outputs
//                        stepped one by one instead of what is typed
//   --pulse dtr|rts,MS   once the port is set up: the line dropped for MS milliseconds,
//                        then raised again, as a board is reset
//   --break MS           then a break held for MS milliseconds, before any byte
//   -T, --terminal       a terminal on the device (talk_terminal.h): each key sent as it
//                        is typed, what arrives shown as it comes, Enter sent as --eol
//                        says (cr unless told), Ctrl-T for the line's controls
//   --local-echo         with --terminal: the keys shown as they are sent
//   --map-in cr|lf       with --terminal: a lone CR, or an LF, shown as CR LF
//   -t, --stamp, -l      with --terminal: wirelisten's stamps and log (view_options.h)
// A pulse of RTS cannot go with -f hard or --rs485, nor of a line with that line set off;
// --wiring goes with none of --dtr, --rts, --rs485, --pulse and --break.
// --raw and --hex cannot go together; --test and --wiring take none of the options
// from --raw to -r; --terminal goes with neither of them, nor with --raw, --hex and the
// delays.
#ifndef TALK_OPTIONS_H
#define TALK_OPTIONS_H

#include "command_line/command_line.h"
#include "console/view_options.h"
#include "wiretalk/talk_input.h"

struct TalkChoices : ViewChoices { // -t, --stamp and -l, with --terminal (view_options.h)
    bool test = false;
    unsigned long count = 0;       // 0: no limit
    double seconds = 0;            // 0: no limit (10 when count is 0 too)
    double interval = 0;           // --interval: between status lines; 0: 1 s
    unsigned long block_bytes = 0; // --block-bytes; 0: not given (kTestBlockBytes)
    bool raw = false;
    bool hex = false;
    TalkEol eol = TalkEol::kAsRead;
    unsigned char_delay_ms = 0; // 0: none
    unsigned line_delay_ms = 0; // 0: none
    bool reconnect = false;
    bool wiring = false;
    unsigned pulse_line = 0; // kPortDtr or kPortRts; 0: no pulse
    unsigned pulse_ms = 0;
    unsigned break_ms = 0; // 0: no break
    bool terminal = false;
    bool local_echo = false;
    ReceivedMap map_in = ReceivedMap::kNone;
};

// The rows; every one of them takes its value into a TalkChoices.
extern const CommandLineOption kTalkOptions[];
extern const size_t kTalkOptionCount;

#endif
