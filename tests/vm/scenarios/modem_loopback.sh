# SPDX-License-Identifier: MIT
# wirelisten -m on a 16550 held in its internal loopback by wire_guest: the inputs at
# the open (its own RTS as CTS, DTR as DSR, OUT2 as DCD), and RTS dropped by the holder,
# seen after the next wait, which the holder's own byte ends (in loopback QEMU takes
# nothing from the host). Then OUT2, which the holder drops, reads as DCD.
wire_guest loop $listen_port &
holder=$!
sleep 0.3
wirelisten -q -m $listen_port >/tmp/listen.out 2>/tmp/listen.err &
listener=$!
await_text /tmp/listen.out "modem:"
sleep 0.3
kill -USR1 $holder
await_text /tmp/listen.out "x"
sleep 0.3
kill -USR2 $holder
sleep 0.3
kill -USR1 $holder
await_text /tmp/listen.out "DCD off"
sleep 0.3
result_file listen /tmp/listen.out
result_file listen-errors /tmp/listen.err
kill $listener $holder
