// SPDX-License-Identifier: MIT
// port_remote.h - the port module's own: a port on another machine behind the calls of
// port.h (port_url.h names it).
//
// Opening one connects (remote_connect.h) and takes no lock: the server owns the port.
// Over rfc2217:// the Telnet layer (telnet_codec.h) offers its options, asks each
// current value (speed, data size, parity, stop size, flow control) and keeps the
// answers, then sets each one and takes the server's answer as the read-back: a value
// other than the one asked for is refused in a local port's words, and the values kept
// are sent back. Then it asks for the line errors alone (SET-LINESTATE-MASK), none of
// the modem lines (SET-MODEMSTATE-MASK), and has the server discard what it received
// (PURGE-DATA), as a local port's pending input is discarded; neither waits for an
// answer. Over tcp:// nothing is set; a connection that ends within kRefusalMs with
// nothing written is a refusal, its text the reason, never data. A connection that
// ends before the first COM-PORT-OPTION answer is one too.
//
// In a session, reading and writing go through the codec: data in and out exact, 0xFF
// included; FLOWCONTROL-SUSPEND holds what is written until FLOWCONTROL-RESUME comes;
// each NOTIFY-LINESTATE with an error bit adds one to that count. Every write is sent
// with MSG_NOSIGNAL, so a closed peer is a failed write. A sender's port (PortRole
// kSender) drops the data it receives, since nothing reads it: a server that gives the
// far end's data to every client must not be held up by it. One such port at a time
// per process.
#ifndef PORT_REMOTE_H
#define PORT_REMOTE_H

#include "port/port.h"
#include "port/remote/port_url.h"

// Opens the port url names for request.
PortResult RemoteOpen(const PortRequest &request, const PortUrl &url);

// The calls of port.h on a port on another machine.
int RemoteWait(PortRemote *remote, int timeout_ms);
ssize_t RemoteRead(PortRemote *remote, void *buf, size_t len);
PortQuiet RemoteAfterEmptyRead(PortRemote *remote, const char **why);
int RemoteWrite(PortRemote *remote, const void *buf, size_t len);
ssize_t RemoteWriteSome(PortRemote *remote, const void *buf, size_t len);
int RemoteWaitWritable(PortRemote *remote, int timeout_ms);
void RemoteDrain(PortRemote *remote);
bool RemoteErrorCounts(const PortRemote *remote, PortCounts *counts);
const char *RemoteFailure(const PortRemote *remote, int error);

// The modem lines over RFC 2217: DTR and RTS set through SET-CONTROL, each waiting for
// the server's answer as its read-back (another state: EPROTO, "port cannot take DTR
// on"; none within the timeout: ETIMEDOUT); the inputs as NOTIFY-MODEMSTATE last told
// them, in the stream the reader takes, asked for (SET-MODEMSTATE-MASK) once they are
// first looked at, so they cannot be waited for on a thread of their own (ENOTTY); the
// break through SET-CONTROL, unanswered. Over tcp:// there are none (ENOTTY). Called
// from the thread that reads and writes the port. With PortRequest.marks, what is read
// is marked as port_marks.h reads it: 0xff doubled, and a break NOTIFY-LINESTATE tells
// as 0xff 0 0 where it came.
int RemoteLinesGet(PortRemote *remote, unsigned *lines);
int RemoteLinesRaise(PortRemote *remote, unsigned lines);
int RemoteLinesDrop(PortRemote *remote, unsigned lines);
int RemoteLinesWait(PortRemote *remote, unsigned lines);
bool RemoteLinesChanges(PortRemote *remote, PortLineChanges *changes);
int RemoteBreak(PortRemote *remote, bool on);
void RemoteClose(PortRemote *remote);

#endif
