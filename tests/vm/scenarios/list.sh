# SPDX-License-Identifier: MIT
# wirelisten -L while another wirelisten reads its port, with the FTDI adapter plugged
# in. The guest has no udev, so the adapter's /dev/serial/by-id link is made here, named
# as udev names it. The host also gets the ttyS ports that sysfs gives type 0 (no UART
# behind them), which the list leaves out.
modprobe xhci_pci
modprobe ftdi_sio
await_path /dev/ttyUSB0 present
usb=/sys/class/tty/ttyUSB0/device/../..
by_id=$(echo "usb-$(cat $usb/manufacturer)_$(cat $usb/product)_$(cat $usb/serial)-if00-port0" |
    tr ' ' _)
mkdir -p /dev/serial/by-id
ln -s ../../ttyUSB0 /dev/serial/by-id/$by_id
result by-id $by_id
listen_on /tmp/listen.out $listen_port
result listener $listener
wirelisten -L >/tmp/list.out 2>/tmp/list.err
result list-status $?
result_file list /tmp/list.out
result_file list-errors /tmp/list.err
for tty in /sys/class/tty/ttyS*; do
    [ "$(cat $tty/type)" = 0 ] && no_uart="$no_uart ${tty##*/}"
done
result no-uart $no_uart
kill $listener
