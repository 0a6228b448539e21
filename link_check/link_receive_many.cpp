// SPDX-License-Identifier: MIT
// link_receive_many.cpp - the receiving end of the link test on several ports: one loop
// with one poll over every port, each port its own run (link_run.h), until every run has
// ended; then a summary a port, or a table on a terminal, and the total.
#include "link_check/link_receiver.h"

#include "console/await_port.h"
#include "console/console.h"
#include "link_check/link_ports.h"
#include "link_check/link_report.h"
#include "link_check/link_run.h"
#include "port/clock.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <poll.h>
#include <unistd.h>

namespace {

const uint64_t kRetryNs = kRunSecondNs / 5; // -r: how often a port that is gone is looked for
const size_t kFaultBytes = 192;
const size_t kLineBytes = 512;  // a redrawn line, at the most
const int kPastLimitStatus = 1; // a port's descriptor past the limit: as ConsoleAwaitPort

// One port's run and what the loop keeps beside it.
struct Slot {
    Run run;
    LinkPort *port = nullptr;
    bool done = false;           // its run has ended
    bool opened = false;         // it was open at some time
    const char *fault = nullptr; // why it fails beside its counts
    char fault_text[kFaultBytes] = "";
    uint64_t next_try_ns = 0; // -r, while it is gone: the next look
    uint64_t gone_ns = 0;     // when it went
    TestCounts stamped;       // the counts the last stamp told
    unsigned long errors_stamped = 0;
    char source[kLinkSourceTextBytes] = "";
    char expected[kLinkSourceTextBytes] = "";
    bool crossed = false;
    size_t poll_at = 0;  // its entries in the loop's poll, from poll_at
    bool polled = false; // in this poll
    short events = 0;    // what they wait for
};

// The receiver of several ports.
struct Many {
    const LinkReceiving *how = nullptr;
    Slot *slots = nullptr;
    size_t count = 0;
    uint32_t own_boot = 0;
    const char *const *devices = nullptr;
    size_t drawn = 0;             // lines of the redrawn block on the terminal now
    unsigned long said = 0;       // lines said on standard error beside the runs'
    unsigned long said_drawn = 0; // all of them, when the block was last drawn
};

void Fail(Slot &slot, const char *format, const char *why) {
    snprintf(slot.fault_text, sizeof slot.fault_text, format, why);
    slot.fault = slot.fault_text;
}

// Ends a port's run: what is held is judged.
void End(Slot &slot, bool cut) {
    RunJudge(slot.run, cut);
    slot.done = true;
}

// The line errors of a port, added up.
unsigned long LineErrorsOf(const Slot &slot) {
    const PortCounts &e = slot.run.line.errors;
    return e.framing + e.parity + e.overrun + e.buffer_overrun + e.brk;
}

// Says on standard error, with the time of day, what errors a port's counts gained
// since the last time it said so: "wirelisten: PORT: 2027-01-04 03:12:07: lost 12,
// damaged 1".
void Stamp(Many &many, Slot &slot) {
    const TestCounts &c = slot.run.tally.counts;
    const TestCounts &was = slot.stamped;
    const unsigned long errors = LineErrorsOf(slot);
    const uint64_t grew[] = {c.lost - was.lost,
                             c.duplicated - was.duplicated,
                             c.reordered - was.reordered,
                             c.damaged - was.damaged,
                             c.stray_bytes - was.stray_bytes,
                             errors > slot.errors_stamped ? errors - slot.errors_stamped : 0};
    const char *const names[] = {"lost",    "duplicated",  "reordered",
                                 "damaged", "stray bytes", "line errors"};
    bool any = false;
    for (uint64_t g : grew) {
        any = any || g != 0;
    }
    if (!any) {
        return;
    }
    char clock[32];
    LinkWallClock(clock, sizeof clock);
    many.said++;
    fprintf(stderr, "%s: %s: %s:", many.how->program, slot.run.device, clock);
    const char *comma = " ";
    for (size_t k = 0; k < sizeof grew / sizeof grew[0]; ++k) {
        if (grew[k] != 0) {
            fprintf(stderr, "%s%s %" PRIu64, comma, names[k], grew[k]);
            comma = ", ";
        }
    }
    fputc('\n', stderr);
    slot.stamped = c;
    slot.errors_stamped = errors;
}

// A port's short line for the redrawn block: "PORT  12 s: good 1380, lost 0, ...".
void ShortLine(const Slot &slot, uint64_t now_ns, char *out, size_t size) {
    const Run &run = slot.run;
    const TestCounts &c = run.tally.counts;
    const double seconds = static_cast<double>(now_ns - run.start_ns) / 1e9;
    if (!PortIsOpen(*run.port) && !slot.done) {
        snprintf(out, size, "%s  %.0f s: waiting for the port", run.device, seconds);
    } else if (!run.tally.started && !slot.done) {
        snprintf(out, size, "%s  %.0f s: waiting for test blocks", run.device, seconds);
    } else if (slot.done && slot.fault != nullptr) {
        snprintf(out, size, "%s  %.0f s: ended: %s", run.device, seconds, slot.fault);
    } else {
        snprintf(out, size,
                 "%s  %.0f s: %sgood %" PRIu64 ", lost %" PRIu64 ", duplicated %" PRIu64
                 ", reordered %" PRIu64 ", damaged %" PRIu64 ", stray %" PRIu64 "; %.0f bytes/s",
                 run.device, seconds, slot.done ? "ended: " : "", c.good, c.lost, c.duplicated,
                 c.reordered, c.damaged, c.stray_bytes, run.line.bytes_per_second);
    }
}

// On a terminal: the block of one line a port drawn again where it was, or anew below
// what standard error said since.
void Redraw(Many &many, uint64_t now_ns) {
    unsigned long said = many.said;
    for (size_t i = 0; i < many.count; ++i) {
        said += many.slots[i].run.said;
    }
    const bool fresh = said != many.said_drawn;
    many.said_drawn = said;
    if (many.drawn != 0 && !fresh) {
        ConsoleDrawAbove(many.drawn);
    }
    for (size_t i = 0; i < many.count; ++i) {
        char line[kLineBytes];
        ShortLine(many.slots[i], now_ns, line, sizeof line);
        ConsoleDrawLine(line, true);
    }
    many.drawn = many.count;
    ConsoleFlushOrEnd();
}

// An interval: a line for each port that counts, redrawn on a terminal, and the errors
// each port gained said with the time.
void Interval(Many &many, uint64_t now_ns) {
    for (size_t i = 0; i < many.count; ++i) {
        Slot &slot = many.slots[i];
        if (slot.done || !slot.run.tally.started) {
            continue;
        }
        RunReport(slot.run, now_ns, false, !many.how->table);
        Stamp(many, slot);
    }
    if (many.how->table) {
        Redraw(many, now_ns);
    }
}

// -r: looks for a port that is gone, once its time has come, and takes it up again.
void TryAgain(Many &many, Slot &slot, uint64_t now_ns) {
    LinkPort &port = *slot.port;
    if (slot.done || PortIsOpen(port.port) || now_ns < slot.next_try_ns) {
        return;
    }
    slot.next_try_ns = now_ns + kRetryNs;
    const PortOutcome outcome =
        ConsoleTryPort(many.how->program, port.request, false, &port.said, &port.port);
    if (outcome == PortOutcome::kPastLimit) {
        exit(kPastLimitStatus);
    } else if (outcome != PortOutcome::kReady) {
        return;
    }
    LineErrorsStart(&port.errors, port.port);
    slot.opened = true;
    if (slot.gone_ns != 0) {
        char after[64];
        snprintf(after, sizeof after, "open again after %.1f s",
                 static_cast<double>(now_ns - slot.gone_ns) / 1e9);
        RunSay(slot.run, after);
    }
}

// Whether a port's run is to end now; a port that no block has reached ends once every
// other port has been silent as long as a port that went silent does.
bool Due(const Many &many, const Slot &slot, uint64_t now_ns, uint64_t *end_ns) {
    uint64_t end = RunEndBy(slot.run);
    if (!slot.run.tally.started && many.how->seconds <= 0) {
        uint64_t last = 0;
        for (size_t i = 0; i < many.count; ++i) {
            const uint64_t at = many.slots[i].run.tally.last_block_ns;
            last = at > last ? at : last;
        }
        end = last != 0 ? last + kRunSilenceNs : 0;
    }
    *end_ns = end;
    return end != 0 && now_ns >= end;
}

// A read of one port, and what it means for its run.
void Take(Many &many, Slot &slot, bool *stopped, bool *broken) {
    const char *why = nullptr;
    const RunRead read = RunReadOnce(slot.run, &why);
    if (read == RunRead::kStopped) {
        *stopped = true;
    } else if (read == RunRead::kLogFailed) {
        *broken = true;
    } else if (read == RunRead::kReflectFailed) {
        Fail(slot, "a block could not go back: %s",
             PortFailure(slot.port->port, slot.run.reflect_error));
        End(slot, false);
    } else if (read == RunRead::kOtherSettings) {
        End(slot, true); // a block still arriving is cut by this end, not damaged
    } else if (read == RunRead::kGone && !many.how->reconnect) {
        RunSay(slot.run, why);
        Fail(slot, "the port went: %s", why);
        End(slot, false);
        PortClose(&slot.port->port); // and its locks
    } else if (read == RunRead::kGone) {
        RunSay(slot.run, why);
        many.said++;
        fprintf(stderr, "%s: %s: waiting for the port\n", many.how->program, slot.run.device);
        PortClose(&slot.port->port);
        slot.run.hold.at = slot.run.hold.len = 0; // what waited to go back went with it
        slot.run.readable_yet_empty = 0;
        slot.gone_ns = ClockNowNs();
        slot.next_try_ns = slot.gone_ns + kRetryNs;
    }
}

// The source of a port, and whether it was crossed, for its summary.
void Sources(const Many &many, Slot &slot) {
    if (slot.run.tally.aside) {
        LinkSourcesForget(&slot.run.sources, slot.run.tally.aside_run);
    }
    if (slot.fault == nullptr && !PortIsOpen(slot.port->port)) {
        // -r, and the port not back by the end
        Fail(slot, "%s",
             slot.opened ? "the port went, and was not back by the end"
                         : "the port could not be opened");
    }
    LinkSourcesText(slot.run.sources, many.own_boot, slot.source, sizeof slot.source);
    bool fails = false;
    slot.crossed = LinkCrossed(slot.run.sources, slot.run.device, slot.port->expected, many.devices,
                               many.count, many.own_boot, &fails);
    if (slot.crossed && slot.port->expected != nullptr) {
        snprintf(slot.expected, sizeof slot.expected, "%s", slot.port->expected);
    } else if (slot.crossed) {
        snprintf(slot.expected, sizeof slot.expected, "%s", slot.run.device);
    }
    if (fails && slot.fault == nullptr) {
        Fail(slot, "not fed by %s", slot.port->expected);
    }
}

// The end: a summary a port (a table on a terminal), the total, and each port's end.
bool Summaries(Many &many, LinkPortEnd *ends) {
    const uint64_t now = ClockNowNs();
    LinkTotal total;
    static LinkTableRow rows[kLinkMostPorts];
    static char arrows[kLinkMostPorts][kLinkSourceTextBytes + 8];
    for (size_t i = 0; i < many.count; ++i) {
        Slot &slot = many.slots[i];
        Stamp(many, slot); // what the end judged
        Sources(many, slot);
        TestReportLine &line = slot.run.line;
        line.source = slot.source;
        line.crossed = slot.crossed;
        line.expected = slot.crossed ? slot.expected : nullptr;
        line.fault = slot.fault;
        const bool passed = TestReportPassed(slot.run.tally, line);
        RunReport(slot.run, now, true, !many.how->table);
        LinkTotalAdd(&total, slot.run.tally.counts, passed);
        snprintf(arrows[i], sizeof arrows[i], "%s%s", slot.source[0] != '\0' ? "\xe2\x86\x90 " : "",
                 slot.source);
        rows[i].port = slot.run.device;
        rows[i].source = arrows[i];
        rows[i].passed = passed;
        rows[i].counts = slot.run.tally.counts;
        rows[i].note = slot.fault != nullptr ? slot.fault : slot.crossed ? "crossed" : "";
        LinkPortEnd &end = ends[i];
        end.passed = passed;
        end.opened = slot.opened;
        end.gone = slot.opened && !PortIsOpen(slot.port->port);
        end.fault = slot.fault;
        snprintf(end.source, sizeof end.source, "%s", slot.source);
        end.counts = slot.run.tally.counts;
        end.seconds = static_cast<double>(now - slot.run.start_ns) / 1e9;
    }
    if (many.how->table) {
        LinkTableWrite(rows, many.count, total, stdout);
    } else {
        LinkTotalWrite(total, many.how->json, stdout);
    }
    ConsoleFlushOrEnd();
    return total.failed == 0;
}

// The ports' runs, each built in its slot as the run starts: storage never touched costs
// no memory.
alignas(Slot) unsigned char slot_storage[kLinkMostPorts][sizeof(Slot)];

// The run of port i, built afresh in its slot.
Slot *NewSlot(size_t i) {
    void *place = slot_storage[i];
    return new (place) Slot();
}

} // namespace

