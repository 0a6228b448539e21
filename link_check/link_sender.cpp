// SPDX-License-Identifier: MIT
// link_sender.cpp - the sending end of the link test: one loop that writes what each
// port takes and waits, in one poll, for them to take more.
#include "link_check/link_sender.h"

#include "console/console.h"
#include "link_check/link_block.h"
#include "link_check/link_names.h"
#include "link_check/link_send_lines.h"
#include "port/clock.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

const double kTestSeconds = 10;              // a run with neither a count nor seconds
const uint64_t kSecondNs = 1000000000ULL;    // a status line a second unless told
const size_t kBatchBytes = 1024;             // with several ports: the most one write is given
const uint64_t kStopGraceNs = 1000000000ULL; // once the sending is over, how long the port
                                             // may take nothing before the block under way
                                             // and the end block are given up
const uint64_t kRetryNs = 1000000000ULL;     // a port waited for is tried again so often

// A run identifier no earlier run is likely to have had: from /dev/urandom, else from the
// clock and the process.
uint32_t RandomRun() {
    uint32_t run = 0;
    const int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    const bool read_whole = random >= 0 && read(random, &run, sizeof run) == sizeof run;
    if (random >= 0) {
        close(random);
    }
    return read_whole
               ? run
               : static_cast<uint32_t>(ClockNowNs() ^ (static_cast<uint64_t>(getpid()) << 20));
}

uint64_t Earlier(uint64_t a, uint64_t b) {
    return a < b ? a : b;
}

bool InRun(const LinkSendPort &p) {
    return p.state == LinkPortState::kSending || p.state == LinkPortState::kWaiting;
}

// The port's name blocks are due before its next block (with two or more ports).
void NamesDue(LinkSendPort &p) {
    p.name_next = 0;
}

// The port's run ends in state at now_ns.
void End(LinkSendPort &p, LinkPortState state, uint64_t now_ns) {
    p.state = state;
    p.end_ns = now_ns;
}

// The port is open (again) at now_ns: its next block starts afresh, its names first.
void Opened(LinkSendPort &p, uint64_t now_ns) {
    p.state = LinkPortState::kSending;
    p.opened = true;
    p.at = p.fill = 0; // nothing under way
    p.batch = 1;
    p.taken_ns = now_ns;
    p.blocked = false;
    NamesDue(p);
}

void SayWaiting(SendRun &run, const LinkSendPort &p) {
    fprintf(stderr, "%s: %s: waiting for the port\n", run.how.program, p.name);
    run.said = true;
}

// The port went, error saying why: with one port alone, the run is over at once, nothing
// said; otherwise said, and the port waited for or its run ended.
void Gone(SendRun &run, LinkSendPort &p, int error, uint64_t now_ns) {
    if (run.fail_at_once) {
        run.failed = true;
        run.error = error;
        return;
    }
    fprintf(stderr, "%s: %s: %s\n", run.how.program, p.name, PortFailure(p.port, error));
    run.said = true;
    PortClose(&p.port);
    if (run.how.reconnect) {
        p.state = LinkPortState::kWaiting;
        p.retry_ns = now_ns + kRetryNs;
        SayWaiting(run, p);
    } else {
        End(p, LinkPortState::kWent, now_ns);
    }
}

// The block after those in wire: a name block due, else a data block, or the end block
// once the sending is over; ahead counts the data blocks before it in wire.
TestBlockKind Encode(const SendRun &run, LinkSendPort &p, uint32_t ahead, uint8_t *wire) {
    const TestSettings &settings = run.how.settings;
    if (p.name_next < p.name_count) {
        TestBlockEncode(p.names[p.name_next++], settings, wire);
        return TestBlockKind::kName;
    }
    const bool counted = run.how.count != 0 && p.blocks + ahead >= run.how.count;
    p.block.kind = p.give_up_ns != 0 || counted ? TestBlockKind::kEnd : TestBlockKind::kData;
    p.block.sequence = p.blocks + ahead;
    p.block.sent_ns = ClockNowNs();
    TestBlockEncode(p.block, settings, wire);
    return p.block.kind;
}

