// SPDX-License-Identifier: MIT
// Sharing a port with the terminal programs of Debian: whoever comes second to a port
// another program holds is refused, whichever of the two is ours, but for our own
// loopback pair (wiretalk and wirelisten on one port) and for screen, which looks for no
// lock before it takes a port. A lock file left by a holder killed with SIGKILL is taken
// over by the next comer.
//
// How each of them claims a port (Debian 12), and so what refuses it:
//   picocom, tio  flock(LOCK_EX | LOCK_NB) on the port, no lock file: our shared flock
//                 refuses them, and their exclusive one refuses us.
//   minicom       the lock file LCK..<path after /dev/, '/' made '_'> (LCK..pts_7), or
//                 LCK..<basename> for a path outside /dev; no flock, no TIOCEXCL. Given
//                 a link named after the pseudo-terminal's number, it looks at the file
//                 we make (LCK..7); given /dev/pts/7, only at LCK..pts_7, which we honour
//                 but do not make. Never -o: that skips the lock file.
//   cu            the lock file LCK..<basename of the path> (LCK..7 for /dev/pts/7),
//                 made by link(2); no flock, no TIOCEXCL. Run by root it works as the
//                 uucp user, so the port is made world-writable for it.
//   screen        TIOCEXCL on the port, which root opens through; it stops only us (we
//                 refuse an exclusive port), and nothing of ours stops it.
// Our programs are given a link to the port, so that their own lock file must be named
// after the device itself for the others to see it.

#include "peer_harness.h"
#include "pty_harness.h"
#include "wire_expect.h"

#include <csignal>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wiretest {
namespace {

// How a program shows it holds the port.
enum class Claim {
    kOurs,      // it works: wirelisten starts up, wiretalk sends what it is given
    kFlock,     // its exclusive flock on the port
    kLockFile,  // the lock file names it, and it has the port open
    kExclusive, // the port is in exclusive mode, and it has the port open
};

// Stand-ins in a peer's command for the paths of the port.
const char kDevice[] = "<device>";     // /dev/pts/N
const char kNumbered[] = "<numbered>"; // a link named N, outside /dev

struct Contender {
    const char *name; // in test names
    Claim claim;
    const Program *ours;              // the copy under test
    std::vector<std::string> command; // a peer's: its program, looked up on PATH, and arguments
    const char *refusal;              // what a refused peer shows on its terminal
};

// clang-format off
const Contender kWirelisten{"wirelisten", Claim::kOurs, &kListener, {}, nullptr};
const Contender kWiretalk{"wiretalk", Claim::kOurs, &kTalker, {}, nullptr};
const Contender kPicocom{"picocom", Claim::kFlock, nullptr, {"picocom", kDevice}, "cannot lock"};
// -n: never wait for the device to come back.
const Contender kTio{"tio", Claim::kFlock, nullptr, {"tio", "-n", kDevice},
                     "locked by another process"};
const Contender kMinicom{"minicom", Claim::kLockFile, nullptr, {"minicom", "-D", kNumbered},
                         "is locked"};
// minicom told the device's own path looks only at LCK..pts_N, a name we honour but do
// not make: it comes first only, as nothing of ours can keep it out.
const Contender kMinicomPts{"minicom_pts", Claim::kLockFile, nullptr, {"minicom", "-D", kDevice},
                            "is locked"};
const Contender kCu{"cu", Claim::kLockFile, nullptr, {"cu", "-l", kDevice, "-s", "9600"},
                    "Line in use"};
// -D -m: the session runs in this process, detached from the terminal it was given.
const Contender kScreen{"screen", Claim::kExclusive, nullptr,
                        {"screen", "-D", "-m", "-S", "wiretest", kDevice, "9600"}, nullptr};
// clang-format on

bool Ours(const Contender &c) {
    return c.claim == Claim::kOurs;
}

// A holder and the program that comes to its port after it.
struct Pair {
    const Contender *first;
    const Contender *second;
};
void PrintTo(const Pair &pair, std::ostream *os) {
    *os << pair.first->name << " then " << pair.second->name;
}
std::string PairName(const ::testing::TestParamInfo<Pair> &info) {
    return std::string(info.param.first->name) + "_then_" + info.param.second->name;
}

// Every pair of a first and a second with one of ours in it.
std::vector<Pair> Pairs(const std::vector<const Contender *> &firsts,
                        const std::vector<const Contender *> &seconds) {
    std::vector<Pair> pairs;
    for (const Contender *first : firsts) {
        for (const Contender *second : seconds) {
            if (Ours(*first) || Ours(*second)) {
                pairs.push_back({first, second});
            }
        }
    }
    return pairs;
}

// Whether the second may run beside the first: our loopback pair, and screen.
bool Shares(const Pair &pair) {
    return (Ours(*pair.first) && Ours(*pair.second) && pair.first != pair.second) ||
           pair.second == &kScreen;
}

// One program on the port.
struct OnPort {
    pid_t pid() const {
        return ours != nullptr ? ours->pid() : peer->pid();
    }
    bool Ended() {
        return ours != nullptr ? ours->Ended() : peer->Ended();
    }

