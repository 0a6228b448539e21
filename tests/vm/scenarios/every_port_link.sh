# SPDX-License-Identifier: MIT
# The link test on every port of the guest at once: wiretalk's UART, wirelisten's and
# the FTDI adapter. One wirelisten --test --json and one wiretalk --test for as long as
# /input/length says (--seconds or --count) on all three, both with the options in
# /input/options, the receiver with --expect (/input/expect) where the test gives it.
# The host decides which port's sender feeds which port's receiver (a loopback plug on
# each port, or the UARTs crossed), and may hold a port's line for a while. Once the
# receiver has ended, both programs' output goes to the host.
modprobe xhci_pci
modprobe ftdi_sio
await_path /dev/ttyUSB0 present
ports="$talk_port $listen_port /dev/ttyUSB0"
result ports $ports
options=$(cat /input/options 2>/dev/null)
if [ -e /input/expect ]; then
    test_listen_on /tmp/listen.json --test --json $options --expect "$(cat /input/expect)" $ports
else
    test_listen_on /tmp/listen.json --test --json $options $ports
fi
wiretalk --test $(cat /input/length) $options $ports >/tmp/talk.out 2>/tmp/talk.err
result talk-status $?
wait $listener
result listen-status $?
test_results
