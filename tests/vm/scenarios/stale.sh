# SPDX-License-Identifier: MIT
# A block that reached ttyS1 before wirelisten started is never printed. Another
# program keeps the port open meanwhile, so the block waits in its input queue.
wire_guest hold /dev/ttyS1 &
holder=$!
sleep 0.3
echo stale | wiretalk >/dev/null
for tenth in $(seq 50); do
    [ "$(wire_guest pending /dev/ttyS1)" -ge 100 ] && break
    sleep 0.1
done
result stale-pending "$(wire_guest pending /dev/ttyS1)"
listen_on /tmp/listen.out
echo fresh | wiretalk >/dev/null
await_text /tmp/listen.out fresh
sleep 0.5
result_file listen /tmp/listen.out
kill $listener $holder
