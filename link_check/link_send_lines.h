// SPDX-License-Identifier: MIT
// link_send_lines.h - what the link test's sending end (link_sender.h) writes on standard
// output: a status line a port every interval, and the summary, a line a port and, with
// two or more ports, the total.
#ifndef LINK_SEND_LINES_H
#define LINK_SEND_LINES_H

#include "link_check/link_sender.h"

#include <stddef.h>
#include <stdint.h>

// A run of the sender over its ports, as its loop keeps it.
struct SendRun {
    const LinkSending &how;
    LinkSendPort *ports;
    size_t count;
    bool several = false;      // two or more ports: names, and the total
    bool fail_at_once = false; // one port alone (LinkSend): a failure ends the run, unsaid
    bool failed = false;       // so it ended: error
    int error = 0;
    uint64_t start_ns = 0;
    uint64_t until_ns = 0; // the end of the sending by the time
    uint64_t interval_ns = 0;
    uint64_t next_status_ns = 0;
    bool terminal = false; // several, and standard output a terminal: lines drawn in place
    bool said = false;     // standard error written since the status lines were drawn
    size_t drawn = 0;      // the status lines drawn last, to be drawn again in place
};

// The status lines at now_ns: one a port in the run (on a terminal, every port drawn
// last, again in place), then the bytes since the last ones are taken as counted.
void SendStatus(SendRun &run, uint64_t now_ns);

// The summary at now_ns: a line a port and, with several, the total.
void SendSummary(const SendRun &run, uint64_t now_ns);

#endif
