// SPDX-License-Identifier: MIT
// port_marks.h - what was read from a port opened with marks (PortRequest.marks), made
// plain again: the bytes as a port without marks gives them, and the breaks where they
// came in the stream.
//
// With PARMRK set and IGNBRK clear the kernel marks what is not a plain byte:
//   0xff 0xff     a received 0xff                  one 0xff
//   0xff 0 0      a break                          a break, and no byte
//   0xff 0 B      a byte B with a framing or       one zero byte, as it reads without
//                 parity error                     marks
// A 0xff followed by anything else (the marks were turned off meanwhile) is kept, with
// what follows it. The decoder takes the bytes in pieces of any size, a mark split over
// two reads included.
#ifndef PORT_MARKS_H
#define PORT_MARKS_H

#include <stddef.h>

struct PortMarks {
    int held = 0; // bytes of a mark begun and not yet ended: 0, 1 (0xff) or 2 (0xff 0)
};

// Decodes from the len bytes at in, into out, until a break or the end of in: gives the
// bytes written to out, which has room for len + 1 (a 0xff held from the last piece may
// come out with the byte after it); *used is how many bytes of in were taken, *brk
// whether a break ended the run (the caller shows it, then decodes the rest).
size_t PortMarksDecode(PortMarks *marks, const unsigned char *in, size_t len, unsigned char *out,
                       size_t *used, bool *brk);

#endif
