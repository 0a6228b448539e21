# SPDX-License-Identifier: MIT
# Each program's port reads back as the fixed settings at the build's speed, and at the
# speed -b names (in /input/baud). The host reads the speed QEMU applied to its
# pseudo-terminals once it is told "ready".
listen_on /tmp/listen.out $listen_port
sleep 100 | wiretalk $talk_port >/tmp/talk.out &
talker=$!
await_text /tmp/talk.out "fd====>"
result listen-settings "$(wire_guest settings $listen_port)"
result talk-settings "$(wire_guest settings $talk_port)"
kill $listener $talker
wait $listener
listen_on /tmp/fast.out -b "$(cat /input/baud)" $listen_port
result fast-settings "$(wire_guest settings $listen_port)"
result ready
await_host checked
kill $listener
