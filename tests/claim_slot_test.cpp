// SPDX-License-Identifier: MIT
// Many ports claimed in one process: each port's lock file and locks are its own, taken,
// released and given back apart from the others', in a slot of its own.

#include "port/claim/port_claim.h"
#include "port/local/port_local.h"
#include "port/port.h"
#include "pty_harness.h"

#include <cerrno>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wiretest {
namespace {

// What another process sees of a port: who holds the record lock on the role's byte, and
// whether it is refused an exclusive flock. Asked from a child, since a descriptor this
// process opened on the port would drop the port's record locks as it closed.
struct SeenElsewhere {
    pid_t record_holder = -1; // -1: the child could not look
    bool flock_refused = false;
};

// The child sends its findings back as the raw bytes of a SeenElsewhere through a pipe. When the
// pipe, the fork or the transfer fails, the caller gets the default record_holder of -1. That
// equals neither a process id nor 0, so both ExpectClaimed and ExpectGivenBack fail on a look that
// did not happen.
SeenElsewhere LookFromAnother(const std::string &path, PortRole role) {
    int answer[2];
    if (pipe(answer) != 0) {
        return SeenElsewhere();
    }
    const pid_t child = fork();
    if (child < 0) {
        close(answer[0]);
        close(answer[1]);
        return SeenElsewhere();
    }
    if (child == 0) {
        SeenElsewhere seen;
        // O_NONBLOCK keeps the open from waiting for a carrier on a terminal, and O_NOCTTY keeps
        // the port from becoming the child's controlling terminal.
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            seen.record_holder = RecordLockHolder(fd, static_cast<int>(role));
            // An flock belongs to the open file description, so the child's own open competes with
            // the parent's lock although the two are related by fork. LOCK_NB turns the conflict
            // into EWOULDBLOCK at once; a lock that is granted goes when the child exits.
            seen.flock_refused = flock(fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK;
        }
        const bool sent = write(answer[1], &seen, sizeof seen) == sizeof seen;
        // _exit leaves out the exit handlers and the stdio buffers copied from the parent, which
        // would otherwise run or be written twice.
        _exit(sent ? 0 : 1);
    }
    // The parent's copy of the write end has to go before the read: while it is open, a child that
    // dies without writing would leave the read waiting for good instead of seeing end of file.
    close(answer[1]);
    SeenElsewhere seen;
    if (read(answer[0], &seen, sizeof seen) != sizeof seen) {
        seen = SeenElsewhere();
    }
    close(answer[0]);
    waitpid(child, nullptr, 0);
    return seen;
}

// lstat looks at the name itself, so a symbolic link left behind counts as existing even when its
// target is gone.
bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Two pseudo-terminals, their lock files in one scratch directory.
class TwoClaims : public ::testing::Test {
  protected:
    // The request holds bare pointers into path and dir. Both outlive the PortOpen call, which is
    // as long as this function can vouch for them.
    PortResult Open(const std::string &path, PortRole role, unsigned long baud = 9600) {
        PortRequest request;
        request.path = path.c_str();
        request.role = role;
        request.baud = baud;
        request.lock_dir = dir.path().c_str();
        return PortOpen(request);
    }
    std::string LockFile(const PtyCable &cable) const {
        // The lock file is named after the last part of the port's path: for "/dev/pts/7" the last
        // slash is at 8, substr(9) gives "7", and the file is "LCK..7".
        return dir.File("LCK.." + cable.slave_name().substr(cable.slave_name().rfind('/') + 1));
    }
    // The port's lock file names this process, and another sees its locks.
    void ExpectClaimed(const PtyCable &cable, PortRole role, const char *which) const {
        EXPECT_EQ(ReadFile(LockFile(cable)), PidText(getpid())) << which;
        const SeenElsewhere seen = LookFromAnother(cable.slave_name(), role);
        EXPECT_EQ(seen.record_holder, getpid()) << which;
        EXPECT_TRUE(seen.flock_refused) << which;
    }
    // The port has no lock file, and no record lock on the role's byte.
    void ExpectGivenBack(const PtyCable &cable, PortRole role, const char *which) const {
        EXPECT_FALSE(Exists(LockFile(cable))) << which;
        // 0 means that the child looked and found no holder. The -1 of a failed look does not pass
        // for it.
        EXPECT_EQ(LookFromAnother(cable.slave_name(), role).record_holder, 0) << which;
    }

