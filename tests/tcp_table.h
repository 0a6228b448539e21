// SPDX-License-Identifier: MIT
// tcp_table.h - whether a TCP socket listens on an address and port, as a network
// namespace's table of sockets shows it (/proc/net/tcp, or /proc/PID/net/tcp for the
// namespace of process PID), without connecting to it.
#ifndef TCP_TABLE_H
#define TCP_TABLE_H

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <arpa/inet.h>

inline bool TcpTableListens(const std::string &table, const std::string &address, int port) {
    struct in_addr in = {};
    inet_pton(AF_INET, address.c_str(), &in);
    char wanted[32];
    snprintf(wanted, sizeof wanted, "%08X:%04X", in.s_addr, port);
    std::ifstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") { // 0A: listening
            return true;
        }
    }
    return false;
}

#endif
