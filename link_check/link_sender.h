// SPDX-License-Identifier: MIT
// link_sender.h - the sending end of the link test (wiretalk --test): test blocks
// (link_block.h) back to back, as fast as the port takes them, then the end block.
//
// Blocks go until count blocks have gone, seconds have passed, or the stop flag is set,
// whatever the port does; then the end block, which carries the number sent. Once the
// sending is over, the block under way and the end block go on while the port takes
// bytes, and are given up once it has taken nothing for a second. While the port takes
// nothing the sender sleeps until it takes more, the next status line or that end. On
// standard output a status line a second, which says for how long the port has taken
// nothing once that is a second or more, and the summary at the end, nothing else; on
// standard error, when the port took nothing more at the end, that the end block is not
// sent.
#ifndef LINK_SENDER_H
#define LINK_SENDER_H

#include "link_check/link_block.h"
#include "port/port.h"

#include <csignal>

// What the sender is asked to do.
struct LinkSending {
    const char *program = nullptr; // the words on standard error start with it
    const char *device = nullptr;  // and go on with it
    unsigned long count = 0;       // the data blocks to send; 0: no limit
    double seconds = 0;            // how long to send; 0: no limit (10 s when count is 0)
    TestSettings settings;         // the blocks' data bits, XON and XOFF, and length
    const volatile sig_atomic_t *stop = nullptr; // set by SIGINT or SIGTERM
};

// How the run ended.
enum class LinkSent {
    kSent,        // the end block went: the summary written
    kCutShort,    // the port took nothing more at the end: said, the summary written
    kWriteFailed, // the port failed: nothing said, error tells why
};

struct LinkSendResult {
    LinkSent sent = LinkSent::kSent;
    int error = 0; // kWriteFailed: errno
};

// Sends the run's blocks on port, as above. The bytes written may still be on their way
// when it returns (PortFinish).
LinkSendResult LinkSend(const LinkSending &how, const Port &port);

#endif