    ScratchDir dir;
    PtyCable first;
    PtyCable second;
};

TEST_F(TwoClaims, BothPortsAreClaimedEachWithItsOwnLockFile) {
    PortResult a = Open(first.slave_name(), PortRole::kSender);
    PortResult b = Open(second.slave_name(), PortRole::kReceiver);
    ASSERT_EQ(a.outcome, PortOutcome::kReady);
    ASSERT_EQ(b.outcome, PortOutcome::kReady);
    EXPECT_EQ(a.lock_dir_error, 0);
    EXPECT_EQ(b.lock_dir_error, 0);
    // Separate slots are what lets one port be closed without touching the other's claim.
    EXPECT_NE(LocalClaim(a.port), LocalClaim(b.port));
    ExpectClaimed(first, PortRole::kSender, "first");
    ExpectClaimed(second, PortRole::kReceiver, "second");
    PortClose(&a.port);
    PortClose(&b.port);
    ExpectGivenBack(first, PortRole::kSender, "first");
    ExpectGivenBack(second, PortRole::kReceiver, "second");
}

// How the ports are given back, and which of them keeps its claims.
enum class Ending {
    kReleaseAll,
    kReleaseAllTwice,
    kReleaseAllInASignal,
    kCloseFirst,
    kCloseSecond
};

// first_kept and second_kept describe the moment right after the ending. The test closes both
// ports afterwards and then expects nothing to be left of either.
struct EndingCase {
    const char *name;
    Ending ending;
    bool first_kept;
    bool second_kept;
};

void PrintTo(const EndingCase &c, std::ostream *os) {
    *os << c.name;
}

class TwoClaimsEnding : public TwoClaims, public ::testing::WithParamInterface<EndingCase> {};

// PortRelease runs inside a signal handler here, so whatever it calls has to be fit for that.
void ReleaseOnSignal(int) {
    PortRelease();
}

TEST_P(TwoClaimsEnding, EachPortKeepsItsClaimsUntilItIsGivenBack) {
    const EndingCase &c = GetParam();
    PortResult a = Open(first.slave_name(), PortRole::kReceiver);
    PortResult b = Open(second.slave_name(), PortRole::kReceiver);
    ASSERT_EQ(a.outcome, PortOutcome::kReady);
    ASSERT_EQ(b.outcome, PortOutcome::kReady);
    switch (c.ending) {
    case Ending::kReleaseAll:
        PortRelease();
        break;
    case Ending::kReleaseAllTwice:
        PortRelease();
        PortRelease();
        break;
    case Ending::kReleaseAllInASignal: {
        struct sigaction release = {};
        struct sigaction before = {};
        release.sa_handler = ReleaseOnSignal;
        sigaction(SIGUSR1, &release, &before);
        // raise returns only after the handler has run in this thread, so the release is complete
        // before the earlier action is put back.
        raise(SIGUSR1);
        sigaction(SIGUSR1, &before, nullptr);
        break;
    }
    case Ending::kCloseFirst:
        PortClose(&a.port);
        break;
    case Ending::kCloseSecond:
        PortClose(&b.port);
        break;
    }
    if (c.first_kept) {
        ExpectClaimed(first, PortRole::kReceiver, "first");
    } else {
        ExpectGivenBack(first, PortRole::kReceiver, "first");
    }
    if (c.second_kept) {
        ExpectClaimed(second, PortRole::kReceiver, "second");
    } else {
        ExpectGivenBack(second, PortRole::kReceiver, "second");
    }
    // By now a port may already have been released or closed. Closing it again must do no harm,
    // either to it or to the other port: in the kCloseFirst case a.port is closed twice.
    PortClose(&a.port);
    PortClose(&b.port);
    ExpectGivenBack(first, PortRole::kReceiver, "first, closed");
    ExpectGivenBack(second, PortRole::kReceiver, "second, closed");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, TwoClaimsEnding,
    ::testing::Values(EndingCase{"ReleaseAll", Ending::kReleaseAll, false, false},
                      EndingCase{"ReleaseAllTwice", Ending::kReleaseAllTwice, false, false},
                      EndingCase{"ReleaseAllInASignal", Ending::kReleaseAllInASignal, false, false},
                      EndingCase{"CloseFirst", Ending::kCloseFirst, false, true},
                      EndingCase{"CloseSecond", Ending::kCloseSecond, true, false}),
    ::testing::PrintToStringParamName());

// An open of a second port that is refused drops what it claimed, and nothing of the
// port already open.
struct RefusalCase {
    const char *name;
    PortOutcome outcome;
};

void PrintTo(const RefusalCase &c, std::ostream *os) {
    *os << c.name;
}

class TwoClaimsRefusal : public TwoClaims, public ::testing::WithParamInterface<RefusalCase> {};

// The expected outcome also selects the set-up: the switch spoils one thing in an otherwise good
// request for the second port. Whatever the refusal, the first port's lock file and locks must
// still be seen from another process.
TEST_P(TwoClaimsRefusal, ARefusedPortLeavesTheOtherPortsClaims) {
    const RefusalCase &c = GetParam();
    PortResult a = Open(first.slave_name(), PortRole::kSender);
    ASSERT_EQ(a.outcome, PortOutcome::kReady);

    PortRequest request;
    const std::string path = second.slave_name();
    const std::string missing = dir.File("missing");
    request.path = path.c_str();
    request.role = PortRole::kSender;
    request.baud = 9600;
    request.lock_dir = dir.path().c_str();
    const std::string live_lock = LockFile(second);
    switch (c.outcome) {
    case PortOutcome::kCannotRun:
        request.baud = 0;
        break;
    case PortOutcome::kInUse:
        WriteText(live_lock, PidText(getppid())); // a live process, no partner of this one
        break;
    case PortOutcome::kNotATerminal:
        // The last part of this path is "null", so a lock file taken for it would be "LCK..null",
        // which is looked for after the open.
        request.path = "/dev/null";
        request.terminal_only = true;
        break;
    case PortOutcome::kOpenFailed:
        request.path = missing.c_str();
        break;
    case PortOutcome::kPastLimit:
        // The first port and the standard streams already hold low descriptors, so the one opened
        // for the second port lies past a limit of 1.
        request.descriptor_limit = 1;
        break;
    default:
        FAIL() << "no such case";
    }
    const PortResult b = PortOpen(request);
    EXPECT_EQ(b.outcome, c.outcome);
    EXPECT_EQ(LocalClaim(b.port), nullptr);
    EXPECT_FALSE(Exists(dir.File("LCK..null"))) << "the refused port's lock file stayed";
    if (c.outcome == PortOutcome::kInUse) {
        EXPECT_EQ(b.holder, getppid());
        EXPECT_EQ(ReadFile(live_lock), PidText(getppid())) << "a live lock file was touched";
    } else {
        // In the cases that leave request.path alone, this is the name a lock file for the second
        // port would have. Its absence shows that a refusal late in the open also cleans up.
        EXPECT_FALSE(Exists(live_lock)) << "the refused port's lock file stayed";
    }
    ExpectClaimed(first, PortRole::kSender, "the port already open");
    PortClose(&a.port);
    ExpectGivenBack(first, PortRole::kSender, "the port already open, closed");
}

INSTANTIATE_TEST_SUITE_P(Refusals, TwoClaimsRefusal,
                         ::testing::Values(RefusalCase{"RateItCannotRun", PortOutcome::kCannotRun},
                                           RefusalCase{"LiveLockFile", PortOutcome::kInUse},
                                           RefusalCase{"NoTerminal", PortOutcome::kNotATerminal},
                                           RefusalCase{"Missing", PortOutcome::kOpenFailed},
                                           RefusalCase{"PastLimit", PortOutcome::kPastLimit}),
                         ::testing::PrintToStringParamName());

TEST_F(TwoClaims, AClosedPortsSlotIsTakenByTheNextPort) {
    PortResult a = Open(first.slave_name(), PortRole::kSender);
    ASSERT_EQ(a.outcome, PortOutcome::kReady);
    // The pointer is kept only to be compared: the next port opened must be given the same slot.
    ClaimSlot *const slot = LocalClaim(a.port);
    ASSERT_NE(slot, nullptr);
    PortClose(&a.port);
    EXPECT_EQ(LocalClaim(a.port), nullptr);
    PortResult b = Open(second.slave_name(), PortRole::kSender);
    ASSERT_EQ(b.outcome, PortOutcome::kReady);
    EXPECT_EQ(LocalClaim(b.port), slot);
    ExpectClaimed(second, PortRole::kSender, "second");
    PortClose(&b.port);

    // The same reuse without a port around it: a slot that was taken and then forgotten is the one
    // handed out next.
    ClaimSlot *const raw = ClaimSlotTake();
    ASSERT_NE(raw, nullptr);
    ClaimForget(raw);
    EXPECT_EQ(ClaimSlotTake(), raw);
    ClaimForget(raw);
}

TEST_F(TwoClaims, WithEverySlotInUseAPortIsRefusedBeforeItsLockFile) {
    std::vector<ClaimSlot *> taken;
    // The size check ends the loop should slots never run out. It lets through sizes 0 to
    // kClaimSlots, so at most kClaimSlots + 1 slots are collected, and one too many fails the
    // check on the size below.
    for (ClaimSlot *slot = ClaimSlotTake(); slot != nullptr && taken.size() <= kClaimSlots;
         slot = ClaimSlotTake()) {
        taken.push_back(slot);
    }
    ASSERT_FALSE(taken.empty());
    EXPECT_LE(taken.size(), static_cast<size_t>(kClaimSlots));
    EXPECT_EQ(std::set<ClaimSlot *>(taken.begin(), taken.end()).size(), taken.size())
        << "a slot was given out twice";
    EXPECT_EQ(ClaimSlotTake(), nullptr);

    // With no slot free the open must stop before it touches anything: EMFILE as the error, no
    // descriptor opened and no lock file made.
    const PortResult refused = Open(first.slave_name(), PortRole::kSender);
    EXPECT_EQ(refused.outcome, PortOutcome::kOpenFailed);
    EXPECT_EQ(refused.error, EMFILE);
    EXPECT_EQ(refused.opened, -1) << "the port was opened";
    EXPECT_FALSE(Exists(LockFile(first))) << "a lock file was taken";

    // A slot freed serves one open that is refused and gives it back, then the next.
    ClaimForget(taken.back());
    EXPECT_EQ(Open(dir.File("missing"), PortRole::kSender).outcome, PortOutcome::kOpenFailed);
    PortResult a = Open(first.slave_name(), PortRole::kSender);
    ASSERT_EQ(a.outcome, PortOutcome::kReady);
    EXPECT_EQ(LocalClaim(a.port), taken.back());
    ExpectClaimed(first, PortRole::kSender, "first");
    // This slot now belongs to the open port and is given back by PortClose. Left in the vector,
    // it would be forgotten by the loop while the port still uses it.
    taken.pop_back();
    for (ClaimSlot *slot : taken) {
        ClaimForget(slot);
    }
    PortClose(&a.port);
    ExpectGivenBack(first, PortRole::kSender, "first");
}

} // namespace
} // namespace wiretest
