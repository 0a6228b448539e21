# SPDX-License-Identifier: MIT
# wirelisten -m while the host sends text, a break and more text: the break is shown in
# its place, and the log holds the text alone.
wirelisten -q -m -l /tmp/listen.log $listen_port >/tmp/listen.out 2>/tmp/listen.err &
listener=$!
await_text /tmp/listen.out "modem:"
sleep 0.3
result ready
# The break goes once the text before it was read, not while it waits in the UART's FIFO,
# where the driver would give the break to the FIFO's first byte.
await_text /tmp/listen.out before
result before-shown
await_host sent
sleep 1
result_file listen /tmp/listen.out
result_file listen-log /tmp/listen.log
result_file listen-errors /tmp/listen.err
kill $listener
