// SPDX-License-Identifier: MIT
// wiretalk - sends each line typed at the console out of its serial port.
//
// main reads the command line (command_line.h: a port and a line other than the
// build's), opens the port and starts one worker. The worker for blocks, TalkBlockLoop
// (talk_send.h), reads standard input in pieces of at most 99 bytes (a longer line
// takes several), echoes each piece and writes it to the port as one 100-byte block:
// the piece, a zero byte, zero filler. The line "q" ends the program; so does the end
// of standard input, once every block read has gone out. A path that is no terminal (a
// file, /dev/null, a FIFO) is refused: nothing is written to it. Refusals, and the
// reason a session ended, go to standard error. --pulse and --break (talk_options.h)
// are sent as the port is set up, before standard input is read.
//
// Its own options change how what is read is sent (talk_options.h):
//   --raw        what is read goes as it comes, with no echo. Typed at a terminal,
//                TalkLineLoop takes a line at a time (TalkTakeLine, talk_input.h); from a
//                file or a pipe, TalkChunkLoop sends it byte for byte, as it comes.
//                A file of known size shows its progress while standard error is a
//                terminal (send_progress.h).
//   --hex        TalkLineLoop: each line holds hex bytes, echoed and sent as exactly those;
//                a line that is none is refused on standard error and the session goes
//                on. Under either, a line holding just \break typed at a terminal sends
//                a break.
//   --eol        each LF read goes as the chosen line end (in a block too, which then
//                carries at most 98 bytes of text under crlf).
//   --char-delay, --line-delay   pauses, from when the bytes have left (paced_write.h)
//   -r           a port that is gone, or missing at the start, is waited for and
//                opened again (await_port.h); what was being written when it went is
//                said, with the count of bytes the port had not taken, and is not sent
//                again; input is not read meanwhile.
//
// With --test (talk_options.h) the worker is TestSendLoop instead, the link test's
// sending end (link_sender.h): standard input is not read and nothing is echoed. It
// sends test blocks (link_block.h) back to back, as fast as the port takes them, until
// --count blocks have gone, --seconds have passed (10 without either), or SIGINT or
// SIGTERM comes, whatever the port does, then the end block, which carries the number
// sent; a status line a second on standard output (saying so once the port has taken
// nothing for a second), and a summary at the end, and nothing else there (no
// "fd====>" line). A run that ends while the port takes nothing, so that its end block
// cannot go, ends with status 1. Given several DEVICEs, or -r, it opens each in turn and
// sends on them all in one loop (LinkSendEach), each port its own run: status 0 when
// every port's end block went, 255 when none could be opened, else 1.
//
// With --wiring the worker is WiringSendLoop: the sending end of the wiring check
// (talk_wiring.h), and standard input is not read.
//
// With --terminal the worker is TalkTerminalLoop (talk_terminal.h): a terminal on the
// device, each key sent as it is typed and what arrives shown as it comes, with Ctrl-T
// for the line's controls; standard input must be a terminal, and standard output
// carries what arrives alone (no "fd====>" line).

#include "console/console.h"
#include "link_check/link_sender.h"
#include "port/port.h"
#include "wiretalk/talk_options.h"
#include "wiretalk/talk_send.h"
#include "wiretalk/talk_terminal.h"
#include "wiretalk/talk_wiring.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <unistd.h>

#ifndef WIRETALK_DEVICE
#define WIRETALK_DEVICE "/dev/ttyS0"
#endif

