# SPDX-License-Identifier: MIT
# The wiring check with both ends on one 16550 held in its internal loopback by
# wire_guest (/input/holder: loop, or loop-dcd, where OUT2 follows DTR): wirelisten
# --wiring first, then wiretalk --wiring on the same port.
wire_guest "$(cat /input/holder)" $listen_port &
holder=$!
sleep 0.3
wiring_check $listen_port $listen_port
kill $holder