    const Contender *who = nullptr;
    std::unique_ptr<Process> ours;
    std::unique_ptr<TerminalSession> peer;
    std::string errors; // ours: where its standard error goes
    bool started = false;
};

// One pseudo-terminal, the links to it, and the pair of programs on it.
class PortSharing : public ::testing::TestWithParam<Pair> {
  protected:
    void SetUp() override {
        for (const Contender *c : {GetParam().first, GetParam().second}) {
            if (!Ours(*c) && FindProgram(c->command[0]).empty()) {
                GTEST_SKIP() << c->command[0] << " is not installed";
            }
        }
        if (access(kLockDir.c_str(), W_OK) != 0) {
            GTEST_SKIP() << kLockDir << " is not writable here: our programs lock there";
        }
        const std::string &device = cable.slave_name();
        number = device.substr(device.rfind('/') + 1);
        numbered = dir.File(number);
        link = dir.File("port" + number); // so no other test looks at LCK..<its name>
        cable.LinkAs(numbered);
        cable.LinkAs(link);
        mkdir(dir.File("screens").c_str(), 0700);
        fchmod(cable.slave(), 0666); // cu run by root opens the line as uucp
        struct stat st;
        ASSERT_EQ(stat(device.c_str(), &st), 0);
        rdev = st.st_rdev;
        // Left by an earlier run that ended on this pseudo-terminal.
        RemoveStaleLockFiles();
        if (access(LockFile().c_str(), F_OK) == 0) {
            GTEST_SKIP() << LockFile() << " is left over from another user's run, and is not "
                         << "ours to remove";
        }
    }

    void TearDown() override {
        runs.clear();
        RemoveStaleLockFiles();
    }

    // The lock file every lock-file user of the port goes by.
    std::string LockFile() const {
        return kLockDir + "/LCK.." + number;
    }
    // The one c makes.
    std::string LockFileOf(const Contender &c) const {
        return &c == &kMinicomPts ? kLockDir + "/LCK..pts_" + number : LockFile();
    }

    void RemoveStaleLockFiles() const {
        for (const std::string &file : {LockFile(), LockFileOf(kMinicomPts)}) {
            if (access(file.c_str(), F_OK) == 0 && !ProcessAlive(LockFilePid(file))) {
                unlink(file.c_str());
            }
        }
    }

