// SPDX-License-Identifier: MIT
// link_sender.cpp - the sending end of the link test: one loop that writes what the port
// takes and waits for it to take more.
#include "link_check/link_sender.h"

#include "console/console.h"
#include "link_check/link_block.h"
#include "port/clock.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

const double kTestSeconds = 10;              // a run with neither a count nor seconds
const uint64_t kStatusNs = 1000000000ULL;    // a status line a second
const uint64_t kStopGraceNs = 1000000000ULL; // once stopped, for the block under way and
                                             // the end block to go

// What a run has sent so far.
struct Sent {
    uint32_t blocks = 0; // data blocks
    uint64_t bytes = 0;  // every byte written, the end block's among them
    uint64_t bytes_at_status = 0;
    uint64_t start_ns = 0;
};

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

// "     3 s  sent 1380 blocks, 138000 bytes, 46000 bytes/s": the bytes a second over the
// last second.
void SayStatus(Sent &sent, uint64_t now_ns) {
    const uint64_t seconds = (now_ns - sent.start_ns) / kStatusNs;
    printf("%6" PRIu64 " s  sent %" PRIu32 " blocks, %" PRIu64 " bytes, %" PRIu64 " bytes/s\n",
           seconds, sent.blocks, sent.bytes, sent.bytes - sent.bytes_at_status);
    sent.bytes_at_status = sent.bytes;
    ConsoleFlushOrEnd();
}

// The milliseconds from now_ns to the first of the times given (0 for one that is none).
int MsUntil(uint64_t now_ns, uint64_t a_ns, uint64_t b_ns) {
    uint64_t until = a_ns;
    if (b_ns != 0 && b_ns < until) {
        until = b_ns;
    }
    return until <= now_ns ? 0 : static_cast<int>((until - now_ns + 999999) / 1000000);
}

} // namespace

LinkSendResult LinkSend(const LinkSending &how, const Port &port) {
    const double seconds = how.seconds > 0 ? how.seconds : how.count == 0 ? kTestSeconds : 0;
    Sent sent;
    sent.start_ns = ClockNowNs();
    const uint64_t until_ns =
        seconds > 0 ? sent.start_ns + static_cast<uint64_t>(seconds * 1e9) : UINT64_MAX;
    uint64_t next_status_ns = sent.start_ns + kStatusNs;
    uint64_t stop_by_ns = 0; // once stopped: when to give the rest up
    TestBlock block;
    block.run = RandomRun();
    block.boot = TestBootTag();
    uint8_t wire[kTestMostBlockBytes];
    const size_t block_bytes = how.settings.block_bytes;
    size_t at = block_bytes; // the next byte of wire to write; all of it written
    bool ending = false;     // wire holds the end block
    LinkSendResult result;

    for (;;) {
        const uint64_t now = ClockNowNs();
        if (*how.stop != 0 && stop_by_ns == 0) {
            stop_by_ns = now + kStopGraceNs;
        }
        if (now >= next_status_ns) {
            SayStatus(sent, now);
            next_status_ns += kStatusNs * ((now - next_status_ns) / kStatusNs + 1);
        }
        if (at == block_bytes && ending) {
            break; // the end block has gone
        } else if (at == block_bytes) {
            const bool done =
                stop_by_ns != 0 || (how.count != 0 && sent.blocks == how.count) || now >= until_ns;
            ending = done;
            block.kind = done ? TestBlockKind::kEnd : TestBlockKind::kData;
            block.sequence = sent.blocks;
            block.sent_ns = ClockNowNs();
            TestBlockEncode(block, how.settings, wire);
            at = 0;
        }
        const ssize_t n = PortWriteSome(port, wire + at, block_bytes - at);
        if (n > 0) {
            at += static_cast<size_t>(n);
            sent.bytes += static_cast<uint64_t>(n);
            sent.blocks += at == block_bytes && !ending ? 1 : 0;
        } else if (n < 0 && errno == EINTR) {
            // a signal: looked at above
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stop_by_ns != 0 &&
                   now >= stop_by_ns) {
            fprintf(stderr, "%s: %s: the port takes nothing more: the end block is not sent\n",
                    how.program, how.device);
            result.sent = LinkSent::kCutShort;
            break;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const uint64_t limit_ns = stop_by_ns != 0 ? stop_by_ns : until_ns;
            if (PortWaitWritable(port, MsUntil(now, next_status_ns, limit_ns)) < 0 &&
                errno != EINTR) {
                result.sent = LinkSent::kWriteFailed;
                result.error = errno;
                return result;
            }
        } else {
            result.sent = LinkSent::kWriteFailed;
            result.error = n < 0 ? errno : EIO;
            return result;
        }
    }

    const double took = static_cast<double>(ClockNowNs() - sent.start_ns) / 1e9;
    printf("summary  sent %" PRIu32 " blocks%s, %" PRIu64 " bytes in %.2f s, %.0f bytes/s\n",
           sent.blocks, ending && at == block_bytes ? " and the end block" : "", sent.bytes, took,
           took > 0 ? static_cast<double>(sent.bytes) / took : 0.0);
    ConsoleFlushOrEnd();
    return result;
}