// The most blocks one write is given: as wire holds, and at most kBatchBytes of them.
size_t BatchRoom(const SendRun &run) {
    const size_t block_bytes = run.how.settings.block_bytes;
    const size_t most = kBatchBytes > block_bytes ? kBatchBytes : block_bytes;
    return (most < kTestMostBlockBytes ? most : kTestMostBlockBytes) / block_bytes;
}

// Fills wire with the next blocks: one, or with several ports up to the batch, within
// the count; the end block goes alone, once what was before it has gone.
void NextBlocks(const SendRun &run, LinkSendPort &p) {
    const size_t block_bytes = run.how.settings.block_bytes;
    const size_t most = !run.several ? 1 : p.batch < BatchRoom(run) ? p.batch : BatchRoom(run);
    uint32_t ahead = 0; // data blocks in wire
    size_t blocks = 0;
    p.at = p.fill = 0;
    while (blocks < most) {
        const bool names = p.name_next < p.name_count;
        const bool counted = run.how.count != 0 && p.blocks + ahead >= run.how.count;
        if (blocks != 0 && !names && (p.give_up_ns != 0 || counted)) {
            break;
        }
        const TestBlockKind kind = Encode(run, p, ahead, p.wire + p.fill);
        p.kinds[blocks++] = kind;
        p.fill += block_bytes;
        ahead += kind == TestBlockKind::kData ? 1 : 0;
        if (kind == TestBlockKind::kEnd) {
            break;
        }
    }
}

// Leaves the blocks of wire past fill bytes unsent; a name block among them has its
// names sent again, all of them, before the next data block.
void Unsend(LinkSendPort &p, size_t fill, size_t block_bytes) {
    for (size_t k = fill / block_bytes; k < p.fill / block_bytes; ++k) {
        if (p.kinds[k] == TestBlockKind::kName) {
            NamesDue(p);
        }
    }
    p.fill = fill < p.fill ? fill : p.fill;
}

// The sending is over while blocks wait in wire: those not begun are never sent.
void DropUnbegun(const SendRun &run, LinkSendPort &p) {
    const size_t block_bytes = run.how.settings.block_bytes;
    Unsend(p, (p.at + block_bytes - 1) / block_bytes * block_bytes, block_bytes);
}

// Writes what the port takes now of its blocks: false when it took nothing.
bool Step(SendRun &run, LinkSendPort &p, uint64_t now_ns) {
    const size_t block_bytes = run.how.settings.block_bytes;
    if (p.at == p.fill) {
        NextBlocks(run, p);
    }
    const size_t offered = p.fill - p.at;
    const ssize_t n = PortWriteSome(p.port, p.wire + p.at, offered);
    if (n > 0) {
        const size_t before = p.at;
        p.at += static_cast<size_t>(n);
        p.bytes += static_cast<uint64_t>(n);
        p.taken_ns = now_ns;
        // A port that goes on taking bytes, however slowly, keeps the rest going.
        p.give_up_ns = p.give_up_ns != 0 ? now_ns + kStopGraceNs : 0;
        for (size_t k = before / block_bytes; k < p.at / block_bytes; ++k) {
            if (p.kinds[k] == TestBlockKind::kData) {
                ++p.blocks; // a block this write ended
            } else if (p.kinds[k] == TestBlockKind::kEnd) {
                End(p, LinkPortState::kSent, now_ns);
            }
        }
        // A port that takes all it is given is given twice as much next; one that does
        // not, half as much.
        if (static_cast<size_t>(n) == offered && p.fill == p.batch * block_bytes) {
            p.batch = 2 * p.batch < BatchRoom(run) ? 2 * p.batch : BatchRoom(run);
        } else if (static_cast<size_t>(n) < offered && p.batch > 1) {
            p.batch /= 2;
        }
        return true;
    }
    if (n < 0 && errno == EINTR) {
        return true; // a signal: looked at again at once
    }
    const size_t one = (p.at / block_bytes + 1) * block_bytes; // the block under way, or the next
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && p.fill > one) {
        // A port may take a block where it takes no more at once (a pty's buffers come in
        // pieces): the rest waits for the next fill, one block a write from now on.
        Unsend(p, one, block_bytes);
        p.batch = 1;
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (p.give_up_ns != 0 && now_ns >= p.give_up_ns) {
            fprintf(stderr, "%s: %s: the port takes nothing more: the end block is not sent\n",
                    run.how.program, p.name);
            run.said = true;
            End(p, LinkPortState::kCutShort, now_ns);
        } else {
            p.blocked = true;
        }
        return false;
    }
    Gone(run, p, n < 0 ? errno : EIO, now_ns);
    return false;
}

