// SPDX-License-Identifier: MIT
// link_sender.h - the sending end of the link test (wiretalk --test): test blocks
// (link_block.h) back to back, as fast as the port takes them, then the end block.
//
// Blocks go until count blocks have gone, seconds have passed, or the stop flag is set,
// whatever the port does; then the end block, which carries the number sent. Once the
// sending is over, the block under way and the end block go on while the port takes
// bytes, and are given up once it has taken nothing for a second. While the port takes
// nothing the sender sleeps until it takes more, the next status line or that end. On
// standard output a status line every interval (a second unless told), which says for
// how long the port has taken nothing once that is a second or more, and the summary at
// the end, nothing else; on standard error, when the port took nothing more at the end,
// that the end block is not sent.
//
// Several ports (LinkSendEach) are sent on in one loop that waits on all of them in one
// poll: each port has its own stream of blocks, its own run identifier, its port number
// (its place among them, link_block.h) and its own count, and a port that takes nothing
// holds up none of the others; count and seconds hold for each port. With two or more,
// each port's name blocks (link_names.h, the name as given) go before its first data
// block and again once every interval, between blocks; each status line and summary
// line starts with the port's name and ": ", and a total line ends the summary:
//   total  sent 300 blocks on 3 ports, 30300 bytes in 1.02 s, 29706 bytes/s
// with "; K of P ports cut short", "; K of P ports went" and "; K of P ports could not
// be opened" after it for those there were. Where standard output is a terminal, the
// status lines are one line a port, drawn again in place every interval (drawn anew
// below anything said on standard error meanwhile). A port that goes is said on
// standard error ("<program>: <port>: <why>") and its run ends there, the others going
// on. With reconnect, a port that goes, or could not be opened at the start, is said to
// be waited for and tried again once a second, without holding up the others; once it
// is back its run goes on with the next sequence number (the block under way when it
// went is lost), its name blocks first. One port alone (LinkSend, or LinkSendEach of
// one) sends no name blocks and its lines carry no name: its output is the sender's of
// one port.
#ifndef LINK_SENDER_H
#define LINK_SENDER_H

#include "console/await_port.h"
#include "link_check/link_block.h"
#include "link_check/link_names.h"
#include "port/port.h"

#include <csignal>
#include <stddef.h>
#include <stdint.h>

// LinkSendEach's status when no port was ever open.
const int kLinkNoPortStatus = 255;

// What the sender is asked to do.
struct LinkSending {
    const char *program = nullptr; // the words on standard error start with it
    const char *device = nullptr;  // LinkSend: they go on with it
    unsigned long count = 0;       // the data blocks to send on each port; 0: no limit
    double seconds = 0;            // how long to send; 0: no limit (10 s when count is 0)
    double interval = 0;           // between status lines, in seconds; 0: 1
    TestSettings settings;         // the blocks' data bits, XON and XOFF, and length
    bool reconnect = false;        // LinkSendEach: a port gone or missing is waited for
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

// Where a port of LinkSendEach stands.
enum class LinkPortState : uint8_t {
    kWaiting,  // not open: tried again (reconnect)
    kSending,  // open, its blocks or its end block under way
    kSent,     // its end block went
    kCutShort, // it took nothing more at the end: its end block is not sent
    kWent,     // it went (or, waited for, was not back at the end)
    kUnopened, // it could not be opened (or, waited for, never came)
};

// A port of LinkSendEach: the caller gives its name, its request and the port as opened
// (Port() where it could not be), with said as its opening left it, and reads its state.
struct LinkSendPort {
    const char *name = nullptr; // as given on the command line
    PortRequest request;        // to open it again
    Port port;                  // Port() while it is not open
    AwaitSaid said;             // the refusal last said
    LinkPortState state = LinkPortState::kWaiting;
    bool opened = false; // it was open at some time
    // The sender's own:
    TestBlock block; // the next one's run, boot tag and port
    // The whole blocks to write, back to back: with several ports, as many as the port
    // last took at once, up to a batch of them, so a fast port takes them in one write.
    uint8_t wire[kTestMostBlockBytes] = {};
    size_t fill = 0; // the bytes of wire its blocks take
    size_t at = 0;   // the next byte of wire to write; fill: all of it written
    TestBlockKind kinds[kTestMostBlockBytes / kTestLeastBlockBytes] = {}; // of each block
    size_t batch = 1; // the blocks the next fill takes
    TestBlock names[kTestMostNameBlocks];
    size_t name_count = 0;
    size_t name_next = 0; // the next name block to send; name_count: none due
    uint32_t blocks = 0;  // data blocks sent
    uint64_t bytes = 0;   // every byte written, the end block's among them
    uint64_t bytes_at_status = 0;
    uint64_t taken_ns = 0;   // when the port last took a byte (the start before the first)
    uint64_t give_up_ns = 0; // once its sending is over: when to give the rest up
    uint64_t retry_ns = 0;   // kWaiting: when to try it again
    uint64_t end_ns = 0;     // when its run ended
    bool blocked = false;    // its last write took nothing: waited on
    bool drawn = false;      // on a terminal: among the status lines drawn
};

// Sends on the count ports (1 to kLinkMostPorts) in one loop, as above. Gives the exit
// status: 0 when every port's end block went; 255 when no port was ever open; else 1.
// Every port whose end block went is finished (PortFinish) before it returns.
int LinkSendEach(const LinkSending &how, LinkSendPort *ports, size_t count);

#endif
