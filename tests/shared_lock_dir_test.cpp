// SPDX-License-Identifier: MIT
// The lock directory and /tmp are shared with every local user: what another user can
// plant there must neither hang a program nor cost a live program its lock, and a loopback
// pair must hand its lock file over however close together its two programs start and
// end. Each test runs in a private mount namespace with a tmpfs of mode 1777 over
// /var/lock, and plants objects as a second user (uid kOtherUser, by setresuid in a
// forked child); they skip where that cannot be had (not root, no unshare).
//
// The hand-over loops run the trial's full counts, kHandOverRuns and kBothEndRuns (about
// 18 s and 1 s); WIRE_HANDOVER_RUNS and WIRE_BOTH_END_RUNS in the environment set others.

#include "port/list/port_list.h"
#include "pty_harness.h"
#include "wire_expect.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wiretest {
namespace {

const std::string kLockDir = "/var/lock";
const uid_t kOtherUser = 65534; // nobody, or a uid with no passwd entry
const int kHandOverRuns = 1000;
const int kBothEndRuns = 100;
const milliseconds kPrompt{1000}; // a refusal ends within this

// A private /var/lock for the test: mode 1777, as on Debian.
class SharedLockDir : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root, for a private mount namespace and a second user";
        }
        if (unshare(CLONE_NEWNS) != 0) {
            GTEST_SKIP() << "cannot make a private mount namespace: " << strerror(errno);
        }
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", kLockDir.c_str(), "tmpfs", 0, "mode=1777") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs over " << kLockDir << ": " << strerror(errno);
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) {
            umount2(kLockDir.c_str(), MNT_DETACH);
        }
    }
    bool mounted_ = false;
};

