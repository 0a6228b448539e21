// SPDX-License-Identifier: MIT
// wiretalk and wirelisten on the two ends of one cable. The harness carries the bytes
// from one pseudo-terminal master to the other at the pace of a 4800-baud line, a few
// bytes at a time, so blocks arrive in pieces as they do on a real cable.

#include "pty_harness.h"
#include "wire_expect.h"

#include <memory>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

const int kLineBytesPerSecond = 480; // 4800 baud, 10 bits a byte

TEST(Link, TypedLinesAppearAtTheListenerExactlyAndInOrder) {
    TwoPorts ports;
    auto &[dir, talk_cable, listen_cable] = ports;

    Process::Options listen_options;
    listen_options.cwd = dir.path();
    listen_options.input_pipe = false;
    Process listener(WIRELISTEN_UNDER_TEST, listen_options);
    size_t startup = AwaitStartup(listener);
    ASSERT_NE(startup, std::string::npos) << listener.output();

    Process::Options talk_options;
    talk_options.cwd = dir.path();
    Process talker(WIRETALK_UNDER_TEST, talk_options);
    ASSERT_TRUE(talker.ReadOutputContaining(kDescriptorLine));

    auto wire = std::make_unique<WireCarrier>(talk_cable, listen_cable, kLineBytesPerSecond);
    const std::string typed = "hello\n" + std::string(120, 'x') + "...end\n" +
                              "\xec\x95\x88\xeb\x85\x95\xed\x95\x98\xec\x84\xb8\xec\x9a\x94, "
                              "\xc3\xbcn\xc3\xaf"
                              "c\xc3\xb6"
                              "d\xc3\xa9 \xe2\x9c\x93\n" // UTF-8
                              "\xc7\xd1\xb1\xdb\n"       // EUC-KR
                              "\n"
                              "q \n";
    talker.WriteInput(typed);
    talker.CloseInput();
    EXPECT_EQ(talker.Wait(), 0);

    EXPECT_TRUE(listener.ReadOutputUntil([&](const std::string &out) {
        return BackWaiting(out) && Received(out.substr(startup)).size() >= typed.size();
    }));
    EXPECT_EQ(Received(listener.output().substr(startup)), typed);

    // The listener ends as the cable is pulled, so a run under valgrind sees it exit.
    wire.reset();
    listen_cable.CloseFar();
    EXPECT_EQ(listener.Wait(), 1);
    listener.ReadOutputFor(kDeadline);
    EXPECT_EQ(Received(listener.output().substr(startup)), typed + "read error\n");
}

} // namespace
} // namespace wiretest
