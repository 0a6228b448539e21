// SPDX-License-Identifier: MIT
// The port module on its own: paths that are no serial port, a lock directory that
// cannot be used, and the lock file it takes and gives back.

#include "port/local/port_local.h"
#include "port/port.h"
#include "pty_harness.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wiretest {
namespace {

PortRequest Request(const std::string &path, const std::string &lock_dir,
                    bool terminal_only = false) {
    PortRequest request;
    request.path = path.c_str();
    request.role = PortRole::kReceiver;
    request.baud = 9600;
    request.terminal_only = terminal_only;
    request.lock_dir = lock_dir.c_str();
    return request;
}

TEST(PortOpen, OpensAnOrdinaryFileForReadingWithoutTheTerminalCalls) {
    ScratchDir dir;
    const std::string path = dir.File("plain");
    fclose(fopen(path.c_str(), "w"));
    const PortResult result = PortOpen(Request(path, dir.path()));
    ASSERT_EQ(result.outcome, PortOutcome::kReady);
    EXPECT_EQ(LocalDescriptor(result.port), result.opened);
    EXPECT_FALSE(result.terminal);
    EXPECT_NE(fcntl(LocalDescriptor(result.port), F_GETFL) & O_NONBLOCK, 0);
    close(LocalDescriptor(result.port));
}

TEST(PortOpen, RefusesAndClosesAPathThatIsNoTerminalWhenAskedFor) {
    ScratchDir dir;
    const PortResult result = PortOpen(Request("/dev/null", dir.path(), true));
    EXPECT_EQ(result.outcome, PortOutcome::kNotATerminal);
    EXPECT_GE(result.opened, 0);
    EXPECT_EQ(LocalDescriptor(result.port), -1);
    EXPECT_EQ(fcntl(result.opened, F_GETFD), -1) << "the descriptor was left open";
}

TEST(PortOpen, TakesALockFileAndGivesItBack) {
    ScratchDir dir;
    PtyCable cable;
    const PortResult result = PortOpen(Request(cable.slave_name(), dir.path()));
    ASSERT_EQ(result.outcome, PortOutcome::kReady);
    EXPECT_EQ(result.lock_dir_error, 0);
    const std::string lock_file =
        dir.File("LCK.." + cable.slave_name().substr(cable.slave_name().rfind('/') + 1));
    char pid[16];
    snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
    EXPECT_EQ(ReadFile(lock_file), pid);
    PortRelease();
    struct stat st;
    EXPECT_NE(stat(lock_file.c_str(), &st), 0) << "the lock file is still there";
    close(LocalDescriptor(result.port));
}

TEST(PortOpen, GoesOnWithoutALockFileWhereTheLockDirectoryIsMissing) {
    ScratchDir dir;
    PtyCable cable;
    const PortResult result = PortOpen(Request(cable.slave_name(), dir.File("missing")));
    EXPECT_EQ(result.outcome, PortOutcome::kReady);
    EXPECT_EQ(result.lock_dir_error, ENOENT);
    PortRelease();
    close(LocalDescriptor(result.port));
}

} // namespace

// A pseudo-terminal has no modem-control lines, counts no changes and takes no RS-485,
// yet takes a break (and sends nothing).
TEST(PortOpen, APseudoTerminalHasNoModemLinesYetTakesABreak) {
    ScratchDir dir;
    PtyCable cable;
    const PortResult result = PortOpen(Request(cable.slave_name(), dir.path()));
    ASSERT_EQ(result.outcome, PortOutcome::kReady);
    const Port &port = result.port;
    unsigned lines = 0;
    PortLineChanges changes;
    PortRs485 rs485;
    rs485.enabled = true;
    EXPECT_EQ(PortLinesGet(port, &lines), -1);
    EXPECT_TRUE(errno == ENOTTY || errno == EINVAL) << errno;
    EXPECT_EQ(PortLinesRaise(port, kPortDtr), -1);
    EXPECT_EQ(PortLinesDrop(port, kPortRts), -1);
    EXPECT_FALSE(PortLinesChanges(port, &changes));
    EXPECT_EQ(PortRs485Set(port, rs485), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(PortBreak(port, true), 0);
    EXPECT_EQ(PortBreak(port, false), 0);
    Port closing = port;
    PortClose(&closing);
}

} // namespace wiretest
