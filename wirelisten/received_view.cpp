// SPDX-License-Identifier: MIT
#include "received_view.h"

#include <cstring>
#include <ctime>

namespace {

// Prints each read either as hex rows or as text without its zero bytes, with notes slipped in
// between. The view carries what must last from one read to the next: offset numbers the hex rows,
// while line_start tells whether text needs a stamp and whether a note needs a newline first.
// Calls must come in arrival order, since each goes on from the state the last one left.
const size_t kRowBytes = 16;
const size_t kStampBytes = 48; // "[HH:MM:SS.mmm] " (15 bytes), with room to spare

// "[HH:MM:SS.mmm] " for the wall-clock time at, in local time, into stamp.
void Stamp(const struct timespec &at, char (&stamp)[kStampBytes]) {
    struct tm local;
    localtime_r(&at.tv_sec, &local);
    snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03ld] ", local.tm_hour, local.tm_min,
             local.tm_sec, static_cast<long>(at.tv_nsec / 1000000));
}

// One row of at most kRowBytes bytes from buf.
void Row(const ReceivedView &view, const char *stamp, const unsigned char *buf, size_t count,
         FILE *out) {
    fprintf(out, "%s%08llx  ", stamp, static_cast<unsigned long long>(view.offset));
    for (size_t i = 0; i < kRowBytes; ++i) {
        if (i < count) {
            fprintf(out, "%02x ", buf[i]);
        } else {
            fputs("   ", out);
        }
        // The gap comes in padded rows too, so the closing bars line up.
        if (i == 7) {
            fputc(' ', out);
        }
    }
    fputs(" |", out);
    for (size_t i = 0; i < count; ++i) {
        fputc(buf[i] >= 0x20 && buf[i] < 0x7f ? buf[i] : '.', out);
    }
    fputs("|\n", out);
}

} // namespace

ReceivedView ReceivedViewStart(bool hex, bool stamps) {
    // Starting at a line start stamps the first text and spares a first note a blank line.
    return {hex, stamps, 0, true};
}

void ReceivedViewShow(ReceivedView *view, const char *buf, size_t len,
                      const struct timespec &arrived, FILE *out) {
    char stamp[kStampBytes] = "";
    if (view->stamps) {
        Stamp(arrived, stamp);
    }
    if (view->hex) {
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(buf);
        for (size_t at = 0; at < len; at += kRowBytes) {
            const size_t count = len - at < kRowBytes ? len - at : kRowBytes;
            Row(*view, stamp, bytes + at, count, out);
            // Row prints the offset, so it moves only afterwards: a 20-byte read at 0 gives rows
            // at 0 and 0x10, and the next read starts at 0x14.
            view->offset += count;
        }
        return;
    }
    // Runs of bytes between zero bytes, each cut after its newlines when stamped.
    size_t start = 0;
    while (start < len) {
        if (buf[start] == '\0') {
            ++start;
            continue;
        }
        const void *zero = memchr(buf + start, '\0', len - start);
        size_t end =
            zero != nullptr ? static_cast<size_t>(static_cast<const char *>(zero) - buf) : len;
        if (view->stamps) {
            const void *newline = memchr(buf + start, '\n', end - start);
            // The newline stays with its line: "a\nb" goes out as "a\n", then "b", each with the
            // stamp.
            end = newline != nullptr
                      ? static_cast<size_t>(static_cast<const char *>(newline) - buf) + 1
                      : end;
            if (view->line_start) {
                fputs(stamp, out);
            }
        }
        fwrite(buf + start, 1, end - start, out);
        // The run holds at least one byte, so end - 1 is valid. Skipped zero bytes never reach
        // this, leaving line_start as it was.
        view->line_start = buf[end - 1] == '\n';
        start = end;
    }
    view->offset += len;
}

void ReceivedViewNote(ReceivedView *view, const char *note, const struct timespec &at, FILE *out) {
    char stamp[kStampBytes] = "";
    if (view->stamps) {
        Stamp(at, stamp);
    }
    // Hex rows end in their own newline, so only text can be left mid-line.
    fprintf(out, "%s%s%s\n", !view->hex && !view->line_start ? "\n" : "", stamp, note);
    view->line_start = true;
}
