# SPDX-License-Identifier: MIT
# An idle UART: a timeout line after 10 seconds.
listen_on /tmp/listen.out $listen_port
sleep 12
result_file listen /tmp/listen.out
kill $listener
