# SPDX-License-Identifier: MIT
# Typed lines cross the line: wiretalk on its port, the host's cable (or loopback plug),
# wirelisten on its port, both with the options in /input/options where the test gives
# them. The host tells "arrived" once every block has crossed.
options=$(cat /input/options 2>/dev/null)
listen_on /tmp/listen.out $options $listen_port
result listen-settings "$(wire_guest settings $listen_port)"
talk_typed $options $talk_port
