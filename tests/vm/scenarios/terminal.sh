# SPDX-License-Identifier: MIT
# wiretalk --terminal on the 16550 behind ttyS0, its console a pseudo-terminal that
# wire_guest makes (devpts mounted for it), and wirelisten -m on the other 16550, the far
# end. Ctrl-T d, r, d, r toggle DTR and RTS: after each the host reads the UART's
# modem-control register. While the host watches its line-control register, Ctrl-T b
# sends a break. Then a line, a Ctrl-C and Ctrl-T Ctrl-T are typed, and once the host
# has them, Ctrl-T q ends it. What the console showed and the far end's output go to the
# host.
wirelisten -q -m $listen_port >/tmp/listen.out 2>/tmp/listen.err &
listener=$!
await_text /tmp/listen.out "modem:"
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
mkfifo /tmp/keys
wire_guest terminal wiretalk -T $talk_port </tmp/keys >/tmp/console.out &
terminal=$!
exec 3>/tmp/keys
await_text /tmp/console.out "Ctrl-T ? for help"
sleep 0.3
step=0
for run in "d:DTR off" "r:RTS off" "d:DTR on" "r:RTS on"; do
    step=$((step + 1))
    printf '\024%s' "${run%%:*}" >&3
    await_text /tmp/console.out "${run#*:}"
    result $step-said
    await_host $step-checked
done
await_host break
printf '\024b' >&3
await_text /tmp/console.out "break sent"
result break-said
printf 'hi\r\003\024\024' >&3
await_host arrived
sleep 0.3
printf '\024q' >&3
wait $terminal
result term-status $?
exec 3>&-
result_file console /tmp/console.out
result_file listen /tmp/listen.out
kill $listener
