# SPDX-License-Identifier: MIT
# wirelisten on the 16550 behind its port with each line of /input/options in turn (a
# frame, a rate). The port's settings are read from here before each run and while it
# runs, or once it has ended when the port was refused.
n=0
while read -r options; do
    result before-$n "$(wire_guest settings $listen_port)"
    wirelisten $options $listen_port >/tmp/run.out 2>/tmp/run.err </dev/null &
    listener=$!
    for tenth in $(seq 100); do
        grep -q "ID : " /tmp/run.out || ! kill -0 $listener 2>/dev/null && break
        sleep 0.1
    done
    result settings-$n "$(wire_guest settings $listen_port)"
    kill $listener 2>/dev/null
    wait $listener
    result status-$n $?
    result_file errors-$n /tmp/run.err
    n=$((n + 1))
done </input/options
