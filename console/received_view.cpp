// SPDX-License-Identifier: MIT
#include "console/received_view.h"

#include <cstring>
#include <ctime>

namespace {

const size_t kRowBytes = 16;
const size_t kStampBytes = 64; // "[YYYY-MM-DDTHH:MM:SS.mmm+HH:MM] " (32 bytes), with room
const uint64_t kNsPerMs = 1000000;
const uint64_t kMsPerSecond = 1000;
const char kNoZone[] = "+0000"; // where the system tells no offset from UTC

// A read's stamp on the wall clock, made when its first line or row needs it.
struct ReadStamp {
    const ReceivedArrival &at;
    bool made;
    char text[kStampBytes];
};

// "[HH:MM:SS.mmm] " or "[YYYY-MM-DDTHH:MM:SS.mmm+HH:MM] " for the wall-clock time at,
// in local time, into stamp.
void WallStamp(ReceivedStamp format, const struct timespec &at, char (&stamp)[kStampBytes]) {
    struct tm local;
    localtime_r(&at.tv_sec, &local);
    const long ms = static_cast<long>(at.tv_nsec / static_cast<long>(kNsPerMs));
    if (format == ReceivedStamp::kClock) {
        snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03ld] ", local.tm_hour, local.tm_min,
                 local.tm_sec, ms);
        return;
    }
    char zone[16];
    if (strftime(zone, sizeof zone, "%z", &local) != strlen(kNoZone)) {
        memcpy(zone, kNoZone, sizeof kNoZone);
    }
    snprintf(stamp, sizeof stamp, "[%04d-%02d-%02dT%02d:%02d:%02d.%03ld%.3s:%.2s] ",
             local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
             local.tm_sec, ms, zone, zone + 3);
}

// Shows the stamp of a line or row that begins now.
void PutStamp(ReceivedView *view, ReadStamp &read, FILE *out) {
    const uint64_t elapsed_ms = (read.at.steady_ns - view->first_ns) / kNsPerMs;
    if (view->stamp == ReceivedStamp::kClock || view->stamp == ReceivedStamp::kIso) {
        if (!read.made) {
            WallStamp(view->stamp, read.at.wall, read.text);
            read.made = true;
        }
        fputs(read.text, out);
    } else {
        const bool delta = view->stamp == ReceivedStamp::kDelta;
        const uint64_t ms = !delta ? elapsed_ms
                            : view->stamped && elapsed_ms > view->last_stamp_ms
                                ? elapsed_ms - view->last_stamp_ms
                                : 0;
        fprintf(out, "[%s%llu.%03u] ", delta ? "+" : "",
                static_cast<unsigned long long>(ms / kMsPerSecond),
                static_cast<unsigned>(ms % kMsPerSecond));
    }
    view->last_stamp_ms = elapsed_ms;
    view->stamped = true;
}

