# SPDX-License-Identifier: MIT
# A board's boot log from the host on wirelisten's UART, kept as a boot-log grabber keeps
# it: each line, ended by CR LF, stamped with the time since the first byte, up to the
# login prompt, whose text comes over two reads. Then a second run on the same port,
# whose text never comes, ends when its time is up.
listen_on /tmp/grab.out --eol any --stamp elapsed --until 'login: ' --seconds 100 \
    -l /tmp/grab.log $listen_port 2>/tmp/grab.err
result grabbing
await_text /tmp/grab.out "U-Boot"
result first-shown
await_text /tmp/grab.out "box log" 30
result prompt-begun
wait $listener
result grab-status $?
result_file grab /tmp/grab.out
result_file grab-log /tmp/grab.log
result_file grab-errors /tmp/grab.err
wirelisten -q --until never --seconds 1 $listen_port >/tmp/late.out 2>/tmp/late.err
result late-status $?
result_file late-errors /tmp/late.err
