// SPDX-License-Identifier: MIT
// wire_guest - the vm tier's own tooling inside the guest, never used by the programs.
//
//   wire_guest settings DEVICE        prints the port's termios as the driver reports it
//   wire_guest closing-wait-none DEV  lets a close discard queued output at once
//                                     (TIOCSSERIAL), so a missing drain shows
//   wire_guest hold DEVICE            keeps the port open, raw, without reading it
//   wire_guest pending DEVICE         prints how many received bytes wait unread
#include "serial_rates.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

int OpenPort(const char *path) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        perror(path);
    }
    return fd;
}

unsigned long Baud(speed_t speed) {
    for (const SerialRate &rate : kSerialRates) {
        if (rate.constant == speed) {
            return rate.baud;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: wire_guest settings|closing-wait-none|hold|pending DEVICE\n");
        return 2;
    }
    int fd = OpenPort(argv[2]);
    if (fd < 0) {
        return 1;
    }
    if (strcmp(argv[1], "settings") == 0) {
        struct termios tio;
        if (tcgetattr(fd, &tio) != 0) {
            perror("tcgetattr");
            return 1;
        }
        printf("iflag=%#x oflag=%#x cflag=%#x lflag=%#x vmin=%d vtime=%d speed=%lu\n", tio.c_iflag,
               tio.c_oflag, tio.c_cflag, tio.c_lflag, tio.c_cc[VMIN], tio.c_cc[VTIME],
               Baud(cfgetospeed(&tio)));
    } else if (strcmp(argv[1], "closing-wait-none") == 0) {
        struct serial_struct serial;
        if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
            perror("TIOCGSERIAL");
            return 1;
        }
        serial.closing_wait = ASYNC_CLOSING_WAIT_NONE;
        if (ioctl(fd, TIOCSSERIAL, &serial) != 0) {
            perror("TIOCSSERIAL");
            return 1;
        }
    } else if (strcmp(argv[1], "hold") == 0) {
        struct termios tio;
        tcgetattr(fd, &tio);
        cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        cfsetspeed(&tio, B4800);
        tcsetattr(fd, TCSANOW, &tio);
        for (;;) {
            pause();
        }
    } else if (strcmp(argv[1], "pending") == 0) {
        int count = 0;
        ioctl(fd, FIONREAD, &count);
        printf("%d\n", count);
    } else {
        fprintf(stderr, "wire_guest: no such command: %s\n", argv[1]);
        return 2;
    }
    return 0;
}
