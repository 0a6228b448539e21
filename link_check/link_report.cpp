// SPDX-License-Identifier: MIT
#include "link_check/link_report.h"

#include <cinttypes>

namespace {

const double kUsPerMs = 1000.0;
// Both forms give TestTallyReason a buffer of this size, so a summary's reason is held to the same
// length in text and in JSON.
const size_t kReasonBytes = 160;

double Ms(uint64_t us) {
    return static_cast<double>(us) / kUsPerMs;
}

// The figures a line derives, the same for both forms.
struct Figures {
    // This and block_wire_ms stay 0 where line.rate is 0. Both writers test line.rate before
    // printing them, so that 0 is never shown as a measurement.
    double line_bytes_per_second = 0; // where the port runs a real rate
    double block_wire_ms = 0;
    bool latency = false; // where the clock is shared
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    double bit_error_rate = 0;
};

// Works out once what the text and JSON forms both print, so the two cannot disagree. The caller
// picks the latency set, the run's or the interval's, while the bit error rate comes from
// tally.counts whichever set is given.
Figures FiguresOf(const TestTally &tally, const TestReportLine &line, const TestLatency &latency) {
    Figures figures;
    // RunStart leaves the rate 0 where the port is not open or does not run a real rate, and both
    // figures below would be without meaning then.
    if (line.rate != 0) {
        const double rate = static_cast<double>(line.rate);
        // bits_per_char counts the start, parity and stop bits too. At 115200 with 10 bits a
        // character the line carries 11520 bytes/s, and a block of 100 bytes is 1000 bits, or
        // about 8.68 ms.
        figures.line_bytes_per_second = rate / line.bits_per_char;
        figures.block_wire_ms =
            static_cast<double>(tally.settings.block_bytes * line.bits_per_char) * 1000.0 / rate;
    }
    figures.latency = latency.count != 0;
    figures.p50_ms = Ms(TestLatencyQuantile(latency, 0.5));
    figures.p99_ms = Ms(TestLatencyQuantile(latency, 0.99));
    figures.max_ms = Ms(latency.max_us);
    const TestCounts &c = tally.counts;
    // Before any bits are compared this would be 0/0, and the NaN from it would be printed by %.6g
    // as a word that JSON does not allow.
    figures.bit_error_rate = c.bits_compared != 0 ? static_cast<double>(c.bit_errors) /
                                                        static_cast<double>(c.bits_compared)
                                                  : 0.0;
    return figures;
}

// The summary's notes: blocks set aside or left out, and why the end block's check failed.
void Notes(const TestTally &tally, FILE *out) {
    if (tally.set_aside != 0) {
        fprintf(out, "; set aside %" PRIu64 " block%s of an earlier run", tally.set_aside,
                tally.set_aside == 1 ? "" : "s");
    }
    if (tally.left_out != 0) {
        fprintf(out, "; left out %" PRIu64 " block cut by the receiver's stop", tally.left_out);
    }
    char reason[kReasonBytes];
    // The buffer is not initialised, so it may be read only where the call says there is a reason.
    if (TestTallyReason(tally, reason, sizeof reason)) {
        fprintf(out, "; fails: %s", reason);
    }
}

// "; bit 5 stuck at 0", "; bits 5, 6, 7 stuck at 0", "; bits 0, 1 stuck at 0, bit 7 stuck
// at 1": nothing where no bit is stuck.
void TextStuck(const TestTally &tally, FILE *out) {
    const TestStuckBits stuck = TestTallyStuck(tally);
    // The index is the value a bit is stuck at, which lets the loop print it directly; the order
    // of the two masks must stay.
    const uint8_t masks[2] = {stuck.at_0, stuck.at_1};
    const char *before = "; ";
    for (unsigned value = 0; value < 2; ++value) {
        const uint8_t mask = masks[value];
        if (mask == 0) {
            continue;
        }
        // Taking away the lowest set bit leaves something only where several are set: 0xE0 & 0xDF
        // is 0xC0, so "bits"; 0x20 & 0x1F is 0, so "bit".
        fprintf(out, "%sbit%s", before, (mask & (mask - 1)) != 0 ? "s" : "");
        const char *comma = " ";
        for (unsigned k = 0; k < 8; ++k) {
            if (((mask >> k) & 1u) != 0) {
                fprintf(out, "%s%u", comma, k);
                comma = ", ";
            }
        }
        fprintf(out, " stuck at %u", value);
        // A second group continues the same note, so it is joined by a comma and not by another
        // semicolon.
        before = ", ";
    }
}

// "bit_errors_by_position": {"zero_to_one": [...], "one_to_zero": [...]} by bit 0 to 7,
// and "stuck_bits": [{"bit": 5, "stuck_at": 0}, ...].
void JsonBits(const TestTally &tally, FILE *out) {
    const TestBitCounts &bits = tally.bits;
    // counts and names run in step: the same index must mean the same direction in both.
    const uint64_t *const counts[2] = {bits.zero_to_one, bits.one_to_zero};
    const char *const names[2] = {"zero_to_one", "one_to_zero"};
    fputs(", \"bit_errors_by_position\": {", out);
    for (unsigned way = 0; way < 2; ++way) {
        fprintf(out, "%s\"%s\": [", way == 0 ? "" : ", ", names[way]);
        for (unsigned k = 0; k < 8; ++k) {
            fprintf(out, "%s%" PRIu64, k == 0 ? "" : ", ", counts[way][k]);
        }
        fputc(']', out);
    }
    fputs("}, \"stuck_bits\": [", out);
    const TestStuckBits stuck = TestTallyStuck(tally);
    // Kept across both loops, so that a comma precedes each object but the first; with no stuck
    // bit the array is written empty. The objects go by bit, where the text form groups them by
    // stuck value.
    const char *comma = "";
    for (unsigned k = 0; k < 8; ++k) {
        for (unsigned value = 0; value < 2; ++value) {
            if ((((value == 0 ? stuck.at_0 : stuck.at_1) >> k) & 1u) != 0) {
                fprintf(out, "%s{\"bit\": %u, \"stuck_at\": %u}", comma, k, value);
                comma = ", ";
            }
        }
    }
    fputc(']', out);
}

// A JSON string of text: quotes, backslashes and control bytes escaped.
void JsonText(const char *text, FILE *out) {
    fputc('"', out);
    for (const char *at = text; *at != '\0'; ++at) {
        // Where plain char is signed, a byte such as 0xC3 would be negative, pass the test for
        // control bytes below and come out as a broken escape. As unsigned it is 195 and is
        // written unchanged, which keeps UTF-8 names whole.
        const unsigned char byte = static_cast<unsigned char>(*at);
        if (byte == '"' || byte == '\\') {
            fprintf(out, "\\%c", byte);
        } else if (byte < 0x20) {
            fprintf(out, "\\u%04x", byte);
        } else {
            fputc(byte, out);
        }
    }
    fputc('"', out);
}

// A port's own notes, beside the tally's: crossed, and why it failed.
void PortNotes(const TestReportLine &line, FILE *out) {
    if (line.crossed) {
        fputs("; crossed", out);
        // The text names the expected source only beside "crossed"; JsonPort writes it whenever it
        // is set.
        if (line.expected != nullptr) {
            fprintf(out, ", expected %s", line.expected);
        }
    }
    // This comes after the tally's own reason from Notes, so a summary can carry two "fails"
    // notes, one for the counts and one for the port.
    if (line.fault != nullptr) {
        fprintf(out, "; fails: %s", line.fault);
    }
}

void Text(const TestTally &tally, const TestReportLine &line, const Figures &f, FILE *out) {
    const TestCounts &c = tally.counts;
    // The source is shown only in a summary and only where it is known. A null or empty source
    // falls through to the port's name alone, and the null test has to come before the first
    // character is read.
    if (line.port != nullptr && line.summary && line.source != nullptr && line.source[0] != '\0') {
        fprintf(out, "%s \xe2\x86\x90 %s: ", line.port, line.source);
    } else if (line.port != nullptr) {
        fprintf(out, "%s: ", line.port);
    }
    if (line.summary) {
        fprintf(out, "summary: %s, from block %" PRIu32 ", after %.1f s: ",
                TestReportPassed(tally, line) ? "pass" : "fail", tally.first_sequence,
                line.seconds);
    } else {
        fprintf(out, "%6.0f s: ", line.seconds);
    }
    // The good count is the run's total in interval lines too: RunReport subtracts
    // good_at_interval from it to get the interval's blocks. The bytes/s and latency further on
    // cover just the interval there.
    fprintf(out,
            "good %" PRIu64 ", lost %" PRIu64 ", duplicated %" PRIu64 ", reordered %" PRIu64
            ", damaged %" PRIu64,
            c.good, c.lost, c.duplicated, c.reordered, c.damaged);
    if (c.missing_bytes != 0 || c.extra_bytes != 0) {
        fprintf(out, " (%" PRIu64 " bytes missing, %" PRIu64 " extra)", c.missing_bytes,
                c.extra_bytes);
    }
    fprintf(out, ", stray bytes %" PRIu64 "; bit errors %" PRIu64 " in %" PRIu64 " bits",
            c.stray_bytes, c.bit_errors, c.bits_compared);
    TextStuck(tally, out);
    fprintf(out, "; %.0f bytes/s", line.bytes_per_second);
    if (line.rate != 0) {
        fprintf(out, " of the line's %.0f", f.line_bytes_per_second);
    }
    if (f.latency) {
        fprintf(out, "; latency p50 %.2f ms, p99 %.2f ms, max %.2f ms", f.p50_ms, f.p99_ms,
                f.max_ms);
        if (line.rate != 0) {
            fprintf(out, " (a block takes %.2f ms on the wire)", f.block_wire_ms);
        }
    }
    // RunReport sets this only while the port is open and LineErrorsSince succeeds. Otherwise the
    // counts are left out, so that unknown does not read as zero.
    if (line.counting) {
        fprintf(out,
                "; line errors: %lu framing, %lu parity, %lu overrun, %lu buffer overrun, %lu "
                "break",
                line.errors.framing, line.errors.parity, line.errors.overrun,
                line.errors.buffer_overrun, line.errors.brk);
    }
    if (line.reflecting) {
        fprintf(out, "; not reflected %" PRIu64, line.not_reflected);
    }
    if (line.summary) {
        Notes(tally, out);
        PortNotes(line, out);
    }
    fputc('\n', out);
}

// A summary's keys of a port among several: "source", "crossed", "expected", "fault".
void JsonPort(const TestReportLine &line, FILE *out) {
    // Without a port name none of these keys is written. With one, "source" and "crossed" are
    // always there, a null source as an empty string, while "expected" and "fault" appear only
    // when set.
    if (line.port == nullptr) {
        return;
    }
    fputs(", \"source\": ", out);
    JsonText(line.source != nullptr ? line.source : "", out);
    fprintf(out, ", \"crossed\": %s", line.crossed ? "true" : "false");
    if (line.expected != nullptr) {
        fputs(", \"expected\": ", out);
        JsonText(line.expected, out);
    }
    if (line.fault != nullptr) {
        fputs(", \"fault\": ", out);
        JsonText(line.fault, out);
    }
}

void Json(const TestTally &tally, const TestReportLine &line, const Figures &f, FILE *out) {
    const TestCounts &c = tally.counts;
    // The opening piece and the port end in a comma, and each optional piece after the fixed
    // counts begins with one. The fixed counts lie between, so any optional piece can be absent
    // and the object stays well formed.
    fprintf(out, "{\"event\": \"%s\", ", line.summary ? "summary" : "interval");
    if (line.port != nullptr) {
        fputs("\"port\": ", out);
        JsonText(line.port, out);
        fputs(", ", out);
    }
    fprintf(out,
            "\"seconds\": %.3f, \"good\": %" PRIu64 ", \"lost\": %" PRIu64
            ", \"duplicated\": %" PRIu64 ", \"reordered\": %" PRIu64 ", \"damaged\": %" PRIu64
            ", \"stray_bytes\": %" PRIu64 ", \"bit_errors\": %" PRIu64
            ", \"bits_compared\": %" PRIu64
            ", \"bit_error_rate\": %.6g, \"missing_bytes\": %" PRIu64 ", \"extra_bytes\": %" PRIu64
            ", \"bytes_per_second\": %.1f",
            line.seconds, c.good, c.lost, c.duplicated, c.reordered, c.damaged, c.stray_bytes,
            c.bit_errors, c.bits_compared, f.bit_error_rate, c.missing_bytes, c.extra_bytes,
            line.bytes_per_second);
    JsonBits(tally, out);
    if (line.rate != 0) {
        fprintf(out, ", \"line_bytes_per_second\": %.1f, \"block_wire_ms\": %.3f",
                f.line_bytes_per_second, f.block_wire_ms);
    }
    if (f.latency) {
        fprintf(out, ", \"latency_ms\": {\"p50\": %.3f, \"p99\": %.3f, \"max\": %.3f}", f.p50_ms,
                f.p99_ms, f.max_ms);
    }
    if (line.counting) {
        fprintf(out,
                ", \"line_errors\": {\"framing\": %lu, \"parity\": %lu, \"overrun\": %lu, "
                "\"buffer_overrun\": %lu, \"break\": %lu}",
                line.errors.framing, line.errors.parity, line.errors.overrun,
                line.errors.buffer_overrun, line.errors.brk);
    }
    if (line.reflecting) {
        fprintf(out, ", \"not_reflected\": %" PRIu64, line.not_reflected);
    }
    if (line.summary) {
        fprintf(out, ", \"verdict\": \"%s\", \"first_sequence\": %" PRIu32,
                TestReportPassed(tally, line) ? "pass" : "fail", tally.first_sequence);
        fprintf(out, ", \"set_aside\": %" PRIu64 ", \"left_out\": %" PRIu64, tally.set_aside,
                tally.left_out);
        char reason[kReasonBytes];
        if (TestTallyReason(tally, reason, sizeof reason)) {
            fprintf(out, ", \"reason\": \"%s\"", reason); // no quotes or backslashes in it
        }
        JsonPort(line, out);
    }
    fputs("}\n", out);
}

} // namespace

// A port can fail with perfect counts: a fault in the line overrides the tally's verdict. Both
// forms ask here, so "pass" never stands beside a fault.
bool TestReportPassed(const TestTally &tally, const TestReportLine &line) {
    return TestTallyPassed(tally) && line.fault == nullptr;
}

// Writes one line and changes neither the tally nor the line, so RunReport can write it to
// standard output and Spool can write it again. RunReport calls TestTallyNewInterval only
// afterwards, because the interval's latency is still read here.
void TestReportWrite(const TestTally &tally, const TestReportLine &line, FILE *out) {
    const TestLatency &latency = line.summary ? tally.run_latency : tally.interval_latency;
    const Figures figures = FiguresOf(tally, line, latency);
    if (line.json) {
        Json(tally, line, figures, out);
    } else {
        Text(tally, line, figures, out);
    }
}
