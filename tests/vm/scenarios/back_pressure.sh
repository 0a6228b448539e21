# SPDX-License-Identifier: MIT
# The host's cable holds wiretalk's port's output back from the start. wiretalk waits on the full
# port without using the CPU, then, once the host resumes, sends every block and ends
# only after the port has sent them. Its close would discard queued output at once, so
# a missing drain loses blocks.
wire_guest closing-wait-none $talk_port
listen_on /tmp/listen.out $listen_port
wiretalk $talk_port </input/typed >/tmp/talk.out &
talker=$!
sleep 2
before=$(ticks $talker)
sleep 3
result waiting-ticks $(($(ticks $talker) - before))
result echoed-while-held "$(grep -c '^data : ' /tmp/talk.out)"
result held
wait $talker
result talk-status $?
await_host arrived
# wirelisten may print the last lines a while after the host has them.
await_text /tmp/listen.out "$(tail -n 1 /input/typed)"
result_file listen /tmp/listen.out
kill $listener
