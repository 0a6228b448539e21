// SPDX-License-Identifier: MIT
#include "wiring/wiring.h"

#include "port/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

const long kSettleMs = 400; // after the last step, for its change to be seen
const size_t kReadBytes = 256;

// The inputs in the listener's order, with their names.
const struct {
    // An entry's position is its index into WiringSeen::inputs, so WiringWatch and WiringMapOf
    // must walk the table alike. Raising kWiringInputs without adding a row would leave an entry
    // with no line bit and a null name.
    unsigned line;
    const char *name;
} kInputs[kWiringInputs] = {
    {kPortCts, "CTS"}, {kPortDsr, "DSR"}, {kPortDcd, "DCD"}, {kPortRi, "RI"}};

// The monotonic clock in milliseconds, as the steps are timed.
long NowMs() {
    return static_cast<long>(ClockNowMs());
}

// Sleeps until at_ms (NowMs), through signals.
void SleepUntilMs(long at_ms) {
    // The deadline is absolute: time spent since the last call shortens this wait, so delays don't
    // add up from step to step.
    ClockSleepMs(at_ms - NowMs());
}

// Makes one step: 0, or -1 with errno.
int Step(const Port &port, const WiringStep &step) {
    switch (step.output) {
    case WiringOutput::kTx:
        // Leaves out the terminating NUL, so the 8 bytes of the mark go out of a 9-byte array.
        return PortWrite(port, kWiringMark, sizeof kWiringMark - 1);
    case WiringOutput::kRts:
        return step.on ? PortLinesRaise(port, kPortRts) : PortLinesDrop(port, kPortRts);
    case WiringOutput::kDtr:
        return step.on ? PortLinesRaise(port, kPortDtr) : PortLinesDrop(port, kPortDtr);
    }
    return 0;
}

// The names of the inputs among lines, joined by ", ", into out.
void Names(unsigned lines, char *out, size_t size) {
    out[0] = '\0';
    for (const auto &input : kInputs) {
        if ((lines & input.line) != 0) {
            // The used length is measured anew each time. A full buffer still leaves one byte for
            // the NUL, so size - used stays at least 1 and later names are dropped.
            const size_t used = strlen(out);
            snprintf(out + used, size - used, "%s%s", used != 0 ? ", " : "", input.name);
        }
    }
}

// Appends text to out, "; " first unless out is empty or at a line's start.
void Part(char *out, size_t size, const char *text) {
    const size_t used = strlen(out);
    const bool first = used == 0 || out[used - 1] == '\n';
    snprintf(out + used, size - used, "%s%s", first ? "" : "; ", text);
}

// Ends the line out is at.
void EndLine(char *out, size_t size) {
    const size_t used = strlen(out);
    snprintf(out + used, size - used, "\n");
}

} // namespace

WiringSent WiringSend(const Port &port, void (*made)(const WiringStep &step, void *arg),
                      void *arg) {
    WiringSent sent;
    long next_ms = NowMs();
    for (size_t i = 0; i < kWiringStepCount; ++i) {
        SleepUntilMs(next_ms);
        if (Step(port, kWiringSteps[i]) != 0) {
            // Copies errno before another call can change it. If RTS off fails, stepped is 1: the
            // TX step counts, the failed one doesn't, and made isn't called for it.
            sent.error = errno;
            return sent;
        }
        // Draining counts towards the TX step's own 200 ms, since the time of RTS off is already
        // fixed by next_ms.
        if (kWiringSteps[i].output == WiringOutput::kTx) {
            PortDrain(port);
        }
        ++sent.stepped;
        made(kWiringSteps[i], arg);
        next_ms += kWiringStepMs;
    }
    // Holds the last step for its full time too, so a caller that closes the port on return
    // doesn't cut DTR on short.
    SleepUntilMs(next_ms);
    return sent;
}

