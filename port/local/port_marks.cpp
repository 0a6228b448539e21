// SPDX-License-Identifier: MIT
#include "port/local/port_marks.h"

namespace {

const unsigned char kMark = 0xff;

} // namespace

size_t PortMarksDecode(PortMarks *marks, const unsigned char *in, size_t len, unsigned char *out,
                       size_t *used, bool *brk) {
    size_t written = 0;
    *brk = false;
    size_t at = 0;
    while (at < len && !*brk) {
        const unsigned char byte = in[at++];
        if (marks->held == 0 && byte == kMark) {
            marks->held = 1;
        } else if (marks->held == 0) {
            out[written++] = byte;
        } else if (marks->held == 1 && byte == 0) {
            marks->held = 2;
        } else if (marks->held == 1) {
            out[written++] = kMark; // 0xff 0xff, or a lone 0xff and the byte after it
            if (byte != kMark) {
                out[written++] = byte;
            }
            marks->held = 0;
        } else {
            *brk = byte == 0;
            if (!*brk) {
                out[written++] = 0; // a byte in error reads as the zero byte
            }
            marks->held = 0;
        }
    }
    *used = at;
    return written;
}
