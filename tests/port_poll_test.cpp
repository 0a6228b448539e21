// SPDX-License-Identifier: MIT
// Many ports in one poll, in this process: a pseudo-terminal's slave and a tcp:// port
// to a server here, each handing out its entries, and a port on another machine that
// already holds what it received telling the poll not to sleep.

#include "port/port.h"
#include "pty_harness.h"
#include "remote_harness.h"

#include <string>

#include <gtest/gtest.h>
#include <poll.h>

namespace wiretest {
namespace {

PortRequest Request(const std::string &path, const std::string &lock_dir) {
    PortRequest request;
    request.path = path.c_str();
    request.role = PortRole::kReceiver;
    request.baud = 9600;
    request.lock_dir = lock_dir.c_str();
    return request;
}

// A port and what has been read from it.
struct Polled {
    Port port;
    std::string read;
    size_t at = 0; // its first entry
    size_t count = 0;
};

TEST(PortPoll, ALocalAndARemotePortInOnePollEachGiveTheirOwnBytes) {
    ScratchDir dir;
    PtyCable cable;
    ScriptedServer server([](ServerSide &side) {
        side.Send("ab");
        EXPECT_EQ(side.ReadData(1), "z");
    });
    const std::string url = server.Url("tcp");
    const PortResult local = PortOpen(Request(cable.slave_name(), dir.path()));
    const PortResult remote = PortOpen(Request(url, dir.path()));
    ASSERT_EQ(local.outcome, PortOutcome::kReady);
    ASSERT_EQ(remote.outcome, PortOutcome::kReady) << remote.reason;
    cable.Write("p");

    Polled ports[] = {{local.port, "", 0, 0}, {remote.port, "", 0, 0}};
    const auto done = [&ports] { return ports[0].read == "p" && ports[1].read == "ab"; };
    for (int round = 0; round < 100 && !done(); ++round) {
        struct pollfd entries[2 * kPortPollEntries];
        size_t used = 0;
        bool any_now = false;
        for (Polled &polled : ports) {
            bool now = false;
            polled.at = used;
            polled.count = PortPollEntries(polled.port, POLLIN, entries + used, &now);
            used += polled.count;
            any_now = any_now || now;
        }
        ASSERT_GE(poll(entries, used, any_now ? 0 : static_cast<int>(kDeadline.count())), 0);
        for (Polled &polled : ports) {
            const short ready = PortPollReady(polled.port, POLLIN, entries + polled.at);
            char byte = 0;
            // A byte at a time, so what a port holds after a read is polled again.
            if ((ready & POLLIN) != 0 && PortRead(polled.port, &byte, 1) == 1) {
                polled.read += byte;
            }
        }
    }
    EXPECT_EQ(ports[0].read, "p");
    EXPECT_EQ(ports[1].read, "ab");
    EXPECT_EQ(PortWrite(remote.port, "z", 1), 0);
    server.Join();
    for (Polled &polled : ports) {
        PortClose(&polled.port);
    }
}

// What a port on another machine holds already is ready now: the poll would sleep on a
// socket that has nothing more to give.
TEST(PortPoll, ARemotePortHoldingDataIsReadyWithoutTheSocket) {
    ScratchDir dir;
    ScriptedServer server([](ServerSide &side) {
        side.Send("ab");
        side.ReadData(1);
    });
    const std::string url = server.Url("tcp");
    PortResult remote = PortOpen(Request(url, dir.path()));
    ASSERT_EQ(remote.outcome, PortOutcome::kReady) << remote.reason;
    ASSERT_EQ(PortWait(remote.port, static_cast<int>(kDeadline.count())), 1);
    char byte = 0;
    ASSERT_EQ(PortRead(remote.port, &byte, 1), 1);
    struct pollfd entries[kPortPollEntries];
    bool now = false;
    const size_t count = PortPollEntries(remote.port, POLLIN, entries, &now);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(now) << "the port holds 'b'";
    ASSERT_GE(poll(entries, count, 0), 0);
    EXPECT_EQ(PortPollReady(remote.port, POLLIN, entries), POLLIN);
    ASSERT_EQ(PortRead(remote.port, &byte, 1), 1);
    EXPECT_EQ(byte, 'b');
    EXPECT_EQ(PortWrite(remote.port, "z", 1), 0);
    server.Join();
    PortClose(&remote.port);
}

} // namespace
} // namespace wiretest
