// SPDX-License-Identifier: MIT
// The calls on an open port.
#include "port/claim/port_claim.h"
#include "port/local/line_backend.h"
#include "port/port.h"
#include "port/port_modem.h"
#include "port/remote/port_remote.h"
#include "port/remote/port_url.h"
#include "port/write_all.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

int PortWait(const Port &port, int timeout_ms) {
    if (port.remote != nullptr) {
        return RemoteWait(port.remote, timeout_ms);
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(port.fd, &readable);
    struct timeval timeout = {timeout_ms / 1000,
                              static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
    return select(port.fd + 1, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &timeout);
}

ssize_t PortRead(const Port &port, void *buf, size_t len) {
    if (port.remote != nullptr) {
        return RemoteRead(port.remote, buf, len);
    }
    return read(port.fd, buf, len);
}

PortQuiet PortAfterEmptyRead(const Port &port, const char **why) {
    if (port.remote != nullptr) {
        return RemoteAfterEmptyRead(port.remote, why);
    }
    if (isatty(port.fd) == 0) {
        // A terminal that hung up answers terminal calls with EIO.
        *why = errno == EIO ? "the port hung up" : "end of file";
        return PortQuiet::kGone;
    }
    struct pollfd line = {port.fd, POLLIN, 0};
    if (poll(&line, 1, 0) != 1) {
        return PortQuiet::kTakenElsewhere;
    }
    if ((line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        *why = (line.revents & POLLHUP) != 0 ? "the port hung up" : "the port reports an error";
        return PortQuiet::kGone;
    }
    *why = "the port stays readable but gives nothing";
    return (line.revents & POLLIN) != 0 ? PortQuiet::kReadableYetEmpty : PortQuiet::kTakenElsewhere;
}

int PortWrite(const Port &port, const void *buf, size_t len) {
    if (port.remote != nullptr) {
        return RemoteWrite(port.remote, buf, len);
    }
    return WriteAll(port.fd, buf, len);
}

ssize_t PortWriteSome(const Port &port, const void *buf, size_t len) {
    if (port.remote != nullptr) {
        return RemoteWriteSome(port.remote, buf, len);
    }
    return write(port.fd, buf, len);
}

int PortWaitWritable(const Port &port, int timeout_ms) {
    if (port.remote != nullptr) {
        return RemoteWaitWritable(port.remote, timeout_ms);
    }
    struct pollfd line = {port.fd, POLLOUT, 0};
    const int ready = poll(&line, 1, timeout_ms);
    if (ready > 0 && (line.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        errno = EIO;
        return -1;
    }
    return ready;
}

bool PortRunsRealRate(const Port &port, const char *path) {
    if (port.remote != nullptr) {
        return false; // the server's line is out of sight
    }
    return LineRealRate(port.fd, path);
}

void PortDrain(const Port &port) {
    if (port.remote != nullptr) {
        RemoteDrain(port.remote);
        return;
    }
    tcdrain(port.fd);
}

bool PortErrorCounts(const Port &port, PortCounts *counts) {
    if (port.remote != nullptr) {
        return RemoteErrorCounts(port.remote, counts);
    }
    return LineErrorCounts(port.fd, counts);
}

int PortLinesGet(const Port &port, unsigned *lines) {
    if (port.remote != nullptr) {
        return RemoteLinesGet(port.remote, lines);
    }
    return LineModemGet(port.fd, lines);
}

int PortLinesRaise(const Port &port, unsigned lines) {
    if (port.remote != nullptr) {
        return RemoteLinesRaise(port.remote, lines & kPortOutputs);
    }
    return LineModemRaise(port.fd, lines & kPortOutputs);
}

int PortLinesDrop(const Port &port, unsigned lines) {
    if (port.remote != nullptr) {
        return RemoteLinesDrop(port.remote, lines & kPortOutputs);
    }
    return LineModemDrop(port.fd, lines & kPortOutputs);
}

int PortLinesWait(const Port &port, unsigned lines) {
    if (port.remote != nullptr) {
        return RemoteLinesWait(port.remote, lines & kPortInputs);
    }
    return LineModemWait(port.fd, lines & kPortInputs);
}

bool PortLinesChanges(const Port &port, PortLineChanges *changes) {
    if (port.remote != nullptr) {
        return RemoteLinesChanges(port.remote, changes);
    }
    return LineModemChanges(port.fd, changes);
}

int PortBreak(const Port &port, bool on) {
    if (port.remote != nullptr) {
        return RemoteBreak(port.remote, on);
    }
    return ModemBreak(port.fd, on);
}

int PortRs485Set(const Port &port, const PortRs485 &rs485) {
    if (port.remote != nullptr) {
        errno = ENOTTY; // the server's port is no RS-485 transceiver of ours
        return -1;
    }
    return LineRs485Set(port.fd, rs485);
}

int PortRs485Get(const Port &port, PortRs485 *rs485) {
    if (port.remote != nullptr) {
        errno = ENOTTY;
        return -1;
    }
    return LineRs485Get(port.fd, rs485);
}

const char *PortFailure(const Port &port, int error) {
    return port.remote != nullptr ? RemoteFailure(port.remote, error) : strerror(error);
}

bool PortPresent(const char *path) {
    return PortUrlKindOf(path) != PortUrlKind::kLocal || access(path, F_OK) == 0;
}

bool PortSharedWithPartner(const Port &port, PortRole role) {
    const PortRole partner = role == PortRole::kSender ? PortRole::kReceiver : PortRole::kSender;
    return RecordLockHolder(port.fd, static_cast<int>(partner)) > 0;
}

bool PortIsOpen(const Port &port) {
    return port.remote != nullptr || port.fd >= 0;
}

void PortClose(Port *port) {
    if (port->remote != nullptr) {
        RemoteClose(port->remote);
        *port = Port();
        return;
    }
    ClaimForget(port->claim);
    port->claim = nullptr;
    close(port->fd);
    port->fd = -1;
}

void PortRelease() {
    ModemEndBreak();
    ClaimReleaseAll();
}
