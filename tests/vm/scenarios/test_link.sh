# SPDX-License-Identifier: MIT
# The link test across the line: wirelisten --test --json on its port, then wiretalk
# --test --count (/input/count) on its own, both with the options in /input/options
# (the rate). The host carries the blocks between the ports (or, on one adapter's port,
# loops them back). Once the receiver has ended, both programs' output goes to the host.
options=$(cat /input/options 2>/dev/null)
test_listen_on /tmp/listen.json --test --json $options $listen_port
wiretalk --test --count "$(cat /input/count)" $options $talk_port >/tmp/talk.out 2>/tmp/talk.err
result talk-status $?
wait $listener
result listen-status $?
test_results