WiringSeen WiringWatch(const Port &port, long wait_ms, const volatile sig_atomic_t *stop) {
    WiringSeen seen;
    const long start_ms = NowMs();
    unsigned was = 0;
    // Without a first reading there is nothing to compare with, so the lines are left alone for
    // the whole watch and only RX is observed.
    if (PortLinesGet(port, &was) != 0) {
        seen.lines = false;
        seen.lines_error = errno;
    }
    for (int i = 0; i < kWiringInputs; ++i) {
        seen.inputs[i].on_at_start = (was & kInputs[i].line) != 0;
    }
    // Holds 17 bytes and a NUL, more than the 8 of the mark, so a mark split between two reads is
    // still found.
    char window[2 * sizeof kWiringMark] = {}; // the last bytes received, for the mark
    size_t held = 0;
    long end_ms = start_ms + wait_ms;
    bool timed = false; // end_ms is the end of the steps
    for (long at_ms = start_ms; NowMs() < end_ms && *stop == 0; at_ms += kWiringSampleMs) {
        SleepUntilMs(at_ms);
        // Taken once per pass, so bytes and line changes found in the same sample get the same
        // time.
        const long now_ms = NowMs() - start_ms;
        char buf[kReadBytes];
        const ssize_t len = PortRead(port, buf, sizeof buf);
        // Having no data yet or being interrupted by a signal is no failure: the pass goes on to
        // look at the lines.
        if (len < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            seen.error = errno;
            break;
        }
        for (ssize_t i = 0; i < len; ++i) {
            if (held == sizeof window - 1) {
                memmove(window, window + 1, held - 1);
                --held;
            }
            window[held++] = buf[i];
            window[held] = '\0';
            seen.rx_marked = seen.rx_marked || strstr(window, kWiringMark) != nullptr;
        }
        // Asked on each pass until true, then kept, because the sender may open the port after the
        // watch starts and close it before the end.
        seen.same_port = seen.same_port || PortSharedWithPartner(port, PortRole::kReceiver);
        if (len > 0 && !seen.rx) {
            seen.rx = true;
            seen.rx_ms = now_ms;
        }
        unsigned now = was;
        if (seen.lines && PortLinesGet(port, &now) == 0) {
            for (int i = 0; i < kWiringInputs; ++i) {
                WiringInput &input = seen.inputs[i];
                // Only the first change counts: RTS off and RTS on both flip CTS, and the first is
                // enough to place it.
                if (((now ^ was) & kInputs[i].line) != 0 && !input.changed) {
                    input.changed = true;
                    input.first_change_ms = now_ms;
                }
            }
            // Moves on only after a successful reading, so after a failed one the next compares
            // with the last known state.
            was = now;
        }
        if (timed) {
            continue;
        }
        // From the first thing seen: the steps' start, and their end.
        long steps_ms = seen.rx ? seen.rx_ms : -1;
        const auto changed = std::find_if(std::begin(seen.inputs), std::end(seen.inputs),
                                          [](const WiringInput &input) { return input.changed; });
        if (steps_ms < 0 && changed != std::end(seen.inputs)) {
            steps_ms = changed->first_change_ms - kWiringStepMs;
        }
        if (steps_ms >= 0 || seen.rx) {
            // Replaces the wait limit with the end of the steps. A first byte at 3000 ms gives
            // 3000 + 5 * 200 + 400 = 4400 ms; with no byte, a first change at 3200 ms gives the
            // same end.
            end_ms = start_ms + steps_ms + static_cast<long>(kWiringStepCount) * kWiringStepMs +
                     kSettleMs;
            timed = true;
        }
    }
    return seen;
}

