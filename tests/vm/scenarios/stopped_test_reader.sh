# SPDX-License-Identifier: MIT
# The link test with its receiver held: wirelisten --test --json on its port is stopped
# (SIGSTOP) while wiretalk --test --count (/input/count) sends across the host's cable,
# until the driver has dropped at least /input/drop bytes for want of room (its bo:
# count in /proc/tty/driver/serial), then goes on (SIGCONT) while wiretalk still sends.
# Once the receiver has ended, its report and the driver's counters go to the host.
counters() {
    grep "^${listen_port#/dev/ttyS}:" /proc/tty/driver/serial
}
dropped() {
    counters | sed -n 's/.* bo:\([0-9]*\).*/\1/p'
}
drop=$(cat /input/drop)
result counters-before "$(counters)"
test_listen_on /tmp/listen.json --test --json $listen_port
kill -STOP $listener
wiretalk --test --count "$(cat /input/count)" $talk_port >/tmp/talk.out 2>/tmp/talk.err &
talker=$!
for tenth in $(seq 900); do
    [ "$(dropped)" -ge "$drop" ] 2>/dev/null && break
    sleep 0.1
done
result dropped-while-stopped "$(dropped)"
kill -0 $talker 2>/dev/null && result sending-at-continue yes
kill -CONT $listener
wait $talker
result talk-status $?
wait $listener
result listen-status $?
result counters-after "$(counters)"
test_results
