# SPDX-License-Identifier: MIT
# The host's cable holds wiretalk's port's output back from the start: the far end
# reads nothing. wiretalk sends the lines of /input/typed as blocks, then runs the link
# test; each waits on the full port, and its CPU ticks over 3 seconds go to the host.
wire_guest closing-wait-none $talk_port

# The ticks of the talker started last, over 3 seconds once it has had 2 to fill the
# port, as NAME-ticks, and NAME-held yes while it still runs.
held() {
    sleep 2
    before=$(ticks $talker)
    sleep 3
    result $1-ticks $(($(ticks $talker) - before))
    kill -0 $talker 2>/dev/null && result $1-held yes
}

wiretalk $talk_port </input/typed >/tmp/talk.out 2>/tmp/talk.err &
talker=$!
held block
kill -KILL $talker
wait $talker
wiretalk --test --seconds 60 $talk_port >/tmp/test.out 2>/tmp/test.err &
talker=$!
held test
kill -TERM $talker # a background job of the script ignores SIGINT
wait $talker
result test-status $?
