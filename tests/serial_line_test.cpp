// SPDX-License-Identifier: MIT
// The port module on its own: paths that are no serial port, a lock directory that
// cannot be used, and the lock file it takes and gives back.

#include "pty_harness.h"
#include "serial_line.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wiretest {
namespace {

// The request is built from c_str() pointers, valid only while both strings live. Each test builds
// it inside the SerialLineOpen call, so even temporaries such as dir.File("missing") last until
// that call returns.
SerialLineRequest Request(const std::string &path, const std::string &lock_dir,
                          bool terminal_only = false) {
    return {path.c_str(),  kSerialLineReceiver, 9600, kSerialLineDefaultFrame, 0,
            terminal_only, lock_dir.c_str()};
}

TEST(SerialLineOpen, OpensAnOrdinaryFileForReadingWithoutTheTerminalCalls) {
    ScratchDir dir;
    const std::string path = dir.File("plain");
    fclose(fopen(path.c_str(), "w"));
    const SerialLineResult result = SerialLineOpen(Request(path, dir.path()));
    ASSERT_EQ(result.outcome, SerialLineOutcome::kReady);
    // On success both fields hold the same descriptor; after a refusal fd is -1 while opened keeps
    // the number that was used.
    EXPECT_EQ(result.fd, result.opened);
    EXPECT_FALSE(result.terminal);
    EXPECT_NE(fcntl(result.fd, F_GETFL) & O_NONBLOCK, 0);
    close(result.fd);
}

TEST(SerialLineOpen, RefusesAndClosesAPathThatIsNoTerminalWhenAskedFor) {
    ScratchDir dir;
    // /dev/null opens but is no terminal, so the refusal can only come after the open, which is
    // why opened is still a valid number.
    const SerialLineResult result = SerialLineOpen(Request("/dev/null", dir.path(), true));
    EXPECT_EQ(result.outcome, SerialLineOutcome::kNotATerminal);
    EXPECT_GE(result.opened, 0);
    EXPECT_EQ(result.fd, -1);
    // F_GETFD fails on a closed descriptor. Check before anything else opens a file, since the
    // number could be reused.
    EXPECT_EQ(fcntl(result.opened, F_GETFD), -1) << "the descriptor was left open";
}

TEST(SerialLineOpen, TakesALockFileAndGivesItBack) {
    ScratchDir dir;
    PtyCable cable;
    const SerialLineResult result = SerialLineOpen(Request(cable.slave_name(), dir.path()));
    ASSERT_EQ(result.outcome, SerialLineOutcome::kReady);
    EXPECT_EQ(result.lock_dir_error, 0);
    // The lock is named after the last path component: /dev/pts/5 gives LCK..5.
    const std::string lock_file =
        dir.File("LCK.." + cable.slave_name().substr(cable.slave_name().rfind('/') + 1));
    char pid[16];
    // PID 1234 becomes six blanks, 1234 and a newline: 11 characters, plus the terminating NUL.
    snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
    EXPECT_EQ(ReadFile(lock_file), pid);
    SerialLineRelease();
    struct stat st;
    EXPECT_NE(stat(lock_file.c_str(), &st), 0) << "the lock file is still there";
    // Releasing the lock leaves the descriptor to the caller.
    close(result.fd);
}

TEST(SerialLineOpen, GoesOnWithoutALockFileWhereTheLockDirectoryIsMissing) {
    ScratchDir dir;
    PtyCable cable;
    const SerialLineResult result =
        SerialLineOpen(Request(cable.slave_name(), dir.File("missing")));
    EXPECT_EQ(result.outcome, SerialLineOutcome::kReady);
    EXPECT_EQ(result.lock_dir_error, ENOENT);
    SerialLineRelease();
    close(result.fd);
}

} // namespace
} // namespace wiretest
