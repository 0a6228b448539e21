// SPDX-License-Identifier: MIT
#include "port/port_frame.h"

#include <termios.h>

namespace {

#ifdef CMSPAR
// Mark and space parity both rest on this bit. It also joins kParityBits, so the read-back of the
// even and odd rows sees a port left in mark or space parity.
const unsigned long kMarkSpace = CMSPAR;
#else
// Zero keeps the table compiling, but the mark row's bits then equal the odd row's and the space
// row's equal the even row's. Only the available column, false here, tells them apart.
const unsigned long kMarkSpace = 0;
#endif
#ifdef CRTSCTS
const unsigned long kHardFlow = CRTSCTS;
#else
// With zero the hard row sets and compares the same bits as the row for no flow control, so
// PortFrameMissing could not notice the difference; available is false for it instead.
const unsigned long kHardFlow = 0;
#endif
// cppcheck-suppress badBitmaskCheck ; kMarkSpace is 0 where there is no CMSPAR
const unsigned long kParityBits = PARENB | PARODD | kMarkSpace;
// Both directions go together: a port that shows IXON without IXOFF matches neither the soft row
// nor the other two flow rows.
const unsigned long kSoftFlow = IXON | IXOFF;

// These overloads let one int column hold four enum types. The result is the enumerator's
// position, not the number it spells: PortDataBits::k7 gives 2.
constexpr int Value(PortDataBits bits) {
    return static_cast<int>(bits);
}
constexpr int Value(PortParity parity) {
    return static_cast<int>(parity);
}
constexpr int Value(PortStopBits bits) {
    return static_cast<int>(bits);
}
constexpr int Value(PortFlow flow) {
    return static_cast<int>(flow);
}

using S = PortSetting;
// clang-format off
const PortFrameRow kFrameRows[] = {
//   setting       value                         spelled  described         refusal                  cflag                        iflag      cmask        imask      available
    {S::kDataBits, Value(PortDataBits::k5),      "5",     "5",              "5 data bits",           CS5,                         0,         CSIZE,       0,         true},
    {S::kDataBits, Value(PortDataBits::k6),      "6",     "6",              "6 data bits",           CS6,                         0,         CSIZE,       0,         true},
    {S::kDataBits, Value(PortDataBits::k7),      "7",     "7",              "7 data bits",           CS7,                         0,         CSIZE,       0,         true},
    {S::kDataBits, Value(PortDataBits::k8),      "8",     "8",              "8 data bits",           CS8,                         0,         CSIZE,       0,         true},
    {S::kParity,   Value(PortParity::kNone),     "none",  "none",           "no parity",             0,                           0,         PARENB,      0,         true},
    {S::kParity,   Value(PortParity::kEven),     "even",  "even",           "even parity",           PARENB,                      0,         kParityBits, 0,         true},
    {S::kParity,   Value(PortParity::kOdd),      "odd",   "odd",            "odd parity",            PARENB | PARODD,             0,         kParityBits, 0,         true},
    // cppcheck-suppress badBitmaskCheck
    {S::kParity,   Value(PortParity::kMark),     "mark",  "mark",           "mark parity",           PARENB | PARODD | kMarkSpace, 0,        kParityBits, 0,         kMarkSpace != 0},
    // cppcheck-suppress badBitmaskCheck
    {S::kParity,   Value(PortParity::kSpace),    "space", "space",          "space parity",          PARENB | kMarkSpace,         0,         kParityBits, 0,         kMarkSpace != 0},
    {S::kStopBits, Value(PortStopBits::k1),      "1",     "1",              "1 stop bit",            0,                           0,         CSTOPB,      0,         true},
    {S::kStopBits, Value(PortStopBits::k2),      "2",     "2",              "2 stop bits",           CSTOPB,                      0,         CSTOPB,      0,         true},
    {S::kFlow,     Value(PortFlow::kNone),       "none",  "none",           "no flow control",       0,                           0,         kHardFlow,   kSoftFlow, true},
    {S::kFlow,     Value(PortFlow::kHard),       "hard",  "hard (RTS/CTS)", "hardware flow control", kHardFlow,                   0,         kHardFlow,   kSoftFlow, kHardFlow != 0},
    {S::kFlow,     Value(PortFlow::kSoft),       "soft",  "soft (XON/XOFF)", "software flow control", 0,                          kSoftFlow, kHardFlow,   kSoftFlow, true},
};

// One row for each setting except kNone. The order matters: PortFrameMissing walks it and reports
// the first mismatch, and PortSettingNameOf falls back on the first row.
const PortSettingName kSettingNames[] = {
    {S::kDataBits, "a number of data bits", "data bits",    true},
    {S::kParity,   "a parity",              "parity",       false},
    {S::kStopBits, "a number of stop bits", "stop bits",    true},
    {S::kFlow,     "a flow control",        "flow control", false},
};
// clang-format on

} // namespace

