# SPDX-License-Identifier: MIT
# wirelisten is stopped while the host, as the far end of its port, sends more than the
# kernel can keep, and then a break; what it prints once resumed is what the kernel kept
# for it, and what it says of the line's errors is what the driver counted since it
# opened the port. An earlier break, while another program holds the port, is counted
# by the driver before that. The driver's counters of the port (its line in
# /proc/tty/driver/serial) go to the host as wirelisten starts and after the run.
counters() {
    grep "^${listen_port#/dev/ttyS}:" /proc/tty/driver/serial
}
wire_guest hold $listen_port &
holder=$!
sleep 0.3
result held
await_host break-sent
sleep 0.5
kill $holder
wait $holder
result counters-before "$(counters)"
listen_on /tmp/listen.out $listen_port 2>/tmp/listen.err
kill -STOP $listener
result stopped
await_host sent
sleep 1
result pending-in-line-discipline "$(wire_guest pending $listen_port)"
kill -CONT $listener
sleep 3
result_file listen /tmp/listen.out
result_file listen-errors /tmp/listen.err
result counters-after "$(counters)"
kill $listener
