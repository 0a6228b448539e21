# SPDX-License-Identifier: MIT
# Both programs at 230400 baud on one FTDI adapter, which the host loops back to itself
# (a loopback plug: TX to RX). The host reads the speed QEMU gave the adapter's far end
# once it is told "ready", and tells "arrived" once every block has come back.
modprobe xhci_pci
modprobe ftdi_sio
await_path /dev/ttyUSB0 present
listen_on /tmp/listen.out -b 230400 /dev/ttyUSB0
result settings "$(wire_guest settings /dev/ttyUSB0)"
result ready
await_host checked
talk_typed --baud 230400 /dev/ttyUSB0