// A port waited for, tried again once its time has come, as ConsoleAwaitPort tries it:
// true when it is open again.
bool TryAgain(SendRun &run, LinkSendPort &p, uint64_t now_ns) {
    if (now_ns < p.retry_ns) {
        return false;
    }
    p.retry_ns = now_ns + kRetryNs;
    const AwaitSaid was = p.said;
    const PortOutcome outcome = ConsoleTryPort(run.how.program, p.request, false, &p.said, &p.port);
    run.said = run.said || outcome == PortOutcome::kReady || p.said.outcome != was.outcome ||
               p.said.error != was.error;
    if (outcome == PortOutcome::kReady) {
        Opened(p, ClockNowNs());
        return true;
    }
    if (outcome == PortOutcome::kPastLimit) {
        End(p, p.opened ? LinkPortState::kWent : LinkPortState::kUnopened, now_ns);
    }
    return false;
}

// Sleeps until a port whose last write took nothing takes more, the next status line, a
// port's end or the next try of a port waited for, in one poll over them all.
void Wait(SendRun &run) {
    struct pollfd entries[kLinkMostPorts * kPortPollEntries];
    size_t first[kLinkMostPorts] = {};
    size_t filled = 0;
    bool ready_now = false;
    uint64_t wake_ns = run.next_status_ns;
    for (size_t i = 0; i < run.count; ++i) {
        const LinkSendPort &p = run.ports[i];
        if (p.state == LinkPortState::kSending && p.blocked) {
            bool now = false;
            first[i] = filled;
            filled += PortPollEntries(p.port, POLLOUT, entries + filled, &now);
            ready_now = ready_now || now;
        }
        if (p.state == LinkPortState::kWaiting) {
            wake_ns = Earlier(wake_ns, p.retry_ns);
        }
        if (InRun(p)) {
            wake_ns = Earlier(wake_ns, p.give_up_ns != 0 ? p.give_up_ns : run.until_ns);
        }
    }
    const long long wake_ms = static_cast<long long>(wake_ns / 1000000ULL) + 1;
    if (poll(entries, filled, ready_now ? 0 : ClockMsUntil(wake_ms)) < 0) {
        if (errno == EINTR) {
            return;
        }
        const int error = errno;
        for (size_t i = 0; i < run.count && !run.failed; ++i) {
            if (run.ports[i].state == LinkPortState::kSending && run.ports[i].blocked) {
                Gone(run, run.ports[i], error, ClockNowNs());
            }
        }
        return;
    }
    for (size_t i = 0; i < run.count && !run.failed; ++i) {
        LinkSendPort &p = run.ports[i];
        if (p.state == LinkPortState::kSending && p.blocked &&
            (PortPollReady(p.port, POLLOUT, entries + first[i]) & POLLHUP) != 0) {
            Gone(run, p, EIO, ClockNowNs());
        }
    }
}

// The port's sending is over: the stop, its count or the time; its rest is given up a
// while after. A port waited for that is not back by then ends so.
void CheckOver(const SendRun &run, LinkSendPort &p, uint64_t now_ns) {
    const LinkSending &how = run.how;
    const bool over =
        *how.stop != 0 || (how.count != 0 && p.blocks >= how.count) || now_ns >= run.until_ns;
    if (over && p.give_up_ns == 0) {
        p.give_up_ns = now_ns + kStopGraceNs;
        DropUnbegun(run, p);
    }
    if (p.state == LinkPortState::kWaiting && p.give_up_ns != 0 && now_ns >= p.give_up_ns) {
        End(p, p.opened ? LinkPortState::kWent : LinkPortState::kUnopened, now_ns);
    }
}

