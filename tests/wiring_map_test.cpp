// SPDX-License-Identifier: MIT
// The wiring check's map in-process: which output drives which input, made from what a
// listener saw at each step, and the report and verdict on the cable it gives.

#include "wiring/wiring.h"

#include <string>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

// What a listener saw, as the steps would show it: the first byte at rx_ms (-1: none),
// and each input's first change (-1: none) and state at the start.
struct WiringCase {
    const char *name;
    long rx_ms;
    long change_ms[kWiringInputs]; // CTS, DSR, DCD, RI
    unsigned on_at_start;
    bool same_port;
    std::string report;
};

const WiringCase kWiringCases[] = {
    {"NullModemFull",
     500,
     {710, 1105, 1095, -1},
     kPortCts | kPortDsr | kPortDcd,
     false,
     "TX → RX; RTS → CTS; DTR → DSR, DCD; RI not driven\nRI always off\n"
     "cable: null-modem with full handshake\n"},
    {"LoopbackPlug",
     40,
     {240, 640, -1, -1},
     kPortCts | kPortDsr,
     true,
     "TX → RX; RTS → CTS; DTR → DSR; DCD, RI not driven\nDCD always off; RI always off\n"
     "cable: a loopback plug\n"},
    {"NullModemBare",
     300,
     {-1, -1, -1, -1},
     kPortCts | kPortDsr | kPortDcd,
     false,
     "TX → RX; RTS → nothing; DTR → nothing; CTS, DSR, DCD, RI not driven\n"
     "CTS always on; DSR always on; DCD always on; RI always off\n"
     "cable: null-modem without handshake\n"},
    // Without a byte the first change is taken as RTS going off.
    {"NoTxByOrder",
     -1,
     {-1, 1200, 1210, -1},
     kPortCts | kPortDsr,
     false,
     "TX → nothing; RTS → DSR, DCD; DTR → nothing; CTS, RI not driven\n"
     "CTS always on; RI always off\n"},
    {"NoTxSecondStep",
     -1,
     {3000, 3400, -1, -1},
     0,
     false,
     "TX → nothing; RTS → CTS; DTR → DSR; DCD, RI not driven\nDCD always off; RI always off\n"},
    {"ChangedOutsideTheSteps",
     100,
     {-1, -1, -1, 2500},
     0,
     false,
     "TX → RX; RTS → nothing; DTR → nothing; CTS, DSR, DCD not driven; RI changed on its own\n"
     "CTS always off; DSR always off; DCD always off\ncable: null-modem without handshake\n"},
    {"Nothing",
     -1,
     {-1, -1, -1, -1},
     kPortCts,
     false,
     "nothing arrived and no input changed: no cable, or a straight-through one\n"},
};

class WiringMapTest : public ::testing::TestWithParam<WiringCase> {};

TEST_P(WiringMapTest, ReportsWhichOutputDrivesWhichInput) {
    const WiringCase &c = GetParam();
    WiringSeen seen;
    seen.rx = c.rx_ms >= 0;
    seen.rx_marked = seen.rx;
    seen.rx_ms = c.rx_ms;
    seen.same_port = c.same_port;
    const unsigned inputs[kWiringInputs] = {kPortCts, kPortDsr, kPortDcd, kPortRi};
    for (int i = 0; i < kWiringInputs; ++i) {
        seen.inputs[i].changed = c.change_ms[i] >= 0;
        seen.inputs[i].first_change_ms = c.change_ms[i];
        seen.inputs[i].on_at_start = (c.on_at_start & inputs[i]) != 0;
    }
    const WiringMap map = WiringMapOf(seen);
    char report[1024];
    WiringDescribe(seen, map, report, sizeof report);
    EXPECT_EQ(report, c.report);
    EXPECT_EQ(map.nothing, std::string(c.name) == "Nothing");
}

INSTANTIATE_TEST_SUITE_P(Seen, WiringMapTest, ::testing::ValuesIn(kWiringCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WiringMap, BytesThatAreNotTheMarkSaySo) {
    WiringSeen seen;
    seen.rx = true;
    seen.lines = false;
    char report[1024];
    WiringDescribe(seen, WiringMapOf(seen), report, sizeof report);
    EXPECT_STREQ(report, "TX → RX\nRX: bytes arrived, but not the ones sent: check the line "
                         "settings\n");
}

} // namespace
} // namespace wiretest
