# SPDX-License-Identifier: MIT
# Typed lines cross the line: wiretalk on its port, the host's cable (or loopback plug),
# wirelisten on its port. The host tells "arrived" once every block has crossed.
listen_on /tmp/listen.out $listen_port
wiretalk $talk_port </input/typed >/tmp/talk.out
result talk-status $?
await_host arrived
sleep 0.5
result_file listen /tmp/listen.out
result_file talk /tmp/talk.out
kill $listener