namespace {

const CommandLineProgram kCommandLine = {
    kTalkProgram,
    "Sends each line typed at the console out of a serial port as a 100-byte block.",
    "the port to write",
    WIRE_VERSION,
    kTalkOptions,
    kTalkOptionCount};
const int kPortStatus = 255; // the port cannot be opened or is refused
const int kUsageStatus = 2;

// A test run's ports, too many for a thread's stack: each built in its place as it is
// opened, so storage never touched (a session of one port, or of none) costs no memory.
alignas(LinkSendPort) unsigned char port_storage[kLinkMostPorts * sizeof(LinkSendPort)];

// SIGINT or SIGTERM in a test run, or while a file's progress is shown (ConsoleStopOn).
volatile sig_atomic_t stop_requested = 0;

// Every port of a run over several (or of one under -r), each opened in turn (said as
// the first is), as LinkSendEach takes them: open, to be waited for (-r, but a path
// that is no terminal), or out of the run.
size_t OpenEach(const TalkSession &session, LinkSendPort *ports) {
    const TalkChoices &chosen = session.chosen;
    const size_t count = chosen.device_count > 0 ? chosen.device_count : 1;
    for (size_t i = 0; i < count; ++i) {
        void *place = &ports[i];
        LinkSendPort &p = *new (place) LinkSendPort();
        p.name = count > 1 ? chosen.devices[i] : chosen.device;
        p.request = session.request;
        p.request.path = p.name;
        PortResult opened;
        if (count == 1) { // main opened it
            opened.outcome = session.said.outcome;
            opened.error = session.said.error;
            opened.port = session.port;
        } else {
            opened = ConsoleOpenPort(kTalkProgram, p.request, false);
        }
        p.port = opened.port;
        p.said.outcome = opened.outcome;
        p.said.error = opened.error;
        p.state = opened.outcome == PortOutcome::kReady ? LinkPortState::kSending
                  : chosen.reconnect && opened.outcome != PortOutcome::kNotATerminal
                      ? LinkPortState::kWaiting
                      : LinkPortState::kUnopened;
    }
    return count;
}

// --test: the run's blocks, then the end as the run went: once the port has sent them,
// status 0; a run cut short, status 1; a port that failed, its session's end. Over
// several ports, or under -r: LinkSendEach's status.
void *TestSendLoop(void *arg) {
    const TalkSession &session = *static_cast<const TalkSession *>(arg);
    LinkSending how;
    how.program = kTalkProgram;
    how.device = session.chosen.device;
    how.count = session.chosen.count;
    how.seconds = session.chosen.seconds;
    how.interval = session.chosen.interval;
    how.settings.data_bits = 5 + static_cast<unsigned>(session.chosen.frame.data_bits);
    how.settings.soft = session.chosen.frame.flow == PortFlow::kSoft;
    how.settings.block_bytes =
        session.chosen.block_bytes != 0 ? session.chosen.block_bytes : kTestBlockBytes;
    how.reconnect = session.chosen.reconnect;
    how.stop = session.stop;
    if (session.chosen.device_count > 1 || session.chosen.reconnect) {
        LinkSendPort *ports = reinterpret_cast<LinkSendPort *>(port_storage);
        exit(LinkSendEach(how, ports, OpenEach(session, ports)));
    }
    const LinkSendResult result = LinkSend(how, session.port);
    if (result.sent == LinkSent::kWriteFailed) {
        TalkEndSession(kTalkWriteError, how.device, PortFailure(session.port, result.error));
    } else if (result.sent == LinkSent::kCutShort) {
        exit(kTalkFailureStatus);
    }
    PortFinish(session.port); // a second signal ends the wait
    exit(0);
}

void *WiringSendLoop(void *arg) {
    const TalkSession &session = *static_cast<const TalkSession *>(arg);
    exit(TalkWiring(kTalkProgram, session.chosen.device, session.port));
}

// The worker for what was chosen.
void *(*Worker(const TalkChoices &chosen))(void *) {
    if (chosen.wiring) {
        return WiringSendLoop;
    } else if (chosen.terminal) {
        return TalkTerminalLoop;
    } else if (chosen.test) {
        return TestSendLoop;
    } else if (chosen.hex || (chosen.raw && isatty(STDIN_FILENO) != 0)) {
        return TalkLineLoop;
    }
    return chosen.raw ? TalkChunkLoop : TalkBlockLoop;
}

// The port's request: the command line's, on a terminal alone, with --pulse and --break.
PortRequest Request(const TalkChoices &chosen) {
    PortRequest request = ConsoleRequest(chosen, PortRole::kSender);
    request.terminal_only = true; // nothing is written to a file or a FIFO
    request.pulse_line = chosen.pulse_line;
    request.pulse_ms = chosen.pulse_ms;
    request.break_ms = chosen.break_ms;
    request.sender_reads = chosen.terminal; // a terminal shows what arrives
    return request;
}

// Opens the port: false when the program is to end with kPortStatus. Under -r a port
// that is missing or refused is said once and waited for before input is read; a path
// that is no terminal stays refused.
bool OpenPort(TalkSession &session) {
    // A test run's standard output carries its status lines and summary alone, and a
    // terminal's what arrives alone.
    const bool descriptor_line = !session.chosen.test && !session.chosen.terminal;
    const PortResult port = ConsoleOpenPort(kTalkProgram, session.request, descriptor_line);
    session.port = port.port;
    session.said.outcome = port.outcome; // said already
    session.said.error = port.error;
    session.opened = port.outcome == PortOutcome::kReady;
    return port.outcome == PortOutcome::kReady ||
           (session.chosen.reconnect && port.outcome != PortOutcome::kNotATerminal);
}

// --terminal: keys from a terminal alone, and the log open before the port is.
void TerminalFirst(TalkSession &session) {
    if (!session.chosen.terminal) {
        return;
    }
    if (isatty(STDIN_FILENO) == 0) {
        fprintf(stderr,
                "%s: --terminal needs a terminal on standard input\n"
                "Try '%s --help' for more information.\n",
                kTalkProgram, kTalkProgram);
        exit(kUsageStatus);
    }
    TalkTerminalLog(session.chosen, &session.log_fd);
}

} // namespace

int main(int argc, char **argv) {
    TalkSession session;
    TalkChoices defaults;
    ConsoleStart(argc, argv, kCommandLine, WIRETALK_DEVICE, WIRE_BAUD, session.chosen, defaults);
    session.request = Request(session.chosen);
    session.stop = &stop_requested;
    TerminalFirst(session);
    // Several ports of a test run are opened by its worker, each in turn.
    const bool each = session.chosen.test && session.chosen.device_count > 1;
    if (each) {
        ConsoleAtEveryEnd(PortRelease); // as opening the first port would, before the stop
    } else if (!OpenPort(session)) {
        return kPortStatus;
    }
    if (session.chosen.test) {
        ConsoleStopOn(&stop_requested);
    }
    return ConsoleRunWorker(kTalkProgram, Worker(session.chosen), &session,
                            session.chosen.terminal);
}
