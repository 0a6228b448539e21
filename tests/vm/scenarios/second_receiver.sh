# SPDX-License-Identifier: MIT
# A second wirelisten on the port the first one reads is refused.
listen_on /tmp/listen.out $listen_port
timeout 10 wirelisten $listen_port >/tmp/second.out 2>/tmp/second.err
result second-status $?
result_file second /tmp/second.out
result_file second-errors /tmp/second.err
result first-pid $listener
result listen-port $listen_port
kill -0 $listener && result first-running yes
kill $listener
