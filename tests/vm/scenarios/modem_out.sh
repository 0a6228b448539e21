# SPDX-License-Identifier: MIT
# wiretalk --dtr off, then --rts off, --pulse dtr,50 and no option at all, on the 16550
# behind ttyS0: while it holds the port,
# the driver's view of its lines (/proc/tty/driver/serial, read without opening the
# port, since an open raises both again) goes to the host, which reads the UART's
# modem-control register through QEMU's monitor. Then --rs485, which neither the 16550
# nor the FTDI adapter takes.
modprobe xhci_pci
modprobe ftdi_sio
await_path /dev/ttyUSB0 present
index=${talk_port#/dev/ttyS}
mkfifo /tmp/typed
for run in "dtr:--dtr off" "rts:--rts off" "pulse:--pulse dtr,50" "none:"; do
    line=${run%%:*}
    # shellcheck disable=SC2086 # the options are words
    wiretalk ${run#*:} $talk_port </tmp/typed >/tmp/$line.out 2>/tmp/$line.err &
    talker=$!
    exec 3>/tmp/typed
    await_text /tmp/$line.out "fd====>"
    sleep 0.3
    result $line-lines "$(grep "^$index:" /proc/tty/driver/serial)"
    result $line-held
    await_host $line-checked
    kill $talker
    wait $talker
    result $line-status $?
    exec 3>&-
    result_file $line-errors /tmp/$line.err
done
for port in $talk_port /dev/ttyUSB0; do
    name=${port#/dev/}
    wiretalk --rs485 $port </dev/null >/dev/null 2>/tmp/$name.err
    result $name-rs485-status $?
    result_file $name-rs485-errors /tmp/$name.err
done
