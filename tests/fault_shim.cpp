// SPDX-License-Identifier: MIT
// Loaded into a program under test with LD_PRELOAD, to fake what a pseudo-terminal never
// does. Each applies to terminals past the standard streams:
//   WIRE_SHIM_EIO_READS=N   the first N reads fail with EIO and take nothing, as reads
//                           do on platforms that report a line error that way
//   WIRE_SHIM_SPEED=BAUD    the second TCGETS2 (the read-back after the settings were
//                           applied) reports BAUD, as a driver that runs another rate
//                           does
//   WIRE_SHIM_FAIL=CALL     the first setting of the line (set: TCSETS2 or tcsetattr) or
//                           tcflush (CALL) fails with EIO, as on a port that hangs up
//                           while it is set up; or (devnull) every open of /dev/null
//                           fails with EACCES, as in a sandbox without it
//   WIRE_SHIM_OPENS=FILE    every open that gives a terminal past the standard streams
//                           (the port) appends a line to FILE, so a test can count them
//   WIRE_SHIM_LINES=HOW     the modem-control calls TIOCMGET, TIOCMBIS and TIOCMBIC are
//                           answered as a port with lines would, from DTR, RTS, CTS,
//                           DSR and DCD on as an open leaves them: taken, each raised
//                           or dropped as asked; stuck, the calls succeed and change
//                           nothing, as on a port that ignores them
//   WIRE_SHIM_RS485=HOW     TIOCSRS485 and TIOCGRS485 answered as a port that has it:
//                           taken, what was set is read back; stuck, it reads back off
//   WIRE_SHIM_CALLS=FILE    every modem-control, RS-485 and break call on the port
//                           appends "<monotonic ms> <call> [<lines>]" to FILE, so a test
//                           sees which were made, in order, and how long a break or a
//                           pulse was held
//   WIRE_SHIM_MODEM=STEPS   the port has modem-control inputs, scripted: steps apart by
//                           spaces, each LINES/CTS,DSR,DCD,RI - the inputs on (c, d, k
//                           for DCD, r; - for none) and the change counts TIOCGICOUNT
//                           gives. TIOCMGET and TIOCGICOUNT answer the current step;
//                           each TIOCMIWAIT moves to the next step and returns, and once
//                           the script is done sleeps until a signal comes (EINTR)
// and one applies to standard input:
//   WIRE_SHIM_INPUT_END=BYTE a read of standard input that takes the byte BYTE (decimal)
//                           gives 0, and so does every read of it after, as at the end
//                           of input, which a terminal in raw mode never gives

// The calls by their own names: open stays open, and open64 is taken over beside it.
#undef _FILE_OFFSET_BITS

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <cstdarg>

#include <fcntl.h>

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <asm/termios.h> // TIOCM_* bits
#include <dlfcn.h>
#include <linux/serial.h>
#include <time.h>
#include <unistd.h>

// The C library's termios cannot share a file with the kernel's; the calls below only
// pass its record on.
struct termios;

