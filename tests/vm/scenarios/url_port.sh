# SPDX-License-Identifier: MIT
# A port on another machine named in the guest, whose statically linked programs have
# none: refused as a server that cannot be reached.
wirelisten rfc2217://127.0.0.1:2217 >/tmp/url.out 2>/tmp/url.err
result status $?
result_file out /tmp/url.out
result_file errors /tmp/url.err
