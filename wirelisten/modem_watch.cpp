// SPDX-License-Identifier: MIT
#include "wirelisten/modem_watch.h"

#include "port/clock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const long kCloseStepMs = 10; // between the wake signals that end the thread
const int kEmptyWakes = 100;  // waits in a row that end with nothing changed: the driver
                              // cannot wait after all, and the thread ends
const int kCountTries = 3;    // reads of the counts around the lines, for a steady pair
const unsigned long kCountWrap = 0xffffffffUL; // the kernel's counts are 32 bits

const struct {
    unsigned line;
    const char *name;
} kShown[] = {{kPortCts, "CTS"}, {kPortDsr, "DSR"}, {kPortDcd, "DCD"}, {kPortRi, "RI"}};

unsigned long Sum(const PortLineChanges &changes) {
    return changes.cts + changes.dsr + changes.dcd + changes.ri;
}

unsigned Count(unsigned bits) {
    unsigned count = 0;
    for (; bits != 0; bits &= bits - 1) {
        ++count;
    }
    return count;
}

void NoAction(int) {}

// Reads the lines, and the counts around them until they stand still: false when the
// lines cannot be read.
bool Read(const ModemWatch &watch, unsigned *lines, PortLineChanges *changes, bool *counting) {
    PortLineChanges before;
    *counting = PortLinesChanges(watch.port, &before);
    for (int i = 0; i < kCountTries; ++i) {
        if (PortLinesGet(watch.port, lines) != 0) {
            return false;
        }
        if (!*counting || !PortLinesChanges(watch.port, changes)) {
            *counting = false;
            break;
        }
        if (memcmp(&before, changes, sizeof before) == 0) {
            break;
        }
        before = *changes;
    }
    *lines &= kPortInputs;
    return true;
}

// Compares and shows under the lock: whether anything moved.
bool Look(ModemWatch &watch) {
    pthread_mutex_lock(&watch.lock);
    unsigned lines = 0;
    PortLineChanges changes;
    bool counting = false;
    bool moved = false;
    if (watch.open && Read(watch, &lines, &changes, &counting)) {
        const unsigned long counted =
            counting && watch.counting ? (Sum(changes) - Sum(watch.changes)) & kCountWrap : 0;
        const unsigned long shown = Count(lines ^ watch.lines);
        moved = lines != watch.lines || counted > shown;
        if (moved) {
            char text[kModemLineBytes];
            ModemLineText(lines, counted, shown, text, sizeof text);
            watch.show(text, watch.arg);
        }
        watch.lines = lines;
        watch.changes = changes;
        watch.counting = counting;
    }
    pthread_mutex_unlock(&watch.lock);
    return moved;
}

void *Watch(void *arg) {
    ModemWatch &watch = *static_cast<ModemWatch *>(arg);
    int empty_wakes = 0;
    while (!watch.stop.load() && empty_wakes < kEmptyWakes) {
        if (PortLinesWait(watch.port, kPortInputs) != 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // it cannot wait (the checks after the reader's waits go on), or hung up
        }
        empty_wakes = Look(watch) ? 0 : empty_wakes + 1;
    }
    watch.ended.store(true);
    return nullptr;
}

} // namespace

void ModemLineText(unsigned lines, unsigned long changes, unsigned long shown, char *out,
                   size_t size) {
    size_t used = static_cast<size_t>(snprintf(out, size, "modem:"));
    for (const auto &line : kShown) {
        used += static_cast<size_t>(snprintf(out + used, used < size ? size - used : 0, "%s %s %s",
                                             used > 6 ? "," : "", line.name,
                                             (lines & line.line) != 0 ? "on" : "off"));
    }
    if (changes > shown && used < size) {
        snprintf(out + used, size - used, " (%lu change%s)", changes, changes == 1 ? "" : "s");
    }
}

int ModemWatchOpen(ModemWatch *watch, const Port &port, void (*show)(const char *, void *),
                   void *arg) {
    pthread_mutex_lock(&watch->lock);
    watch->port = port;
    watch->show = show;
    watch->arg = arg;
    watch->stop.store(false);
    watch->ended.store(false);
    watch->open = Read(*watch, &watch->lines, &watch->changes, &watch->counting);
    const int error = errno;
    if (watch->open) {
        char text[kModemLineBytes];
        ModemLineText(watch->lines, 0, 0, text, sizeof text);
        show(text, arg);
    }
    pthread_mutex_unlock(&watch->lock);
    if (!watch->open) {
        errno = error;
        return -1;
    }
    struct sigaction wake;
    memset(&wake, 0, sizeof wake);
    wake.sa_handler = NoAction; // no SA_RESTART: the wait ends with EINTR
    sigemptyset(&wake.sa_mask);
    sigaction(kModemWakeSignal, &wake, nullptr);
    // Every signal held off on the thread but the wake signal, from its first instruction.
    sigset_t all, kept;
    sigfillset(&all);
    sigdelset(&all, kModemWakeSignal);
    pthread_sigmask(SIG_SETMASK, &all, &kept);
    watch->running = pthread_create(&watch->thread, nullptr, Watch, watch) == 0;
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    return 0;
}

void ModemWatchCheck(ModemWatch *watch) {
    if (watch->open) {
        Look(*watch);
    }
}

void ModemWatchClose(ModemWatch *watch) {
    if (watch->running) {
        watch->stop.store(true);
        // Again and again: one that comes before the thread is back in its wait is lost.
        while (!watch->ended.load()) {
            pthread_kill(watch->thread, kModemWakeSignal);
            ClockSleepMs(kCloseStepMs);
        }
        pthread_join(watch->thread, nullptr);
        watch->running = false;
    }
    pthread_mutex_lock(&watch->lock);
    watch->open = false;
    pthread_mutex_unlock(&watch->lock);
}

void ModemWatchShield() {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, kModemWakeSignal);
    pthread_sigmask(SIG_BLOCK, &wake, nullptr);
}
