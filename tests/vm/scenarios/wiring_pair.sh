# SPDX-License-Identifier: MIT
# The wiring check across the two UARTs, which the host cross-connects: wirelisten
# --wiring on one, then wiretalk --wiring on the other.
wirelisten --wiring $listen_port >/tmp/listen.out 2>/tmp/listen.err &
listener=$!
await_text /tmp/listen.err "watching the wires"
wiretalk --wiring $talk_port >/tmp/talk.out 2>/tmp/talk.err
result talk-status $?
wait $listener
result listen-status $?
result_file listen /tmp/listen.out
result_file listen-errors /tmp/listen.err
result_file talk /tmp/talk.out
