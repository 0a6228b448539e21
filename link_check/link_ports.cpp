// SPDX-License-Identifier: MIT
#include "link_check/link_ports.h"

#include <cinttypes>
#include <cstring>
#include <ctime>

namespace {

// The bound comes from the array's own type, so the device search in LinkExpectParse follows if
// the array is resized.
const size_t kMostPorts = sizeof(LinkExpected::source) / sizeof(LinkExpected::source[0]);

bool SameSource(const TestNameSlot &slot, const TestBlock &block) {
    return slot.boot == block.boot && slot.run == block.run && slot.port == block.port;
}

// "NAME", or "port N" where no name came.
void NameOf(const TestNameSlot &slot, char *out, size_t size) {
    // A name counts only once every fragment is in: with one of two fragments seen, the bits are 1
    // and not 3, and the source is still told as its port number.
    if (TestNameWhole(slot)) {
        snprintf(out, size, "%s", slot.name);
    } else {
        snprintf(out, size, "port %u", static_cast<unsigned>(slot.port));
    }
}

// "NAME (this machine)", "NAME (machine 1a2b3c4d)".
void SourceText(const TestNameSlot &slot, uint32_t own_boot, char *out, size_t size) {
    char name[kTestMostNameBytes + 16];
    NameOf(slot, name, sizeof name);
    // A tag of 0 matches no machine, so two zero tags are not taken for the same one.
    if (slot.boot == own_boot && own_boot != 0) {
        snprintf(out, size, "%s (this machine)", name);
    } else {
        snprintf(out, size, "%s (machine %08" PRIx32 ")", name, slot.boot);
    }
}

// Appends text to out (size bytes, terminated), as far as it fits.
void Append(char *out, size_t size, const char *text) {
    const size_t at = strlen(out);
    // There must be room for one byte beside the terminator. This also keeps size - at from
    // wrapping; a longer text is cut by snprintf.
    if (at + 1 < size) {
        snprintf(out + at, size - at, "%s", text);
    }
}

} // namespace

// Finds the block's source by a linear search, or adds it at the end. Entries keep their place, so
// source[0] is the first that came, and blocks[i] belongs to source[i].
void LinkSourcesTake(LinkSources *sources, const TestBlock &block) {
    size_t i = 0;
    while (i < sources->count && !SameSource(sources->source[i], block)) {
        ++i;
    }
    // This must come before a source is added: with all four places taken and no match, i is 4,
    // one past the arrays. others counts blocks, not sources, so a fifth source sending 100 blocks
    // adds 100.
    if (i == sources->count && sources->count == kLinkMostSources) {
        sources->others++;
        return;
    }
    if (i == sources->count) {
        TestNameSlot &slot = sources->source[sources->count++];
        // The identity is set from whatever block comes first, so a source is known before its
        // name is. The length stays 0, which no valid fragment has, so the first fragment makes
        // TestNameTake start the slot again under the same identity.
        slot = TestNameSlot();
        slot.used = true;
        slot.boot = block.boot;
        slot.run = block.run;
        slot.port = block.port;
    }
    sources->blocks[i]++;
    if (block.kind == TestBlockKind::kName) {
        (void)TestNameTake(&sources->source[i], block);
    }
}

void LinkSourcesText(const LinkSources &sources, uint32_t own_boot, char *out, size_t size) {
    out[0] = '\0';
    for (size_t i = 0; i < sources.count; ++i) {
        char text[kLinkSourceTextBytes];
        SourceText(sources.source[i], own_boot, text, sizeof text);
        bool told = false; // the same port again, in another run
        // The texts are compared, not the identities, since two runs of one port differ in run but
        // read alike. Until the later run's name is whole it reads "port N", and both are told.
        for (size_t j = 0; j < i && !told; ++j) {
            char earlier[kLinkSourceTextBytes];
            SourceText(sources.source[j], own_boot, earlier, sizeof earlier);
            told = strcmp(earlier, text) == 0;
        }
        if (!told) {
            // Source 0 has none before it and is always told, so any later text follows another
            // and needs the separator.
            Append(out, size, i == 0 ? "" : " + ");
            Append(out, size, text);
        }
    }
    if (sources.others != 0) {
        Append(out, size, " and others");
    }
}

bool LinkSourceName(const LinkSources &sources, uint32_t own_boot, char *out, size_t size,
                    bool *here) {
    out[0] = '\0';
    *here = false;
    if (sources.count == 0) {
        return false;
    }
    NameOf(sources.source[0], out, size);
    *here = sources.source[0].boot == own_boot && own_boot != 0;
    return true;
}

