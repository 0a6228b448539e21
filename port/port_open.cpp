// SPDX-License-Identifier: MIT
// The open: the kind of port the device names, chosen once, and the release of every
// port the process holds.
#include "port/port.h"
#include "port/port_kind.h"
#include "port/remote/port_url.h"

namespace {

PortResult OpenLocal(const PortRequest &request, const PortUrl &) {
    return LocalOpen(request);
}

// Each kind of port: the URL kind that names it, and its open.
struct PortKind {
    PortUrlKind url;
    PortResult (*open)(const PortRequest &request, const PortUrl &url);
};

const PortKind kKinds[] = {
    {PortUrlKind::kLocal, OpenLocal},
    {PortUrlKind::kRfc2217, Rfc2217Open},
    {PortUrlKind::kTcp, TcpOpen},
};

// Every kind's release of all its ports, in turn.
void (*const kReleases[])() = {LocalReleaseAll, RemoteReleaseAll};

} // namespace

PortResult PortOpen(const PortRequest &request) {
    PortUrl url;
    if (!PortUrlParse(request.path, &url)) {
        url.kind = PortUrlKind::kLocal; // no URL: a path
    }
    for (const PortKind &kind : kKinds) {
        // cppcheck-suppress useStlAlgorithm
        if (kind.url == url.kind) {
            return kind.open(request, url);
        }
    }
    return LocalOpen(request); // not reached: every kind has a row
}

void PortRelease() {
    for (void (*release)() : kReleases) {
        release();
    }
}
