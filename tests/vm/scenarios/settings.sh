# Each program's port reads back as the fixed settings; a 9600 build's as 9600. The host
# reads the speed QEMU applied to its pseudo-terminals once the host is told "ready".
listen_on wirelisten /tmp/listen.out
sleep 100 | wiretalk >/tmp/talk.out &
talker=$!
await_text /tmp/talk.out "fd====>"
result listen-settings "$(wire_guest settings /dev/ttyS1)"
result talk-settings "$(wire_guest settings /dev/ttyS0)"
kill $listener $talker
wait $listener
listen_on wirelisten-9600 /tmp/fast.out
result fast-settings "$(wire_guest settings /dev/ttyS1)"
result ready
await_host checked
kill $listener
