# SPDX-License-Identifier: MIT
# wiretalk -f soft on its port, whose far end the host plays. Once the host has sent an
# XOFF and tells "stopped", wiretalk is given a line and quits: its block must wait in
# the port, and wiretalk in its drain, until the host sends an XON.
mkfifo /tmp/typed
wiretalk -f soft $talk_port </tmp/typed >/tmp/talk.out &
talker=$!
exec 7>/tmp/typed
await_text /tmp/talk.out "fd====>"
result settings "$(wire_guest settings $talk_port)"
result talking
await_host stopped
# The XOFF has reached QEMU; give the line discipline its moment to take it.
sleep 0.5
printf 'held\nq\n' >&7
exec 7>&-
await_text /tmp/talk.out "data : held"
sleep 0.3
result queued "$(wire_guest queued $talk_port)"
result draining "$(kill -0 $talker 2>/dev/null && echo yes || echo no)"
wait $talker
result talk-status $?
result_file talk /tmp/talk.out
