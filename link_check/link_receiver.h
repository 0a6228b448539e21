// SPDX-License-Identifier: MIT
// link_receiver.h - the receiving end of the link test (wirelisten --test and
// --reflect): the blocks counted (link_tally.h) and reported (link_report.h).
//
// Counting starts at the first block seen and goes on until the end block has come and a
// grace after it (a second, or ten block times where that is longer), --seconds have
// passed, the stop flag is set, or, without --seconds, 10 s have passed since the last
// block without an end block. A report line a second once the first block has come, and
// the summary at the end, go to standard output; on standard error "waiting for test
// blocks" at the start, "counting from block N" at the first block, a note at each new
// run, and the reason a run broke off. A block sent with other settings than this end's
// (-d, -f soft, --block-bytes) is said once on standard error, and the run ends with its
// summary, failed. Under --reflect each intact block goes back out of
// the port before it is counted. Under -r a port that is gone is said, given back and
// waited for, and counting goes on once it is open again.
#ifndef LINK_RECEIVER_H
#define LINK_RECEIVER_H

#include "console/await_port.h"
#include "link_check/link_block.h"
#include "port/port.h"
#include "port/port_reading.h"

#include <csignal>

// What the receiver is asked to do.
struct LinkReceiving {
    const char *program = nullptr;               // the words on standard error start with it
    const char *device = nullptr;                // and go on with it
    PortRequest request;                         // -r opens the port again with it
    bool reconnect = false;                      // -r
    bool reflect = false;                        // --reflect
    bool json = false;                           // --json
    double seconds = 0;                          // the run's length in seconds; 0: no limit
    unsigned long baud = 0;                      // the line's rate
    PortFrame frame;                             // and frame
    size_t block_bytes = kTestBlockBytes;        // --block-bytes
    int log_fd = -1;                             // -l: every byte read is appended to it
    const char *log = nullptr;                   // its path
    const volatile sig_atomic_t *stop = nullptr; // set by SIGINT or SIGTERM
};

// How a run ended.
enum class LinkReceived {
    kPassed, // the summary written, and the test passed
    kFailed, // the summary written, and the test did not pass
    kBroken, // the port or the log failed: said on standard error
};

// Counts the blocks that arrive at *port, opened with its line errors counted from its
// open in *errors and the refusal last said in *said, until the run ends. Under -r the
// port is given back when it goes and *port, *errors and *said follow it.
LinkReceived LinkReceive(const LinkReceiving &how, Port *port, LineErrors *errors, AwaitSaid *said);

#endif
