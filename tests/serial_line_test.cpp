// SPDX-License-Identifier: MIT
// SerialLineOpen on paths that are not serial ports.

#include "pty_harness.h"
#include "serial_line.h"

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace wiretest {
namespace {

// Runs open_port with standard output sent to a file, and gives what it printed.
template <typename Call> std::string PrintedBy(const ScratchDir &dir, Call open_port) {
    std::string capture = dir.File("stdout");
    fflush(stdout);
    int saved = dup(1);
    int file = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, 1);
    close(file);
    open_port();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return ReadFile(capture);
}

TEST(SerialLineOpen, OpensAnOrdinaryFileAndGivesItsDescriptor) {
    ScratchDir dir;
    std::string path = dir.File("plain");
    fclose(fopen(path.c_str(), "w"));
    int fd = -1;
    std::string printed =
        PrintedBy(dir, [&] { fd = SerialLineOpen(path.c_str(), kSerialLineReceiver); });
    ASSERT_GE(fd, 0);
    EXPECT_EQ(printed, "fd====> " + std::to_string(fd) + "\n");
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
}

TEST(SerialLineOpen, GivesMinusOneForAMissingPath) {
    ScratchDir dir;
    std::string path = dir.File("missing");
    int fd = 0;
    std::string printed =
        PrintedBy(dir, [&] { fd = SerialLineOpen(path.c_str(), kSerialLineReceiver); });
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(printed, "fd====> -1\n");
}

} // namespace
} // namespace wiretest
