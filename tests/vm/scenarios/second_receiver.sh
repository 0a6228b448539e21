# SPDX-License-Identifier: MIT
# A second wirelisten on the UART the first one reads is refused.
listen_on /tmp/listen.out
timeout 10 wirelisten >/tmp/second.out
result second-status $?
result_file second /tmp/second.out
kill -0 $listener && result first-running yes
kill $listener
