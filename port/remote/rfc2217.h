// SPDX-License-Identifier: MIT
// rfc2217.h - the port module's own: RFC 2217's commands and the session calls its two
// files share (rfc2217_settings.cpp: the settings and the start; rfc2217_lines.cpp: the
// modem lines, the break and the kind's table).
#ifndef RFC2217_H
#define RFC2217_H

#include "port/remote/port_remote.h"

#include <stddef.h>
#include <stdint.h>

// RFC 2217's commands, client to server; the server answers each with kAnswer more.
enum Rfc2217Command : uint8_t {
    kSetBaudRate = 1,
    kSetDataSize = 2,
    kSetParity = 3,
    kSetStopSize = 4,
    kSetControl = 5,
    kNotifyLineState = 6,
    kNotifyModemState = 7,
    kFlowSuspend = 8,
    kFlowResume = 9,
    kSetLineStateMask = 10,
    kSetModemStateMask = 11,
    kPurgeData = 12,
};
static_assert(kPurgeData + 1 == kRemoteCommands, "a count for each command");
inline constexpr uint8_t kAnswer = 100;

// SET-CONTROL's values: the outbound flow control, the break and the output lines; its
// answers say the state.
inline constexpr uint8_t kControlAskFlow = 0, kControlNoFlow = 1, kControlSoftFlow = 2,
                         kControlHardFlow = 3;
inline constexpr uint8_t kControlBreakOn = 5, kControlBreakOff = 6;
inline constexpr uint8_t kControlDtrOn = 8, kControlDtrOff = 9, kControlRtsOn = 11,
                         kControlRtsOff = 12;

// NOTIFY-MODEMSTATE's bits: the inputs' states, and which of them changed.
inline constexpr uint8_t kModemDcd = 0x80, kModemRi = 0x40, kModemDsr = 0x20, kModemCts = 0x10;
inline constexpr uint8_t kModemDeltaDcd = 0x08, kModemEdgeRi = 0x04, kModemDeltaDsr = 0x02,
                         kModemDeltaCts = 0x01;

// The kind's table (rfc2217_lines.cpp).
const PortOps *Rfc2217Ops();

// Sends command with len bytes of value.
void Rfc2217Send(RemoteSession &session, uint8_t command, const uint8_t *value, size_t len);

// Waits for the count'th answer to command, each wait up to timeout_ms: false when the
// connection ended or the time ran out.
bool Rfc2217Await(RemoteSession &session, uint8_t command, unsigned count, int timeout_ms);

#endif
