# SPDX-License-Identifier: MIT
# A speed the driver does not take is refused, and the port left as it was: wirelisten
# -b 230400 on a 16550 (the driver keeps its earlier speed) and wiretalk -b 4000000 on
# the FTDI adapter (the driver falls back to 9600). Another program holds each port
# meanwhile, so its settings and the input the host sends into it stay.
modprobe xhci_pci
modprobe ftdi_sio
await_path /dev/ttyUSB0 present
for port in ttyS1 ttyUSB0; do
    wire_guest hold /dev/$port &
    holder=$!
    sleep 0.3
    result $port-held
    await_host $port-sent
    for tenth in $(seq 50); do
        [ "$(wire_guest pending /dev/$port)" -ge 8 ] && break
        sleep 0.1
    done
    result $port-before "$(wire_guest settings /dev/$port)"
    result $port-pending-before "$(wire_guest pending /dev/$port)"
    if [ $port = ttyS1 ]; then
        wirelisten -b 230400 /dev/ttyS1 >/tmp/$port.out 2>/tmp/$port.err
    else
        echo never sent | wiretalk -b 4000000 /dev/ttyUSB0 >/tmp/$port.out 2>/tmp/$port.err
    fi
    result $port-status $?
    result_file $port /tmp/$port.out
    result_file $port-errors /tmp/$port.err
    result $port-after "$(wire_guest settings /dev/$port)"
    result $port-pending-after "$(wire_guest pending /dev/$port)"
    kill $holder
    wait $holder
done
