// SPDX-License-Identifier: MIT
// A build without ports on other machines.
#include "port/remote/remote_connect.h"

#include <cstdio>

int RemoteConnect(const PortUrl &, int, char *reason, size_t size) {
    snprintf(reason, size, "this build has no ports on other machines");
    return -1;
}
