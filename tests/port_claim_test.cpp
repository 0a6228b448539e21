// SPDX-License-Identifier: MIT
// Claiming a port and giving it back, as the programs do it: a port another program holds
// by any convention, the locks a running program holds, the lock file through every end
// of a program, a loopback pair handing it over, and a stale lock file taken over.

#include "pty_harness.h"
#include "wire_expect.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace wiretest {
namespace {

const std::string kLockDir = "/var/lock";

// The name of a file under the lock directory, for the pseudo-terminal behind cable.
std::string LockFile(const PtyCable &cable, const std::string &name = "") {
    std::string base = cable.slave_name().substr(cable.slave_name().rfind('/') + 1);
    return kLockDir + "/LCK.." + (name.empty() ? base : name);
}

bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// ---- A port another program holds ----

enum class Holder {
    kListener,       // a wirelisten on the port
    kTalker,         // a wiretalk on the port
    kFlock,          // flock LOCK_EX, as terminal programs and serial libraries take
    kExclusive,      // TIOCEXCL
    kLockFile,       // a live process's lock file under the port's own name
    kGivenName,      // ... under the basename of the path the program is given
    kDevName,        // ... under the path after /dev/, '/' made '_' (LCK..pts_3)
    kUnreadableLock, // a lock file that holds no PID
    kBinaryLock,     // a live process's PID as a 4-byte native int, as old programs write
};

struct InUseCase {
    const char *name;
    Holder holder;
    const Program *second;
};
class PortInUseTest : public ::testing::TestWithParam<InUseCase> {
  protected:
    void TearDown() override {
        if (exclusive_) {
            ioctl(port.cable.slave(), TIOCNXCL);
        }
        if (foreign_ >= 0) {
            close(foreign_);
        }
        if (!lock_file_.empty()) {
            unlink(lock_file_.c_str());
        }
    }

