# SPDX-License-Identifier: MIT
# wiretalk -r at 57600 baud on the FTDI adapter, a byte every 20 ms (--char-delay), which
# the host unplugs in the middle of the second block: the block is said with the bytes
# the port had not taken. After the replug wiretalk goes on with the lines it had not
# read yet, and those typed meanwhile.
modprobe xhci_pci
modprobe ftdi_sio
await_path /dev/ttyUSB0 present
mkfifo /tmp/typed
wiretalk -r --char-delay 20 -b 57600 /dev/ttyUSB0 </tmp/typed >/tmp/talk.out 2>/tmp/talk.err &
talker=$!
exec 7>/tmp/typed
printf 'before\ncut\none\n' >&7
result sending
await_text /tmp/talk.err "waiting for the port" 30
echo two >&7
result replug
for tenth in $(seq 100); do
    [ "$(grep -c "fd====>" /tmp/talk.out)" -ge 2 ] && break
    sleep 0.1
done
echo after >&7
exec 7>&-
wait $talker
result talk-status $?
result_file talk /tmp/talk.out
result_file talk-errors /tmp/talk.err