// One row of at most kRowBytes bytes from buf.
void Row(ReceivedView *view, ReadStamp &read, const unsigned char *buf, size_t count, FILE *out) {
    if (view->stamp != ReceivedStamp::kNone) {
        PutStamp(view, read, out);
    }
    fprintf(out, "%08llx  ", static_cast<unsigned long long>(view->offset));
    for (size_t i = 0; i < kRowBytes; ++i) {
        if (i < count) {
            fprintf(out, "%02x ", buf[i]);
        } else {
            fputs("   ", out);
        }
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

// Before the count bytes at buf are shown within a line: a held CR goes first, as it
// is, and the line's stamp if they begin it.
void ShowInLine(ReceivedView *view, ReadStamp &read, const char *buf, size_t count, FILE *out) {
    if (view->held_cr) {
        fputc('\r', out);
        view->held_cr = false;
    }
    view->after_cr = false;
    if (view->line_start && view->stamp != ReceivedStamp::kNone) {
        PutStamp(view, read, out);
    }
    view->line_start = false;
    fwrite(buf, 1, count, out);
}

// A line end, shown as a newline.
void EndLine(ReceivedView *view, ReadStamp &read, FILE *out) {
    ShowInLine(view, read, "\n", 1, out);
    view->line_start = true;
}

// One CR or LF, as the view's line ends have it.
void LineByte(ReceivedView *view, ReadStamp &read, char byte, FILE *out) {
    const bool cr = byte == '\r';
    switch (view->eol) {
    case ReceivedEol::kLf:
        cr ? ShowInLine(view, read, "\r", 1, out) : EndLine(view, read, out);
        break;
    case ReceivedEol::kCr:
        cr ? EndLine(view, read, out) : ShowInLine(view, read, "\n", 1, out);
        break;
    case ReceivedEol::kCrLf:
        if (cr) {
            ShowInLine(view, read, "", 0, out); // a CR held before it, and the stamp
            view->held_cr = true;
        } else if (view->held_cr) {
            view->held_cr = false;
            EndLine(view, read, out);
        } else {
            ShowInLine(view, read, "\n", 1, out);
        }
        break;
    case ReceivedEol::kAny:
        if (cr || !view->after_cr) {
            EndLine(view, read, out);
        }
        view->after_cr = cr;
        break;
    }
}

// The terminal's view of one read: every byte as it came, the line ends mapped, a stamp
// before the first byte of a line. line_start tells that the screen stands at the start
// of a line; after_cr that a CR came last, which is a lone one unless an LF follows.
void ShowAsTerminal(ReceivedView *view, ReadStamp &read, const char *buf, size_t len, FILE *out) {
    for (size_t i = 0; i < len; ++i) {
        const char byte = buf[i];
        if (view->after_cr) {
            view->after_cr = false;
            if (byte == '\n' && view->map == ReceivedMap::kCr) {
                continue; // its CR was shown as CR LF
            }
            view->line_start = view->line_start || byte != '\n'; // a lone CR ended a line
        }
        if (view->line_start && view->stamp != ReceivedStamp::kNone) {
            PutStamp(view, read, out);
        }
        view->line_start = false;
        if (byte == '\r') {
            const bool mapped = view->map == ReceivedMap::kCr;
            fputs(mapped ? "\r\n" : "\r", out);
            view->after_cr = true;
            view->line_start = mapped;
        } else if (byte == '\n') {
            fputs(view->map == ReceivedMap::kLf ? "\r\n" : "\n", out);
            view->line_start = true;
        } else {
            fputc(byte, out);
        }
    }
}

} // namespace

ReceivedView ReceivedViewStart(bool hex, ReceivedStamp stamp, ReceivedEol eol) {
    return {hex, stamp, eol, 0, true, false, false, false, 0, 0, false, false, ReceivedMap::kNone};
}

ReceivedView ReceivedViewTerminal(ReceivedStamp stamp, ReceivedMap map) {
    ReceivedView view = ReceivedViewStart(false, stamp, ReceivedEol::kAny);
    view.terminal = true;
    view.map = map;
    return view;
}

void ReceivedViewShow(ReceivedView *view, const char *buf, size_t len,
                      const ReceivedArrival &arrived, FILE *out) {
    if (len > 0 && !view->timed) {
        view->first_ns = arrived.steady_ns;
        view->timed = true;
    }
    ReadStamp read = {arrived, false, ""};
    if (view->terminal) {
        ShowAsTerminal(view, read, buf, len, out);
        view->offset += len;
        return;
    }
    if (view->hex) {
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(buf);
        for (size_t at = 0; at < len; at += kRowBytes) {
            const size_t count = len - at < kRowBytes ? len - at : kRowBytes;
            Row(view, read, bytes + at, count, out);
            view->offset += count;
        }
        return;
    }
    // Runs of bytes shown as they are, between zero bytes, CRs and LFs.
    size_t start = 0;
    while (start < len) {
        size_t end = start;
        while (end < len && buf[end] != '\0' && buf[end] != '\r' && buf[end] != '\n') {
            ++end;
        }
        if (end > start) {
            ShowInLine(view, read, buf + start, end - start, out);
        } else if (buf[start] != '\0') {
            LineByte(view, read, buf[start], out);
            ++end;
        } else {
            ++end;
        }
        start = end;
    }
    view->offset += len;
}

void ReceivedViewEnd(ReceivedView *view, FILE *out) {
    if (view->held_cr) {
        fputc('\r', out);
        view->held_cr = false;
    }
}

void ReceivedViewNote(ReceivedView *view, const char *note, const ReceivedArrival &at, FILE *out) {
    if (view->held_cr) {
        fputc('\r', out); // the text before the note ends as it came
        view->held_cr = false;
    }
    if (!view->hex && !view->line_start) {
        fputc('\n', out);
    }
    // Before the first byte, elapsed time has not begun.
    ReceivedArrival when = at;
    when.steady_ns = view->timed ? at.steady_ns : view->first_ns;
    ReadStamp read = {when, false, ""};
    if (view->stamp != ReceivedStamp::kNone) {
        PutStamp(view, read, out);
    }
    fprintf(out, "%s\n", note);
    view->line_start = true;
    view->after_cr = false;
}

void ReceivedViewOwnLine(ReceivedView *view, FILE *out) {
    if (!view->line_start) {
        fputs("\r\n", out);
    }
    view->line_start = true;
}
