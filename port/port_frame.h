// SPDX-License-Identifier: MIT
// port_frame.h - the frame of each character and the flow control of a line, as one
// table.
//
// Every setting a user can choose is one row, as stty keeps its modes: the setting and
// its value, the value as the command line spells it (and describes it in the help),
// the words a refusal uses, and the bits it sets in the termios record with the mask
// that reading the port back compares:
//
//   data bits  5 6 7 8*                  c_cflag CS5 ... CS8, mask CSIZE
//   parity     none* even odd mark space c_cflag PARENB [PARODD] [CMSPAR], mask PARENB
//                                        for none (a pseudo-terminal keeps PARODD and
//                                        CMSPAR while it clears PARENB), all three
//                                        otherwise; mark and space need CMSPAR
//   stop bits  1* 2                      c_cflag CSTOPB, mask CSTOPB
//   flow       none* hard soft           c_cflag CRTSCTS (hard, which needs it) and
//                                        c_iflag IXON | IXOFF (soft), mask both
//
// The defaults are marked *. The command line, the help text, the refusal messages, the
// record's construction and the read-back all take what they need from here, so a new
// parity or flow mode is one row. This header needs no <termios.h>: the bits are plain
// integers.
#ifndef PORT_FRAME_H
#define PORT_FRAME_H

#include <stddef.h>

enum class PortDataBits { k5, k6, k7, k8 };
enum class PortParity { kNone, kEven, kOdd, kMark, kSpace };
enum class PortStopBits { k1, k2 };
enum class PortFlow { kNone, kHard, kSoft };

// The frame of each character and the flow control of the line.
struct PortFrame {
    PortDataBits data_bits = PortDataBits::k8;
    PortParity parity = PortParity::kNone;
    PortStopBits stop_bits = PortStopBits::k1;
    PortFlow flow = PortFlow::kNone;
};

// A part of the frame, as a row names it and a refusal says which.
enum class PortSetting { kNone, kDataBits, kParity, kStopBits, kFlow };

struct PortFrameRow {
    PortSetting setting;
    int value;             // the setting's enumerator, as an int
    const char *spelled;   // as the command line takes it: "7", "even", "hard"
    const char *described; // as the help lists it: "hard (RTS/CTS)"
    const char *refusal;   // as "port cannot take ..." ends: "hardware flow control"
    unsigned long cflag;   // bits it sets in c_cflag
    unsigned long iflag;   // bits it sets in c_iflag
    unsigned long cmask;   // the c_cflag bits the read-back compares
    unsigned long imask;   // the c_iflag bits the read-back compares
    bool available;        // this platform can set it
};

// What each setting is called on the command line and in its help.
struct PortSettingName {
    PortSetting setting;
    const char *what; // "a number of data bits": "'9' is not ..."
    const char *noun; // "data bits": "data bits: 5, 6, 7 or 8"; "this platform has no
                      // mark parity"
    bool numeric;     // a whole number ("08" is 8)
};

// A table's rows, for a range for.
template <typename Row> class PortTable {
  public:
    PortTable(const Row *first, size_t count) : first_(first), count_(count) {}
    const Row *begin() const {
        return first_;
    }
    const Row *end() const {
        return first_ + count_;
    }

  private:
    const Row *first_;
    size_t count_;
};

// Every row, settings in the order above and each setting's values in enumerator order.
PortTable<PortFrameRow> PortFrameRows();

// The row of setting at value (its enumerator as an int); nullptr when there is none.
const PortFrameRow *PortFrameRowOf(PortSetting setting, int value);

// The row frame chose for setting.
const PortFrameRow &PortFrameChosen(const PortFrame &frame, PortSetting setting);

// Sets setting in frame to value (its enumerator as an int).
void PortFrameSet(PortFrame *frame, PortSetting setting, int value);

// The names of setting.
const PortSettingName &PortSettingNameOf(PortSetting setting);

// The bits frame sets in c_cflag and c_iflag.
struct PortFrameBits {
    unsigned long cflag, iflag;
};
PortFrameBits PortFrameBitsOf(const PortFrame &frame);

// The first setting of frame that a port's flag words cflag and iflag do not show,
// PortSetting::kNone when they show them all.
PortSetting PortFrameMissing(const PortFrame &frame, unsigned long cflag, unsigned long iflag);

#endif
