# SPDX-License-Identifier: MIT
# wirelisten is stopped while the host, as the far end of its port, sends more than the
# kernel can keep; what it prints once resumed is what the kernel kept for it.
listen_on /tmp/listen.out $listen_port
kill -STOP $listener
result stopped
await_host sent
sleep 1
result pending-in-line-discipline "$(wire_guest pending $listen_port)"
kill -CONT $listener
sleep 3
result_file listen /tmp/listen.out
kill $listener