LinkReceived LinkReceiveMany(const LinkReceiving &how, LinkPort *ports, size_t count,
                             LinkPortEnd *ends) {
    static const char *devices[kLinkMostPorts];
    static struct pollfd entries[kLinkMostPorts * kPortPollEntries];
    Slot *const slots = NewSlot(0);
    for (size_t i = 1; i < count; ++i) {
        (void)NewSlot(i);
    }
    Many many;
    many.how = &how;
    many.slots = slots;
    many.count = count;
    many.own_boot = TestBootTag();
    many.devices = devices;
    for (size_t i = 0; i < count; ++i) {
        Slot &slot = slots[i];
        devices[i] = ports[i].device;
        slot.port = &ports[i];
        RunStart(&slot.run, how, ports[i].device, &ports[i].port, &ports[i].errors);
        slot.run.index = i;
        slot.run.many = true;
        slot.run.line.port = ports[i].device;
        slot.opened = PortIsOpen(ports[i].port);
        if (!slot.opened && !how.reconnect) {
            Fail(slot, "%s", "the port could not be opened");
            slot.done = true;
        } else if (!slot.opened) {
            many.said++;
            fprintf(stderr, "%s: %s: waiting for the port\n", how.program, ports[i].device);
        }
    }
    const uint64_t interval_ns = RunIntervalNs(how);
    uint64_t next_tick_ns = ClockNowNs() + interval_ns;
    bool stopped = false;
    bool broken = false;
    fprintf(stderr, "%s: waiting for test blocks on %zu port%s\n", how.program, count,
            count == 1 ? "" : "s");

    for (;;) {
        const uint64_t now = ClockNowNs();
        uint64_t wake_ns = next_tick_ns;
        bool all_done = true;
        for (size_t i = 0; i < count; ++i) {
            Slot &slot = slots[i];
            uint64_t end_ns = 0;
            const bool limit = how.seconds > 0 &&
                               now >= slot.run.start_ns + static_cast<uint64_t>(how.seconds * 1e9);
            if (!slot.done && (stopped || *how.stop != 0 || Due(many, slot, now, &end_ns))) {
                End(slot, stopped || *how.stop != 0 || limit);
            }
            all_done = all_done && slot.done;
            wake_ns = end_ns != 0 && end_ns < wake_ns && !slot.done ? end_ns : wake_ns;
            if (!slot.done && how.reconnect && !PortIsOpen(ports[i].port)) {
                TryAgain(many, slot, now);
                wake_ns = slot.next_try_ns < wake_ns ? slot.next_try_ns : wake_ns;
            }
        }
        if (broken) {
            return LinkReceived::kBroken;
        }
        if (all_done) {
            return Summaries(many, ends) ? LinkReceived::kPassed : LinkReceived::kFailed;
        }
        if (now >= next_tick_ns) {
            Interval(many, now);
            next_tick_ns += interval_ns * ((now - next_tick_ns) / interval_ns + 1);
            continue;
        }
        size_t used = 0;
        bool at_once = false;
        for (size_t i = 0; i < count; ++i) {
            Slot &slot = slots[i];
            slot.polled = false;
            if (slot.done || !PortIsOpen(ports[i].port)) {
                continue;
            }
            slot.events = static_cast<short>(POLLIN | (RunReflecting(slot.run) ? POLLOUT : 0));
            bool now_ready = false;
            slot.poll_at = used;
            slot.polled = true;
            used += PortPollEntries(ports[i].port, slot.events, &entries[used], &now_ready);
            at_once = at_once || now_ready;
        }
        const uint64_t wait_ms = wake_ns > now ? (wake_ns - now + 999999) / 1000000 : 0;
        const int timeout = at_once                    ? 0
                            : wait_ms > kRunMostWaitMs ? static_cast<int>(kRunMostWaitMs)
                                                       : static_cast<int>(wait_ms);
        if (poll(entries, used, timeout) < 0 && errno != EINTR) {
            fprintf(stderr, "%s: %s\n", how.program, strerror(errno));
            return LinkReceived::kBroken;
        }
        for (size_t i = 0; i < count && !stopped && !broken; ++i) {
            Slot &slot = slots[i];
            if (!slot.polled) {
                continue;
            }
            const short ready = PortPollReady(ports[i].port, slot.events, &entries[slot.poll_at]);
            if ((ready & POLLOUT) != 0) {
                ReflectSend(slot.run);
            }
            if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0) {
                Take(many, slot, &stopped, &broken);
            }
        }
    }
}
