// SPDX-License-Identifier: MIT
#include "wiretalk/talk_wiring.h"

#include "console/console.h"
#include "wiring/wiring.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void SayStep(const WiringStep &step, void *) {
    printf("%s\n", step.named);
    // Without a flush at each step, standard output on a pipe would hold the lines back until its
    // buffer filled.
    ConsoleFlushOrEnd();
}

} // namespace

int TalkWiring(const char *program, const char *device, const Port &port) {
    const WiringSent sent = WiringSend(port, SayStep, nullptr);
    if (sent.stepped == kWiringStepCount) {
        return 0;
    }
    // ENOTTY's own text, "Inappropriate ioctl for device", would not tell the user what is
    // lacking; another error, such as EIO, keeps its strerror text.
    const bool no_lines = sent.error == ENOTTY || sent.error == EINVAL;
    fprintf(stderr, "%s: %s: %s\n", program, device,
            no_lines ? "port has no modem-control lines" : strerror(sent.error));
    return 1;
}
