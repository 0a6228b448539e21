// SPDX-License-Identifier: MIT
// wire_guest - the vm tier's own tooling inside the guest, never used by the programs.
//
//   wire_guest settings DEVICE        prints the port's termios as the driver reports it
//                                     (TCGETS2: the speed is the rate it reports, any
//                                     rate, and VSTART/VSTOP are the flow characters)
//   wire_guest closing-wait-none DEV  lets a close discard queued output at once
//                                     (TIOCSSERIAL), so a missing drain shows
//   wire_guest hold DEVICE            keeps the port open, raw, at 4800 baud, without
//                                     reading it
//   wire_guest pending DEVICE         prints how many received bytes wait unread
//   wire_guest queued DEVICE          prints how many written bytes wait to be sent
//   wire_guest loop DEVICE            holds the port open, raw, with the UART in its
//                                     internal loopback (TIOCM_LOOP: RTS reads as CTS,
//                                     DTR as DSR, OUT1 as RI, OUT2 as DCD); on SIGUSR1
//                                     drops RTS and sends one byte "x", so a reader's
//                                     wait ends; on SIGUSR2 toggles OUT2
//   wire_guest loop-dcd DEVICE        the same loopback, with OUT2 made to follow DTR
//                                     (looked at every kFollowMs), so DTR reads as DSR
//                                     and DCD, as a full null-modem cable wires them
//   wire_guest rs485 DEVICE           prints the port's RS-485 setting (TIOCGRS485):
//                                     "flags=0x3 before=2 after=3"
//   wire_guest interruptible PROGRAM [ARGUMENT...]
//                                     runs the program with SIGINT and SIGQUIT at their
//                                     defaults: a shell starts a program in the
//                                     background with both ignored, and a program keeps
//                                     a signal ignored that it was started with
//   wire_guest terminal PROGRAM [ARGUMENT...]
//                                     runs the program on a pseudo-terminal of its own,
//                                     its standard input, output and error, a console as
//                                     a user's would be: what wire_guest reads from its
//                                     standard input is typed into it, byte for byte,
//                                     and what the terminal shows goes to standard
//                                     output. Ends with the program's status (128 + the
//                                     signal that ended it)
//
// The kernel's termios2 and the C library's termios cannot share a file, so this one
// uses the kernel's alone.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The 16550's own modem-control bits, as the kernel's asm-generic/termios.h numbers them
// (the C library's headers leave them out).
const int kTiocmOut2 = 0x4000;
const int kTiocmLoop = 0x8000;
const long kFollowMs = 2; // loop-dcd looks at DTR this often

int OpenPort(const char *path) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        perror(path);
    }
    return fd;
}

// Prints the count an ioctl such as FIONREAD gives.
int PrintCount(int fd, unsigned long request, const char *name) {
    int count = 0;
    if (ioctl(fd, request, &count) != 0) {
        perror(name);
        return 1;
    }
    printf("%d\n", count);
    return 0;
}

volatile sig_atomic_t wanted_usr1 = 0;
volatile sig_atomic_t wanted_usr2 = 0;

void Wanted(int sig) {
    (sig == SIGUSR1 ? wanted_usr1 : wanted_usr2) = 1;
}

