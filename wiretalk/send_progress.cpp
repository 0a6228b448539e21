// SPDX-License-Identifier: MIT
#include "wiretalk/send_progress.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Composes a progress line that overwrites itself, leaving the clock and the printing to the
// caller. SendProgressStart sets the times, SendProgressDue limits how often to redraw, and the
// other two build the text and pass it through Redraw. Redraw remembers the last width in shown,
// so each line it builds must reach the terminal in order for the blanks to fit.
const uint64_t kSecondNs = 1000000000ULL;
const uint64_t kProgressPerSecond = 4; // redraws a second, at most

// Writes text after a carriage return into out, with blanks over the rest of the line
// shown before it, and keeps the new width.
void Redraw(SendProgress *progress, const char *text, const char *after, char *out, size_t size) {
    const size_t width = strlen(text);
    // Comparing first keeps the unsigned subtraction from wrapping; going from 50 characters to 44
    // adds 6 blanks.
    const int blanks = progress->shown > width ? static_cast<int>(progress->shown - width) : 0;
    snprintf(out, size, "\r%s%*s%s", text, blanks, "", after);
    progress->shown = width;
}

} // namespace

SendProgress SendProgressStart(uint64_t total, uint64_t now_ns) {
    SendProgress progress;
    progress.total = total;
    progress.start_ns = now_ns;
    // The first redraw is due at once.
    progress.next_ns = now_ns;
    return progress;
}

bool SendProgressDue(SendProgress *progress, uint64_t now_ns) {
    if (now_ns < progress->next_ns) {
        return false;
    }
    // Counted from now rather than from the missed due time, so a late call is not followed by a
    // burst of redraws.
    progress->next_ns = now_ns + kSecondNs / kProgressPerSecond;
    return true;
}

void SendProgressLine(SendProgress *progress, uint64_t sent, uint64_t now_ns, char *out,
                      size_t size) {
    const uint64_t elapsed_ns = now_ns - progress->start_ns;
    // Division rounds down, so 999 of 1000 shows 99%; an empty file counts as complete.
    const uint64_t percent = progress->total != 0 ? sent * 100 / progress->total : 100;
    char text[160];
    // Without elapsed time or sent bytes there is no usable rate to divide by.
    if (elapsed_ns == 0 || sent == 0) {
        snprintf(text, sizeof text, "%" PRIu64 " of %" PRIu64 " bytes (%" PRIu64 "%%)", sent,
                 progress->total, percent);
    } else {
        // 1000 of 4000 bytes in 2 s gives 500 bytes/s and 6 s left.
        const double rate = static_cast<double>(sent) * 1e9 / static_cast<double>(elapsed_ns);
        const uint64_t left = sent < progress->total ? progress->total - sent : 0;
        snprintf(text, sizeof text,
                 "%" PRIu64 " of %" PRIu64 " bytes (%" PRIu64 "%%), %.0f bytes/s, %.0f s left",
                 sent, progress->total, percent, rate, static_cast<double>(left) / rate);
    }
    Redraw(progress, text, "", out, size);
}

void SendProgressEnd(SendProgress *progress, uint64_t sent, uint64_t now_ns, char *out,
                     size_t size) {
    char text[160];
    snprintf(text, sizeof text, "sent %" PRIu64 " of %" PRIu64 " bytes in %.2f s", sent,
             progress->total, static_cast<double>(now_ns - progress->start_ns) / 1e9);
    Redraw(progress, text, "\n", out, size);
}
