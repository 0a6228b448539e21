# SPDX-License-Identifier: MIT
# The FTDI adapter's frames and a rate that only termios2 can set: wiretalk -d 6 is
# refused and the port left as it was, and refused the same once the adapter is already
# at the rate (a run with the frame alone changed), wirelisten -d 7 -p odd -f hard runs, then both
# programs at 250000 baud on the adapter, which the host loops back to itself. The host
# reads the speed QEMU gave the adapter's far end once it is told "ready", and tells
# "arrived" once every block has come back.
modprobe xhci_pci
modprobe ftdi_sio
await_path /dev/ttyUSB0 present
result before "$(wire_guest settings /dev/ttyUSB0)"
echo never sent | wiretalk -d 6 /dev/ttyUSB0 >/dev/null 2>/tmp/six.err
result six-status $?
result_file six-errors /tmp/six.err
result after "$(wire_guest settings /dev/ttyUSB0)"
wiretalk /dev/ttyUSB0 </dev/null >/dev/null 2>&1
result at-rate "$(wire_guest settings /dev/ttyUSB0)"
echo never sent | wiretalk -d 6 /dev/ttyUSB0 >/dev/null 2>/tmp/six-at-rate.err
result six-at-rate-status $?
result_file six-at-rate-errors /tmp/six-at-rate.err
result after-at-rate "$(wire_guest settings /dev/ttyUSB0)"
listen_on /tmp/frame.out -d 7 -p odd -f hard /dev/ttyUSB0
result frame "$(wire_guest settings /dev/ttyUSB0)"
kill $listener
wait $listener
listen_on /tmp/listen.out -b 250000 /dev/ttyUSB0
result settings "$(wire_guest settings /dev/ttyUSB0)"
result ready
await_host checked
talk_typed -b 250000 /dev/ttyUSB0
