# SPDX-License-Identifier: MIT
# The host's cable holds wiretalk's port's output back from the start: the far end
# reads nothing. wiretalk sends the lines of /input/typed as blocks, then runs the link
# test; each waits on the full port, and its CPU ticks over 3 seconds go to the host.
wire_guest closing-wait-none $talk_port
wiretalk $talk_port </input/typed >/tmp/talk.out 2>/tmp/talk.err &
talker=$!
sleep 2
before=$(ticks $talker)
sleep 3
result block-ticks $(($(ticks $talker) - before))
kill -0 $talker 2>/dev/null && result block-held yes
kill -KILL $talker
wait $talker
wiretalk --test --seconds 60 $talk_port >/tmp/test.out 2>/tmp/test.err &
talker=$!
sleep 2
before=$(ticks $talker)
sleep 3
result test-ticks $(($(ticks $talker) - before))
kill -0 $talker 2>/dev/null && result test-held yes
kill -TERM $talker # a background job of the script ignores SIGINT
wait $talker
result test-status $?