    // Puts the holder on the port; gives its PID (0 when no process can be named) and
    // the descriptor line the second comer must print.
    pid_t Hold(Holder holder, std::string *descriptor_line) {
        const std::string pts = port.cable.slave_name().substr(5); // "pts/3"
        *descriptor_line = kDescriptorLine;
        switch (holder) {
        case Holder::kListener:
            first_ = StartReady(port, kListener);
            first_->Pause(); // so the pending input below stays pending
            return first_->pid();
        case Holder::kTalker:
            first_ = StartReady(port, kTalker);
            return first_->pid();
        case Holder::kFlock:
            foreign_ = open(port.cable.slave_name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            EXPECT_EQ(flock(foreign_, LOCK_EX | LOCK_NB), 0);
            return getpid();
        case Holder::kExclusive:
            exclusive_ = ioctl(port.cable.slave(), TIOCEXCL) == 0;
            EXPECT_TRUE(exclusive_);
            // Root opens it anyway, and then sees the mode; anyone else cannot open it.
            if (geteuid() != 0) {
                *descriptor_line = "fd====> -1\n";
            }
            return 0;
        case Holder::kLockFile:
            lock_file_ = LockFile(port.cable);
            break;
        case Holder::kGivenName:
            // A name of this test's own: the lock file is seen by every program given it.
            device_ = "port-" + std::to_string(getpid());
            port.cable.LinkAs(port.dir.File(device_));
            lock_file_ = LockFile(port.cable, device_);
            break;
        case Holder::kDevName:
            lock_file_ = LockFile(port.cable, pts.substr(0, pts.find('/')) + "_" +
                                                  pts.substr(pts.find('/') + 1));
            break;
        case Holder::kUnreadableLock:
            lock_file_ = LockFile(port.cable);
            WriteText(lock_file_, "not a pid\n");
            *descriptor_line = "fd====> -1\n";
            return 0;
        case Holder::kBinaryLock: {
            // A process of its own, so the PID is not the test's, whatever the reader
            // made of it.
            Process::Options options;
            options.cwd = port.dir.path();
            options.input_pipe = false;
            options.wrap = false;
            options.args = {"1000"};
            sleeper_ = std::make_unique<Process>("/bin/sleep", options);
            const int pid = sleeper_->pid();
            std::string bytes(sizeof pid, '\0');
            memcpy(&bytes[0], &pid, sizeof pid);
            // Were they all digits, blanks and newlines, the text form would read them.
            EXPECT_NE(bytes.find_first_not_of("0123456789 \n"), std::string::npos);
            lock_file_ = LockFile(port.cable);
            WriteText(lock_file_, bytes);
            *descriptor_line = "fd====> -1\n";
            return pid;
        }
        }
        // The test's own process: alive, and no loopback partner of anyone.
        WriteText(lock_file_, PidText(getpid()));
        *descriptor_line = "fd====> -1\n";
        return getpid();
    }

    OnePort port;
    std::unique_ptr<Process> first_;
    std::unique_ptr<Process> sleeper_; // a live process for a lock file to name
    int foreign_ = -1;
    bool exclusive_ = false;
    std::string lock_file_;
    std::string device_; // the second comer's port, when not its default
};

TEST_P(PortInUseTest, SecondComerIsRefusedNamingTheHolderAndLeavesThePortAlone) {
    const InUseCase &c = GetParam();
    std::string descriptor_line;
    const pid_t holder = Hold(c.holder, &descriptor_line);

    // Input waiting for the holder, and a setting of the holder's own.
    port.cable.Write("pending\n");
    ASSERT_TRUE(port.cable.WaitPending(8));
    struct termios before;
    ASSERT_EQ(tcgetattr(port.cable.slave(), &before), 0);
    before.c_cflag |= CSTOPB;
    ASSERT_EQ(tcsetattr(port.cable.slave(), TCSANOW, &before), 0);

    Process::Options options;
    options.input_pipe = false;
    options.error_file = port.dir.File("stderr.txt");
    const std::string device = device_.empty() ? c.second->port : device_;
    options.args = {device};
    auto second = port.Start(*c.second, options);
    EXPECT_EQ(second->Wait(), 255);
    second->ReadOutputFor(kDeadline);
    EXPECT_EQ(second->output(), descriptor_line);
    const std::string who = holder > 0 ? "in use by process " + std::to_string(holder) : "in use";
    EXPECT_EQ(ReadFile(options.error_file), PortMessage(*c.second, device, who));

    EXPECT_EQ(port.cable.Pending(), 8u) << "the pending input was flushed or read";
    struct termios after;
    ASSERT_EQ(tcgetattr(port.cable.slave(), &after), 0);
    EXPECT_EQ(after.c_cflag, before.c_cflag) << "the line settings were changed";
    EXPECT_EQ(port.cable.Drain(milliseconds(100)), "") << "something was sent";
    if (first_ != nullptr) {
        first_->Resume();
        EXPECT_FALSE(first_->Ended()) << "the first user ended";
        EXPECT_EQ(ReadFile(LockFile(port.cable)), PidText(first_->pid()))
            << "the first user's lock file was touched";
    } else if (!lock_file_.empty()) {
        EXPECT_TRUE(Exists(lock_file_)) << "a live lock file was removed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, PortInUseTest,
    ::testing::Values(
        InUseCase{"SecondReceiver", Holder::kListener, &kListener},
        InUseCase{"SecondSender", Holder::kTalker, &kTalker},
        InUseCase{"ReceiverAfterFlock", Holder::kFlock, &kListener},
        InUseCase{"SenderAfterFlock", Holder::kFlock, &kTalker},
        InUseCase{"ReceiverAfterTiocexcl", Holder::kExclusive, &kListener},
        InUseCase{"SenderAfterTiocexcl", Holder::kExclusive, &kTalker},
        InUseCase{"ReceiverAfterLockFile", Holder::kLockFile, &kListener},
        InUseCase{"SenderAfterLockFile", Holder::kLockFile, &kTalker},
        InUseCase{"ReceiverAfterLockFileOfTheGivenName", Holder::kGivenName, &kListener},
        InUseCase{"SenderAfterLockFileOfTheDevName", Holder::kDevName, &kTalker},
        InUseCase{"ReceiverAfterUnreadableLockFile", Holder::kUnreadableLock, &kListener},
        InUseCase{"ReceiverAfterBinaryLockFile", Holder::kBinaryLock, &kListener}),
    ::testing::PrintToStringParamName());

// While a program runs it holds every lock a later comer looks for: its lock file, a
// shared flock that refuses exclusive takers, and its record-lock byte.
class HeldLocksTest : public ::testing::TestWithParam<Program> {};

TEST_P(HeldLocksTest, ARunningProgramHoldsEveryKindOfLock) {
    const Program &program = GetParam();
    OnePort port;
    auto running = StartReady(port, program);
    const std::string lock_file = LockFile(port.cable);
    EXPECT_EQ(ReadFile(lock_file), PidText(running->pid()));
    struct stat st;
    ASSERT_EQ(stat(lock_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    int other = open(port.cable.slave_name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1) << "an exclusive flock was granted";
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0) << "a shared flock was refused";
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = std::string(program.name) == kTalker.name ? 0 : 1;
    probe.l_len = 1;
    ASSERT_EQ(fcntl(other, F_GETLK, &probe), 0);
    EXPECT_EQ(probe.l_pid, running->pid()) << "no record lock on the program's byte";
    close(other);
}

INSTANTIATE_TEST_SUITE_P(Programs, HeldLocksTest, ::testing::Values(kListener, kTalker),
                         ::testing::PrintToStringParamName());

// ---- The lock file at every end ----

enum class End {
    kQuitLine,
    kEndOfInput,
    kSigint,
    kSigterm,
    kSighup,
    kSigpipe,
    kReadError,
    kTextArrived, // --until x
    kTimeUp,      // --seconds
};

struct EndCase {
    const char *name;
    const Program *program;
    End end;
    int status;
    std::vector<std::string> args = {};
};
class LockFileEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(LockFileEndTest, TheLockFileGoesWithTheProgram) {
    const EndCase &c = GetParam();
    OnePort port;
    Process::Options options;
    options.args = c.args;
    auto running = StartReady(port, *c.program, options);
    const std::string lock_file = LockFile(port.cable);
    ASSERT_EQ(ReadFile(lock_file), PidText(running->pid()));

    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    switch (c.end) {
    case End::kQuitLine:
        running->WriteInput("q\n");
        break;
    case End::kEndOfInput:
        running->CloseInput();
        break;
    case End::kSigint:
    case End::kSigterm:
    case End::kSighup:
        running->Signal(signals[static_cast<int>(c.end) - static_cast<int>(End::kSigint)]);
        break;
    case End::kSigpipe:
        running->CloseOutput(); // the next banner meets a pipe with no reader
        port.cable.Write("x");
        break;
    case End::kReadError:
        port.cable.CloseFar();
        break;
    case End::kTextArrived:
        port.cable.Write("x");
        break;
    case End::kTimeUp:
        break;
    }
    EXPECT_EQ(running->Wait(), c.status);
    EXPECT_FALSE(Exists(lock_file)) << "the lock file outlived the program";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LockFileEndTest,
    ::testing::Values(
        EndCase{"TalkerQuitLine", &kTalker, End::kQuitLine, 0},
        EndCase{"TalkerEndOfInput", &kTalker, End::kEndOfInput, 0},
        EndCase{"TalkerSigint", &kTalker, End::kSigint, 128 + SIGINT},
        EndCase{"ListenerSigint", &kListener, End::kSigint, 128 + SIGINT},
        EndCase{"ListenerSigterm", &kListener, End::kSigterm, 128 + SIGTERM},
        EndCase{"ListenerSighup", &kListener, End::kSighup, 128 + SIGHUP},
        EndCase{"ListenerSigpipe", &kListener, End::kSigpipe, 128 + SIGPIPE},
        EndCase{"ListenerReadError", &kListener, End::kReadError, 1},
        EndCase{"ListenerTextArrived", &kListener, End::kTextArrived, 0, {"--until", "x"}},
        EndCase{"ListenerTimeUp", &kListener, End::kTimeUp, 3, {"--seconds", "2", "--until", "x"}}),
    ::testing::PrintToStringParamName());

// A loopback pair shares one lock file: the partner accepts the first one's, which is
// handed over when the first ends and removed when the last one does.
TEST(LockFileHandOver, TheLastOfALoopbackPairRemovesTheLockFile) {
    OnePort port;
    auto listener = StartReady(port, kListener);
    auto talker = StartReady(port, kTalker);
    const std::string lock_file = LockFile(port.cable);
    EXPECT_EQ(ReadFile(lock_file), PidText(listener->pid()));
    listener->Signal(SIGTERM);
    EXPECT_EQ(listener->Wait(), 128 + SIGTERM);
    EXPECT_EQ(ReadFile(lock_file), PidText(talker->pid())) << "not handed over";
    talker->WriteInput("q\n");
    EXPECT_EQ(talker->Wait(), 0);
    EXPECT_FALSE(Exists(lock_file));
}

// A lock file left by a process that is gone (kill -9) is taken over, with a note.
TEST(StaleLockFile, IsTakenOverWithANote) {
    OnePort port;
    const std::string lock_file = LockFile(port.cable);
    const pid_t dead = DeadPid();
    WriteText(lock_file, PidText(dead));
    Process::Options options;
    options.error_file = port.dir.File("stderr.txt");
    auto listener = StartReady(port, kListener, options);
    EXPECT_EQ(ReadFile(lock_file), PidText(listener->pid()));
    EXPECT_EQ(ReadFile(options.error_file),
              PortMessage(kListener, "ttyS1",
                          "took over the stale lock of process " + std::to_string(dead)));
    listener->Signal(SIGKILL);
    listener->Wait();
    // And its own, once killed, for the next comer.
    auto talker = StartReady(port, kTalker);
    EXPECT_EQ(ReadFile(lock_file), PidText(talker->pid()));
    talker->CloseInput();
    EXPECT_EQ(talker->Wait(), 0);
    EXPECT_FALSE(Exists(lock_file));
}

} // namespace
} // namespace wiretest
