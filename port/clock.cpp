// SPDX-License-Identifier: MIT
#include "port/clock.h"

#include <cerrno>
#include <climits>
#include <ctime>

// Derives milliseconds and the time left to a deadline from one monotonic nanosecond reading; the
// sleep tracks its own remainder instead.
uint64_t ClockNowNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

long long ClockNowMs() {
    return static_cast<long long>(ClockNowNs() / 1000000ULL);
}

int ClockMsUntil(long long deadline_ms) {
    if (deadline_ms < 0) {
        return -1;
    }
    const long long left = deadline_ms - ClockNowMs();
    // Clamped before the cast: 3000000000 ms left gives INT_MAX, not a wrapped negative.
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void ClockSleepMs(long ms, const volatile sig_atomic_t *stop) {
    if (ms <= 0) {
        return;
    }
    // 1500 ms splits into 1 s and 500000000 ns, since nanosleep rejects a tv_nsec of a full
    // second.
    struct timespec left = {static_cast<time_t>(ms / 1000), (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        if (stop != nullptr && *stop != 0) {
            return;
        }
    }
}
