// SPDX-License-Identifier: MIT
#include "port/port_modem.h"
#include "port/clock.h"
#include "port/port_kind.h"

#include <cerrno>

namespace {

// The refusal of the output line at level.
PortModem Refusal(unsigned line, bool on) {
    if (line == kPortDtr) {
        return on ? PortModem::kDtrOn : PortModem::kDtrOff;
    }
    return on ? PortModem::kRtsOn : PortModem::kRtsOff;
}

// The lines of the port, and what this step changed of them, to be undone on a refusal.
class Lines {
  public:
    Lines(const Port &port, PortResult *result)
        : ops_(*port.ops), state_(port.state), result_(result) {}

    // A failed call's outcome, as the port's kind tells it.
    PortOutcome Failed() {
        return ops_.set_up_failed(state_, errno, result_);
    }

    // Sets line to on and reads it back: kReady, or the refusal.
    PortOutcome Set(unsigned line, bool on) {
        unsigned now = 0;
        if (!read_ && ops_.lines_known(state_, &opened_) != 0) {
            return Failed();
        }
        read_ = true;
        const int set = on ? ops_.lines_raise(state_, line) : ops_.lines_drop(state_, line);
        const bool kept = set != 0 && errno == EPROTO; // answered: it keeps the other level
        if ((set != 0 && !kept) || ops_.lines_known(state_, &now) != 0) {
            return Failed();
        }
        changed_ |= line;
        if (kept || ((now & line) != 0) != on) {
            result_->refused_modem = Refusal(line, on);
            return PortOutcome::kCannotTake;
        }
        return PortOutcome::kReady;
    }

    // Puts the lines this step changed back as the open left them.
    void Undo() const {
        const unsigned raise = changed_ & opened_;
        const unsigned drop = changed_ & ~opened_;
        if (raise != 0) {
            ops_.lines_raise(state_, raise);
        }
        if (drop != 0) {
            ops_.lines_drop(state_, drop);
        }
    }

  private:
    const PortOps &ops_;
    void *state_;
    PortResult *result_;
    bool read_ = false;
    unsigned opened_ = 0;  // as the open left them
    unsigned changed_ = 0; // raised or dropped here
};

// Step 1: DTR and RTS at the levels asked for.
PortOutcome Levels(const PortRequest &request, Lines *lines) {
    const struct {
        unsigned line;
        PortLevel level;
    } outputs[] = {{kPortDtr, request.dtr}, {kPortRts, request.rts}};
    for (const auto &output : outputs) {
        if (output.level == PortLevel::kAsOpened) {
            continue;
        }
        const PortOutcome outcome = lines->Set(output.line, output.level == PortLevel::kOn);
        if (outcome != PortOutcome::kReady) {
            return outcome;
        }
    }
    return PortOutcome::kReady;
}

// A refusal of what, by a call that failed: the port's kind tells whether it is gone,
// and any other failure refuses what.
PortOutcome Refused(const Port &port, PortModem what, PortResult *result) {
    const PortOutcome outcome = port.ops->set_up_failed(port.state, errno, result);
    if (outcome == PortOutcome::kGone || outcome == PortOutcome::kRemoteFailed) {
        return outcome;
    }
    result->refused_modem = what;
    return PortOutcome::kCannotTake;
}

// Step 2: RS-485 direction control as asked, read back.
PortOutcome Rs485(const Port &port, const PortRs485 &asked, PortResult *result) {
    PortRs485 earlier;
    const bool kept = port.ops->rs485_get(port.state, &earlier) == 0;
    PortRs485 shown;
    if (port.ops->rs485_set(port.state, asked) != 0) {
        return Refused(port, PortModem::kRs485, result);
    }
    if (port.ops->rs485_get(port.state, &shown) == 0 && shown.enabled &&
        shown.before_ms == asked.before_ms && shown.after_ms == asked.after_ms) {
        return PortOutcome::kReady;
    }
    if (kept) {
        port.ops->rs485_set(port.state, earlier);
    }
    result->refused_modem = PortModem::kRs485;
    return PortOutcome::kCannotTake;
}

// Step 4: the break, held break_ms.
PortOutcome Break(const Port &port, unsigned break_ms, PortResult *result) {
    if (port.ops->brk(port.state, true) != 0) {
        return Refused(port, PortModem::kBreak, result);
    }
    ClockSleepMs(break_ms);
    const bool ended = port.ops->brk(port.state, false) == 0;
    const int error = errno;
    if (!ended) {
        result->error = error; // the line may still be in break: the port is not usable
        return PortOutcome::kGone;
    }
    return PortOutcome::kReady;
}

} // namespace

bool ModemAsked(const PortRequest &request) {
    return request.dtr != PortLevel::kAsOpened || request.rts != PortLevel::kAsOpened ||
           request.rs485.enabled || request.pulse_line != 0 || request.break_ms != 0;
}

PortOutcome ModemSet(const Port &port, const PortRequest &request, PortResult *result) {
    Lines lines(port, result);
    PortOutcome outcome = Levels(request, &lines);
    if (outcome == PortOutcome::kReady && request.rs485.enabled) {
        outcome = Rs485(port, request.rs485, result);
    }
    if (outcome == PortOutcome::kReady && request.pulse_line != 0) {
        outcome = lines.Set(request.pulse_line, false);
        if (outcome == PortOutcome::kReady) {
            ClockSleepMs(request.pulse_ms);
            outcome = lines.Set(request.pulse_line, true);
        }
    }
    if (outcome == PortOutcome::kReady && request.break_ms != 0) {
        outcome = Break(port, request.break_ms, result);
    }
    if (outcome == PortOutcome::kCannotTake || outcome == PortOutcome::kNoModemLines) {
        lines.Undo();
    }
    if (outcome != PortOutcome::kGone) {
        result->error = 0;
    }
    return outcome;
}

const char *PortModemRefusal(PortModem setting) {
    switch (setting) {
    case PortModem::kNone:
        break;
    case PortModem::kDtrOn:
        return "DTR on";
    case PortModem::kDtrOff:
        return "DTR off";
    case PortModem::kRtsOn:
        return "RTS on";
    case PortModem::kRtsOff:
        return "RTS off";
    case PortModem::kRs485:
        return "RS-485";
    case PortModem::kBreak:
        return "a break";
    }
    return "its settings";
}
