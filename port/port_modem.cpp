// SPDX-License-Identifier: MIT
#include "port/port_modem.h"
#include "port/local/line_backend.h"

#include <cerrno>
#include <csignal>
#include <ctime>

namespace {

const long kNsPerMs = 1000000;

// The port held in break right now, for ModemEndBreak; -1 when none is.
volatile sig_atomic_t in_break = -1;

// Sleeps ms milliseconds whatever signals come meanwhile.
void SleepMs(unsigned ms) {
    struct timespec left = {static_cast<time_t>(ms / 1000),
                            static_cast<long>(ms % 1000) * kNsPerMs};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Whether errno after a failed call means the port went, rather than refused the call.
bool GoneError(int error) {
    return error == EIO || error == ENXIO || error == ENODEV;
}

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
    Lines(int fd, PortResult *result) : fd_(fd), result_(result) {}

    // A failed call's outcome: kGone, or the port has no lines.
    PortOutcome Failed() {
        result_->error = errno;
        return GoneError(errno) ? PortOutcome::kGone : PortOutcome::kNoModemLines;
    }

    // Sets line to on and reads it back: kReady, or the refusal.
    PortOutcome Set(unsigned line, bool on) {
        unsigned now = 0;
        if (!read_ && LineModemGet(fd_, &opened_) != 0) {
            return Failed();
        }
        read_ = true;
        if ((on ? LineModemRaise(fd_, line) : LineModemDrop(fd_, line)) != 0 ||
            LineModemGet(fd_, &now) != 0) {
            return Failed();
        }
        changed_ |= line;
        if (((now & line) != 0) != on) {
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
            LineModemRaise(fd_, raise);
        }
        if (drop != 0) {
            LineModemDrop(fd_, drop);
        }
    }

  private:
    int fd_;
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

// Step 2: RS-485 direction control as asked, read back.
PortOutcome Rs485(int fd, const PortRs485 &asked, PortResult *result) {
    PortRs485 earlier;
    const bool kept = LineRs485Get(fd, &earlier) == 0;
    PortRs485 shown;
    if (LineRs485Set(fd, asked) != 0) {
        result->error = errno;
        result->refused_modem = PortModem::kRs485;
        return GoneError(errno) ? PortOutcome::kGone : PortOutcome::kCannotTake;
    }
    if (LineRs485Get(fd, &shown) == 0 && shown.enabled && shown.before_ms == asked.before_ms &&
        shown.after_ms == asked.after_ms) {
        return PortOutcome::kReady;
    }
    if (kept) {
        LineRs485Set(fd, earlier);
    }
    result->refused_modem = PortModem::kRs485;
    return PortOutcome::kCannotTake;
}

// Step 4: the break, held break_ms.
PortOutcome Break(int fd, unsigned break_ms, PortResult *result) {
    if (ModemBreak(fd, true) != 0) {
        result->error = errno;
        result->refused_modem = PortModem::kBreak;
        return GoneError(errno) ? PortOutcome::kGone : PortOutcome::kCannotTake;
    }
    SleepMs(break_ms);
    const bool ended = ModemBreak(fd, false) == 0;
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

PortOutcome ModemSet(int fd, const PortRequest &request, PortResult *result) {
    Lines lines(fd, result);
    PortOutcome outcome = Levels(request, &lines);
    if (outcome == PortOutcome::kReady && request.rs485.enabled) {
        outcome = Rs485(fd, request.rs485, result);
    }
    if (outcome == PortOutcome::kReady && request.pulse_line != 0) {
        outcome = lines.Set(request.pulse_line, false);
        if (outcome == PortOutcome::kReady) {
            SleepMs(request.pulse_ms);
            outcome = lines.Set(request.pulse_line, true);
        }
    }
    if (outcome == PortOutcome::kReady && request.break_ms != 0) {
        outcome = Break(fd, request.break_ms, result);
    }
    if (outcome == PortOutcome::kCannotTake || outcome == PortOutcome::kNoModemLines) {
        lines.Undo();
    }
    if (outcome != PortOutcome::kGone) {
        result->error = 0;
    }
    return outcome;
}

int ModemBreak(int fd, bool on) {
    if (!on) {
        const int ended = LineBreak(fd, false);
        const int error = errno;
        in_break = ended == 0 ? -1 : in_break;
        errno = error;
        return ended;
    }
    in_break = fd; // from before the break starts, so no signal can come between
    const int started = LineBreak(fd, true);
    const int error = errno;
    in_break = started == 0 ? in_break : -1;
    errno = error;
    return started;
}

void ModemEndBreak() {
    const int fd = in_break;
    if (fd >= 0) {
        LineBreak(fd, false);
        in_break = -1;
    }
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
