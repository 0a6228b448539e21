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
// summary, failed. With several ports each port's lines are named (link_report.h,
// link_ports.h), a port whose errors grew in an interval says so on standard error with
// the time of day, and the total comes last. Under --reflect each intact block goes back out of
// the port before it is counted. Under -r a port that is gone is said, given back and
// waited for, and counting goes on once it is open again.
#ifndef LINK_RECEIVER_H
#define LINK_RECEIVER_H

#include "console/await_port.h"
#include "link_check/link_block.h"
#include "link_check/link_tally.h"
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
    double interval = 0;                         // --interval, in seconds; 0: 1 s
    bool table = false;                          // several ports, text on a terminal:
                                                 // redrawn lines and a table
    // --junit: each interval line of port i is handed to spool(i, line, spool_arg).
    void (*spool)(size_t port, const char *line, void *arg) = nullptr;
    void *spool_arg = nullptr;
};

// How a run ended.
enum class LinkReceived {
    kPassed, // the summary written, and the test passed
    kFailed, // the summary written, and the test did not pass
    kBroken, // the port or the log failed: said on standard error
};

// A port of a receiver of several: its DEVICE, its request, and the port itself once
// open (a port not open at the start is tried again under -r, and otherwise fails).
struct LinkPort {
    const char *device = nullptr;
    PortRequest request;
    Port port;
    LineErrors errors;
    AwaitSaid said;
    const char *expected = nullptr; // --expect: the source that is to feed it
};

// What a port's run came to, for the program's own report (--junit).
struct LinkPortEnd {
    bool passed = false;
    bool opened = false;         // it was open at some time
    bool gone = false;           // it went, and did not come back
    const char *fault = nullptr; // why it failed beside its counts
    char source[192] = "";
    TestCounts counts;
    double seconds = 0;
};

// Counts the blocks that arrive at *port, opened with its line errors counted from its
// open in *errors and the refusal last said in *said, until the run ends. Under -r the
// port is given back when it goes and *port, *errors and *said follow it.
LinkReceived LinkReceive(const LinkReceiving &how, Port *port, LineErrors *errors, AwaitSaid *said);

// Counts the blocks that arrive at each of count ports at once, each its own run, with
// one wait over all of them, as above. A port that cannot be opened or goes fails alone
// (under -r it is waited for and opened again without holding up the others); the
// report names each port, and ends with a summary a port (a table where standard output
// is a terminal) and the total. *ends (count of them) says how each port's run came out.
// kPassed only when every port passed; kBroken when the log or the wait failed.
LinkReceived LinkReceiveMany(const LinkReceiving &how, LinkPort *ports, size_t count,
                             LinkPortEnd *ends);

#endif
