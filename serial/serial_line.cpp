// SPDX-License-Identifier: MIT
#include "serial_line.h"
#include "serial_rates.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>
#if __has_include(<sys/file.h>)
#include <sys/file.h> // flock, where the platform has it
#endif

// The line speed in baud, chosen at build time (WIRE_BAUD); 4800 unless told.
#ifndef WIRE_BAUD
#define WIRE_BAUD 4800
#endif
static_assert(SerialRateConstant(WIRE_BAUD) != B0, "WIRE_BAUD has no B<rate> constant here");

const unsigned long kSerialLineBuildBaud = WIRE_BAUD;

namespace {

const char kPortInUse[] = "port in use\n";
const char kPastFdSetSize[] = "port descriptor past FD_SETSIZE\n";
const char kCannotRun[] = "port cannot run at %lu baud\n";

// The words of the frame that must read back as they were set.
const tcflag_t kFrame = CSIZE | PARENB | CSTOPB;

// Takes role's advisory locks on fd. False when another process holds them; any other
// failure (a platform or file without such locks) counts as no lock to take.
bool LockPort(int fd, SerialLineRole role) {
    struct flock own;
    memset(&own, 0, sizeof own);
    own.l_type = F_WRLCK;
    own.l_whence = SEEK_SET;
    own.l_start = role;
    own.l_len = 1;
    if (fcntl(fd, F_SETLK, &own) == -1 && (errno == EACCES || errno == EAGAIN)) {
        return false;
    }
#ifdef LOCK_EX
    if (role == kSerialLineReceiver && flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK) {
        return false;
    }
#endif
    return true;
}

// Whether the port reads back with the speed and the frame of tio.
bool TookSettings(int fd, const struct termios &tio) {
    struct termios got;
    return tcgetattr(fd, &got) == 0 && cfgetispeed(&got) == cfgetispeed(&tio) &&
           cfgetospeed(&got) == cfgetospeed(&tio) &&
           (got.c_cflag & kFrame) == (tio.c_cflag & kFrame);
}

} // namespace

void SerialLineSettings(speed_t speed, struct termios *tio) {
    memset(tio, 0, sizeof *tio);
    tio->c_iflag = IGNBRK | INPCK;
    tio->c_oflag = 0;
    tio->c_cflag = speed | CS8 | CREAD | CLOCAL;
    cfsetispeed(tio, speed);
    cfsetospeed(tio, speed);
}

const char *SerialLineProgram(SerialLineRole role) {
    return role == kSerialLineReceiver ? "wirelisten" : "wiretalk";
}

int SerialLineOpen(const char *path, SerialLineRole role) {
    return SerialLineOpen(path, role, kSerialLineBuildBaud);
}

int SerialLineOpen(const char *path, SerialLineRole role, unsigned long baud) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    int open_error = errno;
    printf("fd====> %d\n", fd);
    if (fd < 0) {
        fflush(stdout);
        fprintf(stderr, "%s: %s: %s\n", SerialLineProgram(role), path, strerror(open_error));
        return -1;
    }
    if (role == kSerialLineReceiver && fd >= FD_SETSIZE) {
        fputs(kPastFdSetSize, stdout);
        exit(1);
    }
    if (!LockPort(fd, role)) {
        fputs(kPortInUse, stdout);
        return -1;
    }

    const speed_t speed = SerialRateConstant(baud);
    if (speed == B0) {
        printf(kCannotRun, baud);
        return -1;
    }
    struct termios tio;
    SerialLineSettings(speed, &tio);

    struct termios kept;
    const bool terminal = tcgetattr(fd, &kept) == 0;
    tcsetattr(fd, TCSANOW, &tio);
    if (terminal && !TookSettings(fd, tio)) {
        tcsetattr(fd, TCSANOW, &kept);
        printf(kCannotRun, baud);
        return -1;
    }
    tcflush(fd, TCIFLUSH);
    return fd;
}

int SerialLineWriteAll(int fd, const void *buf, size_t len) {
    const char *next = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, next, len);
        if (n > 0) {
            next += n;
            len -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd port = {fd, POLLOUT, 0};
            int ready = poll(&port, 1, -1);
            if ((ready < 0 && errno != EINTR) ||
                (ready > 0 && (port.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)) {
                return -1;
            }
        } else {
            return -1;
        }
    }
    return 0;
}