namespace {

using ReadCall = ssize_t (*)(int, void *, size_t);
using IoctlCall = int (*)(int, unsigned long, void *);
using SetCall = int (*)(int, int, const struct termios *);
using FlushCall = int (*)(int, int);
using OpenCall = int (*)(const char *, int, ...);

long Setting(const char *name) {
    const char *setting = getenv(name);
    return setting != nullptr ? atol(setting) : 0;
}

bool Fails(const char *call) {
    static std::atomic<bool> failed{false};
    const char *setting = getenv("WIRE_SHIM_FAIL");
    return setting != nullptr && strcmp(setting, call) == 0 && !failed.exchange(true);
}

bool Port(int fd) {
    return fd > 2 && isatty(fd) != 0;
}

// ---- The modem-control outputs, RS-485 and the break ----

bool Asked(const char *name, const char *how) {
    const char *setting = getenv(name);
    return setting != nullptr && strcmp(setting, how) == 0;
}

// Appends one call on the port, with the time and the lines it names, to WIRE_SHIM_CALLS.
void NoteCall(const char *call, int lines) {
    const char *file = getenv("WIRE_SHIM_CALLS");
    if (file == nullptr) {
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const struct {
        int bit;
        const char *name;
    } names[] = {{TIOCM_DTR, "DTR"}, {TIOCM_RTS, "RTS"}, {TIOCM_CTS, "CTS"},
                 {TIOCM_DSR, "DSR"}, {TIOCM_CAR, "DCD"}, {TIOCM_RNG, "RI"}};
    char line[128];
    int at = snprintf(
        line, sizeof line, "%.3f %s",
        static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6, call);
    for (const auto &name : names) {
        if ((lines & name.bit) != 0) {
            at += snprintf(line + at, sizeof line - static_cast<size_t>(at), " %s", name.name);
        }
    }
    at += snprintf(line + at, sizeof line - static_cast<size_t>(at), "\n");
    FILE *out = fopen(file, "a");
    if (out != nullptr) {
        fputs(line, out);
        fclose(out);
    }
}

// TIOCMGET, TIOCMBIS and TIOCMBIC under WIRE_SHIM_LINES: true when answered, with the
// call's result in *result.
bool ModemOutputs(unsigned long request, void *arg, int *result) {
    static std::atomic<int> lines{TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR};
    const bool taken = Asked("WIRE_SHIM_LINES", "taken");
    if (!taken && !Asked("WIRE_SHIM_LINES", "stuck")) {
        return false;
    }
    int *word = static_cast<int *>(arg);
    if (request == TIOCMGET) {
        *word = lines.load();
    } else if (request == TIOCMBIS && taken) {
        lines |= *word & (TIOCM_DTR | TIOCM_RTS);
    } else if (request == TIOCMBIC && taken) {
        lines &= ~(*word & (TIOCM_DTR | TIOCM_RTS));
    }
    *result = 0;
    return true;
}

// TIOCSRS485 and TIOCGRS485 under WIRE_SHIM_RS485, as ModemOutputs.
bool Rs485(unsigned long request, void *arg, int *result) {
    static struct serial_rs485 kept;
    const bool taken = Asked("WIRE_SHIM_RS485", "taken");
    if (!taken && !Asked("WIRE_SHIM_RS485", "stuck")) {
        return false;
    }
    struct serial_rs485 *setting = static_cast<struct serial_rs485 *>(arg);
    if (request == TIOCSRS485) {
        kept = *setting;
    } else {
        *setting = kept;
        setting->flags = taken ? kept.flags : 0;
    }
    *result = 0;
    return true;
}

// The calls of this part on the port, noted; true when answered here rather than by
// the port.
bool OutputCall(int fd, unsigned long request, void *arg, int *result) {
    const bool modem = request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC;
    const bool rs485 = request == TIOCSRS485 || request == TIOCGRS485;
    if ((!modem && !rs485 && request != TIOCSBRK && request != TIOCCBRK) || !Port(fd)) {
        return false;
    }
    const char *name = request == TIOCMGET     ? "TIOCMGET"
                       : request == TIOCMBIS   ? "TIOCMBIS"
                       : request == TIOCMBIC   ? "TIOCMBIC"
                       : request == TIOCSRS485 ? "TIOCSRS485"
                       : request == TIOCGRS485 ? "TIOCGRS485"
                       : request == TIOCSBRK   ? "TIOCSBRK"
                                               : "TIOCCBRK";
    const bool answered =
        (modem && ModemOutputs(request, arg, result)) || (rs485 && Rs485(request, arg, result));
    const bool named =
        request == TIOCMBIS || request == TIOCMBIC || (answered && request == TIOCMGET);
    NoteCall(name, named ? *static_cast<int *>(arg) : 0);
    return answered;
}

// WIRE_SHIM_MODEM's script, and the step the port is at.
struct ModemStep {
    int tiocm;
    int counts[4];
};
const int kModemSteps = 16;
ModemStep modem_steps[kModemSteps];
int modem_step_count = -1; // -1: not read yet
std::atomic<int> modem_at{0};

// Reads the script once; false when there is none.
bool ModemScript() {
    static std::atomic<bool> read_once{false};
    if (!read_once.exchange(true)) {
        const char *script = getenv("WIRE_SHIM_MODEM");
        int count = 0;
        for (const char *at = script; at != nullptr && *at != '\0' && count < kModemSteps;) {
            ModemStep &step = modem_steps[count++];
            step = ModemStep{};
            for (; *at != '/' && *at != '\0'; ++at) {
                step.tiocm |= *at == 'c'   ? TIOCM_CTS
                              : *at == 'd' ? TIOCM_DSR
                              : *at == 'k' ? TIOCM_CAR
                              : *at == 'r' ? TIOCM_RNG
                                           : 0;
            }
            for (int i = 0; i < 4 && *at != '\0' && *at != ' '; ++i) {
                step.counts[i] = atoi(++at);
                while (*at >= '0' && *at <= '9') {
                    ++at;
                }
            }
            while (*at == ' ') {
                ++at;
            }
        }
        modem_step_count = script != nullptr ? count : 0;
    }
    return modem_step_count > 0;
}

// The modem calls answered from the script: 0, or -1 with errno.
int ModemCall(unsigned long request, void *arg) {
    const ModemStep &step = modem_steps[modem_at.load()];
    if (request == TIOCMGET) {
        *static_cast<int *>(arg) = step.tiocm | TIOCM_DTR | TIOCM_RTS;
        return 0;
    }
    if (request == TIOCGICOUNT) {
        struct serial_icounter_struct *icount = static_cast<struct serial_icounter_struct *>(arg);
        memset(icount, 0, sizeof *icount);
        icount->cts = step.counts[0];
        icount->dsr = step.counts[1];
        icount->dcd = step.counts[2];
        icount->rng = step.counts[3];
        return 0;
    }
    int at = modem_at.load();
    if (at + 1 < modem_step_count) {
        modem_at.store(at + 1);
        return 0;
    }
    for (;;) {
        struct timespec pause = {1, 0};
        if (nanosleep(&pause, nullptr) != 0) {
            errno = EINTR;
            return -1;
        }
    }
}

bool ModemRequest(unsigned long request) {
    return request == TIOCMGET || request == TIOCGICOUNT || request == TIOCMIWAIT;
}

} // namespace

// The calls taken over, declared as the C library declares them.
extern "C" ssize_t read(int fd, void *buf, size_t count);
extern "C" int ioctl(int fd, unsigned long request, ...);
extern "C" int tcsetattr(int fd, int when, const struct termios *tio);
extern "C" int tcflush(int fd, int queue);
extern "C" int open(const char *path, int flags, ...);
extern "C" int open64(const char *path, int flags, ...);

extern "C" ssize_t read(int fd, void *buf, size_t count) {
    static const ReadCall real = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
    static std::atomic<long> failures_left{Setting("WIRE_SHIM_EIO_READS")};
    if (Port(fd)) {
        long left = failures_left.load();
        while (left > 0 && !failures_left.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0) {
            errno = EIO;
            return -1;
        }
    }
    static std::atomic<bool> input_ended{false};
    const char *input_end = getenv("WIRE_SHIM_INPUT_END");
    if (fd != 0 || input_end == nullptr) {
        return real(fd, buf, count);
    }
    if (input_ended) {
        return 0;
    }
    const ssize_t got = real(fd, buf, count);
    if (got > 0 && memchr(buf, atoi(input_end), static_cast<size_t>(got)) != nullptr) {
        input_ended = true;
        return 0;
    }
    return got;
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
    static const IoctlCall real = reinterpret_cast<IoctlCall>(dlsym(RTLD_NEXT, "ioctl"));
    static std::atomic<int> reads{0};
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    int answer = 0;
    if (OutputCall(fd, request, arg, &answer)) {
        return answer;
    }
    if (request == TCSETS2 && Port(fd) && Fails("set")) {
        errno = EIO;
        return -1;
    }
    if (ModemRequest(request) && Port(fd) && ModemScript()) {
        return ModemCall(request, arg);
    }
    int result = real(fd, request, arg);
    const long speed = Setting("WIRE_SHIM_SPEED");
    if (result == 0 && request == TCGETS2 && speed != 0 && ++reads == 2) {
        struct termios2 *line = static_cast<struct termios2 *>(arg);
        line->c_ispeed = static_cast<speed_t>(speed);
        line->c_ospeed = static_cast<speed_t>(speed);
    }
    return result;
}

extern "C" int tcsetattr(int fd, int when, const struct termios *tio) {
    static const SetCall real = reinterpret_cast<SetCall>(dlsym(RTLD_NEXT, "tcsetattr"));
    if (Port(fd) && Fails("set")) {
        errno = EIO;
        return -1;
    }
    return real(fd, when, tio);
}

extern "C" int tcflush(int fd, int queue) {
    static const FlushCall real = reinterpret_cast<FlushCall>(dlsym(RTLD_NEXT, "tcflush"));
    if (Port(fd) && Fails("tcflush")) {
        errno = EIO;
        return -1;
    }
    return real(fd, queue);
}

namespace {

// Counts an open that gave the port, where WIRE_SHIM_OPENS asks for it; gives fd.
int Counted(int fd) {
    const char *file = getenv("WIRE_SHIM_OPENS");
    if (file != nullptr && Port(fd)) {
        static const OpenCall real = reinterpret_cast<OpenCall>(dlsym(RTLD_NEXT, "open"));
        const int count = real(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (count >= 0) {
            ssize_t ignored = write(count, "open\n", 5);
            (void)ignored;
            close(count);
        }
    }
    return fd;
}

// The mode argument of an open that creates a file.
mode_t ModeOf(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// open and open64 (a 32-bit build with 64-bit file offsets): /dev/null may fail, and the
// port's opens are counted.
int Open(const char *name, const char *path, int flags, mode_t mode) {
    const OpenCall real = reinterpret_cast<OpenCall>(dlsym(RTLD_NEXT, name));
    const char *setting = getenv("WIRE_SHIM_FAIL");
    if (setting != nullptr && strcmp(setting, "devnull") == 0 && strcmp(path, "/dev/null") == 0) {
        errno = EACCES;
        return -1;
    }
    return Counted(real(path, flags, mode));
}

} // namespace

extern "C" int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    return Open("open", path, flags, mode);
}

extern "C" int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    return Open("open64", path, flags, mode);
}
