// SPDX-License-Identifier: MIT
// port_line.h - the port module's own: putting a line into its settings.
//
// The record is built from zero bytes, not from the device's, and only these words are
// set; the frame's bits come from the frame table (port_frame.h):
//
//   c_iflag  IGNBRK | INPCK            breaks ignored; parity checking on (inert while
//                                      PARENB is clear); IXON | IXOFF for soft flow;
//                                      with marks, PARMRK instead of IGNBRK: a break
//                                      reads as 0xff 0 0, a byte in error as 0xff 0 and
//                                      the byte, a received 0xff as 0xff 0xff
//   c_oflag  0                         bytes leave exactly as written
//   c_cflag  CREAD | CLOCAL            receiver on, modem lines ignored; the frame's bits
//   c_lflag  0                         non-canonical, no echo, no signal characters
//   c_cc     all 0                     VMIN = VTIME = 0: a read gives what is there;
//                                      VSTART = ^Q, VSTOP = ^S with soft flow control (a
//                                      zero VSTOP would make every NUL byte stop output)
//   speed    the backend's way (line_backend.h)
//
// The earlier settings are kept whole, the new ones applied at once and read back,
// since a port may report success when it took only some of them. The rate it reports
// must be within 2% of the one asked for (PortRateNear, port_kind.h), and for a UART that divides a
// clock by a whole number so must the rate it really runs; then every part of the frame must show.
// A port that refused the settings outright is read back the same way, so the refusal names what it
// did not take. Every one of these calls is checked. The modem-control lines and the rest of
// port_modem.h, where asked for, come after the read-back and before the flush, so their refusal
// keeps the pending input and puts the earlier settings back too.
#ifndef PORT_LINE_H
#define PORT_LINE_H

#include "port/local/line_backend.h"
#include "port/port.h"

// Puts the terminal fd of port into the line request asks for: the earlier settings
// kept, the record built and applied, read back, the modem-control lines set
// (ModemSet), and only then pending input discarded; the earlier settings put back when
// the port did not take it. kReady, or the refusal with
// its detail in result (kGone with result->error; restore_error when they could not be
// put back). With keep_input the input bits of c_iflag the port holds (IGNBRK, BRKINT,
// IGNPAR, PARMRK) stay as they are.
PortOutcome LineSet(const Port &port, int fd, const PortRequest &request, bool keep_input,
                    PortResult *result);

#endif
