// SPDX-License-Identifier: MIT
#include "port/remote/remote_connect.h"
#include "port/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A server that vanished without a word (powered off, its cable pulled) counts as gone
// after about kKeepIdleS + kKeepCount * kKeepIntervalS seconds of silence.
const int kKeepIdleS = 5;
// With these values that is 5 + 3 * 2 = 11 seconds.
const int kKeepIntervalS = 2;
const int kKeepCount = 3;

// Sets the socket up for a serial session: each small write goes at once, and a
// vanished server is noticed.
void Tune(int fd) {
    // The results of these calls are not looked at: a system that refuses one of the options still
    // leaves a connected socket, and the #ifdefs let a platform without a constant keep its own
    // default.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
#endif
#ifdef TCP_KEEPINTVL
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
#endif
#ifdef TCP_KEEPCNT
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
#endif
}

// Connects a new socket to one address within timeout_ms: the socket, or -1 with errno.
int ConnectOne(const struct addrinfo &address, int timeout_ms) {
    const int fd = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (fd < 0) {
        return -1;
    }
    // Non-blocking before connect, so that connect returns at once with EINPROGRESS and the poll
    // below can bound the wait.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        // close may change errno, so the error the caller is to see is kept across it.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    int error = 0;
    if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        error = errno;
    }
    const long long deadline = ClockNowMs() + timeout_ms;
    // An interrupted connect goes on in the background, so EINTR is waited out like EINPROGRESS
    // and connect is not called again. An interrupted poll leaves error as it was, and the loop
    // goes round with the time that is left.
    while (error == EINPROGRESS || error == EINTR) {
        struct pollfd out = {fd, POLLOUT, 0};
        const int left = ClockMsUntil(deadline);
        const int ready = left == 0 ? 0 : poll(&out, 1, left);
        if (ready == 0) {
            error = ETIMEDOUT;
        } else if (ready < 0 && errno != EINTR) {
            error = errno;
        } else if (ready > 0) {
            // Writable only means that the connect is over. SO_ERROR tells how it went: 0 ends the
            // loop with a connected socket, anything else is the failure.
            socklen_t size = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
                error = errno;
            }
        }
    }
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    Tune(fd);
    return fd;
}

} // namespace

int RemoteConnect(const PortUrl &url, int timeout_ms, char *reason, size_t size) {
    // The lookup is not covered by timeout_ms, and each address gets the whole of it: three silent
    // addresses at 2000 ms take about 6 seconds.
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo *found = nullptr;
    const int resolved = getaddrinfo(url.host, url.service, &hints, &found);
    if (resolved != 0) {
        // EAI_SYSTEM only says that the cause is in errno; the other codes have a text of their
        // own.
        snprintf(reason, size, "%s",
                 resolved == EAI_SYSTEM ? strerror(errno) : gai_strerror(resolved));
        return -1;
    }
    int fd = -1;
    int error = EHOSTUNREACH;
    for (const struct addrinfo *address = found; address != nullptr && fd < 0;
         address = address->ai_next) {
        fd = ConnectOne(*address, timeout_ms);
        // Read at once, since freeaddrinfo may change errno. After a success the value means
        // nothing and is not used.
        error = errno;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        snprintf(reason, size, "%s", strerror(error));
    }
    return fd;
}