// Runs plant as kOtherUser in a child; whether it succeeded.
bool AsOtherUser(const std::function<bool()> &plant) {
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const bool done = setgroups(0, nullptr) == 0 &&
                          setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                          setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 && plant();
        _exit(done ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string PidText(pid_t pid) {
    char text[16];
    snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void WriteBytes(const std::string &path, const std::string &bytes, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    fchmod(fd, mode);
    close(fd);
}

pid_t DeadPid() {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return child;
}

// The number of the pseudo-terminal behind cable ("5" for /dev/pts/5).
std::string PtsNumber(const PtyCable &cable) {
    return cable.slave_name().substr(cable.slave_name().rfind('/') + 1);
}

// The port's own lock file, under the basename of its realpath.
std::string OwnLock(const PtyCable &cable) {
    return kLockDir + "/LCK.." + PtsNumber(cable);
}

// ---- Objects another user plants at a lock file name ----

enum class Planted { kFifo, kLinkToFifo, kDanglingLink, kSocket, kDirectory, kDevice, kUnreadable };
enum class LockName { kRealBase, kGivenBase, kDevName };

struct PlantCase {
    const char *name;
    Planted planted;
};
void PrintTo(const PlantCase &c, std::ostream *os) {
    *os << c.name;
}

const PlantCase kPlantCases[] = {
    {"Fifo", Planted::kFifo},
    {"LinkToFifo", Planted::kLinkToFifo},
    {"DanglingLink", Planted::kDanglingLink},
    {"Socket", Planted::kSocket},
    {"Directory", Planted::kDirectory},
    {"DeviceNode", Planted::kDevice},
    {"UnreadableFile", Planted::kUnreadable},
};

// Plants what at path; "" when it was planted, otherwise why the test cannot run.
std::string Plant(Planted what, const std::string &path) {
    switch (what) {
    case Planted::kFifo:
        return AsOtherUser([&] { return mkfifo(path.c_str(), 0666) == 0; }) ? "" : "mkfifo";
    case Planted::kLinkToFifo:
        return AsOtherUser([&] {
            const std::string fifo = kLockDir + "/planted-fifo";
            return mkfifo(fifo.c_str(), 0666) == 0 && symlink(fifo.c_str(), path.c_str()) == 0;
        })
                   ? ""
                   : "symlink";
    case Planted::kDanglingLink:
        return AsOtherUser([&] { return symlink("/nonexistent/planted", path.c_str()) == 0; })
                   ? ""
                   : "symlink";
    case Planted::kSocket:
        return AsOtherUser([&] {
            struct sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            return fd >= 0 &&
                   bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
        })
                   ? ""
                   : "socket";
    case Planted::kDirectory:
        return AsOtherUser([&] { return mkdir(path.c_str(), 0755) == 0; }) ? "" : "mkdir";
    case Planted::kDevice:
        return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0
                   ? ""
                   : std::string("cannot make a device node: ") + strerror(errno);
    case Planted::kUnreadable:
        // Root's, mode 0600: a program run as the other user cannot read it.
        WriteBytes(path, PidText(getpid()), 0600);
        return "";
    }
    return "unknown";
}

using PlantParam = std::tuple<PlantCase, LockName, Program>;

class PlantedLockTest : public SharedLockDir, public ::testing::WithParamInterface<PlantParam> {};

// Refused within kPrompt with the reason, nothing opened, and the planted object kept.
TEST_P(PlantedLockTest, IsRefusedAtOnceWithItsReason) {
    const PlantCase &c = std::get<0>(GetParam());
    const LockName name = std::get<1>(GetParam());
    const Program &program = std::get<2>(GetParam());
    OnePort port(Reach::kEveryUser);
    const std::string base = name == LockName::kRealBase    ? PtsNumber(port.cable)
                             : name == LockName::kGivenBase ? std::string(program.port)
                                                            : "pts_" + PtsNumber(port.cable);
    const std::string lock = "LCK.." + base;
    const std::string why = Plant(c.planted, kLockDir + "/" + lock);
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    Process::Options options;
    options.input_pipe = false;
    options.error_file = port.dir.File("stderr.txt");
    options.args = {program.port};
    std::string reason = "in use: " + lock + " is no regular file";
    std::unique_ptr<Process> refused;
    if (c.planted == Planted::kUnreadable) {
        // The program as the other user, on a port and a directory it may use, from a
        // copy there: the build tree may be in a directory that user cannot enter.
        ASSERT_EQ(chmod(port.dir.path().c_str(), 0777), 0);
        ASSERT_EQ(chmod(port.cable.slave_name().c_str(), 0666), 0);
        const std::string exe = port.dir.File(program.name);
        WriteBytes(exe, ReadFile(program.exe), 0755);
        options.cwd = port.dir.path();
        options.wrap = false;
        options.args = {"--reuid=" + std::to_string(kOtherUser),
                        "--regid=" + std::to_string(kOtherUser), "--clear-groups", exe,
                        program.port};
        if (access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "no setpriv to run the program as another user";
        }
        reason = "in use: " + lock + " cannot be read (Permission denied)";
        refused = std::make_unique<Process>("/usr/bin/setpriv", options);
    } else {
        refused = port.Start(program, options);
    }
    EXPECT_EQ(refused->Wait(kPrompt), 255) << "not refused within a second";
    refused->ReadOutputFor(kDeadline);
    EXPECT_EQ(refused->output(), "fd====> -1\n");
    EXPECT_EQ(ReadFile(options.error_file), PortMessage(program, program.port, reason));
    EXPECT_TRUE(Exists(kLockDir + "/" + lock)) << "the planted object was removed";
    if (name != LockName::kRealBase) {
        EXPECT_FALSE(Exists(OwnLock(port.cable))) << "a lock file was left";
    }
}

std::string PlantName(const ::testing::TestParamInfo<PlantParam> &info) {
    const char *names[] = {"RealBase", "GivenBase", "DevName"};
    return std::string(std::get<0>(info.param).name) + "At" +
           names[static_cast<int>(std::get<1>(info.param))] + "For" + std::get<2>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Objects, PlantedLockTest,
                         ::testing::Combine(::testing::ValuesIn(kPlantCases),
                                            ::testing::Values(LockName::kRealBase,
                                                              LockName::kGivenBase,
                                                              LockName::kDevName),
                                            ::testing::Values(kListener, kTalker)),
                         PlantName);

// -L over the system's own ports, with a FIFO at every lock name: it ends at once.
TEST_F(SharedLockDir, PortListEndsAtOnceOverFifosAtEveryLockName) {
    for (int n = 0; n < 32; ++n) {
        for (const char *prefix : {"LCK..ttyS", "LCK..ttyUSB", "LCK..ttyACM"}) {
            const std::string path = kLockDir + "/" + prefix + std::to_string(n);
            ASSERT_TRUE(AsOtherUser([&] { return mkfifo(path.c_str(), 0666) == 0; }));
        }
    }
    ScratchDir dir;
    Process::Options options;
    options.cwd = dir.path();
    options.input_pipe = false;
    options.args = {"-L"};
    Process list(kListener.exe, options);
    EXPECT_EQ(list.Wait(kPrompt), 0) << "-L did not end within a second";
}

// The port list reads a lock file name that holds no lock file as held, with its reason.
struct ListedCase {
    const char *name;
    Planted planted;
    const char *reason; // after "LCK..ttyS0 "
};
void PrintTo(const ListedCase &c, std::ostream *os) {
    *os << c.name;
}

class ListedLockTest : public ::testing::TestWithParam<ListedCase> {};

TEST_P(ListedLockTest, NamesTheReason) {
    const ListedCase &c = GetParam();
    ScratchDir dir;
    const std::string sys = dir.File("sys");
    const std::string uart = sys + "/devices/platform/serial8250/tty/ttyS0";
    for (const std::string &d :
         {sys, sys + "/class", sys + "/class/tty", sys + "/devices", sys + "/devices/platform",
          sys + "/devices/platform/serial8250", sys + "/devices/platform/serial8250/tty", uart,
          dir.File("dev"), dir.File("lock")}) {
        mkdir(d.c_str(), 0755);
    }
    ASSERT_EQ(
        symlink("../../devices/platform/serial8250/tty/ttyS0", (sys + "/class/tty/ttyS0").c_str()),
        0);
    ASSERT_EQ(symlink("../../../serial8250", (uart + "/device").c_str()), 0);
    WriteBytes(uart + "/type", "4\n");
    WriteBytes(dir.File("dev/ttyS0"), "");
    const std::string lock = dir.File("lock/LCK..ttyS0");
    switch (c.planted) {
    case Planted::kFifo:
        ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
        break;
    case Planted::kDanglingLink:
        ASSERT_EQ(symlink("/nonexistent/planted", lock.c_str()), 0);
        break;
    default:
        ASSERT_EQ(mkdir(lock.c_str(), 0755), 0);
        break;
    }
    std::vector<std::string> reasons;
    auto each = [](const PortListEntry &entry, void *context) {
        static_cast<std::vector<std::string> *>(context)->push_back(
            entry.lock_reason + std::string("/") + std::to_string(entry.holder));
    };
    ASSERT_TRUE(PortListEach(each, &reasons, sys.c_str(), dir.File("dev").c_str(),
                             dir.File("lock").c_str()));
    EXPECT_EQ(reasons, std::vector<std::string>{std::string("LCK..ttyS0 ") + c.reason + "/0"});
}

INSTANTIATE_TEST_SUITE_P(
    Objects, ListedLockTest,
    ::testing::Values(ListedCase{"Fifo", Planted::kFifo, "is no regular file"},
                      ListedCase{"DanglingLink", Planted::kDanglingLink, "is no regular file"},
                      ListedCase{"Directory", Planted::kDirectory, "is no regular file"}),
    ::testing::PrintToStringParamName());

// Directories another user made in advance at temporary names (the old LTMP..<pid>, at
// the next PIDs): the program still takes its lock file, and says nothing of it.
TEST_F(SharedLockDir, TemporaryNamesCannotBeSquatted) {
    const long last = std::stol(ReadFile("/proc/sys/kernel/ns_last_pid"));
    ASSERT_TRUE(AsOtherUser([&] {
        for (long pid = last + 1; pid <= last + 400; ++pid) {
            if (mkdir((kLockDir + "/LTMP.." + std::to_string(pid)).c_str(), 0755) != 0) {
                return false;
            }
        }
        return true;
    }));
    OnePort port;
    Process::Options options;
    options.error_file = port.dir.File("stderr.txt");
    auto listener = StartReady(port, kListener, options);
    EXPECT_EQ(ReadFile(OwnLock(port.cable)), PidText(listener->pid()));
    listener->Signal(SIGTERM);
    EXPECT_EQ(listener->Wait(), 128 + SIGTERM);
    EXPECT_EQ(ReadFile(options.error_file), "");
    EXPECT_FALSE(Exists(OwnLock(port.cable)));
}

// ---- The PIDs lock files hold, as the conventions write them ----

enum class Holds { kLive, kDeadThreeDigits, kDead, kNone };

struct PidCase {
    const char *name;
    std::string (*contents)(pid_t live, pid_t dead);
    Holds holds;
    bool held_by_one; // the live PID is 1 (init), not the test's own
};
void PrintTo(const PidCase &c, std::ostream *os) {
    *os << c.name;
}

std::string Binary(pid_t pid) {
    const int value = pid;
    return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

const PidCase kPidCases[] = {
    {"TenColumns", [](pid_t live, pid_t) { return PidText(live); }, Holds::kLive, false},
    {"PaddedOneWithNewline", [](pid_t, pid_t) { return std::string("  1\n"); }, Holds::kLive, true},
    {"PaddedOneNoNewline", [](pid_t, pid_t) { return std::string("   1"); }, Holds::kLive, true},
    {"OneAndNewlines", [](pid_t, pid_t) { return std::string("1\n\n\n"); }, Holds::kLive, true},
    {"BareDigits", [](pid_t live, pid_t) { return std::to_string(live); }, Holds::kLive, false},
    {"ThreeDigitsNewlineDead", [](pid_t, pid_t dead) { return std::to_string(dead) + "\n"; },
     Holds::kDeadThreeDigits, false},
    {"NameAndUserLive",
     [](pid_t live, pid_t) { return "     " + std::to_string(live) + " minicom root\n"; },
     Holds::kLive, false},
    {"NameAndUserDead",
     [](pid_t, pid_t dead) { return "     " + std::to_string(dead) + " minicom root\n"; },
     Holds::kDead, false},
    {"BinaryLive", [](pid_t live, pid_t) { return Binary(live); }, Holds::kLive, false},
    {"BinaryDead", [](pid_t, pid_t dead) { return Binary(dead); }, Holds::kDead, false},
    {"MinusOne", [](pid_t, pid_t) { return std::string("-1\n"); }, Holds::kNone, false},
    {"Zero", [](pid_t, pid_t) { return std::string("         0\n"); }, Holds::kNone, false},
    {"DigitsRunIntoText", [](pid_t, pid_t) { return std::string("7x9 \n"); }, Holds::kNone, false},
};

// A PID of three digits that no process has, 0 when there is none.
pid_t DeadThreeDigits() {
    for (pid_t pid = 999; pid >= 100; --pid) {
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            return pid;
        }
    }
    return 0;
}

class LockPidTest : public SharedLockDir, public ::testing::WithParamInterface<PidCase> {};

TEST_P(LockPidTest, IsReadAsItsConventionWritesIt) {
    const PidCase &c = GetParam();
    OnePort port;
    const pid_t live = c.held_by_one ? 1 : getpid();
    const pid_t dead = c.holds == Holds::kDeadThreeDigits ? DeadThreeDigits() : DeadPid();
    if (dead == 0) {
        GTEST_SKIP() << "every three-digit PID is in use";
    }
    const std::string contents = c.contents(live, dead);
    if (c.name == std::string("BinaryLive") || c.name == std::string("BinaryDead")) {
        ASSERT_LT(strspn(contents.c_str(), "0123456789 \n"), 4u) << "reads as text";
    }
    WriteBytes(OwnLock(port.cable), contents);
    Process::Options options;
    options.input_pipe = false;
    options.error_file = port.dir.File("stderr.txt");
    if (c.holds == Holds::kLive || c.holds == Holds::kNone) {
        auto refused = port.Start(kListener, options);
        EXPECT_EQ(refused->Wait(kPrompt), 255);
        const std::string who =
            c.holds == Holds::kLive ? "in use by process " + std::to_string(live) : "in use";
        EXPECT_EQ(ReadFile(options.error_file), PortMessage(kListener, "ttyS1", who));
        EXPECT_EQ(ReadFile(OwnLock(port.cable)), contents) << "a live lock was touched";
    } else {
        auto listener = StartReady(port, kListener, options);
        EXPECT_EQ(ReadFile(OwnLock(port.cable)), PidText(listener->pid()));
        EXPECT_EQ(ReadFile(options.error_file),
                  PortMessage(kListener, "ttyS1",
                              "took over the stale lock of process " + std::to_string(dead)));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, LockPidTest, ::testing::ValuesIn(kPidCases),
                         ::testing::PrintToStringParamName());

// ---- The loopback pair's hand-over, however close together it starts and ends ----

int Runs(const char *variable, int fallback) {
    const char *runs = getenv(variable);
    return runs != nullptr ? atoi(runs) : fallback;
}

// A partner that starts 0 to 4 ms before the owner's SIGTERM runs with a lock file naming
// it once the owner is gone: it is never refused, and never left without one.
TEST_F(SharedLockDir, PartnerStartingAsTheOwnerEndsKeepsALockFile) {
    std::mt19937 random(12345);
    const int runs = Runs("WIRE_HANDOVER_RUNS", kHandOverRuns);
    int without_lock = 0;
    int refused = 0;
    for (int run = 0; run < runs && !HasFatalFailure(); ++run) {
        OnePort port;
        auto owner = StartReady(port, kListener);
        auto partner = port.Start(kTalker);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        owner->Signal(SIGTERM);
        ASSERT_EQ(owner->Wait(), 128 + SIGTERM);
        if (!partner->ReadOutputContaining(kDescriptorLine)) {
            ++refused;
            ADD_FAILURE() << "run " << run << ": the partner was refused";
            continue;
        }
        const std::string lock = Exists(OwnLock(port.cable)) ? ReadFile(OwnLock(port.cable)) : "";
        if (lock != PidText(partner->pid())) {
            ++without_lock;
            ADD_FAILURE() << "run " << run << ": the lock file holds \"" << lock << "\"";
        }
        partner->CloseInput();
        EXPECT_EQ(partner->Wait(), 0);
        EXPECT_FALSE(Exists(OwnLock(port.cable))) << "run " << run;
    }
    RecordProperty("runs", runs);
    EXPECT_EQ(without_lock, 0);
    EXPECT_EQ(refused, 0);
}

// Both of a pair ended at once: the last to end removes the lock file.
TEST_F(SharedLockDir, PairEndedAtOnceLeavesNoLockFile) {
    const int runs = Runs("WIRE_BOTH_END_RUNS", kBothEndRuns);
    for (int run = 0; run < runs && !HasFailure(); ++run) {
        OnePort port;
        auto listener = StartReady(port, kListener);
        auto talker = StartReady(port, kTalker);
        ASSERT_EQ(ReadFile(OwnLock(port.cable)), PidText(listener->pid()));
        if (run % 2 == 0) {
            listener->Signal(SIGTERM);
            talker->Signal(SIGTERM);
        } else {
            talker->Signal(SIGTERM);
            listener->Signal(SIGTERM);
        }
        EXPECT_EQ(listener->Wait(), 128 + SIGTERM);
        EXPECT_EQ(talker->Wait(), 128 + SIGTERM);
        EXPECT_FALSE(Exists(OwnLock(port.cable))) << "run " << run << ": a stale lock was left";
    }
}

// SIGQUIT releases the lock file, and ends the program by it.
class QuitTest : public SharedLockDir, public ::testing::WithParamInterface<Program> {};

TEST_P(QuitTest, GivesTheLockFileBack) {
    OnePort port;
    auto running = StartReady(port, GetParam());
    ASSERT_EQ(ReadFile(OwnLock(port.cable)), PidText(running->pid()));
    running->Signal(SIGQUIT);
    EXPECT_EQ(running->Wait(), 128 + SIGQUIT);
    EXPECT_FALSE(Exists(OwnLock(port.cable))) << "the lock file outlived SIGQUIT";
}

INSTANTIATE_TEST_SUITE_P(Programs, QuitTest, ::testing::Values(kListener, kTalker),
                         ::testing::PrintToStringParamName());

// A wirelisten -r -q on the port whose every open of it is counted in opens.
std::unique_ptr<Process> StartCountingOpens(OnePort &port, const std::string &opens,
                                            const std::string &errors) {
    Process::Options options;
    options.input_pipe = false;
    options.wrap = false;
    options.error_file = errors;
    options.env = WithFaultShim({"WIRE_SHIM_OPENS=" + opens});
    options.args = {"-r", "-q", "ttyS1"};
    return port.Start(kListener, options);
}

// ---- -r and a live lock: the port is not opened again while the lock refuses it ----

TEST_F(SharedLockDir, ReconnectDoesNotOpenAPortALiveLockRefuses) {
    OnePort port;
    auto first = StartReady(port, kListener);
    const std::string opens = port.dir.File("opens");
    const std::string errors = port.dir.File("stderr.txt");
    auto second = StartCountingOpens(port, opens, errors);
    // The first open is refused by the record lock, as without -r; then ten polls.
    std::this_thread::sleep_for(milliseconds(2000));
    EXPECT_FALSE(second->Ended());
    EXPECT_EQ(ReadFile(opens), "open\n") << "the port was opened while a live lock refused it";
    EXPECT_EQ(ReadFile(errors),
              PortMessage(kListener, "ttyS1", "in use by process " + std::to_string(first->pid())) +
                  PortMessage(kListener, "ttyS1", "waiting for the port"));
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(), 128 + SIGTERM);
    // Once the lock is gone the port is taken at the next poll.
    Eventually([&] { return ReadFile(opens) == "open\nopen\n"; });
    EXPECT_EQ(ReadFile(opens), "open\nopen\n");
    Eventually([&] { return Exists(OwnLock(port.cable)); });
    EXPECT_EQ(ReadFile(OwnLock(port.cable)), PidText(second->pid()));
}

// A lock file of another program (it holds no record lock): not opened even once.
TEST_F(SharedLockDir, ReconnectNeverOpensAPortAnotherProgramsLockHolds) {
    OnePort port;
    WriteBytes(OwnLock(port.cable), PidText(getpid()));
    const std::string opens = port.dir.File("opens");
    const std::string errors = port.dir.File("stderr.txt");
    auto second = StartCountingOpens(port, opens, errors);
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_FALSE(second->Ended());
    EXPECT_FALSE(Exists(opens)) << ReadFile(opens);
}

// ---- -l in a shared directory ----

class SharedLog : public SharedLockDir {
  protected:
    void SetUp() override {
        SharedLockDir::SetUp();
        if (IsSkipped()) {
            return;
        }
        // A directory like /tmp: root's, sticky and world-writable, where the other user
        // can reach it wherever the build tree is.
        ASSERT_EQ(chmod(port.dir.path().c_str(), 01777), 0);
        target = port.dir.File("target");
        WriteBytes(target, "");
        options.input_pipe = false;
        options.error_file = port.dir.File("stderr.txt");
    }
    OnePort port{Reach::kEveryUser};
    std::string target;
    Process::Options options;
};

TEST_F(SharedLog, RefusesALinkAnotherUserPlanted) {
    const std::string log = port.dir.File("capture.log");
    ASSERT_TRUE(AsOtherUser([&] { return symlink(target.c_str(), log.c_str()) == 0; }));
    options.args = {"-q", "-l", log, "ttyS1"};
    auto listener = port.Start(kListener, options);
    EXPECT_EQ(listener->Wait(kPrompt), 1);
    EXPECT_EQ(ReadFile(options.error_file),
              "wirelisten: " + log + ": a link another user made in a shared directory\n");
    EXPECT_FALSE(Exists(OwnLock(port.cable))) << "the port was claimed";
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(SharedLog, FollowsItsOwnLink) {
    const std::string log = port.dir.File("capture.log");
    ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    options.args = {"-q", "-l", log, "ttyS1"};
    auto listener = port.Start(kListener, options);
    // Written until it comes: what arrives before the port is set up is discarded.
    for (auto until = Clock::now() + kDeadline; Clock::now() < until && ReadFile(target).empty();) {
        port.cable.Write("k");
        std::this_thread::sleep_for(milliseconds(20));
    }
    const std::string kept = ReadFile(target);
    EXPECT_FALSE(kept.empty());
    EXPECT_EQ(kept.find_first_not_of('k'), std::string::npos) << kept;
    listener->Signal(SIGTERM);
    EXPECT_EQ(listener->Wait(), 128 + SIGTERM);
}

TEST_F(SharedLog, RefusesAFifoWithNoReaderAtOnce) {
    const std::string log = port.dir.File("capture.fifo");
    ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
    options.args = {"-q", "-l", log, "ttyS1"};
    auto listener = port.Start(kListener, options);
    EXPECT_EQ(listener->Wait(kPrompt), 1);
    EXPECT_EQ(ReadFile(options.error_file), "wirelisten: " + log + ": " + strerror(ENXIO) + "\n");
    EXPECT_FALSE(Exists(OwnLock(port.cable)));
}

TEST_F(SharedLog, AFifoReaderThatLeavesIsALogFailure) {
    const std::string log = port.dir.File("capture.fifo");
    ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
    const int reader = open(log.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    options.args = {"-q", "-l", log, "ttyS1"};
    auto listener = port.Start(kListener, options);
    // Written until it comes: what arrives before the port is set up is discarded.
    std::string got;
    for (auto until = Clock::now() + kDeadline; Clock::now() < until && got.empty();) {
        port.cable.Write("f");
        std::this_thread::sleep_for(milliseconds(20));
        char buf[16];
        const ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
        }
    }
    EXPECT_FALSE(got.empty());
    close(reader);
    port.cable.Write("second");
    EXPECT_EQ(listener->Wait(), 1) << "not a log failure (141: SIGPIPE)";
    EXPECT_EQ(ReadFile(options.error_file), "wirelisten: " + log + ": " + strerror(EPIPE) + "\n");
    EXPECT_FALSE(Exists(OwnLock(port.cable))) << "the lock file outlived the log failure";
}

// What may already be at the log's name, and who made it.
enum class PlantedLog {
    kOthersFile,          // the other user's file, mode 0666, in the shared directory
    kOthersFifo,          // the other user's FIFO, with a reader, in the shared directory
    kDirOwnersFile,       // the other user's file in a shared directory of theirs
    kOwnFile,             // this user's file in the shared directory
    kTwoLinks,            // this user's file, with a second link to it in the shared directory
    kOthersFileNotSticky, // the other user's file in a world-writable directory, not sticky
    kLinkToOthersFile,    // this user's link, in a private directory, to kOthersFile
};

struct PlantedLogCase {
    const char *name;
    PlantedLog planted;
    const char *mode; // a mode option of wirelisten's, or "" for listening (-q)
    bool refused;
};

const PlantedLogCase kPlantedLogCases[] = {
    {"OthersFile", PlantedLog::kOthersFile, "", true},
    {"OthersFileInATestRun", PlantedLog::kOthersFile, "--test", true},
    {"OthersFileInAReflector", PlantedLog::kOthersFile, "--reflect", true},
    {"OthersFifoWithAReader", PlantedLog::kOthersFifo, "", true},
    {"TwoLinks", PlantedLog::kTwoLinks, "", true},
    {"DirOwnersFile", PlantedLog::kDirOwnersFile, "", false},
    {"OwnFile", PlantedLog::kOwnFile, "", false},
    {"OthersFileNotSticky", PlantedLog::kOthersFileNotSticky, "", false},
    {"OwnLinkToOthersFile", PlantedLog::kLinkToOthersFile, "", true},
};

class PlantedLogTest : public SharedLog, public ::testing::WithParamInterface<PlantedLogCase> {
  protected:
    // Makes a directory in the scratch directory, mode and owner as given.
    std::string Dir(const std::string &name, mode_t mode, uid_t owner) {
        const std::string dir = port.dir.File(name);
        EXPECT_EQ(mkdir(dir.c_str(), 0700), 0) << strerror(errno);
        EXPECT_EQ(chown(dir.c_str(), owner, owner), 0) << strerror(errno);
        EXPECT_EQ(chmod(dir.c_str(), mode), 0) << strerror(errno);
        return dir;
    }
    // Plants what the case names; the log's path.
    std::string Plant(PlantedLog planted) {
        const auto others_file = [](const std::string &path) {
            return AsOtherUser([&] {
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                return fd >= 0 && fchmod(fd, 0666) == 0 && close(fd) == 0;
            });
        };
        std::string log = port.dir.File("capture.log");
        switch (planted) {
        case PlantedLog::kOthersFile:
            EXPECT_TRUE(others_file(log));
            break;
        case PlantedLog::kOthersFifo:
            EXPECT_TRUE(AsOtherUser(
                [&] { return mkfifo(log.c_str(), 0666) == 0 && chmod(log.c_str(), 0666) == 0; }));
            reader = open(log.c_str(), O_RDONLY | O_NONBLOCK);
            EXPECT_GE(reader, 0) << strerror(errno);
            break;
        case PlantedLog::kDirOwnersFile:
            log = Dir("theirs", 01777, kOtherUser) + "/capture.log";
            EXPECT_TRUE(others_file(log));
            break;
        case PlantedLog::kOwnFile:
            WriteBytes(log, "");
            break;
        case PlantedLog::kTwoLinks: {
            const std::string kept = Dir("private", 0700, getuid()) + "/kept";
            WriteBytes(kept, "");
            EXPECT_EQ(link(kept.c_str(), log.c_str()), 0) << strerror(errno);
            break;
        }
        case PlantedLog::kOthersFileNotSticky:
            log = Dir("open", 0777, getuid()) + "/capture.log";
            EXPECT_TRUE(others_file(log));
            break;
        case PlantedLog::kLinkToOthersFile: {
            EXPECT_TRUE(others_file(log));
            const std::string link = Dir("private", 0700, getuid()) + "/capture.log";
            EXPECT_EQ(symlink("../capture.log", link.c_str()), 0) << strerror(errno);
            log = link;
            break;
        }
        }
        return log;
    }
    void TearDown() override {
        if (reader >= 0) {
            close(reader);
        }
        SharedLog::TearDown();
    }
    int reader = -1;
};

// A planted file or FIFO is refused before the port is touched, and takes no byte; one
// that is the user's or the directory owner's, or in a directory that is not sticky, is
// written as any log is.
TEST_P(PlantedLogTest, IsRefusedAsTheKernelsRulesWould) {
    const PlantedLogCase &c = GetParam();
    const std::string log = Plant(c.planted);
    ASSERT_FALSE(HasFailure());
    options.args = {*c.mode != '\0' ? c.mode : "-q", "-l"};
    options.args.push_back(log);
    options.args.push_back("ttyS1");
    auto listener = port.Start(kListener, options);
    if (c.refused) {
        EXPECT_EQ(listener->Wait(kPrompt), 1) << "the log was taken";
        EXPECT_EQ(ReadFile(options.error_file),
                  "wirelisten: " + log + ": a file another user made in a shared directory\n");
        EXPECT_FALSE(Exists(OwnLock(port.cable))) << "the port was claimed";
        if (reader >= 0) {
            char buf[16];
            EXPECT_LE(read(reader, buf, sizeof buf), 0) << "the FIFO's reader got bytes";
        } else {
            EXPECT_EQ(ReadFile(log), "");
        }
        return;
    }
    // Written until it comes: what arrives before the port is set up is discarded.
    for (auto until = Clock::now() + kDeadline; Clock::now() < until && ReadFile(log).empty();) {
        port.cable.Write("k");
        std::this_thread::sleep_for(milliseconds(20));
    }
    const std::string kept = ReadFile(log);
    EXPECT_FALSE(kept.empty()) << ReadFile(options.error_file);
    EXPECT_EQ(kept.find_first_not_of('k'), std::string::npos) << kept;
    listener->Signal(SIGTERM);
    EXPECT_EQ(listener->Wait(), 128 + SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Logs, PlantedLogTest, ::testing::ValuesIn(kPlantedLogCases),
                         [](const ::testing::TestParamInfo<PlantedLogCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace wiretest