WiringMap WiringMapOf(const WiringSeen &seen) {
    WiringMap map;
    map.tx = seen.rx;
    // The steps' start: the first byte, else a step before the first change.
    long start_ms = seen.rx ? seen.rx_ms : -1;
    for (const WiringInput &input : seen.inputs) {
        const long from_ms = input.first_change_ms - kWiringStepMs;
        // Inputs set the start only when no byte came; the earliest change then counts as RTS
        // going off, one step after the start.
        if (!seen.rx && input.changed && (start_ms < 0 || from_ms < start_ms)) {
            start_ms = from_ms;
        }
    }
    bool changed = false;
    for (int i = 0; i < kWiringInputs; ++i) {
        const WiringInput &input = seen.inputs[i];
        const unsigned line = kInputs[i].line;
        if (!input.changed) {
            (input.on_at_start ? map.always_on : map.always_off) |= line;
            continue;
        }
        changed = true;
        // The step its first change falls in, to the nearest.
        const long step = (input.first_change_ms - start_ms + kWiringStepMs / 2) / kWiringStepMs;
        // These numbers are indexes into kWiringSteps, so reordering that table means changing
        // them here. Step 0 is TX, which moves no line, so a change there or after step 4 goes to
        // on_its_own.
        if (step == 1 || step == 2) {
            map.by_rts |= line;
        } else if (step == 3 || step == 4) {
            map.by_dtr |= line;
        } else {
            map.on_its_own |= line;
        }
    }
    map.nothing = !seen.rx && !changed;
    if (!seen.lines) {
        return map; // no cable can be told by TX alone
    } else if (map.tx && (map.by_rts & kPortCts) != 0 && (map.by_dtr & kPortDsr) != 0) {
        // Both cables drive the inputs alike; only the sender holding the same port tells them
        // apart. DCD or RI being driven as well doesn't matter.
        map.cable = seen.same_port ? WiringCable::kLoopbackPlug : WiringCable::kNullModemFull;
    } else if (map.tx && map.by_rts == 0 && map.by_dtr == 0 && !seen.same_port) {
        map.cable = WiringCable::kNullModemBare;
    }
    return map;
}

void WiringDescribe(const WiringSeen &seen, const WiringMap &map, char *out, size_t size) {
    out[0] = '\0';
    if (map.nothing) {
        snprintf(out, size,
                 "nothing arrived and no input changed: no cable, or a straight-through one\n");
        return;
    }
    char names[64];
    char part[96];
    Part(out, size, map.tx ? "TX → RX" : "TX → nothing");
    const struct {
        const char *output;
        unsigned inputs;
    } driven[] = {{"RTS", map.by_rts}, {"DTR", map.by_dtr}};
    for (const auto &output : driven) {
        // Unread lines look like inputs that stayed off, and the map lists them in always_off, so
        // nothing may be reported from them.
        if (!seen.lines) {
            break;
        }
        Names(output.inputs, names, sizeof names);
        snprintf(part, sizeof part, "%s → %s", output.output,
                 output.inputs != 0 ? names : "nothing");
        Part(out, size, part);
    }
    const unsigned undriven = map.always_on | map.always_off;
    if (seen.lines && undriven != 0) {
        Names(undriven, names, sizeof names);
        snprintf(part, sizeof part, "%s not driven", names);
        Part(out, size, part);
    }
    if (map.on_its_own != 0) {
        Names(map.on_its_own, names, sizeof names);
        snprintf(part, sizeof part, "%s changed on %s own", names,
                 (map.on_its_own & (map.on_its_own - 1)) != 0 ? "their" : "its");
        Part(out, size, part);
    }
    EndLine(out, size);
    if (seen.rx && !seen.rx_marked) {
        // The text brings its own line end, so the next part starts without "; ".
        Part(out, size, "RX: bytes arrived, but not the ones sent: check the line settings\n");
    }
    if (seen.lines && undriven != 0) {
        for (const auto &input : kInputs) {
            if ((undriven & input.line) != 0) {
                snprintf(part, sizeof part, "%s always %s", input.name,
                         (map.always_on & input.line) != 0 ? "on" : "off");
                Part(out, size, part);
            }
        }
        EndLine(out, size);
    }
    const char *cable = map.cable == WiringCable::kNullModemFull ? "null-modem with full handshake"
                        : map.cable == WiringCable::kNullModemBare ? "null-modem without handshake"
                        : map.cable == WiringCable::kLoopbackPlug  ? "a loopback plug"
                                                                   : nullptr;
    if (cable != nullptr) {
        snprintf(part, sizeof part, "cable: %s\n", cable);
        Part(out, size, part);
    }
}
