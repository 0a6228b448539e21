# SPDX-License-Identifier: MIT
# The wiring check with both ends on one 16550 held in its internal loopback by
# wire_guest: wirelisten --wiring first, then wiretalk --wiring on the same port.
wire_guest loop $listen_port &
holder=$!
sleep 0.3
wirelisten --wiring $listen_port >/tmp/listen.out 2>/tmp/listen.err &
listener=$!
await_text /tmp/listen.err "watching the wires"
wiretalk --wiring $listen_port >/tmp/talk.out 2>/tmp/talk.err
result talk-status $?
wait $listener
result listen-status $?
result_file listen /tmp/listen.out
result_file listen-errors /tmp/listen.err
result_file talk /tmp/talk.out
kill $holder
