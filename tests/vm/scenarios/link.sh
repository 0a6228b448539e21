# SPDX-License-Identifier: MIT
# Typed lines cross the line: wiretalk on its port, the host's cable (or loopback plug),
# wirelisten on its port. The host tells "arrived" once every block has crossed.
listen_on /tmp/listen.out $listen_port
talk_typed $talk_port
