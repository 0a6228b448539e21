// SPDX-License-Identifier: MIT
// link_receiver.cpp - the receiving end of the link test: one loop that waits, reads,
// counts and reports until the run ends.
#include "link_check/link_receiver.h"

#include "console/console.h"
#include "console/log_file.h"
#include "link_check/link_block.h"
#include "link_check/link_report.h"
#include "link_check/link_tally.h"
#include "port/clock.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <poll.h>

namespace {

const size_t kReadBytes = 4096; // the most one read takes in
const uint64_t kSecondNs = 1000000000ULL;
const uint64_t kEndGraceNs = kSecondNs;     // after the end block, at least
const int kEndGraceBlocks = 10;             // block times, where that is longer
const uint64_t kSilenceNs = 10 * kSecondNs; // without --seconds, after the last block
const uint64_t kMostWaitMs = 1000000000;    // one wait, at the longest
const uint64_t kAtOnceNs = kSecondNs / 10;  // one run right after another, at the longest
const int kStopSeenMs = 1000;           // a stop that came just before a wait with no end is seen
                                        // by then
const size_t kReflectHoldBytes = 65536; // --reflect: what waits to go back, at the most

// --reflect: the blocks that wait to go back out of the port, in the order they came.
// Bytes from at to len are still to go.
struct ReflectHold {
    uint8_t bytes[kReflectHoldBytes];
    size_t at = 0;
    size_t len = 0;
    uint64_t not_reflected = 0; // blocks that found no room, and were dropped
};

// A run: the port, the tally, its clock and what its report lines need beside the tally.
struct Run {
    const LinkReceiving *how = nullptr;
    Port *port = nullptr;
    LineErrors *errors = nullptr;
    TestTally tally;
    uint64_t start_ns = 0;
    uint64_t counted_from_ns = 0; // the tally's first block, where the intervals start
    uint64_t good_at_interval = 0;
    uint64_t interval_ns = 0;
    uint32_t runs_said = 0;
    uint64_t aside_said = 0;
    TestReportLine line;
    ReflectHold hold;
    bool reflect_failed = false; // a block could not go back: the run ends
    int reflect_error = 0;       // and why
};

// Says why on standard error: "<program>: <device>: <why>".
void Say(const Run &run, const char *why) {
    fprintf(stderr, "%s: %s: %s\n", run.how->program, run.how->device, why);
}

// --reflect: sends what the port takes now of what waits to go back, and never waits
// for it. Once the port has failed, nothing more is written.
void ReflectSend(Run &run) {
    ReflectHold &hold = run.hold;
    while (hold.at < hold.len && !run.reflect_failed) {
        const ssize_t n = PortWriteSome(*run.port, hold.bytes + hold.at, hold.len - hold.at);
        if (n > 0) {
            hold.at += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return; // the port takes nothing now: the loop waits for it beside the reads
        } else {
            run.reflect_failed = true;
            run.reflect_error = n == 0 ? EIO : errno;
        }
    }
    if (hold.at == hold.len) {
        hold.at = hold.len = 0;
    }
}

// --reflect: len bytes of an intact block join what waits to go back, and as much as
// the port takes goes at once. A block that does not fit is dropped whole and counted:
// the far end counts it as lost.
void ReflectHoldBlock(Run &run, const uint8_t *wire, size_t len) {
    ReflectHold &hold = run.hold;
    if (run.reflect_failed) {
        return;
    }
    if (hold.len + len > sizeof hold.bytes && hold.at != 0) {
        memmove(hold.bytes, hold.bytes + hold.at, hold.len - hold.at);
        hold.len -= hold.at;
        hold.at = 0;
    }
    if (hold.len + len > sizeof hold.bytes) {
        hold.not_reflected++;
        return;
    }
    memcpy(hold.bytes + hold.len, wire, len);
    hold.len += len;
    ReflectSend(run);
}

// --reflect: an intact block goes back out of the port before it is counted.
void Reflect(const uint8_t *wire, size_t len, void *arg) {
    ReflectHoldBlock(*static_cast<Run *>(arg), wire, len);
}

// Waits up to timeout_ms for the port to be readable, or, while blocks wait to go back,
// to take more, and sends what it takes: as PortWait.
int WaitReadable(Run &run, int timeout_ms) {
    if (run.hold.at == run.hold.len || run.reflect_failed) {
        return PortWait(*run.port, timeout_ms);
    }
    const short events = POLLIN | POLLOUT;
    struct pollfd entries[kPortPollEntries];
    bool now = false;
    const size_t count = PortPollEntries(*run.port, events, entries, &now);
    const int polled = poll(entries, count, now ? 0 : timeout_ms);
    if (polled < 0) {
        return -1;
    }
    const short ready = PortPollReady(*run.port, events, entries);
    if ((ready & POLLOUT) != 0) {
        ReflectSend(run);
    }
    return (ready & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

// Writes a report line: an interval's, or the summary.
void Report(Run &run, uint64_t now_ns, bool summary) {
    TestReportLine &line = run.line;
    line.summary = summary;
    line.seconds = static_cast<double>(now_ns - run.start_ns) / 1e9;
    const uint64_t good = run.tally.counts.good;
    const uint64_t from_ns = summary ? run.tally.first_block_ns : run.interval_ns;
    const uint64_t blocks = summary ? good : good - run.good_at_interval;
    const uint64_t to_ns = summary ? run.tally.last_block_ns : now_ns;
    line.bytes_per_second = to_ns > from_ns && from_ns != 0
                                ? static_cast<double>(blocks * run.tally.settings.block_bytes) *
                                      1e9 / static_cast<double>(to_ns - from_ns)
                                : 0.0;
    line.counting = LineErrorsSince(*run.errors, *run.port, &line.errors);
    line.not_reflected = run.hold.not_reflected;
    TestReportWrite(run.tally, line, stdout);
    ConsoleFlushOrEnd();
    run.good_at_interval = good;
    run.interval_ns = now_ns;
    TestTallyNewInterval(&run.tally);
}

// Ends the run: what is held is judged, the summary written, and the verdict given. Where
// the receiver itself stopped (cut), a block still arriving is left out.
LinkReceived EndRun(Run &run, bool cut, uint64_t block_ns) {
    const uint64_t now = ClockNowNs();
    if (cut) {
        const uint64_t recent = 2 * block_ns > kSecondNs ? 2 * block_ns : kSecondNs;
        TestTallyLeaveOut(&run.tally, now > recent ? now - recent : 0);
    }
    TestTallyFlush(&run.tally, now);
    Report(run, now, true);
    return TestTallyPassed(run.tally) ? LinkReceived::kPassed : LinkReceived::kFailed;
}

// Says on standard error where counting started and where a new run began.
void SayRuns(Run &run) {
    const TestTally &tally = run.tally;
    if (tally.set_aside != run.aside_said) {
        fprintf(stderr, "%s: %s: %" PRIu64 " block%s of an earlier run set aside\n",
                run.how->program, run.how->device, tally.set_aside,
                tally.set_aside == 1 ? "" : "s");
        run.aside_said = tally.set_aside;
        run.runs_said = 0; // the count starts again
    }
    if (tally.runs == run.runs_said) {
        return;
    }
    if (run.runs_said == 0) {
        fprintf(stderr, "%s: %s: counting from block %" PRIu32 "\n", run.how->program,
                run.how->device, tally.first_sequence);
    } else {
        fprintf(stderr, "%s: %s: a new run (the sender started again); the last one %s\n",
                run.how->program, run.how->device,
                tally.runs_without_end != 0 ? "ended without its end block" : "had ended");
    }
    run.runs_said = tally.runs;
}

// What a block of other settings than this end's is told, in "8 data bits, XON and XOFF
// sent, 100 bytes a block".
void SaySettings(const TestSettings &settings, char *text, size_t size) {
    snprintf(text, size, "%u data bits, XON and XOFF %s, %zu bytes a block", settings.data_bits,
             settings.soft ? "left out" : "sent", settings.block_bytes);
}

// Says on standard error that the sender was given other settings than this end.
void SayOtherSettings(const Run &run) {
    char theirs[96];
    char ours[96];
    SaySettings(run.tally.theirs, theirs, sizeof theirs);
    SaySettings(run.tally.settings, ours, sizeof ours);
    fprintf(stderr,
            "%s: %s: the blocks are sent with other settings than this end's: %s, not %s "
            "(give both ends the same -d, -f and --block-bytes)\n",
            run.how->program, run.how->device, theirs, ours);
}

// When the run is to end, where nothing else comes first: the end block's grace, the
// --seconds limit, or the silence after the last block. 0: none yet.
uint64_t EndBy(const Run &run, uint64_t block_ns) {
    const TestTally &tally = run.tally;
    const double seconds = run.how->seconds;
    uint64_t end = seconds > 0 ? run.start_ns + static_cast<uint64_t>(seconds * 1e9) : 0;
    uint64_t by = 0;
    if (tally.ended) {
        const uint64_t grace =
            kEndGraceBlocks * block_ns > kEndGraceNs ? kEndGraceBlocks * block_ns : kEndGraceNs;
        by = tally.last_block_ns + grace;
    } else if (tally.started && seconds <= 0) {
        by = tally.last_block_ns + kSilenceNs;
    }
    if (by != 0 && (end == 0 || by < end)) {
        end = by;
    }
    return end;
}

} // namespace

LinkReceived LinkReceive(const LinkReceiving &how, Port *port, LineErrors *errors,
                         AwaitSaid *said) {
    Run run;
    run.how = &how;
    run.port = port;
    run.errors = errors;
    run.start_ns = ClockNowNs();
    run.interval_ns = run.start_ns;
    run.line.json = how.json;
    run.line.reflecting = how.reflect;
    const unsigned data_bits = 5 + static_cast<unsigned>(how.frame.data_bits);
    run.line.bits_per_char = 1 + data_bits + (how.frame.parity != PortParity::kNone ? 1 : 0) +
                             (how.frame.stop_bits == PortStopBits::k2 ? 2 : 1);
    run.line.rate = PortRunsRealRate(*port, how.device) ? how.baud : 0;
    const uint64_t block_ns =
        run.line.rate != 0 ? how.block_bytes * run.line.bits_per_char * kSecondNs / run.line.rate
                           : 0;
    TestSettings settings;
    settings.data_bits = data_bits;
    settings.soft = how.frame.flow == PortFlow::kSoft;
    settings.block_bytes = how.block_bytes;
    TestTallyStart(&run.tally, settings, TestBootTag());
    TestTallySetAsideFrom(&run.tally, run.start_ns,
                          2 * block_ns > kAtOnceNs ? 2 * block_ns : kAtOnceNs);
    uint8_t buf[kReadBytes];
    uint64_t next_status_ns = run.start_ns + kSecondNs;
    int readable_yet_empty = 0;
    fprintf(stderr, "%s: %s: waiting for test blocks\n", how.program, how.device);

    for (;;) {
        const uint64_t now = ClockNowNs();
        const uint64_t end_ns = EndBy(run, block_ns);
        const bool limit =
            how.seconds > 0 && now >= run.start_ns + static_cast<uint64_t>(how.seconds * 1e9);
        if (*how.stop != 0 || (end_ns != 0 && now >= end_ns)) {
            return EndRun(run, *how.stop != 0 || limit, block_ns);
        }
        if (!run.tally.started) {
            next_status_ns = now + kSecondNs; // no lines before the first block
        } else if (now >= next_status_ns) {
            Report(run, now, false);
            next_status_ns += kSecondNs * ((now - next_status_ns) / kSecondNs + 1);
        }
        if (!PortIsOpen(*port)) {
            // -r, and the port gone since
            *port = ConsoleAwaitPort(how.program, how.request, false, said);
            LineErrorsStart(errors, *port);
            continue;
        }
        // Waiting for the first block, only the end of --seconds wakes it.
        const uint64_t wake_ns = !run.tally.started                       ? end_ns
                                 : end_ns != 0 && end_ns < next_status_ns ? end_ns
                                                                          : next_status_ns;
        const uint64_t wait_ms = wake_ns > now ? (wake_ns - now + 999999) / 1000000 : 0;
        const int ready = WaitReadable(run, wake_ns == 0            ? kStopSeenMs
                                            : wait_ms > kMostWaitMs ? static_cast<int>(kMostWaitMs)
                                                                    : static_cast<int>(wait_ms));
        const int wait_error = errno;
        if (ready == -1 && wait_error != EINTR) {
            Say(run, strerror(wait_error));
            return LinkReceived::kBroken;
        } else if (ready <= 0) {
            continue; // the time ran out, or a signal came: looked at above
        }
        const ssize_t len = PortRead(*port, buf, sizeof buf);
        const int read_error = errno;
        const char *why = nullptr;
        if (len > 0) {
            const uint64_t arrived = ClockNowNs();
            if (how.log_fd >= 0 && LogFileWrite(how.log_fd, buf, static_cast<size_t>(len)) != 0) {
                if (errno == EINTR && *how.stop != 0) {
                    return EndRun(run, true, block_ns); // stopped while the log took nothing
                }
                fprintf(stderr, "%s: %s: %s\n", how.program, how.log, strerror(errno));
                return LinkReceived::kBroken;
            }
            TestTallyTake(&run.tally, buf, static_cast<size_t>(len), arrived,
                          how.reflect ? Reflect : nullptr, &run);
            if (run.reflect_failed) {
                Say(run, PortFailure(*port, run.reflect_error));
                return LinkReceived::kBroken;
            }
            if (run.tally.other_settings) {
                SayOtherSettings(run);
                return EndRun(run, false, block_ns);
            }
            if (run.tally.first_block_ns != run.counted_from_ns) {
                // The first interval starts at the first block counted.
                run.counted_from_ns = run.tally.first_block_ns;
                run.interval_ns = run.counted_from_ns;
                run.good_at_interval = 0; // no block is good before the first
            }
            SayRuns(run);
            readable_yet_empty = 0;
        } else if (!ReadGone(*port, len, read_error, &readable_yet_empty, how.stop, &why)) {
            // nothing came, and the port is still there: wait again
        } else if (!how.reconnect) {
            Say(run, why);
            TestTallyFlush(&run.tally, ClockNowNs());
            Report(run, ClockNowNs(), true);
            return LinkReceived::kBroken;
        } else {
            Say(run, why);
            PortClose(port);                // and its locks, so a returning adapter gets its name
            run.hold.at = run.hold.len = 0; // what waited to go back went with it
            readable_yet_empty = 0;
        }
    }
}