// Works on a copy of the text, cutting it in place with terminators. The source pointers point
// into expected's own text, so they hold only as long as that object does, and a copied
// LinkExpected would still point into the first one. After a failure, pairs already read stay set.
bool LinkExpectParse(const char *expect, const char *const *devices, size_t count,
                     LinkExpected *expected, char *why, size_t size) {
    *expected = LinkExpected();
    // At 8191 bytes the text and its terminator just fill the buffer, so the copy below is never
    // cut.
    if (strlen(expect) >= sizeof expected->text) {
        snprintf(why, size, "option '--expect' is given more than %zu bytes",
                 sizeof expected->text - 1);
        return false;
    }
    snprintf(expected->text, sizeof expected->text, "%s", expect);
    char *pair = expected->text;
    // For "a=b,c=d" the first pass reads "a=b" and the second "c=d", where no comma is left and
    // next ends the loop. A trailing comma leaves an empty pair, which is refused.
    while (pair != nullptr) {
        char *next = strchr(pair, ',');
        if (next != nullptr) {
            *next++ = '\0';
        }
        // The first '=' splits the pair: "a=b=c" is device "a" fed by "b=c".
        char *equals = strchr(pair, '=');
        if (equals == nullptr || equals == pair || equals[1] == '\0') {
            snprintf(why, size, "'%s' is no pair of ports (A=B) for '--expect'", pair);
            return false;
        }
        *equals = '\0';
        size_t i = 0;
        while (i < count && i < kMostPorts && strcmp(devices[i], pair) != 0) {
            ++i;
        }
        if (i == count || i == kMostPorts) {
            snprintf(why, size, "'--expect' names '%s', which is none of the devices", pair);
            return false;
        }
        // Still null unless an earlier pair named this device.
        if (expected->source[i] != nullptr) {
            snprintf(why, size, "'--expect' names '%s' twice", pair);
            return false;
        }
        expected->source[i] = equals + 1;
        pair = next;
    }
    return true;
}

bool LinkCrossed(const LinkSources &sources, const char *port, const char *expected,
                 const char *const *devices, size_t count, uint32_t own_boot, bool *fails) {
    *fails = false;
    char name[kTestMostNameBytes + 16];
    bool here = false;
    if (expected != nullptr) {
        // Every source must be the one named; a port no block reached fails by its counts.
        for (size_t i = 0; i < sources.count; ++i) {
            // The bare name is compared, without the machine. A source whose name is not yet whole
            // reads "port N" and so differs from an expected device name.
            NameOf(sources.source[i], name, sizeof name);
            if (strcmp(name, expected) != 0) {
                *fails = true;
            }
        }
        *fails = *fails || sources.others != 0;
        return *fails;
    }
    // LinkSourceName must run first, as it fills name and here for the tests after it. A port fed
    // by itself, as with a loopback plug, is not crossed.
    if (!LinkSourceName(sources, own_boot, name, sizeof name, &here) || !here ||
        strcmp(name, port) == 0) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(devices[i], name) == 0) {
            return true; // another of this receiver's own ports
        }
    }
    return false;
}

void LinkTotalAdd(LinkTotal *total, const TestCounts &counts, bool passed) {
    total->ports++;
    (passed ? total->passed : total->failed)++;
    TestCounts &sum = total->counts;
    sum.good += counts.good;
    sum.lost += counts.lost;
    sum.duplicated += counts.duplicated;
    sum.reordered += counts.reordered;
    sum.damaged += counts.damaged;
    sum.stray_bytes += counts.stray_bytes;
    sum.bit_errors += counts.bit_errors;
    sum.bits_compared += counts.bits_compared;
    sum.missing_bytes += counts.missing_bytes;
    sum.extra_bytes += counts.extra_bytes;
}

void LinkTotalWrite(const LinkTotal &total, bool json, FILE *out) {
    const TestCounts &c = total.counts;
    // No failures is not enough: a total over no ports is a fail. LinkTableWrite applies the same
    // rule, and the two must agree.
    const char *verdict = total.failed == 0 && total.ports != 0 ? "pass" : "fail";
    if (json) {
        fprintf(out,
                "{\"event\": \"total\", \"verdict\": \"%s\", \"ports\": %zu, \"passed\": %zu, "
                "\"failed\": %zu, \"good\": %" PRIu64 ", \"lost\": %" PRIu64
                ", \"duplicated\": %" PRIu64 ", \"reordered\": %" PRIu64 ", \"damaged\": %" PRIu64
                ", \"stray_bytes\": %" PRIu64 ", \"bit_errors\": %" PRIu64
                ", \"bits_compared\": %" PRIu64 "}\n",
                verdict, total.ports, total.passed, total.failed, c.good, c.lost, c.duplicated,
                c.reordered, c.damaged, c.stray_bytes, c.bit_errors, c.bits_compared);
        return;
    }
    fprintf(out,
            "total: %s, %zu ports: %zu passed, %zu failed; good %" PRIu64 ", lost %" PRIu64
            ", duplicated %" PRIu64 ", reordered %" PRIu64 ", damaged %" PRIu64
            ", stray bytes %" PRIu64 "; bit errors %" PRIu64 " in %" PRIu64 " bits\n",
            verdict, total.ports, total.passed, total.failed, c.good, c.lost, c.duplicated,
            c.reordered, c.damaged, c.stray_bytes, c.bit_errors, c.bits_compared);
}

