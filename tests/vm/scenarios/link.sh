# SPDX-License-Identifier: MIT
# Typed lines cross the 16550 pair: wiretalk on ttyS0, the host's cable, wirelisten on
# ttyS1. The host tells "arrived" once every block has crossed.
listen_on /tmp/listen.out
wiretalk </input/typed >/tmp/talk.out
result talk-status $?
await_host arrived
sleep 0.5
result_file listen /tmp/listen.out
result_file talk /tmp/talk.out
kill $listener
