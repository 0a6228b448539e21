// SPDX-License-Identifier: MIT
// link_receiver.cpp - the receiving end of the link test on one port: one loop that
// waits, reads, counts and reports until the run ends; and the steps of a run
// (link_run.h) that the loop over several ports takes too.
#include "link_check/link_receiver.h"

#include "console/console.h"
#include "console/log_file.h"
#include "link_check/link_block.h"
#include "link_check/link_report.h"
#include "link_check/link_run.h"
#include "link_check/link_tally.h"
#include "port/clock.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <poll.h>

namespace {

const uint64_t kEndGraceNs = kRunSecondNs;    // after the end block, at least
const int kEndGraceBlocks = 10;               // block times, where that is longer
const uint64_t kAtOnceNs = kRunSecondNs / 10; // one run right after another, at the longest
const size_t kSpoolLineBytes = 2048;          // an interval line, as --junit keeps it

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

// An intact block, before it is counted: with several ports its source is kept, and
// under --reflect it goes back out of the port.
void Intact(const uint8_t *wire, size_t len, void *arg) {
    Run &run = *static_cast<Run *>(arg);
    if (run.many) {
        TestBlock block;
        TestSettings theirs;
        if (TestHeaderRead(wire, &block, &theirs) == TestBlockRead::kIntact) {
            LinkSourcesTake(&run.sources, block);
        }
    }
    if (run.how->reflect) {
        ReflectHoldBlock(run, wire, len);
    }
}

// Waits up to timeout_ms for the port to be readable, or, while blocks wait to go back,
// to take more, and sends what it takes: as PortWait.
int WaitReadable(Run &run, int timeout_ms) {
    if (!RunReflecting(run)) {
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

// Ends the run: what is held is judged, the summary written, and the verdict given.
LinkReceived EndRun(Run &run, bool cut) {
    RunJudge(run, cut);
    RunReport(run, ClockNowNs(), true);
    return TestTallyPassed(run.tally) ? LinkReceived::kPassed : LinkReceived::kFailed;
}

// Says on standard error where counting started and where a new run began.
void SayRuns(Run &run) {
    const TestTally &tally = run.tally;
    if (tally.set_aside != run.aside_said) {
        fprintf(stderr, "%s: %s: %" PRIu64 " block%s of an earlier run set aside\n",
                run.how->program, run.device, tally.set_aside, tally.set_aside == 1 ? "" : "s");
        run.aside_said = tally.set_aside;
        run.runs_said = 0; // the count starts again
    }
    if (tally.runs == run.runs_said) {
        return;
    }
    if (run.runs_said == 0) {
        fprintf(stderr, "%s: %s: counting from block %" PRIu32 "\n", run.how->program, run.device,
                tally.first_sequence);
    } else {
        fprintf(stderr, "%s: %s: a new run (the sender started again); the last one %s\n",
                run.how->program, run.device,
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
            run.how->program, run.device, theirs, ours);
}

// An interval's line, as text, for --junit's spool.
void Spool(Run &run) {
    char text[kSpoolLineBytes];
    FILE *out = fmemopen(text, sizeof text, "w");
    if (out == nullptr) {
        return;
    }
    TestReportWrite(run.tally, run.line, out);
    const long written = ftell(out);
    fclose(out);
    text[written > 0 && static_cast<size_t>(written) < sizeof text ? written : sizeof text - 1] =
        '\0';
    run.how->spool(run.index, text, run.how->spool_arg);
}

} // namespace

void RunStart(Run *run, const LinkReceiving &how, const char *device, Port *port,
              LineErrors *errors) {
    run->how = &how;
    run->device = device;
    run->port = port;
    run->errors = errors;
    run->start_ns = ClockNowNs();
    run->interval_ns = run->start_ns;
    run->line.json = how.json;
    run->line.reflecting = how.reflect;
    const unsigned data_bits = 5 + static_cast<unsigned>(how.frame.data_bits);
    run->line.bits_per_char = 1 + data_bits + (how.frame.parity != PortParity::kNone ? 1 : 0) +
                              (how.frame.stop_bits == PortStopBits::k2 ? 2 : 1);
    run->line.rate = PortIsOpen(*port) && PortRunsRealRate(*port, device) ? how.baud : 0;
    run->block_ns = run->line.rate != 0
                        ? how.block_bytes * run->line.bits_per_char * kRunSecondNs / run->line.rate
                        : 0;
    TestSettings settings;
    settings.data_bits = data_bits;
    settings.soft = how.frame.flow == PortFlow::kSoft;
    settings.block_bytes = how.block_bytes;
    TestTallyStart(&run->tally, settings, TestBootTag());
    TestTallySetAsideFrom(&run->tally, run->start_ns,
                          2 * run->block_ns > kAtOnceNs ? 2 * run->block_ns : kAtOnceNs);
}

void RunSay(const Run &run, const char *why) {
    fprintf(stderr, "%s: %s: %s\n", run.how->program, run.device, why);
}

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

bool RunReflecting(const Run &run) {
    return run.hold.at != run.hold.len && !run.reflect_failed;
}

RunRead RunReadOnce(Run &run, const char **why) {
    const LinkReceiving &how = *run.how;
    uint8_t buf[kRunReadBytes];
    const ssize_t len = PortRead(*run.port, buf, sizeof buf);
    const int read_error = errno;
    if (len <= 0) {
        return ReadGone(*run.port, len, read_error, &run.readable_yet_empty, how.stop, why)
                   ? RunRead::kGone
                   : RunRead::kNothing;
    }
    const uint64_t arrived = ClockNowNs();
    if (how.log_fd >= 0 && LogFileWrite(how.log_fd, buf, static_cast<size_t>(len)) != 0) {
        if (errno == EINTR && *how.stop != 0) {
            return RunRead::kStopped; // stopped while the log took nothing
        }
        fprintf(stderr, "%s: %s: %s\n", how.program, how.log, strerror(errno));
        return RunRead::kLogFailed;
    }
    TestTallyTake(&run.tally, buf, static_cast<size_t>(len), arrived,
                  how.reflect || run.many ? Intact : nullptr, &run);
    if (run.reflect_failed) {
        RunSay(run, PortFailure(*run.port, run.reflect_error));
        return RunRead::kReflectFailed;
    }
    if (run.tally.other_settings) {
        SayOtherSettings(run);
        return RunRead::kOtherSettings;
    }
    if (run.tally.first_block_ns != run.counted_from_ns) {
        // The first interval starts at the first block counted.
        run.counted_from_ns = run.tally.first_block_ns;
        run.interval_ns = run.counted_from_ns;
        run.good_at_interval = 0; // no block is good before the first
    }
    SayRuns(run);
    run.readable_yet_empty = 0;
    return RunRead::kTaken;
}

void RunReport(Run &run, uint64_t now_ns, bool summary, bool shown) {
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
    line.counting = PortIsOpen(*run.port) && LineErrorsSince(*run.errors, *run.port, &line.errors);
    line.not_reflected = run.hold.not_reflected;
    if (shown) {
        TestReportWrite(run.tally, line, stdout);
        ConsoleFlushOrEnd();
    }
    if (!summary && run.how->spool != nullptr) {
        Spool(run);
    }
    run.good_at_interval = good;
    run.interval_ns = now_ns;
    TestTallyNewInterval(&run.tally);
}

void RunJudge(Run &run, bool cut) {
    const uint64_t now = ClockNowNs();
    if (cut) {
        const uint64_t recent = 2 * run.block_ns > kRunSecondNs ? 2 * run.block_ns : kRunSecondNs;
        TestTallyLeaveOut(&run.tally, now > recent ? now - recent : 0);
    }
    TestTallyFlush(&run.tally, now);
}

uint64_t RunEndBy(const Run &run) {
    const TestTally &tally = run.tally;
    const double seconds = run.how->seconds;
    uint64_t end = seconds > 0 ? run.start_ns + static_cast<uint64_t>(seconds * 1e9) : 0;
    uint64_t by = 0;
    if (tally.ended) {
        const uint64_t grace = kEndGraceBlocks * run.block_ns > kEndGraceNs
                                   ? kEndGraceBlocks * run.block_ns
                                   : kEndGraceNs;
        by = tally.last_block_ns + grace;
    } else if (tally.started && seconds <= 0) {
        by = tally.last_block_ns + kRunSilenceNs;
    }
    if (by != 0 && (end == 0 || by < end)) {
        end = by;
    }
    return end;
}

LinkReceived LinkReceive(const LinkReceiving &how, Port *port, LineErrors *errors,
                         AwaitSaid *said) {
    Run run;
    RunStart(&run, how, how.device, port, errors);
    uint64_t next_status_ns = run.start_ns + kRunSecondNs;
    fprintf(stderr, "%s: %s: waiting for test blocks\n", how.program, how.device);

    for (;;) {
        const uint64_t now = ClockNowNs();
        const uint64_t end_ns = RunEndBy(run);
        const bool limit =
            how.seconds > 0 && now >= run.start_ns + static_cast<uint64_t>(how.seconds * 1e9);
        if (*how.stop != 0 || (end_ns != 0 && now >= end_ns)) {
            return EndRun(run, *how.stop != 0 || limit);
        }
        if (!run.tally.started) {
            next_status_ns = now + kRunSecondNs; // no lines before the first block
        } else if (now >= next_status_ns) {
            RunReport(run, now, false);
            next_status_ns += kRunSecondNs * ((now - next_status_ns) / kRunSecondNs + 1);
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
        const int ready =
            WaitReadable(run, wake_ns == 0               ? kRunStopSeenMs
                              : wait_ms > kRunMostWaitMs ? static_cast<int>(kRunMostWaitMs)
                                                         : static_cast<int>(wait_ms));
        const int wait_error = errno;
        if (ready == -1 && wait_error != EINTR) {
            RunSay(run, strerror(wait_error));
            return LinkReceived::kBroken;
        } else if (ready <= 0) {
            continue; // the time ran out, or a signal came: looked at above
        }
        const char *why = nullptr;
        const RunRead read = RunReadOnce(run, &why);
        if (read == RunRead::kStopped) {
            return EndRun(run, true);
        } else if (read == RunRead::kLogFailed || read == RunRead::kReflectFailed) {
            return LinkReceived::kBroken;
        } else if (read == RunRead::kOtherSettings) {
            return EndRun(run, false);
        } else if (read != RunRead::kGone) {
            // counted, or nothing came and the port is still there: wait again
        } else if (!how.reconnect) {
            RunSay(run, why);
            TestTallyFlush(&run.tally, ClockNowNs());
            RunReport(run, ClockNowNs(), true);
            return LinkReceived::kBroken;
        } else {
            RunSay(run, why);
            PortClose(port);                // and its locks, so a returning adapter gets its name
            run.hold.at = run.hold.len = 0; // what waited to go back went with it
            run.readable_yet_empty = 0;
        }
    }
}