// Sends until no port is left in the run, or one port alone fails (run.failed).
void Loop(SendRun &run) {
    for (;;) {
        const uint64_t now = ClockNowNs();
        bool any = false;
        for (size_t i = 0; i < run.count; ++i) {
            if (InRun(run.ports[i])) {
                CheckOver(run, run.ports[i], now);
                any = any || InRun(run.ports[i]);
            }
        }
        if (now >= run.next_status_ns) {
            SendStatus(run, now);
            for (size_t i = 0; i < run.count; ++i) {
                LinkSendPort &p = run.ports[i];
                if (p.state == LinkPortState::kSending && p.give_up_ns == 0) {
                    NamesDue(p); // again once every interval
                }
            }
            run.next_status_ns +=
                run.interval_ns * ((now - run.next_status_ns) / run.interval_ns + 1);
        }
        if (!any) {
            return;
        }
        bool progress = false;
        any = false;
        for (size_t i = 0; i < run.count && !run.failed; ++i) {
            LinkSendPort &p = run.ports[i];
            if (p.state == LinkPortState::kSending) {
                p.blocked = false;
                progress = Step(run, p, now) || progress;
            } else if (p.state == LinkPortState::kWaiting) {
                progress = TryAgain(run, p, now) || progress;
            }
            any = any || InRun(p);
        }
        if (run.failed || !any) {
            return;
        }
        if (!progress) {
            Wait(run);
        }
    }
}

// Sets the run up for how over count ports, from now.
void Start(SendRun &run, bool several) {
    const LinkSending &how = run.how;
    run.several = several;
    run.start_ns = ClockNowNs();
    const double seconds = how.seconds > 0 ? how.seconds : how.count == 0 ? kTestSeconds : 0;
    run.until_ns = seconds > 0 ? run.start_ns + static_cast<uint64_t>(seconds * 1e9) : UINT64_MAX;
    run.interval_ns = how.interval > 0 ? static_cast<uint64_t>(how.interval * 1e9) : kSecondNs;
    if (run.interval_ns == 0) {
        run.interval_ns = 1;
    }
    run.next_status_ns = run.start_ns + run.interval_ns;
    run.terminal = several && isatty(STDOUT_FILENO) != 0;
    const uint32_t boot = TestBootTag();
    for (size_t i = 0; i < run.count; ++i) {
        LinkSendPort &p = run.ports[i];
        p.block = TestBlock();
        p.block.run = RandomRun();
        p.block.boot = boot;
        p.block.port = static_cast<uint8_t>(i);
        p.name_count = several ? TestNameBlocks(p.name, p.block, p.names) : 0;
        p.name_next = p.name_count;
        p.taken_ns = run.start_ns;
        if (p.state == LinkPortState::kSending) {
            Opened(p, run.start_ns);
        } else if (p.state == LinkPortState::kWaiting) {
            p.retry_ns = run.start_ns + kRetryNs;
            SayWaiting(run, p);
        } else {
            End(p, LinkPortState::kUnopened, run.start_ns);
        }
    }
}

} // namespace

LinkSendResult LinkSend(const LinkSending &how, const Port &port) {
    LinkSendPort one;
    one.name = how.device;
    one.port = port;
    one.state = LinkPortState::kSending;
    SendRun run{how, &one, 1};
    run.fail_at_once = true;
    Start(run, false);
    Loop(run);
    LinkSendResult result;
    if (run.failed) {
        result.sent = LinkSent::kWriteFailed;
        result.error = run.error;
        return result;
    }
    SendSummary(run, ClockNowNs());
    result.sent = one.state == LinkPortState::kSent ? LinkSent::kSent : LinkSent::kCutShort;
    return result;
}

int LinkSendEach(const LinkSending &how, LinkSendPort *ports, size_t count) {
    SendRun run{how, ports, count};
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        any = any || InRun(ports[i]);
    }
    if (!any) {
        return kLinkNoPortStatus; // each said why already
    }
    Start(run, count > 1);
    Loop(run);
    SendSummary(run, ClockNowNs());
    bool all_sent = true;
    bool any_opened = false;
    for (size_t i = 0; i < count; ++i) {
        all_sent = all_sent && ports[i].state == LinkPortState::kSent;
        any_opened = any_opened || ports[i].opened;
    }
    for (size_t i = 0; i < count; ++i) {
        if (ports[i].state == LinkPortState::kSent) {
            PortFinish(ports[i].port); // a second signal ends the wait
        }
    }
    return all_sent ? 0 : any_opened ? 1 : kLinkNoPortStatus;
}
