# SPDX-License-Identifier: MIT
# wirelisten -r at 57600 baud with 2 stop bits on the FTDI adapter, which the host
# unplugs, plugs back in and unplugs again. Each time the port is gone wirelisten waits
# for it without its lock file; once it is back, it goes on with it, set and locked as
# before. SIGINT ends it while it waits.

# await_lines FILE TEXT COUNT: waits up to 10 s until COUNT lines of FILE hold TEXT.
await_lines() {
    for tenth in $(seq 100); do
        [ "$(grep -cF "$2" "$1")" -ge "$3" ] && return 0
        sleep 0.1
    done
    echo "await_lines: fewer than $3 lines with \"$2\" in $1"
    return 1
}

modprobe xhci_pci
modprobe ftdi_sio
await_path /dev/ttyUSB0 present
wire_guest interruptible wirelisten -r -b 57600 -s 2 /dev/ttyUSB0 \
    >/tmp/listen.out 2>/tmp/listen.err &
listener=$!
await_text /tmp/listen.out "ID : " && sleep 0.3
result listening
await_text /tmp/listen.out hello
result unplug
await_lines /tmp/listen.out "read error" 1
sleep 0.5
result running-while-gone "$(kill -0 $listener 2>/dev/null && echo yes || echo no)"
result locks-while-gone $(ls -A /var/lock)
result replug
await_lines /tmp/listen.out "fd====>" 2
result reopened
sleep 0.3
result settings "$(wire_guest settings /dev/ttyUSB0)"
result locks-while-back $(ls -A /var/lock)
await_text /tmp/listen.out again
result unplug-again
await_lines /tmp/listen.out "read error" 2
sleep 0.5
result locks-while-gone-again $(ls -A /var/lock)
kill -INT $listener
wait $listener
result listen-status $?
result_file listen /tmp/listen.out
result_file listen-errors /tmp/listen.err
result locks-after $(ls -A /var/lock)
