# SPDX-License-Identifier: MIT
# The FTDI adapter is unplugged under wirelisten, then, after a replug, under wiretalk.
modprobe xhci_pci
modprobe ftdi_sio
await_path /dev/ttyUSB0 present
listen_on /tmp/listen.out /dev/ttyUSB0
result listening
await_text /tmp/listen.out hello
result unplug
wait $listener
result listen-status $?
result_file listen /tmp/listen.out
await_path /dev/ttyUSB0 gone
result replug
await_path /dev/ttyUSB0 present
mkfifo /tmp/typed
wiretalk /dev/ttyUSB0 </tmp/typed >/tmp/talk.out &
talker=$!
exec 7>/tmp/typed
echo one >&7
await_text /tmp/talk.out "data : one"
result unplug-again
await_path /dev/ttyUSB0 gone
echo two >&7
wait $talker
result talk-status $?
exec 7>&-
result_file talk /tmp/talk.out
