// SPDX-License-Identifier: MIT
// remote_connect.h - the port module's own: the socket of a port on another machine.
// The build picks one of:
//
//   remote_connect.cpp       getaddrinfo, and each address tried in turn with its
//                            connect bounded; the socket set for a serial session
//                            (TCP_NODELAY, SO_KEEPALIVE on a short idle time)
//   remote_connect_none.cpp  none: a build that links statically (the vm tier's guests),
//                            where the C library's getaddrinfo would need its shared
//                            modules at run time
#ifndef REMOTE_CONNECT_H
#define REMOTE_CONNECT_H

#include "port/remote/port_url.h"

#include <stddef.h>

// Connects to url's host and port, each address in turn, each connect bounded by
// timeout_ms: the socket (non-blocking, close-on-exec), or -1 with the reason in
// reason (size bytes): the resolver's text or the last address's error.
int RemoteConnect(const PortUrl &url, int timeout_ms, char *reason, size_t size);

#endif