    OnPort &Start(const Contender &c) {
        auto run = std::make_unique<OnPort>();
        run->who = &c;
        if (Ours(c)) {
            Process::Options options;
            options.cwd = dir.path();
            options.args = {link};
            options.input_pipe = &c == &kWiretalk; // lines to send; it stays open
            run->errors = dir.File(std::string(c.name) + std::to_string(runs.size()) + ".err");
            options.error_file = run->errors;
            run->ours = std::make_unique<Process>(c.ours->exe, options);
        } else {
            std::vector<std::string> argv = {FindProgram(c.command[0])};
            for (size_t i = 1; i < c.command.size(); ++i) {
                const std::string &arg = c.command[i];
                argv.push_back(arg == kDevice     ? cable.slave_name()
                               : arg == kNumbered ? numbered
                                                  : arg);
            }
            // English messages, a terminal they know, and none of the user's settings.
            run->peer = std::make_unique<TerminalSession>(
                argv, dir.path(),
                std::vector<std::string>{"LANG=C", "LC_ALL=C", "TERM=vt100", "HOME=" + dir.path(),
                                         "XDG_CONFIG_HOME=" + dir.path(),
                                         "SCREENDIR=" + dir.File("screens")});
        }
        runs.push_back(std::move(run));
        return *runs.back();
    }

    // Whether what the port's far end has received contains bytes, waiting for them.
    bool WireCarries(const std::string &bytes) {
        return Eventually([&] {
            wire += cable.ReadAvailable(4096, milliseconds(10));
            return wire.find(bytes) != std::string::npos;
        });
    }

    // Waits until run holds the port and works on it; tag marks what wiretalk sends.
    bool Holds(OnPort &run, const std::string &tag) {
        if (run.who == &kWirelisten) {
            run.started = run.started || AwaitStartup(*run.ours) != std::string::npos;
            return run.started && !run.Ended();
        }
        if (run.who == &kWiretalk) {
            std::string line = tag + "\n";
            return run.ours->TryWriteInput(line) &&
                   run.ours->ReadOutputContaining("data : " + line) && WireCarries(Block(line));
        }
        return Eventually([&] {
            if (run.Ended()) {
                return false;
            }
            switch (run.who->claim) {
            case Claim::kFlock: {
                std::vector<pid_t> holders = ExclusiveFlockHolders(cable.slave_name());
                return holders.size() == 1 && holders[0] == run.pid();
            }
            case Claim::kLockFile:
                return LockFilePid(LockFileOf(*run.who)) == run.pid() && run.peer->HasOpen(rdev);
            case Claim::kExclusive:
                return TerminalExclusive(cable.slave()) && run.peer->HasOpen(rdev);
            case Claim::kOurs:
                break;
            }
            return false;
        });
    }

    // Waits for run to end refused by holder, having said so as it does.
    void ExpectRefused(OnPort &run, const OnPort &holder) {
        if (!Ours(*run.who)) {
            int status = run.peer->Wait();
            EXPECT_TRUE(status > 0 && status < 128) << "status " << status << "\n" << Show(run);
            EXPECT_TRUE(run.peer->ScreenContaining(run.who->refusal)) << Show(run);
            return;
        }
        EXPECT_EQ(run.ours->Wait(), 255) << Show(run);
        run.ours->ReadOutputFor(kDeadline);
        EXPECT_TRUE(std::regex_match(run.ours->output(), std::regex("fd====> (-1|[0-9]+)\n")))
            << Show(run);
        const std::string named =
            PortMessage(*run.who->ours, link, "in use by process " + std::to_string(holder.pid()));
        const std::string errors = ReadFile(run.errors);
        if (holder.who->claim == Claim::kExclusive) {
            // The terminal does not tell who made it exclusive.
            EXPECT_TRUE(errors == PortMessage(*run.who->ours, link, "in use") || errors == named)
                << Show(run);
        } else {
            EXPECT_EQ(errors, named);
        }
    }

    std::string Show(OnPort &run) const {
        std::string shown = std::string(run.who->name) + " (" + std::to_string(run.pid()) + ")";
        if (run.ours != nullptr) {
            return shown + " printed " + ::testing::PrintToString(run.ours->output()) +
                   ", and on standard error " + ::testing::PrintToString(ReadFile(run.errors));
        }
        return shown + " showed " + ::testing::PrintToString(run.peer->Screen());
    }

