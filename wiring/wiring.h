// SPDX-License-Identifier: MIT
// wiring.h - the wiring check: which output of one end of a cable reaches which input of
// the other, for wiretalk --wiring at one end and wirelisten --wiring at the other (or
// both on one port with a loopback plug).
//
// Both ends share one table of steps. The sender makes them in order, each held
// kWiringStepMs: TX (kWiringMark, a few bytes the listener knows), RTS off, RTS on,
// DTR off, DTR on; a port opens with both up, and the last two steps leave them so.
// The listener samples its inputs every kWiringSampleMs: RX by reading what came, CTS,
// DSR, DCD and RI through the modem-control lines. It times the steps from the first
// byte received, or, when none arrives, from the first change (taken as RTS going
// off), and gives each input to the step its first change falls in. The map names
// the cable where it fits a known one. The module prints nothing: the programs say
// what came of it.
#ifndef WIRING_H
#define WIRING_H

#include "port/port.h"

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

inline constexpr long kWiringStepMs = 200;  // each step held
inline constexpr long kWiringSampleMs = 10; // the listener looks at its inputs
inline constexpr char kWiringMark[] = "\x02wiring\x03";

enum class WiringOutput { kTx, kRts, kDtr };

struct WiringStep {
    WiringOutput output;
    bool on;           // what the step leaves the output at (TX: the bytes sent)
    const char *named; // as the sender says it: "RTS off"
};

// The steps, in order.
// clang-format off
inline constexpr WiringStep kWiringSteps[] = {
    {WiringOutput::kTx,  true,  "TX: marked bytes"},
    {WiringOutput::kRts, false, "RTS off"},
    {WiringOutput::kRts, true,  "RTS on"},
    {WiringOutput::kDtr, false, "DTR off"},
    {WiringOutput::kDtr, true,  "DTR on"},
};
// clang-format on
inline constexpr size_t kWiringStepCount = sizeof kWiringSteps / sizeof kWiringSteps[0];

// What came of the sender's steps: how many were made; error is the errno of the one
// that failed (ENOTTY or EINVAL: the port has no modem-control lines), 0 when all were.
struct WiringSent {
    size_t stepped = 0;
    int error = 0;
};

// Makes the steps on port, calling made(step, arg) after each; stops at the first that
// fails.
WiringSent WiringSend(const Port &port, void (*made)(const WiringStep &step, void *arg), void *arg);

// The inputs as the listener sees them, in this order.
inline constexpr int kWiringInputs = 4; // CTS, DSR, DCD, RI

struct WiringInput {
    bool on_at_start = false;
    bool changed = false;
    long first_change_ms = 0; // from the start of the watch
};

// What the listener saw.
struct WiringSeen {
    bool lines = true;      // the port has modem-control lines
    int lines_error = 0;    // errno when it has none
    bool rx = false;        // bytes arrived
    bool rx_marked = false; // kWiringMark among them
    long rx_ms = 0;         // the first byte, from the start of the watch
    WiringInput inputs[kWiringInputs];
    bool same_port = false; // the sender held this port too while it was watched (a
                            // loopback plug)
    int error = 0;          // errno of a read that failed (the port gone); 0 otherwise
};

// Watches port: waits up to wait_ms for a first byte or change, then to the end of the
// steps. Ends early, with what it saw, once *stop is set.
WiringSeen WiringWatch(const Port &port, long wait_ms, const volatile sig_atomic_t *stop);

enum class WiringCable { kUnknown, kNullModemFull, kNullModemBare, kLoopbackPlug };

// Which output drives which input, as PortLine bits.
struct WiringMap {
    bool nothing = false; // nothing arrived and no input changed
    bool tx = false;      // TX reaches RX
    unsigned by_rts = 0, by_dtr = 0;
    unsigned on_its_own = 0; // changed outside the steps
    unsigned always_on = 0, always_off = 0;
    WiringCable cable = WiringCable::kUnknown;
};

WiringMap WiringMapOf(const WiringSeen &seen);

// The report on map as lines of text into out (size bytes): "TX → RX; RTS → CTS; DTR →
// DSR, DCD; RI not driven", the inputs that never changed ("CTS always on"), the cable
// where it is a known one, or when nothing was seen "nothing arrived and no input
// changed: no cable, or a straight-through one".
void WiringDescribe(const WiringSeen &seen, const WiringMap &map, char *out, size_t size);

#endif
