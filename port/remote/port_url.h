// SPDX-License-Identifier: MIT
// port_url.h - a port on another machine, named as the device: a device server's port
// as rfc2217://HOST:PORT (the Telnet COM-PORT-OPTION carries the settings) or
// tcp://HOST:PORT (raw bytes, nothing set). HOST is a name, an IPv4 address or
// [IPv6]; PORT is 1 to 65535 with nothing after it. Anything that starts with neither
// scheme is a local path. Pure text work: no lookup, no socket.
#ifndef PORT_URL_H
#define PORT_URL_H

#include <stddef.h>

enum class PortUrlKind { kLocal, kRfc2217, kTcp };

// Room for a host name (RFC 1035's 253, with brackets and a zero byte to spare).
inline constexpr size_t kPortUrlHostBytes = 260;

struct PortUrl {
    PortUrlKind kind = PortUrlKind::kLocal;
    char host[kPortUrlHostBytes] = ""; // without the brackets of an IPv6 address
    char service[6] = "";              // the port, as digits
    const char *malformed = nullptr;   // why the name is no URL, for a scheme's name
};

// Reads device into *url. False when it starts with a scheme but is malformed
// (url->malformed says why); true for a URL and for any local path.
bool PortUrlParse(const char *device, PortUrl *url);

// The kind of port device names, without the detail (kLocal for a malformed URL too).
PortUrlKind PortUrlKindOf(const char *device);

#endif
