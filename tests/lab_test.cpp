// SPDX-License-Identifier: MIT
// A lab of device servers tested in one run: four test hosts (network namespaces on one
// bridge), each running Debian's ser2net in front of four links of its own, and from the
// build host one `wiretalk --test` over the 16 sending ends and one `wirelisten --test`
// over the 16 receiving ends: every link passes; a host cut off mid-run, or whose ser2net
// is stopped and started again, fails its four links alone, and under -r they go on.
// Root only: the test makes the lab itself and takes it down on every way out.
//
// What the lab shows of ser2net and TCP (measured here, at 921600 baud):
// - While its TCP side cannot send (its socket's buffer full, the peer cut off), ser2net
//   stops reading the pty: it drops nothing itself. The pty's input queue fills (4095
//   bytes, about 12 KiB with the pty's own buffer) and the line overruns: the cable drops
//   what comes, and those blocks are lost.
// - A drop of a few seconds (2 s here) ends no TCP session: nothing is reset, and no
//   keepalive gives up (the programs' keepalive needs 11 s of silence). Once the rule
//   goes, each side's next retransmission, up to about the drop's length later by TCP's
//   backoff, carries on the same session: without -r as with it, the cut host's links
//   go on, with the blocks the line dropped meanwhile counted lost.
// - A ser2net stopped closes every session at once: both programs say "the device
//   server closed the connection"; without -r those ports fail (the sender's total says
//   "4 of 16 ports went"), and under -r both programs connect again once it is back
//   and the sender's runs go on with their next blocks.
// - ser2net answers a telnet command (the sender's last SET-BAUDRATE) as it reads it,
//   while tens of KiB of the data before it may still wait in ser2net for a slower
//   port; and when its last client goes it throws away what the pty still holds (a pty
//   says it has nothing to drain) and puts the pty back to the settings it found. The
//   lab keeps a second client on each sending end, so that a sender's last blocks are
//   carried as a UART's driver would carry them.
// - A pty that ser2net has closed still takes what is written to its master and keeps
//   it for the next open, which a UART no one has open does not. The lab drops what
//   comes to a receiving end ser2net has closed: kept, it reaches the next client in
//   one burst during its RFC 2217 set-up, and a set-up that more than about 16 KiB of
//   data reaches before the server's answers stops reading and waits out
//   --connect-timeout, holding up every other port of a receiver under -r meanwhile.

#include "lab_harness.h"
#include "pty_harness.h"

#include <cctype>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

// The programs under test.
const char kListener[] = WIRELISTEN_UNDER_TEST;
const char kTalker[] = WIRETALK_UNDER_TEST;

// The host that a case cuts off or whose server it stops.
const int kFaultyHost = 1;

// The lab's line rate: fast enough that a few seconds carry thousands of blocks a link,
// slow enough for 16 links and four servers on a loaded build machine.
const char kRate[] = "921600";

enum class Fault {
    kNone,
    kCut,     // every frame of the host's veth dropped for a while (nftables)
    kRestart, // the host's ser2net stopped and started again
};

struct LabCase {
    const char *name;
    Fault fault;
    bool reconnect;      // -r on both programs
    int talker_status;   // wiretalk's
    int listener_status; // wirelisten's
    bool went;           // the faulty host's ports went: both programs say so
    bool went_on;        // its links went on after the fault: blocks after it counted
};

const LabCase kLabCases[] = {
    {"EveryLinkPasses", Fault::kNone, false, 0, 0, false, false},
    {"HostCutOff", Fault::kCut, false, 0, 3, false, true},
    {"HostCutOffUnderReconnect", Fault::kCut, true, 0, 3, false, true},
    {"ServerRestarted", Fault::kRestart, false, 1, 3, true, false},
    {"ServerRestartedUnderReconnect", Fault::kRestart, true, 0, 3, true, true},
};

// A JSON line's number or string for key ("" where it has none).
std::string JsonValue(const std::string &line, const std::string &key) {
    const std::string name = "\"" + key + "\": ";
    const size_t at = line.find(name);
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + name.size();
    if (line[from] == '"') {
        return line.substr(from + 1, line.find('"', from + 1) - from - 1);
    }
    return line.substr(from, line.find_first_of(",}", from) - from);
}

