# SPDX-License-Identifier: MIT
# The wiring check across the two UARTs, which the host cross-connects: wirelisten
# --wiring on one, then wiretalk --wiring on the other.
wiring_check $listen_port $talk_port
