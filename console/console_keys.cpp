// SPDX-License-Identifier: MIT
#include "console/console_keys.h"

#include "console/console.h"

#include <csignal>

#include <termios.h>
#include <unistd.h>

namespace {

struct termios found;              // standard input's terminal as it was found
volatile sig_atomic_t raw_now = 0; // it is raw now
volatile sig_atomic_t saved = 0;   // found holds it

int PutRaw(int when) {
    struct termios raw = found;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, when, &raw) != 0) {
        return -1;
    }
    raw_now = 1;
    return 0;
}

} // namespace

int ConsoleKeysRaw() {
    if (tcgetattr(STDIN_FILENO, &found) != 0) {
        return -1;
    }
    saved = 1;
    ConsoleAtEveryEnd(ConsoleKeysRestore);
    return PutRaw(TCSANOW);
}

void ConsoleKeysRestore() {
    if (saved != 0 && raw_now != 0) {
        // At once: waiting for the output to drain could wait for ever on a screen
        // nobody reads.
        tcsetattr(STDIN_FILENO, TCSANOW, &found);
        raw_now = 0;
    }
}

int ConsoleKeysAgain() {
    if (saved == 0) {
        return -1;
    }
    tcflush(STDIN_FILENO, TCIFLUSH); // keys typed while it was put back are not sent
    return PutRaw(TCSANOW);
}
