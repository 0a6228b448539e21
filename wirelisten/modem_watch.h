// SPDX-License-Identifier: MIT
// modem_watch.h - wirelisten -m: the modem-control inputs of its port, shown at the open
// and at every change as one line:
//
//   modem: CTS on, DSR on, DCD off, RI off
//
// with " (N changes)" after it when the port's change counts (TIOCGICOUNT) say the
// lines moved more often than the lines shown tell, as a pulse too short to be seen.
// Changes are waited for on a thread of their own (PortLinesWait), so an idle line adds
// no wake-up; the reader compares the lines again after every wait of its own
// (ModemWatchCheck), for drivers that cannot wait. The thread ends by itself when the
// port cannot wait or hangs up; ModemWatchClose ends it before the port is given back,
// and the end of the process ends it otherwise. It holds every signal off but
// kModemWakeSignal, which only ModemWatchClose sends it.
#ifndef MODEM_WATCH_H
#define MODEM_WATCH_H

#include "port/port.h"

#include <pthread.h>
#include <signal.h>
#include <stddef.h>

#include <atomic>

inline constexpr int kModemWakeSignal = SIGURG; // ignored by default; only the watch's
inline constexpr size_t kModemLineBytes = 96;

struct ModemWatch {
    Port port;
    bool open = false; // the lines were read at the open
    unsigned lines = 0;
    bool counting = false;
    PortLineChanges changes;
    // Shows one line (without its newline), as the program prints it.
    void (*show)(const char *line, void *arg) = nullptr;
    void *arg = nullptr;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER; // the fields above, and show
    pthread_t thread{};
    bool running = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
};

// "modem: CTS on, DSR on, DCD off, RI off" for the inputs among lines, with " (N
// changes)" when changes is more than shown, into out.
void ModemLineText(unsigned lines, unsigned long changes, unsigned long shown, char *out,
                   size_t size);

// Reads port's lines, shows them, and starts the thread: 0, or -1 with errno (ENOTTY,
// EINVAL: the port has no modem-control lines) when nothing was shown or started.
int ModemWatchOpen(ModemWatch *watch, const Port &port, void (*show)(const char *, void *),
                   void *arg);

// Compares the lines with those last shown, and shows them when they moved.
void ModemWatchCheck(ModemWatch *watch);

// Ends the thread, and forgets the port.
void ModemWatchClose(ModemWatch *watch);

// Holds kModemWakeSignal off in the calling thread, so one sent to the process from
// outside never interrupts its waits.
void ModemWatchShield();

#endif
