// SPDX-License-Identifier: MIT
// Loaded into a program under test with LD_PRELOAD, to fake what a pseudo-terminal never
// does. Each applies to terminals past the standard streams:
//   WIRE_SHIM_EIO_READS=N   the first N reads fail with EIO and take nothing, as reads
//                           do on platforms that report a line error that way
//   WIRE_SHIM_SPEED=B       the second tcgetattr (the read-back after the settings
//                           were applied) reports the speed constant B, as a driver that
//                           kept another speed does
//   WIRE_SHIM_FAIL=CALL     the first tcsetattr or tcflush (CALL) fails with EIO, as on a
//                           port that hangs up while it is set up

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <termios.h>
#include <unistd.h>

namespace {

using ReadCall = ssize_t (*)(int, void *, size_t);
using GetCall = int (*)(int, struct termios *);
using SetCall = int (*)(int, int, const struct termios *);
using FlushCall = int (*)(int, int);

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

} // namespace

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
    return real(fd, buf, count);
}

extern "C" int tcgetattr(int fd, struct termios *tio) {
    static const GetCall real = reinterpret_cast<GetCall>(dlsym(RTLD_NEXT, "tcgetattr"));
    static std::atomic<int> calls{0};
    int result = real(fd, tio);
    const long speed = Setting("WIRE_SHIM_SPEED");
    if (result == 0 && Port(fd) && speed != 0 && ++calls == 2) {
        cfsetispeed(tio, static_cast<speed_t>(speed));
        cfsetospeed(tio, static_cast<speed_t>(speed));
    }
    return result;
}

extern "C" int tcsetattr(int fd, int when, const struct termios *tio) {
    static const SetCall real = reinterpret_cast<SetCall>(dlsym(RTLD_NEXT, "tcsetattr"));
    if (Port(fd) && Fails("tcsetattr")) {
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
