// SPDX-License-Identifier: MIT
// Loaded into a program under test with LD_PRELOAD: the first WIRE_SHIM_EIO_READS reads
// of a terminal past the standard streams fail with EIO and take nothing, as reads do
// on platforms that report a line error (framing, parity, overrun, break) that way.

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <dlfcn.h>
#include <unistd.h>

namespace {

using ReadCall = ssize_t (*)(int, void *, size_t);

long FailuresWanted() {
    const char *setting = getenv("WIRE_SHIM_EIO_READS");
    return setting != nullptr ? atol(setting) : 0;
}

} // namespace

extern "C" ssize_t read(int fd, void *buf, size_t count) {
    static const ReadCall real = reinterpret_cast<ReadCall>(dlsym(RTLD_NEXT, "read"));
    static std::atomic<long> failures_left{FailuresWanted()};
    if (fd > 2 && isatty(fd) != 0) {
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
