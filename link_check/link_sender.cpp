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
const uint64_t kStopGraceNs = 1000000000ULL; // once the sending is over, how long the port
                                             // may take nothing before the block under way
                                             // and the end block are given up

// What a run has sent so far.
struct Sent {
    uint32_t blocks = 0; // data blocks
    uint64_t bytes = 0;  // every byte written, the end block's among them
    uint64_t bytes_at_status = 0;
    uint64_t start_ns = 0;
    uint64_t taken_ns = 0; // when the port last took a byte (start_ns before the first)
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
// last second. When the port has taken nothing for a second or more, the line says for
// how long: "     5 s  sent 12 blocks, 1200 bytes, 0 bytes/s, the port has taken nothing
// for 3 s".
void SayStatus(Sent &sent, uint64_t now_ns) {
    const uint64_t seconds = (now_ns - sent.start_ns) / kStatusNs;
    const uint64_t idle = (now_ns - sent.taken_ns) / kStatusNs;
    printf("%6" PRIu64 " s  sent %" PRIu32 " blocks, %" PRIu64 " bytes, %" PRIu64 " bytes/s",
           seconds, sent.blocks, sent.bytes, sent.bytes - sent.bytes_at_status);
    if (idle > 0) {
        printf(", the port has taken nothing for %" PRIu64 " s", idle);
    }
    printf("\n");
    sent.bytes_at_status = sent.bytes;
    ConsoleFlushOrEnd();
}

} // namespace

LinkSendResult LinkSend(const LinkSending &how, const Port &port) {
    const double seconds = how.seconds > 0 ? how.seconds : how.count == 0 ? kTestSeconds : 0;
    Sent sent;
    sent.start_ns = ClockNowNs();
    sent.taken_ns = sent.start_ns;
    const uint64_t until_ns =
        seconds > 0 ? sent.start_ns + static_cast<uint64_t>(seconds * 1e9) : UINT64_MAX;
    uint64_t next_status_ns = sent.start_ns + kStatusNs;
    uint64_t give_up_ns = 0; // once the sending is over: when to give the rest up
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
        // A stop, the count or the time ends the sending, whatever the port does.
        const bool over =
            *how.stop != 0 || (how.count != 0 && sent.blocks >= how.count) || now >= until_ns;
        if (over && give_up_ns == 0) {
            give_up_ns = now + kStopGraceNs;
        }
        if (now >= next_status_ns) {
            SayStatus(sent, now);
            next_status_ns += kStatusNs * ((now - next_status_ns) / kStatusNs + 1);
        }
        if (at == block_bytes && ending) {
            break; // the end block has gone
        } else if (at == block_bytes) {
            ending = give_up_ns != 0;
            block.kind = ending ? TestBlockKind::kEnd : TestBlockKind::kData;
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
            sent.taken_ns = now;
            // A port that goes on taking bytes, however slowly, keeps the rest going.
            give_up_ns = give_up_ns != 0 ? now + kStopGraceNs : 0;
        } else if (n < 0 && errno == EINTR) {
            // a signal: looked at above
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && give_up_ns != 0 &&
                   now >= give_up_ns) {
            fprintf(stderr, "%s: %s: the port takes nothing more: the end block is not sent\n",
                    how.program, how.device);
            result.sent = LinkSent::kCutShort;
            break;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Asleep until the port takes more, the next status line or the end.
            const uint64_t limit_ns = give_up_ns != 0 ? give_up_ns : until_ns;
            const uint64_t wake_ns = limit_ns < next_status_ns ? limit_ns : next_status_ns;
            const long long wake_ms = static_cast<long long>(wake_ns / 1000000ULL) + 1;
            if (PortWaitWritable(port, ClockMsUntil(wake_ms)) < 0 && errno != EINTR) {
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
