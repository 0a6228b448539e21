# SPDX-License-Identifier: MIT
# The link test's round trip on one machine: wirelisten --reflect on its port writes
# each intact block back; wirelisten --test --json and wiretalk --test --count
# (/input/count) share wiretalk's port, a receiver and a sender. The host carries the
# blocks between the two ports both ways, so the receiver sees each block after its
# round trip. Once both receivers have ended, their output goes to the host.
test_listen_on /tmp/reflect.json --reflect --json $listen_port
reflector=$listener
test_listen_on /tmp/listen.json --test --json $talk_port
wiretalk --test --count "$(cat /input/count)" $talk_port >/tmp/talk.out 2>/tmp/talk.err
result talk-status $?
wait $listener
result listen-status $?
wait $reflector
result reflect-status $?
result_file reflect /tmp/reflect.json
result_file reflect-errors /tmp/reflect.json.err
test_results
