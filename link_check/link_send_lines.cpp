// SPDX-License-Identifier: MIT
// link_send_lines.cpp - the sending end's status lines and summary.
#include "link_check/link_send_lines.h"

#include "console/console.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

const uint64_t kSecondNs = 1000000000ULL;

bool InRun(const LinkSendPort &p) {
    return p.state == LinkPortState::kSending || p.state == LinkPortState::kWaiting;
}

const size_t kStatusBytes = 4096 + 256; // a status line, a port name of any length with it

// Appends text to the line at out (size bytes, terminated), as far as it fits.
void AddText(char *out, size_t size, const char *text) {
    const size_t at = strlen(out);
    if (at + 1 < size) {
        snprintf(out + at, size - at, "%s", text);
    }
}

// Appends the format's words to the line at out, as AddText does.
template <typename... Words> void Add(char *out, size_t size, const char *format, Words... words) {
    const size_t at = strlen(out);
    if (at + 1 < size) {
        snprintf(out + at, size - at, format, words...);
    }
}

// What a port's line says after its counts, where it stands.
void SayState(const LinkSendPort &p, uint64_t now_ns, char *out, size_t size) {
    switch (p.state) {
    case LinkPortState::kSending: {
        const uint64_t idle = (now_ns - p.taken_ns) / kSecondNs;
        if (idle > 0) {
            Add(out, size, ", the port has taken nothing for %" PRIu64 " s", idle);
        }
        break;
    }
    case LinkPortState::kWaiting:
        AddText(out, size, ", waiting for the port");
        break;
    case LinkPortState::kSent:
        AddText(out, size, ", the end block sent");
        break;
    case LinkPortState::kCutShort:
        AddText(out, size, ", the end block not sent");
        break;
    case LinkPortState::kWent:
        AddText(out, size, ", the port went");
        break;
    case LinkPortState::kUnopened:
        AddText(out, size, ", the port could not be opened");
        break;
    }
}

// "     3 s  sent 1380 blocks, 138000 bytes, 46000 bytes/s": the bytes a second over the
// last interval. When the port has taken nothing for a second or more, the line says for
// how long: "     5 s  sent 12 blocks, 1200 bytes, 0 bytes/s, the port has taken nothing
// for 3 s". With several ports it starts with the port's name. Into out, without its
// newline.
void StatusLine(const SendRun &run, const LinkSendPort &p, uint64_t now_ns, char *out,
                size_t size) {
    const uint64_t seconds = (now_ns - run.start_ns) / kSecondNs;
    const uint64_t since = p.bytes - p.bytes_at_status;
    out[0] = '\0';
    if (run.several) {
        Add(out, size, "%s: ", p.name);
    }
    Add(out, size, "%6" PRIu64 " s  sent %" PRIu32 " blocks, %" PRIu64 " bytes, ", seconds,
        p.blocks, p.bytes);
    if (run.interval_ns == kSecondNs) {
        Add(out, size, "%" PRIu64 " bytes/s", since);
    } else {
        Add(out, size, "%.0f bytes/s",
            static_cast<double>(since) * 1e9 / static_cast<double>(run.interval_ns));
    }
    SayState(p, now_ns, out, size);
}

double Rate(uint64_t bytes, double took) {
    return took > 0 ? static_cast<double>(bytes) / took : 0.0;
}

} // namespace

void SendStatus(SendRun &run, uint64_t now_ns) {
    char line[kStatusBytes];
    if (run.terminal && run.drawn > 0 && !run.said) {
        // Up to the first line drawn, and each drawn again in place.
        ConsoleDrawAbove(run.drawn);
        for (size_t i = 0; i < run.count; ++i) {
            const LinkSendPort &p = run.ports[i];
            if (p.drawn) {
                StatusLine(run, p, now_ns, line, sizeof line);
                ConsoleDrawLine(line, true);
            }
        }
    } else {
        run.drawn = 0;
        for (size_t i = 0; i < run.count; ++i) {
            LinkSendPort &p = run.ports[i];
            p.drawn = InRun(p);
            if (!p.drawn) {
                continue;
            }
            StatusLine(run, p, now_ns, line, sizeof line);
            if (run.terminal) {
                ConsoleDrawLine(line, false); // a block to draw over next time
            } else {
                printf("%s\n", line);
            }
            ++run.drawn;
        }
    }
    run.said = false;
    for (size_t i = 0; i < run.count; ++i) {
        run.ports[i].bytes_at_status = run.ports[i].bytes;
    }
    ConsoleFlushOrEnd();
}

void SendSummary(const SendRun &run, uint64_t now_ns) {
    if (!run.several) {
        const LinkSendPort &p = run.ports[0];
        const double took = static_cast<double>(now_ns - run.start_ns) / 1e9;
        printf("summary  sent %" PRIu32 " blocks%s, %" PRIu64 " bytes in %.2f s, %.0f bytes/s\n",
               p.blocks, p.state == LinkPortState::kSent ? " and the end block" : "", p.bytes, took,
               Rate(p.bytes, took));
        ConsoleFlushOrEnd();
        return;
    }
    uint64_t blocks = 0;
    uint64_t bytes = 0;
    size_t cut_short = 0, went = 0, unopened = 0;
    for (size_t i = 0; i < run.count; ++i) {
        const LinkSendPort &p = run.ports[i];
        const double took = static_cast<double>(p.end_ns - run.start_ns) / 1e9;
        printf("%s: summary  sent %" PRIu32 " blocks%s, %" PRIu64
               " bytes in %.2f s, %.0f bytes/s\n",
               p.name, p.blocks, p.state == LinkPortState::kSent ? " and the end block" : "",
               p.bytes, took, Rate(p.bytes, took));
        blocks += p.blocks;
        bytes += p.bytes;
        cut_short += p.state == LinkPortState::kCutShort ? 1 : 0;
        went += p.state == LinkPortState::kWent ? 1 : 0;
        unopened += p.state == LinkPortState::kUnopened ? 1 : 0;
    }
    const double took = static_cast<double>(now_ns - run.start_ns) / 1e9;
    printf("total  sent %" PRIu64 " blocks on %zu ports, %" PRIu64 " bytes in %.2f s, %.0f bytes/s",
           blocks, run.count, bytes, took, Rate(bytes, took));
    const struct {
        size_t ports;
        const char *what;
    } ends[] = {{cut_short, "cut short"}, {went, "went"}, {unopened, "could not be opened"}};
    for (const auto &end : ends) {
        if (end.ports > 0) {
            printf("; %zu of %zu ports %s", end.ports, run.count, end.what);
        }
    }
    printf("\n");
    ConsoleFlushOrEnd();
}
