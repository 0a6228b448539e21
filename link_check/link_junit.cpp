// SPDX-License-Identifier: MIT
// link_junit.cpp - the JUnit report: the ports' lines spooled, and the file written beside
// FILE and renamed over it.
#include "link_check/link_junit.h"

#include "port/clock.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps each port's output lines in a temporary spool file while a run goes on, then turns them
// and the verdicts into one XML document. JunitOpen must come first, then JunitSpool as lines
// arrive, then JunitWrite, and JunitClose last, because the report reads the spool back. The spool
// gives each port a fixed region, a head filled once and a tail overwritten in a ring, and the
// counters in JunitReport say which bytes there are valid. Names, messages and spooled lines reach
// the document through Escape, and the document becomes visible under its final name only by a
// rename.
const uint64_t kPortSpoolBytes = kJunitHeadBytes + kJunitTailBytes;
const size_t kChunkBytes = 4096; // read back from the spool at a time
const size_t kHostBytes = 256;
const size_t kPathBytes = PATH_MAX + 32; // FILE and the new file's suffix
const int kNameTries = 100;              // new names tried where one is taken
const char kNotRegular[] = "not a regular file";

// ---- Escaping ----

bool XmlControl(unsigned c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// The bytes of the character at s, len bytes left: 1 to 4 for one XML 1.0 can carry, 0
// for a byte it cannot, or -1 where the bytes so far begin one that goes past len.
int CharBytes(const unsigned char *s, size_t len) {
    // Reads s[0] at once, so len must be at least 1.
    const unsigned c = s[0];
    if (c < 0x80) {
        return XmlControl(c) ? 0 : 1;
    }
    size_t need = 0;
    uint32_t code = 0;
    uint32_t least = 0;
    // Lead bytes 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII,
    // and those above 0xf4 because they would pass U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf) {
        need = 2, code = c & 0x1fu, least = 0x80;
    } else if ((c & 0xf0u) == 0xe0) {
        need = 3, code = c & 0x0fu, least = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        need = 4, code = c & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    // Each continuation byte adds six bits: e2 82 ac starts as 0x2, becomes 0x82, then 0x20ac,
    // which is above the three-byte least of 0x800, so the result is 3. The length is tested
    // before s[k] is read, so a cut character gives -1 only if the bytes it does have fit.
    for (size_t k = 1; k < need; ++k) {
        if (k == len) {
            return -1;
        }
        if ((s[k] & 0xc0u) != 0x80) {
            return 0;
        }
        code = (code << 6) | (s[k] & 0x3fu);
    }
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    if (code < least || code > 0x10ffff || surrogate || code == 0xfffe || code == 0xffff) {
        return 0;
    }
    return static_cast<int>(need);
}

// Writes len bytes of s to out as XML text, or as an attribute's value. Gives the bytes
// written: with more, a character cut by the end of s is left for the next call.
size_t Escape(FILE *out, const unsigned char *s, size_t len, bool attribute, bool more) {
    size_t at = 0;
    while (at < len) {
        int n = CharBytes(s + at, len - at);
        // Without more, a cut character falls through to the branch below and gives one '?' for
        // each of its bytes.
        if (n < 0 && more) {
            break;
        }
        // Only one byte is passed over, so a good character right after a bad byte is still found.
        if (n <= 0) {
            fputc('?', out);
            ++at;
            continue;
        }
        if (n > 1) {
            fwrite(s + at, 1, static_cast<size_t>(n), out);
            at += static_cast<size_t>(n);
            continue;
        }
        const char c = static_cast<char>(s[at]);
        if (c == '&') {
            fputs("&amp;", out);
        } else if (c == '<') {
            fputs("&lt;", out);
        } else if (c == '>') {
            fputs("&gt;", out);
        } else if (c == '"' && attribute) {
            fputs("&quot;", out);
        } else if (c == '\r' || (attribute && (c == '\n' || c == '\t'))) {
            // A parser turns a raw CR into LF, and a raw tab or newline in an attribute into a
            // space; a character reference survives both.
            fprintf(out, "&#%d;", c);
        } else {
            fputc(c, out);
        }
        ++at;
    }
    return at;
}

// A null string writes nothing, so an unset name or message leaves an empty value.
void Text(FILE *out, const char *s, bool attribute) {
    if (s != nullptr) {
        Escape(out, reinterpret_cast<const unsigned char *>(s), strlen(s), attribute, false);
    }
}

// ---- The spool ----

off_t HeadAt(size_t port) {
    return static_cast<off_t>(port * kPortSpoolBytes);
}

off_t TailAt(size_t port) {
    return static_cast<off_t>(port * kPortSpoolBytes + kJunitHeadBytes);
}

// Writes all len bytes at offset at; false with errno where it cannot.
bool PutAt(int fd, off_t at, const char *bytes, size_t len) {
    // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. A len of
    // 0 succeeds without a write, which PutRound relies on when nothing wraps.
    while (len != 0) {
        const ssize_t put = pwrite(fd, bytes, len, at);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes sets no errno and could repeat for ever, so it is reported as a full
        // disk.
        if (put <= 0) {
            errno = put < 0 ? errno : ENOSPC;
            return false;
        }
        bytes += put, len -= static_cast<size_t>(put), at += put;
    }
    return true;
}

// Writes len bytes round a port's tail at stream position from: only the last
// kJunitTailBytes of them where there are more.
bool PutRound(int fd, off_t tail, uint64_t from, const char *bytes, size_t len) {
    // Skipped bytes still count in the position, so the ring ends up laid out as if all of them
    // had been written.
    const size_t skip = len > kJunitTailBytes ? len - kJunitTailBytes : 0;
    const uint64_t pos = (from + skip) % kJunitTailBytes;
    const size_t rest = len - skip;
    // The part that fits before the ring's end goes first and the rest to its start. With a ring
    // of 131072 bytes, from 131000 and len 200 put 72 bytes at 131000 and 128 at 0.
    const size_t first = rest < kJunitTailBytes - pos ? rest : kJunitTailBytes - pos;
    return PutAt(fd, tail + static_cast<off_t>(pos), bytes + skip, first) &&
           PutAt(fd, tail, bytes + skip + first, rest - first);
}

// Bytes of the spool to read back, in order.
struct Span {
    off_t at = 0;
    uint64_t bytes = 0;
};

// Reads the spans back, leaving out the bytes through the first newline where
// drop_first_line, and writes the rest to out as XML text, or with out null only counts
// its lines. False on a read error; *lines the lines there were.
bool ReadBack(int fd, const Span *spans, size_t count, bool drop_first_line, FILE *out,
              uint64_t *lines) {
    unsigned char buf[kChunkBytes];
    size_t kept = 0; // a character cut by the last read, at the front of buf
    bool dropping = drop_first_line;
    *lines = 0;
    // kept carries over from one span to the next, so a character split at the ring's end is
    // joined again.
    for (size_t k = 0; k < count; ++k) {
        for (uint64_t done = 0; done < spans[k].bytes;) {
            const uint64_t left = spans[k].bytes - done;
            // kept is at most 3 bytes, the longest cut character, so there is always room to read
            // more.
            const size_t want = left < sizeof buf - kept ? left : sizeof buf - kept;
            const ssize_t got = pread(fd, buf + kept, want, spans[k].at + static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // An end of file here means the spool is shorter than the counters say; it sets no
            // errno, so EIO stands in.
            if (got <= 0) {
                errno = got < 0 ? errno : EIO;
                return false;
            }
            done += static_cast<uint64_t>(got);
            const size_t have = kept + static_cast<size_t>(got);
            size_t from = 0;
            if (dropping) {
                // While dropping, nothing is kept, so buf holds only fresh bytes. If no newline
                // turns up in this read, all of it goes and the search continues in the next.
                const void *end = memchr(buf, '\n', have);
                dropping = end == nullptr;
                from = end == nullptr
                           ? have
                           : static_cast<size_t>(static_cast<const unsigned char *>(end) - buf) + 1;
            }
            // Kept bytes are looked at again after the next read, but a cut character holds no
            // newline, so no line is counted twice.
            for (size_t i = from; i < have; ++i) {
                *lines += buf[i] == '\n' ? 1 : 0;
            }
            const size_t used =
                out != nullptr ? Escape(out, buf + from, have - from, false, true) : have - from;
            kept = have - from - used;
            memmove(buf, buf + from + used, kept);
        }
    }
    // What is still kept at the very end can never be completed, so it is written as '?'.
    if (out != nullptr) {
        Escape(out, buf, kept, false, false);
    }
    return true;
}

// The lines kept of port, into its <system-out>: its head, what was left out, its tail.
// False with errno where the spool cannot be read.
bool SpooledLines(const JunitReport &report, size_t port, FILE *out) {
    const JunitSpooled &s = report.spooled[port];
    const int fd = fileno(report.spool);
    uint64_t lines = 0;
    const Span head = {HeadAt(port), s.head_bytes};
    if (!ReadBack(fd, &head, 1, false, out, &lines)) {
        return false;
    }
    Span tail[2];
    size_t spans = 1;
    // tail_bytes counts all that was ever written to the ring, so a value above its size means
    // that the oldest bytes are overwritten and the ring probably starts inside a line.
    const bool wrapped = s.tail_bytes > kJunitTailBytes;
    if (!wrapped) {
        tail[0] = {TailAt(port), s.tail_bytes};
    } else {
        // The next write position is also the oldest byte. With tail_bytes 200000, pos is 68928:
        // 62144 bytes are read from there to the ring's end, then 68928 from its start.
        const uint64_t pos = s.tail_bytes % kJunitTailBytes;
        tail[0] = {TailAt(port) + static_cast<off_t>(pos), kJunitTailBytes - pos};
        tail[1] = {TailAt(port), pos};
        spans = 2;
    }
    uint64_t tail_lines = 0;
    // The tail is read twice: this pass only counts its lines, because the number left out has to
    // be written before them.
    if (!ReadBack(fd, tail, spans, wrapped, nullptr, &tail_lines)) {
        return false;
    }
    // The line dropped at the start of a wrapped tail is in neither count, so it is reported as
    // left out, even if it happened to be whole.
    const uint64_t left_out = s.lines - s.head_lines - tail_lines;
    if (left_out != 0) {
        fprintf(out, "... %llu line%s left out ...\n", static_cast<unsigned long long>(left_out),
                left_out == 1 ? "" : "s");
    }
    return ReadBack(fd, tail, spans, wrapped, out, &tail_lines);
}

// A spool error counts too, so that a failed port with no lines still gets the note about it.
bool Spooled(const JunitReport &report, size_t port) {
    return report.spooled[port].lines != 0 || report.spool_error != 0;
}

// ---- The file ----

// Whatever stands at path may be replaced: nothing, a regular file or a symbolic link.
bool Replaceable(const char *path, const char **why) {
    struct stat st;
    // lstat looks at a symbolic link itself and not at its target, because rename replaces the
    // link.
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        *why = strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        *why = kNotRegular;
        return false;
    }
    return true;
}

// Makes a new file beside path, its name in name: the descriptor, or -1 with errno.
int MakeBeside(const char *path, char (&name)[kPathBytes]) {
    // The process ID and the low 24 bits of the clock make a clash unlikely, and each further try
    // adds one. The name extends path itself, so the file lies in the same directory and the later
    // rename stays within one file system.
    const unsigned long long nonce = ClockNowNs();
    for (int k = 0; k < kNameTries; ++k) {
        const int len =
            snprintf(name, sizeof name, "%s.%ld.%llx", path, static_cast<long>(getpid()),
                     (nonce + static_cast<unsigned long long>(k)) & 0xffffffu);
        if (len < 0 || static_cast<size_t>(len) >= sizeof name) {
            errno = ENAMETOOLONG;
            return -1;
        }
        // O_EXCL makes open fail on a name already in use, so an existing file is never truncated;
        // only that failure leads to another try.
        const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

const char *Verdict(JunitVerdict verdict) {
    return verdict == JunitVerdict::kFailed ? "failure" : "error";
}

void Testcase(const JunitReport &report, size_t port, const JunitPort &p, FILE *out) {
    fputs("    <testcase name=\"", out);
    Text(out, p.name, true);
    // The comparison turns a negative or NaN time into 0.
    fprintf(out, "\" classname=\"wirelisten.link\" time=\"%.3f\"", p.seconds > 0 ? p.seconds : 0);
    const bool failed = p.verdict != JunitVerdict::kPassed;
    const bool source = p.source != nullptr && p.source[0] != '\0';
    if (!failed && !source) {
        fputs("/>\n", out);
        return;
    }
    fputs(">\n", out);
    if (failed) {
        fprintf(out, "      <%s message=\"", Verdict(p.verdict));
        Text(out, p.message, true);
        fprintf(out, "\" type=\"%s\">", p.verdict == JunitVerdict::kFailed ? "link" : "port");
        Text(out, p.message, false);
        fprintf(out, "</%s>\n", Verdict(p.verdict));
    }
    // A passed port gets this element for its source alone; its spooled lines are not written.
    if (source || (failed && Spooled(report, port))) {
        fputs("      <system-out>", out);
        if (source) {
            fputs("source: ", out);
            Text(out, p.source, false);
            fputc('\n', out);
        }
        // The first spool error takes precedence over a failure to read back, and either one ends
        // as a note in the text, not as a failure of the whole report.
        int error = report.spool_error;
        if (failed && !SpooledLines(report, port, out) && error == 0) {
            error = errno;
        }
        if (failed && error != 0) {
            fprintf(out, "(the lines could not all be kept: %s)\n", strerror(error));
        }
        fputs("</system-out>\n", out);
    }
    fputs("    </testcase>\n", out);
}

// ports must hold at least report.ports entries. The verdicts are counted in a pass of their own
// because the totals stand in the opening tags, ahead of the testcases.
void Document(const JunitReport &report, const JunitRun &run, const JunitPort *ports, FILE *out) {
    size_t failures = 0;
    size_t errors = 0;
    for (size_t k = 0; k < report.ports; ++k) {
        failures += ports[k].verdict == JunitVerdict::kFailed ? 1 : 0;
        errors += ports[k].verdict == JunitVerdict::kError ? 1 : 0;
    }
    // The last byte is kept out of gethostname's reach and stays zero, so a truncated name is
    // still terminated.
    char host[kHostBytes] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        snprintf(host, sizeof host, "localhost");
    }
    char stamp[32] = "1970-01-01T00:00:00";
    struct tm local;
    if (localtime_r(&run.started, &local) != nullptr) {
        strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    }
    const double seconds = run.seconds > 0 ? run.seconds : 0;
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", out);
    fprintf(out, "<testsuites tests=\"%zu\" failures=\"%zu\" errors=\"%zu\" time=\"%.3f\">\n",
            report.ports, failures, errors, seconds);
    fprintf(out,
            "  <testsuite name=\"wirelisten --test\" tests=\"%zu\" failures=\"%zu\" errors=\"%zu\" "
            "time=\"%.3f\" timestamp=\"%s\" hostname=\"",
            report.ports, failures, errors, seconds, stamp);
    Text(out, host, true);
    fputs("\">\n", out);
    for (size_t k = 0; k < report.ports; ++k) {
        Testcase(report, k, ports[k], out);
    }
    fputs("  </testsuite>\n</testsuites>\n", out);
}

} // namespace

// path is stored as a pointer, not copied, so the string must outlive the report. A report still
// holding a spool must go through JunitClose first, since the reset forgets it.
bool JunitOpen(JunitReport *report, const char *path, size_t ports, const char **why) {
    *report = JunitReport();
    report->path = path;
    report->ports = ports < kJunitMostPorts ? ports : kJunitMostPorts;
    if (!Replaceable(path, why)) {
        return false;
    }
    char name[kPathBytes];
    const int fd = MakeBeside(path, name);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    // This file was only a trial of the directory; JunitWrite makes its own.
    close(fd);
    unlink(name);
    report->spool = tmpfile();
    if (report->spool == nullptr) {
        *why = strerror(errno);
        return false;
    }
    return true;
}

// Each call's text is kept as one piece, wholly in the head or wholly in the ring.
void JunitSpool(JunitReport *report, size_t port, const char *text, size_t len) {
    if (report->spool == nullptr || port >= report->ports || report->spool_error != 0) {
        return;
    }
    JunitSpooled &s = report->spooled[port];
    // Without a final newline one byte and one line are added: "ab\ncd" counts as 6 bytes and 2
    // lines, and an empty text as one blank line.
    const bool ends = len != 0 && text[len - 1] == '\n';
    const uint64_t bytes = len + (ends ? 0 : 1);
    uint64_t lines = ends ? 0 : 1;
    for (size_t k = 0; k < len; ++k) {
        lines += text[k] == '\n' ? 1 : 0;
    }
    const int fd = fileno(report->spool);
    bool put = false;
    // Once anything has gone to the tail, the head takes no more, even if a short piece would fit;
    // otherwise later lines would be read back before earlier ones.
    if (s.tail_bytes == 0 && s.head_bytes + bytes <= kJunitHeadBytes) {
        const off_t at = HeadAt(port) + static_cast<off_t>(s.head_bytes);
        put =
            PutAt(fd, at, text, len) && (ends || PutAt(fd, at + static_cast<off_t>(len), "\n", 1));
        // The counters move only after the whole piece is written, so a head piece that failed
        // halfway is not read back.
        s.head_bytes += put ? bytes : 0;
        s.head_lines += put ? lines : 0;
    } else {
        put = PutRound(fd, TailAt(port), s.tail_bytes, text, len) &&
              (ends || PutRound(fd, TailAt(port), s.tail_bytes + len, "\n", 1));
        s.tail_bytes += put ? bytes : 0;
    }
    if (!put) {
        // This stops spooling for all ports, not just this one, as the check at the top shows.
        report->spool_error = errno;
        return;
    }
    s.lines += lines;
}

bool JunitWrite(const JunitReport &report, const JunitRun &run, const JunitPort *ports,
                const char **why) {
    // Checked again because what stands at the path may have changed during the run.
    if (!Replaceable(report.path, why)) {
        return false;
    }
    char name[kPathBytes];
    const int fd = MakeBeside(report.path, name);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
        *why = strerror(errno);
        close(fd);
        unlink(name);
        return false;
    }
    // Cleared so that a stale value is not taken for the reason of a stream error; if none is set
    // by then, EIO is used.
    errno = 0;
    Document(report, run, ports, out);
    int error = fflush(out) != 0 || ferror(out) != 0 ? (errno != 0 ? errno : EIO) : 0;
    // The data is synced before the rename, so the name does not come to stand for contents not
    // yet on the disk. EINVAL is let pass, as fsync gives it for files that do not support
    // syncing.
    if (error == 0 && fsync(fd) != 0 && errno != EINVAL) {
        error = errno;
    }
    // Closing comes before the rename because it can still report a write error. It runs even
    // after an earlier error, to release the descriptor, and the first error is the one kept.
    if (fclose(out) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(name, report.path) != 0) {
        error = errno;
    }
    if (error != 0) {
        // The reason is held in error, as unlink may change errno.
        unlink(name);
        *why = strerror(error);
        return false;
    }
    return true;
}

// Clearing the pointer makes a second call do nothing and a later JunitSpool keep nothing.
void JunitClose(JunitReport *report) {
    if (report->spool != nullptr) {
        fclose(report->spool);
        report->spool = nullptr;
    }
}
