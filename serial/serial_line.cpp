#include "serial_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

// The speed constant, chosen at build time (WIRE_BAUD); 4800 baud unless told.
#ifndef WIRE_BAUD_FLAG
#define WIRE_BAUD_FLAG B4800
#endif

int SerialLineOpen(const char *path) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    printf("fd====> %d\n", fd);
    if (fd < 0) {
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