// Raw, as cfmakeraw makes it, with the receiver on and the modem lines ignored.
void Raw(int fd) {
    struct termios2 tio;
    ioctl(fd, TCGETS2, &tio);
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag &= ~(CSIZE | PARENB | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= CS8 | CREAD | CLOCAL | B4800;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ioctl(fd, TCSETS2, &tio);
}

// Puts the UART into its internal loopback: false when it cannot.
bool LoopBack(int fd) {
    Raw(fd);
    int loop = kTiocmLoop;
    if (ioctl(fd, TIOCMBIS, &loop) != 0) {
        perror("TIOCMBIS");
        return false;
    }
    return true;
}

// In loopback, OUT2 (read as DCD) follows DTR, for ever.
int LoopDcd(int fd) {
    if (!LoopBack(fd)) {
        return 1;
    }
    const struct timespec step = {0, kFollowMs * 1000000L};
    for (;;) {
        int lines = 0;
        int out2 = kTiocmOut2;
        if (ioctl(fd, TIOCMGET, &lines) == 0 &&
            ((lines & TIOCM_DTR) != 0) != ((lines & kTiocmOut2) != 0)) {
            ioctl(fd, (lines & TIOCM_DTR) != 0 ? TIOCMBIS : TIOCMBIC, &out2);
        }
        nanosleep(&step, nullptr);
    }
}

int Loop(int fd) {
    if (!LoopBack(fd)) {
        return 1;
    }
    signal(SIGUSR1, Wanted);
    signal(SIGUSR2, Wanted);
    for (;;) {
        pause();
        if (wanted_usr1 != 0) {
            wanted_usr1 = 0;
            int rts = TIOCM_RTS;
            ioctl(fd, TIOCMBIC, &rts);
            if (write(fd, "x", 1) != 1) {
                perror("write");
            }
        }
        if (wanted_usr2 != 0) {
            wanted_usr2 = 0;
            int lines = 0;
            int out2 = kTiocmOut2;
            ioctl(fd, TIOCMGET, &lines);
            ioctl(fd, (lines & kTiocmOut2) != 0 ? TIOCMBIC : TIOCMBIS, &out2);
        }
    }
}

// Writes all of bytes to fd; false when it cannot.
bool WriteAll(int fd, const char *bytes, size_t count) {
    while (count > 0) {
        ssize_t wrote = write(fd, bytes, count);
        if (wrote < 0) {
            return false;
        }
        bytes += wrote;
        count -= static_cast<size_t>(wrote);
    }
    return true;
}

// The program on a pseudo-terminal's slave. The slave is not its
// controlling terminal, so no hangup signal ends it when the typing ends. Carries bytes
// until the program, the slave's one holder, is gone (the master then reads EIO).
int Terminal(char **argv) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        perror("posix_openpt");
        return 1;
    }
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        perror("ptsname");
        return 1;
    }
    pid_t program = fork();
    if (program == 0) {
        close(master);
        for (int fd = 0; fd < 3; ++fd) {
            dup2(slave, fd);
        }
        close(slave);
        execvp(argv[0], argv);
        perror(argv[0]);
        _exit(127);
    }
    close(slave);
    bool typing = true;
    for (;;) {
        struct pollfd fds[2] = {{master, POLLIN, 0}, {typing ? 0 : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        char bytes[256];
        if (fds[0].revents != 0) {
            ssize_t got = read(master, bytes, sizeof bytes);
            if (got <= 0) {
                break;
            }
            WriteAll(1, bytes, static_cast<size_t>(got));
        }
        if (fds[1].revents != 0) {
            ssize_t got = read(0, bytes, sizeof bytes);
            if (got <= 0) {
                typing = false;
            } else if (!WriteAll(master, bytes, static_cast<size_t>(got))) {
                perror("write");
            }
        }
    }
    int status = 0;
    waitpid(program, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "interruptible") == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        return 127;
    }
    if (argc >= 3 && strcmp(argv[1], "terminal") == 0) {
        return Terminal(argv + 2);
    }
    if (argc != 3) {
        fprintf(stderr,
                "usage: wire_guest "
                "settings|closing-wait-none|hold|loop|loop-dcd|pending|queued|rs485 DEVICE\n"
                "       wire_guest interruptible|terminal PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    int fd = OpenPort(argv[2]);
    if (fd < 0) {
        return 1;
    }
    if (strcmp(argv[1], "settings") == 0) {
        struct termios2 tio;
        if (ioctl(fd, TCGETS2, &tio) != 0) {
            perror("TCGETS2");
            return 1;
        }
        printf("iflag=%#x oflag=%#x cflag=%#x lflag=%#x vmin=%d vtime=%d vstart=%#x vstop=%#x "
               "speed=%u\n",
               tio.c_iflag, tio.c_oflag, tio.c_cflag, tio.c_lflag, tio.c_cc[VMIN], tio.c_cc[VTIME],
               tio.c_cc[VSTART], tio.c_cc[VSTOP], tio.c_ospeed);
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
        Raw(fd);
        for (;;) {
            pause();
        }
    } else if (strcmp(argv[1], "loop") == 0) {
        return Loop(fd);
    } else if (strcmp(argv[1], "loop-dcd") == 0) {
        return LoopDcd(fd);
    } else if (strcmp(argv[1], "pending") == 0) {
        return PrintCount(fd, FIONREAD, "FIONREAD");
    } else if (strcmp(argv[1], "queued") == 0) {
        return PrintCount(fd, TIOCOUTQ, "TIOCOUTQ");
    } else if (strcmp(argv[1], "rs485") == 0) {
        struct serial_rs485 rs485;
        memset(&rs485, 0, sizeof rs485);
        if (ioctl(fd, TIOCGRS485, &rs485) != 0) {
            perror("TIOCGRS485");
            return 1;
        }
        printf("flags=%#x before=%u after=%u\n", rs485.flags, rs485.delay_rts_before_send,
               rs485.delay_rts_after_send);
    } else {
        fprintf(stderr, "wire_guest: no such command: %s\n", argv[1]);
        return 2;
    }
    return 0;
}
