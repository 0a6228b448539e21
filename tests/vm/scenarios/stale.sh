# SPDX-License-Identifier: MIT
# A block that reached wirelisten's port before it started is never printed. Another
# program keeps the port open meanwhile, so the block waits in its input queue.
wire_guest hold $listen_port &
holder=$!
sleep 0.3
echo stale | wiretalk $talk_port >/dev/null
for tenth in $(seq 50); do
    [ "$(wire_guest pending $listen_port)" -ge 100 ] && break
    sleep 0.1
done
result stale-pending "$(wire_guest pending $listen_port)"
listen_on /tmp/listen.out $listen_port
echo fresh | wiretalk $talk_port >/dev/null
await_text /tmp/listen.out fresh
sleep 0.5
result_file listen /tmp/listen.out
kill $listener $holder
