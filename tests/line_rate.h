// SPDX-License-Identifier: MIT
// The rate a port runs as a number, and any whole rate set on it, through the kernel's
// termios2 (TCSETS2 with BOTHER, TCGETS2). termios2 and the C library's <termios.h>
// cannot share a file, so this header exchanges plain integers and includes neither.
#ifndef LINE_RATE_H
#define LINE_RATE_H

namespace wiretest {

// The termios words to set with a rate; the control characters are all zero, so VMIN
// and VTIME are 0. The speed bits of cflag are ignored.
struct RateWords {
    unsigned long iflag, oflag, cflag, lflag;
};

// Applies words at baud, at once, on the terminal fd; false (errno set) on failure.
bool SetAnyRate(int fd, const RateWords &words, unsigned long baud);

// The output and input rates fd reports, in baud.
struct ReportedRate {
    unsigned long output = 0;
    unsigned long input = 0;
};
// False (errno set) when fd reports none.
bool ReadReportedRate(int fd, ReportedRate *rate);

} // namespace wiretest

#endif