namespace {

// Three text columns, then six counts. Cells fills them in this order and Line aligns by it, so a
// new column changes all three.
const size_t kColumns = 9;
const char *const kHeading[kColumns] = {"port",       "source",    "verdict", "good", "lost",
                                        "duplicated", "reordered", "damaged", "stray"};

// The cells of a row: the texts, then the counts.
void Cells(const char *port, const char *source, const char *verdict, const TestCounts &c,
           char (*cells)[24], const char **text) {
    text[0] = port;
    text[1] = source;
    text[2] = verdict;
    const uint64_t counts[] = {c.good, c.lost, c.duplicated, c.reordered, c.damaged, c.stray_bytes};
    for (size_t k = 0; k < 6; ++k) {
        // 24 bytes hold the 20 digits of the largest 64-bit count. text points into cells, so a
        // row must be written before the next call overwrites it.
        snprintf(cells[k], sizeof cells[k], "%" PRIu64, counts[k]);
        text[3 + k] = cells[k];
    }
}

// The width of text on a terminal: its characters, not its bytes (UTF-8).
size_t Width(const char *text) {
    size_t width = 0;
    for (const char *at = text; *at != '\0'; ++at) {
        // Bytes of the form 10xxxxxx continue a character and add nothing: the arrow E2 86 90
        // counts once, for its first byte.
        width += (static_cast<unsigned char>(*at) & 0xC0u) != 0x80u ? 1 : 0;
    }
    return width;
}

void Line(const char *const *text, const size_t *widths, const char *note, FILE *out) {
    for (size_t k = 0; k < kColumns; ++k) {
        // widths[k] must be at least the cell's width, or this unsigned subtraction wraps. The
        // padding is printed as an empty string of that width because printf would count bytes,
        // not characters.
        const size_t pad = widths[k] - Width(text[k]);
        // Texts are padded on the right, counts on the left so that their digits line up.
        if (k < 3) {
            fprintf(out, "%s%s%*s", k == 0 ? "" : "  ", text[k], static_cast<int>(pad), "");
        } else {
            fprintf(out, "  %*s%s", static_cast<int>(pad), "", text[k]);
        }
    }
    if (note != nullptr && note[0] != '\0') {
        fprintf(out, "  %s", note);
    }
    fputc('\n', out);
}

} // namespace

// Goes over the rows twice, first to measure and then to write, because the heading needs the
// final widths. Only one row's cells are held, so each row is formatted again.
void LinkTableWrite(const LinkTableRow *rows, size_t count, const LinkTotal &total, FILE *out) {
    size_t widths[kColumns];
    for (size_t k = 0; k < kColumns; ++k) {
        widths[k] = Width(kHeading[k]);
    }
    char cells[6][24];
    const char *text[kColumns];
    char ports[32];
    snprintf(ports, sizeof ports, "%zu ports", total.ports);
    const char *total_verdict = total.failed == 0 && total.ports != 0 ? "pass" : "fail";
    // One step past the rows, to measure the total as well.
    for (size_t i = 0; i <= count; ++i) {
        if (i < count) {
            Cells(rows[i].port, rows[i].source, rows[i].passed ? "pass" : "fail", rows[i].counts,
                  cells, text);
        } else {
            Cells("total", ports, total_verdict, total.counts, cells, text);
        }
        for (size_t k = 0; k < kColumns; ++k) {
            const size_t width = Width(text[k]);
            widths[k] = width > widths[k] ? width : widths[k];
        }
    }
    Line(kHeading, widths, nullptr, out);
    for (size_t i = 0; i < count; ++i) {
        Cells(rows[i].port, rows[i].source, rows[i].passed ? "pass" : "fail", rows[i].counts, cells,
              text);
        Line(text, widths, rows[i].note, out);
    }
    // Built again, since the rows written above have overwritten the cells.
    Cells("total", ports, total_verdict, total.counts, cells, text);
    Line(text, widths, nullptr, out);
}

// Needs 20 bytes for the full form. If the local time cannot be had or does not fit, out gets the
// plain value of time() instead, as strftime leaves the buffer undefined when it gives 0.
void LinkWallClock(char *out, size_t size) {
    const time_t now = time(nullptr);
    struct tm local = {};
    if (localtime_r(&now, &local) == nullptr ||
        strftime(out, size, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        snprintf(out, size, "%lld", static_cast<long long>(now));
    }
}
