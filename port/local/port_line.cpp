// SPDX-License-Identifier: MIT
#include "port/local/port_line.h"
#include "port/port_kind.h"
#include "port/port_modem.h"

#include <cerrno>

#include <termios.h>

namespace {

const cc_t kXon = 0x11;  // ^Q
const cc_t kXoff = 0x13; // ^S
// How breaks, bytes in error and 0xff are read: the bits a loopback partner's reader
// may have set, which a sender keeps.
const tcflag_t kInputMarks = IGNBRK | BRKINT | IGNPAR | PARMRK;

static_assert(VSTART < kLineCcCount && VSTOP < kLineCcCount && VMIN < kLineCcCount &&
                  VTIME < kLineCcCount,
              "the control characters set must travel in LineWords");

// The rate a port reported that it runs instead of baud, as the nearest it can run: 0
// when it is rather the rate the driver fell back to (the earlier one, kept_rate, or one
// far from baud, as an FTDI adapter falls back to 9600).
unsigned long Nearest(unsigned long reported, unsigned long baud, unsigned long kept_rate) {
    const bool far = reported < baud / 2 || reported / 2 > baud;
    return far || reported == kept_rate ? 0 : reported;
}

// The words of the record for frame.
LineWords LineBuild(const PortFrame &frame, bool marks) {
    const PortFrameBits bits = PortFrameBitsOf(frame);
    LineWords words;
    words.iflag = (marks ? PARMRK : IGNBRK) | INPCK | bits.iflag;
    words.oflag = 0;
    words.cflag = CREAD | CLOCAL | bits.cflag;
    words.lflag = 0;
    if ((bits.iflag & IXON) != 0) {
        words.cc[VSTART] = kXon;
        words.cc[VSTOP] = kXoff;
    }
    return words;
}

// Reads the port back after it was asked for request's rate and frame, kept_rate its
// rate before, into result: kReady when it runs the rate and shows the whole frame;
// kCannotRun (with result->nearest where it is known), kCannotTake (with
// result->refused), or kGone (with result->error) when it cannot be read.
PortOutcome LineReadBack(int fd, const PortRequest &request, unsigned long kept_rate,
                         PortResult *result) {
    LineWords got;
    unsigned long output = 0;
    unsigned long input = 0;
    if (!LineRead(fd, &got, &output, &input)) {
        result->error = errno;
        return PortOutcome::kGone;
    }
    // A UART that divides a clock is judged by the rate it really runs, whatever it
    // reports.
    const unsigned long runs = LineDividedClockRate(fd, request.path, request.baud);
    if (runs != 0 && !PortRateNear(runs, request.baud)) {
        result->nearest = runs;
        return PortOutcome::kCannotRun;
    }
    if (runs == 0 && (!PortRateNear(output, request.baud) || !PortRateNear(input, request.baud))) {
        result->nearest = Nearest(output, request.baud, kept_rate);
        return PortOutcome::kCannotRun;
    }
    result->refused = PortFrameMissing(request.frame, got.cflag, got.iflag);
    return result->refused == PortSetting::kNone ? PortOutcome::kReady : PortOutcome::kCannotTake;
}

// Discards input received but not read; false (errno set) on failure.
bool LineFlush(int fd) {
    return tcflush(fd, TCIFLUSH) == 0;
}

} // namespace

PortOutcome LineSet(const Port &port, int fd, const PortRequest &request, bool keep_input,
                    PortResult *result) {
    LineSaved kept;
    unsigned long kept_rate = 0;
    LineWords held;
    unsigned long output = 0;
    unsigned long input = 0;
    if (!LineSave(fd, &kept, &kept_rate) || (keep_input && !LineRead(fd, &held, &output, &input))) {
        result->error = errno;
        return PortOutcome::kGone;
    }
    LineWords words = LineBuild(request.frame, request.marks);
    if (keep_input) {
        words.iflag = (words.iflag & ~kInputMarks) | (held.iflag & kInputMarks);
    }
    const bool applied = LineApply(fd, words, request.baud);
    const int apply_error = errno;
    PortOutcome outcome = PortOutcome::kGone;
    if (applied || apply_error == EINVAL) {
        // A refusal (EINVAL: the GNU C library's tcsetattr reads the port back itself and
        // fails so when the parity or the data bits did not take) names what the port
        // did not take, as the read-back after a success does.
        outcome = LineReadBack(fd, request, kept_rate, result);
        if (!applied && outcome == PortOutcome::kReady) {
            outcome = PortOutcome::kCannotTake; // it took nothing, and shows no part
        }
    } else {
        result->error = apply_error;
    }
    if (outcome == PortOutcome::kReady && ModemAsked(request)) {
        outcome = ModemSet(port, request, result);
    }
    if (outcome == PortOutcome::kReady && !LineFlush(fd)) {
        result->error = errno;
        outcome = PortOutcome::kGone;
    }
    if (outcome == PortOutcome::kReady) {
        return outcome;
    }
    if (!LineRestore(fd, kept) && outcome != PortOutcome::kGone) {
        result->restore_error = errno;
    }
    return outcome;
}