// The view points into a constant static array, so it stays valid until the process ends and
// copying it copies no rows.
PortTable<PortFrameRow> PortFrameRows() {
    return {kFrameRows, sizeof kFrameRows / sizeof kFrameRows[0]};
}

// Setting and value must both match, because values repeat between settings: 1 is k6, kEven, k2
// and kHard. Rows with available false are found too, so a caller has to check that itself.
const PortFrameRow *PortFrameRowOf(PortSetting setting, int value) {
    for (const PortFrameRow &row : kFrameRows) {
        // cppcheck-suppress useStlAlgorithm
        if (row.setting == setting && row.value == value) {
            return &row;
        }
    }
    // Reached for kNone, which has no row, and for a value outside the setting's enumerators.
    return nullptr;
}

const PortFrameRow &PortFrameChosen(const PortFrame &frame, PortSetting setting) {
    int value = 0;
    switch (setting) {
    case S::kDataBits:
        value = Value(frame.data_bits);
        break;
    case S::kParity:
        value = Value(frame.parity);
        break;
    case S::kStopBits:
        value = Value(frame.stop_bits);
        break;
    case S::kFlow:
    case S::kNone:
        // No row carries kNone, so it is turned into kFlow before the lookup, which would
        // otherwise find nothing.
        setting = S::kFlow;
        value = Value(frame.flow);
        break;
    }
    const PortFrameRow *row = PortFrameRowOf(setting, value);
    // A reference must be returned even when the frame holds a number that is no enumerator; the
    // first row, 5 data bits, then stands in whatever the setting was.
    return row != nullptr ? *row : kFrameRows[0];
}

// The casts check nothing, so value should come from a row of the same setting, as PortFrameRowOf
// finds it. The other three fields keep their values, and kNone changes nothing.
void PortFrameSet(PortFrame *frame, PortSetting setting, int value) {
    switch (setting) {
    case S::kDataBits:
        frame->data_bits = static_cast<PortDataBits>(value);
        break;
    case S::kParity:
        frame->parity = static_cast<PortParity>(value);
        break;
    case S::kStopBits:
        frame->stop_bits = static_cast<PortStopBits>(value);
        break;
    case S::kFlow:
        frame->flow = static_cast<PortFlow>(value);
        break;
    case S::kNone:
        break;
    }
}

const PortSettingName &PortSettingNameOf(PortSetting setting) {
    for (const PortSettingName &name : kSettingNames) {
        // cppcheck-suppress useStlAlgorithm
        if (name.setting == setting) {
            return name;
        }
    }
    // For kNone the names of the data bits come back, so the result is never null but does not
    // show that the setting was unknown.
    return kSettingNames[0];
}

// ORs the chosen row of each setting; no two settings share a bit, so none disturbs another. 7
// data bits, even parity, 2 stop bits and soft flow give CS7 | PARENB | CSTOPB and IXON | IXOFF.
// These are only the bits to set: what must be clear shows in the rows' masks.
PortFrameBits PortFrameBitsOf(const PortFrame &frame) {
    PortFrameBits bits = {0, 0};
    for (const PortSettingName &name : kSettingNames) {
        const PortFrameRow &row = PortFrameChosen(frame, name.setting);
        bits.cflag |= row.cflag;
        bits.iflag |= row.iflag;
    }
    return bits;
}

// Stops at the first setting that differs, so a port that got both data bits and parity wrong is
// reported for data bits alone.
PortSetting PortFrameMissing(const PortFrame &frame, unsigned long cflag, unsigned long iflag) {
    for (const PortSettingName &name : kSettingNames) {
        const PortFrameRow &row = PortFrameChosen(frame, name.setting);
        // Masking first ignores bits that belong to other settings: with 7 data bits asked and CS8
        // | PARENB read, the CSIZE part is CS8, not CS7, and kDataBits is returned. Both words
        // count, since soft and no flow control differ only in iflag, and hard differs only in
        // cflag.
        if ((cflag & row.cmask) != row.cflag || (iflag & row.imask) != row.iflag) {
            return name.setting;
        }
    }
    return S::kNone;
}
