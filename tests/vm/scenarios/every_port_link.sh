# SPDX-License-Identifier: MIT
# The link test on every port of the guest at once: wiretalk's UART, wirelisten's and
# the FTDI adapter. On each port a receiver, wirelisten --test --json, and a sender,
# wiretalk --test --count (/input/count), both with the options in /input/options; the
# host decides which port's sender feeds which port's receiver (a loopback plug on each
# port, or the UARTs crossed). The three pairs run side by side; once every receiver
# has ended, each port's statuses and output go to the host, numbered in the order of
# $ports.
modprobe xhci_pci
modprobe ftdi_sio
await_path /dev/ttyUSB0 present
ports="$talk_port $listen_port /dev/ttyUSB0"
result ports $ports
options=$(cat /input/options 2>/dev/null)
count=$(cat /input/count)
listeners=""
n=0
for port in $ports; do
    test_listen_on /tmp/listen$n.json --test --json $options $port
    listeners="$listeners $listener"
    n=$((n + 1))
done
talkers=""
n=0
for port in $ports; do
    wiretalk --test --count "$count" $options $port >/tmp/talk$n.out 2>/tmp/talk$n.err &
    talkers="$talkers $!"
    n=$((n + 1))
done
n=0
for talker in $talkers; do
    wait $talker
    result talk-status-$n $?
    n=$((n + 1))
done
n=0
for listener in $listeners; do
    wait $listener
    result listen-status-$n $?
    result_file listen-$n /tmp/listen$n.json
    result_file listen-errors-$n /tmp/listen$n.json.err
    result_file talk-$n /tmp/talk$n.out
    result_file talk-errors-$n /tmp/talk$n.err
    n=$((n + 1))
done