    ScratchDir dir;
    PtyCable cable;
    std::string link; // ours are told this link to the port
    std::string number;
    std::string numbered; // a link named number
    dev_t rdev = 0;
    std::string wire; // what the far end has received
    std::vector<std::unique_ptr<OnPort>> runs;
};

// ---- The second comer to a held port ----

class SecondComer : public PortSharing {};

TEST_P(SecondComer, IsRefusedUnlessItMayShare) {
    const Pair &pair = GetParam();
    OnPort &first = Start(*pair.first);
    ASSERT_TRUE(Holds(first, "first")) << Show(first);

    OnPort &second = Start(*pair.second);
    if (Shares(pair)) {
        EXPECT_TRUE(Holds(second, "second")) << Show(second);
    } else {
        ExpectRefused(second, first);
    }

    // The first still holds the port as it did, lock file and all.
    EXPECT_TRUE(Holds(first, "first again")) << Show(first);
    if (Ours(*pair.first) || pair.first->claim == Claim::kLockFile) {
        EXPECT_EQ(LockFilePid(LockFileOf(*pair.first)), first.pid()) << LockFileOf(*pair.first);
    }
}

const std::vector<const Contender *> kEveryone = {&kWirelisten, &kWiretalk, &kPicocom, &kTio,
                                                  &kMinicom,    &kCu,       &kScreen};

std::vector<const Contender *> Firsts() {
    std::vector<const Contender *> firsts = kEveryone;
    firsts.push_back(&kMinicomPts);
    return firsts;
}

INSTANTIATE_TEST_SUITE_P(Matrix, SecondComer, ::testing::ValuesIn(Pairs(Firsts(), kEveryone)),
                         PairName);

// ---- A lock file left behind by a holder killed with SIGKILL ----

// cu run by root works as the uucp user, who may not remove another user's file from the
// sticky lock directory: it names the stale lock, and leaves it.
bool CannotRemove(const Contender &c, const std::string &file) {
    struct passwd *uucp = getpwnam("uucp");
    struct stat st;
    return &c == &kCu && geteuid() == 0 && uucp != nullptr && stat(file.c_str(), &st) == 0 &&
           st.st_uid != uucp->pw_uid;
}

class StaleLockTakeover : public PortSharing {};

TEST_P(StaleLockTakeover, IsTakenOverByTheNextComer) {
    const Pair &pair = GetParam();
    OnPort &first = Start(*pair.first);
    ASSERT_TRUE(Holds(first, "first")) << Show(first);
    ASSERT_TRUE(Eventually([&] { return LockFilePid(LockFile()) == first.pid(); })) << LockFile();
    const pid_t gone = first.pid();
    if (first.ours != nullptr) {
        first.ours->Signal(SIGKILL);
        first.ours->Wait();
    } else {
        first.peer->KillAll(SIGKILL);
    }
    ASSERT_EQ(LockFilePid(LockFile()), gone) << "no lock file left behind to take over";

    OnPort &next = Start(*pair.second);
    if (CannotRemove(*pair.second, LockFile())) {
        ExpectRefused(next, first);
        EXPECT_TRUE(next.peer->ScreenContaining("held by process " + std::to_string(gone)))
            << Show(next);
        return;
    }
    EXPECT_TRUE(Holds(next, "next")) << Show(next);
    EXPECT_EQ(LockFilePid(LockFile()), next.pid()) << LockFile();
}

const std::vector<const Contender *> kLockFileUsers = {&kWirelisten, &kWiretalk, &kMinicom, &kCu};

INSTANTIATE_TEST_SUITE_P(KilledHolder, StaleLockTakeover,
                         ::testing::ValuesIn(Pairs(kLockFileUsers, kLockFileUsers)), PairName);

} // namespace
} // namespace wiretest
