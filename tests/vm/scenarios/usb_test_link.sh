# SPDX-License-Identifier: MIT
# The link test at 250000 baud on one FTDI adapter, which the host loops back to itself:
# wirelisten --test --json and wiretalk --test --count (/input/count) share its port,
# a receiver and a sender. Once the receiver has ended, both programs' output goes to
# the host.
modprobe xhci_pci
modprobe ftdi_sio
await_path /dev/ttyUSB0 present
test_listen_on /tmp/listen.json --test --json -b 250000 /dev/ttyUSB0
wiretalk --test --count "$(cat /input/count)" -b 250000 /dev/ttyUSB0 >/tmp/talk.out \
    2>/tmp/talk.err
result talk-status $?
wait $listener
result listen-status $?
test_results