long JsonNumber(const std::string &line, const std::string &key) {
    const std::string value = JsonValue(line, key);
    return value.empty() ? -1 : std::stol(value);
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Whether errors say that port's errors grew, stamped with the wall-clock time:
// "wirelisten: PORT: 2027-01-04 03:12:07: lost 12, damaged 1".
bool GapSaid(const std::string &errors, const std::string &port) {
    const std::string shape = "0000-00-00 00:00:00: lost ";
    for (const std::string &line : Lines(errors)) {
        const std::string prefix = "wirelisten: " + port + ": ";
        if (line.compare(0, prefix.size(), prefix) != 0 ||
            line.size() < prefix.size() + shape.size()) {
            continue;
        }
        bool stamped = true;
        for (size_t i = 0; i < shape.size(); ++i) {
            const char c = line[prefix.size() + i];
            stamped = stamped && (shape[i] == '0' ? isdigit(static_cast<unsigned char>(c)) != 0
                                                  : c == shape[i]);
        }
        if (stamped) {
            return true;
        }
    }
    return false;
}

class LabTest : public ::testing::TestWithParam<LabCase> {
  protected:
    void SetUp() override {
        std::string why;
        if (!lab.Make(&why)) {
            GTEST_SKIP() << why;
        }
    }
    void TearDown() override {
        // Whatever happened above: the programs are ended by their destructors first,
        // then every ser2net, the cables and the namespaces go.
        talker.reset();
        listener.reset();
        lab.TakeDown();
        EXPECT_FALSE(lab.AnyLeft()) << "a namespace of the lab is left";
    }
    // What each cable has carried and dropped, for a failure's message.
    std::string Cables() const {
        std::string text;
        for (int h = 0; h < Lab::kHosts; ++h) {
            for (int l = 0; l < Lab::kLinks; ++l) {
                const Lab::CableCounts counts = lab.Counts(h, l);
                text += lab.ReceivingUrl(h, l) + ": carried " + std::to_string(counts.carried) +
                        ", dropped " + std::to_string(counts.dropped) + "\n";
            }
        }
        return text;
    }
    Lab lab;
    std::unique_ptr<Process> talker;
    std::unique_ptr<Process> listener;
};

TEST_P(LabTest, EveryLinkIsTestedInOneRunAndAFaultyHostFailsAlone) {
    const LabCase &c = GetParam();
    std::vector<std::string> listen_args = {"--test", "--json", "--seconds", "40", "-b", kRate};
    std::vector<std::string> talk_args = {"--test", "--seconds", "6", "-b", kRate};
    if (c.reconnect) {
        listen_args.push_back("-r");
        talk_args.push_back("-r");
    }
    for (int h = 0; h < Lab::kHosts; ++h) {
        for (int l = 0; l < Lab::kLinks; ++l) {
            listen_args.push_back(lab.ReceivingUrl(h, l));
            talk_args.push_back(lab.SendingUrl(h, l));
        }
    }
    listener = lab.Run("listen", kListener, listen_args);
    ASSERT_TRUE(Eventually([&] {
        return ReadFile(lab.File("listen.err")).find("waiting for test blocks on 16 ports") !=
               std::string::npos;
    })) << ReadFile(lab.File("listen.err"));
    talker = lab.Run("talk", kTalker, talk_args);

    // Mid-run: once every link of the faulty host carries blocks.
    ASSERT_TRUE(Eventually([&] {
        bool carrying = true;
        for (int l = 0; l < Lab::kLinks; ++l) {
            carrying = carrying && lab.Counts(kFaultyHost, l).carried >= 64 * 1024;
        }
        return carrying;
    })) << Cables()
        << ReadFile(lab.File("talk.err"));
    if (c.fault == Fault::kCut) {
        const CommandResult cut = lab.Cut(kFaultyHost);
        ASSERT_EQ(cut.status, 0) << cut.said;
        std::this_thread::sleep_for(milliseconds(2000)); // the drop's length
        const CommandResult mended = lab.Mend(kFaultyHost);
        ASSERT_EQ(mended.status, 0) << mended.said;
    } else if (c.fault == Fault::kRestart) {
        lab.StopServer(kFaultyHost);
        std::this_thread::sleep_for(milliseconds(1000)); // the server's time away
        ASSERT_TRUE(lab.StartServer(kFaultyHost)) << lab.ServerLog(kFaultyHost);
    }
    // What each faulty link had carried when the fault was over: blocks counted beyond
    // it came after.
    std::vector<unsigned long long> carried_by_then;
    for (int l = 0; l < Lab::kLinks; ++l) {
        carried_by_then.push_back(lab.Counts(kFaultyHost, l).carried);
    }

    const milliseconds most(40000);
    EXPECT_EQ(talker->Wait(most), c.talker_status) << ReadFile(lab.File("talk.err"));
    EXPECT_EQ(listener->Wait(most), c.listener_status) << ReadFile(lab.File("listen.err"));
    const std::string talked = ReadFile(lab.File("talk.out"));
    const std::string talk_errors = ReadFile(lab.File("talk.err"));
    const std::string heard = ReadFile(lab.File("listen.out"));
    const std::string listen_errors = ReadFile(lab.File("listen.err"));
    const std::string context = listen_errors + talk_errors + Cables();

    // One summary a receiving port, then the total, last.
    std::map<std::string, std::string> summaries;
    std::string total;
    for (const std::string &line : Lines(heard)) {
        if (JsonValue(line, "event") == "summary") {
            summaries[JsonValue(line, "port")] = line;
        }
        if (JsonValue(line, "event") == "total") {
            total = line;
        }
    }
    ASSERT_EQ(summaries.size(), 16u) << heard;
    EXPECT_EQ(Lines(heard).back(), total);

    long good = 0, lost = 0;
    for (int h = 0; h < Lab::kHosts; ++h) {
        for (int l = 0; l < Lab::kLinks; ++l) {
            const std::string port = lab.ReceivingUrl(h, l);
            SCOPED_TRACE(port);
            const std::string &summary = summaries[port];
            ASSERT_FALSE(summary.empty()) << heard;
            good += JsonNumber(summary, "good");
            lost += JsonNumber(summary, "lost");
            EXPECT_EQ(JsonValue(summary, "source"), lab.SendingUrl(h, l) + " (this machine)");
            // The sender's summary of that port: its end block went, but where the
            // port went for good.
            const std::string sent = lab.SendingUrl(h, l) + ": summary  sent ";
            const bool ended = h != kFaultyHost || !c.went || c.reconnect;
            EXPECT_NE(talked.find(sent), std::string::npos) << talked;
            EXPECT_EQ(talked.find(" blocks and the end block, ", talked.find(sent)) <
                          talked.find('\n', talked.find(sent)),
                      ended)
                << talked;
            if (h != kFaultyHost || c.fault == Fault::kNone) {
                EXPECT_EQ(JsonValue(summary, "verdict"), "pass") << summary << context;
                EXPECT_EQ(JsonNumber(summary, "lost"), 0) << summary;
                EXPECT_EQ(JsonNumber(summary, "damaged"), 0) << summary;
                EXPECT_EQ(lab.Counts(h, l).dropped, 0u) << "the line overran: " << context;
                EXPECT_FALSE(GapSaid(listen_errors, port)) << listen_errors;
                continue;
            }
            EXPECT_EQ(JsonValue(summary, "verdict"), "fail") << summary;
            const std::string device_gone = ": the device server closed the connection\n";
            EXPECT_EQ(listen_errors.find("wirelisten: " + port + device_gone) != std::string::npos,
                      c.went)
                << listen_errors;
            EXPECT_EQ(talk_errors.find("wiretalk: " + lab.SendingUrl(h, l) + device_gone) !=
                          std::string::npos,
                      c.went)
                << talk_errors;
            EXPECT_EQ(JsonValue(summary, "fault").rfind("the port went", 0) == 0,
                      c.went && !c.reconnect)
                << summary;
            if (c.fault == Fault::kCut) {
                // The line overran while ser2net held its TCP side's bytes.
                EXPECT_GT(lab.Counts(h, l).dropped, 0u) << context;
            }
            if (c.went_on) {
                EXPECT_GT(JsonNumber(summary, "lost"), 0) << summary;
                EXPECT_TRUE(GapSaid(listen_errors, port)) << listen_errors;
                EXPECT_GT(static_cast<unsigned long long>(JsonNumber(summary, "good")) * 100,
                          carried_by_then[l])
                    << "no block after the fault was counted: " << summary << context;
            }
        }
    }

    const bool all_pass = c.fault == Fault::kNone;
    EXPECT_EQ(JsonValue(total, "verdict"), all_pass ? "pass" : "fail") << total;
    EXPECT_EQ(JsonNumber(total, "ports"), 16) << total;
    EXPECT_EQ(JsonNumber(total, "passed"), all_pass ? 16 : 12) << total;
    EXPECT_EQ(JsonNumber(total, "failed"), all_pass ? 0 : 4) << total;
    EXPECT_EQ(JsonNumber(total, "good"), good) << total;
    EXPECT_EQ(JsonNumber(total, "lost"), lost) << total;
    const std::string went = "; 4 of 16 ports went\n";
    EXPECT_NE(talked.find("\ntotal  sent "), std::string::npos) << talked;
    EXPECT_EQ(talked.size() >= went.size() &&
                  talked.compare(talked.size() - went.size(), went.size(), went) == 0,
              c.went && !c.reconnect)
        << talked;
}

INSTANTIATE_TEST_SUITE_P(Lab, LabTest, ::testing::ValuesIn(kLabCases),
                         ::testing::PrintToStringParamName());

} // namespace
} // namespace wiretest
