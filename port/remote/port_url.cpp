// SPDX-License-Identifier: MIT
#include "port/remote/port_url.h"

#include <cstdlib>
#include <cstring>

namespace {

const char kRfc2217Scheme[] = "rfc2217://";
const char kTcpScheme[] = "tcp://";
const unsigned long kMostService = 65535;

bool Starts(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Whether [from, to) is a host name or an IPv4 address: letters, digits, '-', '.',
// '_', none of them a blank or a separator.
bool HostChars(const char *from, const char *to) {
    // An empty range passes, so the caller has to refuse an empty host itself.
    for (const char *at = from; at < to; ++at) {
        const char c = *at;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Keeps the pointer, not a copy, so why must outlive url; the callers pass string literals. The
// kind already set stays.
bool Malformed(PortUrl *url, const char *why) {
    url->malformed = why;
    return false;
}

} // namespace

// Host and service are copied only after every check has passed, so a malformed URL leaves both
// empty.
bool PortUrlParse(const char *device, PortUrl *url) {
    *url = PortUrl();
    const char *rest = nullptr;
    if (Starts(device, kRfc2217Scheme)) {
        url->kind = PortUrlKind::kRfc2217;
        rest = device + strlen(kRfc2217Scheme);
    } else if (Starts(device, kTcpScheme)) {
        url->kind = PortUrlKind::kTcp;
        rest = device + strlen(kTcpScheme);
    } else {
        return true;
    }
    const char *host = rest;
    const char *host_end = nullptr;
    const char *colon = nullptr;
    if (*rest == '[') {
        host = rest + 1;
        host_end = strchr(host, ']');
        if (host_end == nullptr) {
            return Malformed(url, "an IPv6 address without its closing ']'");
        }
        // The run of address characters must end exactly at the ']'. Only the characters are
        // checked, not the address's form.
        if (host_end == host ||
            strspn(host, "0123456789abcdefABCDEF:.") != static_cast<size_t>(host_end - host)) {
            return Malformed(url, "no IPv6 address between '[' and ']'");
        }
        colon = host_end + 1;
        if (*colon != ':') {
            return Malformed(url, "no ':PORT' after the host");
        }
    } else {
        colon = strrchr(rest, ':');
        if (colon == nullptr) {
            return Malformed(url, "no ':PORT' after the host");
        }
        host_end = colon;
        if (host_end == host) {
            return Malformed(url, "no host before ':PORT'");
        }
        if (!HostChars(host, host_end)) {
            return Malformed(url, "the host is no name or address");
        }
    }
    // A length equal to the array's size is refused too, since the zero byte needs room: 259
    // characters at most.
    if (static_cast<size_t>(host_end - host) >= sizeof url->host) {
        return Malformed(url, "the host is too long");
    }
    const char *service = colon + 1;
    const size_t digits = strspn(service, "0123456789");
    if (digits == 0) {
        return Malformed(url, "no port number after ':'");
    }
    if (service[digits] != '\0') {
        return Malformed(url, "something after the port number");
    }
    // Six digits or more are out of range whatever their value: "000080" is refused, "00080"
    // passes and is kept as written. This also bounds the copy into service, five digits and a
    // zero byte.
    const unsigned long number = digits > 5 ? kMostService + 1 : strtoul(service, nullptr, 10);
    if (number == 0 || number > kMostService) {
        return Malformed(url, "the port is not 1 to 65535");
    }
    memcpy(url->host, host, static_cast<size_t>(host_end - host));
    url->host[host_end - host] = '\0';
    memcpy(url->service, service, digits);
    url->service[digits] = '\0';
    return true;
}

PortUrlKind PortUrlKindOf(const char *device) {
    PortUrl url;
    // On a failed parse url.kind still names the scheme, so the result decides, not the kind.
    return PortUrlParse(device, &url) ? url.kind : PortUrlKind::kLocal;
}
