#include "serial_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>
#if __has_include(<sys/file.h>)
#include <sys/file.h> // flock, where the platform has it
#endif

// The speed constant, chosen at build time (WIRE_BAUD); 4800 baud unless told.
#ifndef WIRE_BAUD_FLAG
#define WIRE_BAUD_FLAG B4800
#endif

namespace {

const char kPortInUse[] = "port in use\n";
const char kPastFdSetSize[] = "port descriptor past FD_SETSIZE\n";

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

} // namespace

int SerialLineOpen(const char *path, SerialLineRole role) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    printf("fd====> %d\n", fd);
    if (fd < 0) {
        return -1;
    }
    if (fd >= FD_SETSIZE) {
        fputs(kPastFdSetSize, stdout);
        exit(1);
    }
    if (!LockPort(fd, role)) {
        fputs(kPortInUse, stdout);
        return -1;
    }

    struct termios tio;
    memset(&tio, 0, sizeof tio);
    tio.c_iflag = IGNBRK | INPCK;
    tio.c_oflag = 0;
    tio.c_cflag = WIRE_BAUD_FLAG | CS8 | CREAD | CLOCAL;

    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &tio);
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
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(fd, &writable);
            if (select(fd + 1, nullptr, &writable, nullptr, nullptr) < 0 && errno != EINTR) {
                return -1;
            }
        } else {
            return -1;
        }
    }
    return 0;
}
