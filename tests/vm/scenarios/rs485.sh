# SPDX-License-Identifier: MIT
# wirelisten --rs485 on the PL011, which takes it: what the port holds while it runs,
# as TIOCGRS485 reads it; then wiretalk --rs485 on the PCI 16550, which refuses it.
listen_on /tmp/listen.out --rs485 --rs485-delay 2,3 $listen_port 2>/tmp/listen.err
result pl011-rs485 "$(wire_guest rs485 $listen_port)"
kill $listener
wait $listener
result pl011-status $?
result_file pl011-errors /tmp/listen.err
wiretalk --rs485 $talk_port </dev/null >/dev/null 2>/tmp/uart.err
result uart-status $?
result_file uart-errors /tmp/uart.err
