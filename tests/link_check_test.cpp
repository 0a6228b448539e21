// SPDX-License-Identifier: MIT
// wiretalk --test and wirelisten --test on the two ends of a cable the harness plays: a
// relay between two pseudo-terminal masters that finds the test blocks in what the sender
// writes and passes them on with the faults a case asks for (a block dropped, doubled,
// swapped with the next, a bit flipped, bytes cut or inserted, stray text between
// blocks). The receiver's summary must count exactly what the relay did. Then the line
// settings end to end, a receiver that starts late, a sender that starts again, Ctrl-C at
// either end, the JSON report read by a real parser, and --reflect.

#include "faulty_cable.h"
#include "link_check/link_block.h"
#include "pty_harness.h"
#include "wire_expect.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace wiretest {
namespace {

// The payload's wire bytes: after the marker and the header, to the block's end.
const size_t kPayloadFirst = kTestHeaderBytes;
const size_t kPayloadEnd = kTestBlockBytes;

// The number of data blocks the sender's summary says it sent; -1 without one.
long SentBlocks(const std::string &output) {
    const std::string kSummary = "summary  sent ";
    const size_t at = output.find(kSummary);
    return at == std::string::npos ? -1
                                   : strtol(output.c_str() + at + kSummary.size(), nullptr, 10);
}

// Both ends of a cable: wiretalk --test on ttyS0, wirelisten --test --json on ttyS1.
class CheckedLink : public ::testing::Test {
  protected:
    // Starts the receiver and waits until it waits for blocks.
    void StartReceiver(const std::vector<std::string> &args = {}, bool json = true) {
        Process::Options options;
        options.cwd = ports.dir.path();
        options.input_pipe = false;
        options.error_file = ports.dir.File("listen.err");
        options.args = {"--test"};
        if (json) {
            options.args.push_back("--json");
        }
        options.args.insert(options.args.end(), args.begin(), args.end());
        receiver = std::make_unique<Process>(WIRELISTEN_UNDER_TEST, options);
        ASSERT_TRUE(Eventually([&] {
            return ReceiverErrors().find("waiting for test blocks") != std::string::npos;
        })) << ReceiverErrors();
    }
    std::string ReceiverErrors() const {
        return ReadFile(ports.dir.File("listen.err"));
    }

    // Starts a sender, its standard error in name.
    std::unique_ptr<Process> StartSender(const std::vector<std::string> &args,
                                         const std::string &name = "talk.err") {
        Process::Options options;
        options.cwd = ports.dir.path();
        options.error_file = ports.dir.File(name);
        options.args = {"--test"};
        options.args.insert(options.args.end(), args.begin(), args.end());
        return std::make_unique<Process>(WIRETALK_UNDER_TEST, options);
    }

    // Waits for the receiver to end: its status, with its summary line in summary.
    int ReceiverEnds() {
        const int status = receiver->Wait();
        receiver->ReadOutputFor(kDeadline);
        const std::string &out = receiver->output();
        size_t at = out.find("{\"event\": \"summary\"");
        if (at == std::string::npos) {
            at = out.find("summary: "); // the text report
        }
        summary = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
        return status;
    }

    TwoPorts ports;
    std::unique_ptr<Process> receiver;
    std::string summary;
};

// ---- Faults on the cable, counted ----

const size_t kBlocks = 200;

struct FaultCase {
    const char *name;
    std::vector<Fault> faults;
    Counts expected;
};

const std::string kNoise = "noise on the line\r\n";

const FaultCase kFaultCases[] = {
    {"Clean", {}, {kBlocks}},
    {"OneDropped", {Drop(50)}, {kBlocks - 1, 1}},
    // Only the end block tells the last one was sent.
    {"TheLastDropped", {Drop(kBlocks - 1)}, {kBlocks - 1, 1}},
    {"ThreeInARowDropped", {Drop(50), Drop(51), Drop(52)}, {kBlocks - 3, 3}},
    {"OneDoubled", {Double(50)}, {kBlocks, 0, 1}},
    // The later one is good; the earlier fills the gap it left, so nothing is lost.
    {"TwoSwapped", {SwapWithNext(50)}, {kBlocks - 1, 0, 0, 1}},
    {"ABitFlipped", {FlipBit(50, 75, 2)}, {kBlocks - 1, 0, 0, 0, 1, 0, 1}},
    // The payload's first and last wire bytes.
    {"TwoBitsFlippedAtThePayloadsEdges",
     {FlipBit(50, kPayloadFirst, 3), FlipBit(50, kPayloadEnd - 1, 0)},
     {kBlocks - 1, 0, 0, 0, 1, 0, 2}},
    {"BytesCut", {Cut(50, 70, 3)}, {kBlocks - 1, 0, 0, 0, 1, 0, 0, 3}},
    {"BytesInserted", {Insert(50, 70, 5)}, {kBlocks - 1, 0, 0, 0, 1, 0, 0, 0, 5}},
    {"StrayTextBetweenBlocks", {StrayAfter(50, kNoise)}, {kBlocks, 0, 0, 0, 0, kNoise.size()}},
    {"EveryFaultOnce",
     {Drop(10), Double(20), SwapWithNext(30), FlipBit(40, 80, 1), Cut(60, 50, 2), Insert(80, 90, 1),
      StrayAfter(100, kNoise)},
     {kBlocks - 5, 1, 1, 1, 3, kNoise.size(), 1, 2, 1}},
};

class FaultTest : public CheckedLink, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, TheReceiverCountsExactlyWhatTheCableDid) {
    const FaultCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartReceiver());
    FaultyCable cable(ports.talk_cable, ports.listen_cable, c.faults);
    auto sender = StartSender({"--count", std::to_string(kBlocks)});
    EXPECT_EQ(sender->Wait(), 0);

    const bool clean = c.faults.empty();
    EXPECT_EQ(ReceiverEnds(), clean ? 0 : 3) << ReceiverErrors();
    ASSERT_NE(summary, "") << receiver->output();
    EXPECT_EQ(CountsOf(summary), c.expected) << summary;
    // Every intact block's payload is compared, and a damaged one's when it is whole.
    const auto cut = std::count_if(c.faults.begin(), c.faults.end(), [](const Fault &f) {
        return f.kind == Fault::kCut || f.kind == Fault::kInsert;
    });
    const Counts &e = c.expected;
    const uint64_t compared = e.good + e.duplicated + e.reordered + e.damaged - cut;
    EXPECT_EQ(JsonNumber(summary, "bits_compared"), compared * (kPayloadEnd - kPayloadFirst) * 8)
        << summary;
    EXPECT_EQ(JsonNumber(summary, "first_sequence"), 0);
    EXPECT_NE(summary.find(clean ? "\"verdict\": \"pass\"" : "\"verdict\": \"fail\""),
              std::string::npos)
        << summary;
    EXPECT_EQ(cable.blocks(), kBlocks);
}

INSTANTIATE_TEST_SUITE_P(Cable, FaultTest, ::testing::ValuesIn(kFaultCases),
                         ::testing::PrintToStringParamName());

// ---- Line settings end to end ----

struct LineCase {
    const char *name;
    std::vector<std::string> line; // for both ends
};

const LineCase kLineCases[] = {
    {"EightNOne", {}},
    {"EightNTwo", {"-s", "2"}},
    {"SoftFlow", {"-f", "soft"}},
    {"TheShortestBlocks", {"--block-bytes", "78"}},
    {"TheLongestBlocks", {"--block-bytes", "4096"}},
};

class LineTest : public CheckedLink, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineTest, EveryBlockArrivesGood) {
    const LineCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartReceiver(c.line));
    WireCarrier wire(ports.talk_cable, ports.listen_cable, 0);
    std::vector<std::string> args = {"--count", std::to_string(kBlocks)};
    args.insert(args.end(), c.line.begin(), c.line.end());
    auto sender = StartSender(args);
    EXPECT_EQ(sender->Wait(), 0);
    EXPECT_EQ(ReceiverEnds(), 0) << ReceiverErrors();
    EXPECT_EQ(CountsOf(summary), Counts{kBlocks}) << summary;
}

INSTANTIATE_TEST_SUITE_P(Lines, LineTest, ::testing::ValuesIn(kLineCases),
                         ::testing::PrintToStringParamName());

// ---- A relay that changes every data block alike ----

// The number of data blocks of 0 to count - 1 whose payload holds byte, and how many times
// it is there in all.
std::pair<uint64_t, uint64_t> Holding(uint8_t byte, size_t count) {
    uint64_t blocks = 0, bytes = 0;
    TestSettings settings;
    uint8_t payload[kTestBlockBytes - kTestHeaderBytes];
    for (size_t sequence = 0; sequence < count; ++sequence) {
        TestPayload(static_cast<uint32_t>(sequence), settings, payload, sizeof payload);
        const auto n = std::count(payload, payload + sizeof payload, byte);
        blocks += n != 0;
        bytes += static_cast<uint64_t>(n);
    }
    return {blocks, bytes};
}

struct RelayCase {
    const char *name;
    Fault fault;
    std::vector<std::string> line; // for both ends
    bool json;
    int status;
    std::string said; // in the summary
};

const RelayCase kRelayCases[] = {
    {"BitsFiveToSevenCleared",
     EveryByte(0x1f, 0),
     {},
     true,
     3,
     "\"stuck_bits\": [{\"bit\": 5, \"stuck_at\": 0}, {\"bit\": 6, \"stuck_at\": 0}, "
     "{\"bit\": 7, \"stuck_at\": 0}]"},
    {"BitsFiveToSevenClearedInText",
     EveryByte(0x1f, 0),
     {},
     false,
     3,
     "; bits 5, 6, 7 stuck at 0; "},
    {"BitSevenSet", EveryByte(0xff, 0x80), {}, false, 3, "; bit 7 stuck at 1; "},
    {"BitSevenSetInJson",
     EveryByte(0xff, 0x80),
     {},
     true,
     3,
     "\"stuck_bits\": [{\"bit\": 7, \"stuck_at\": 1}]"},
    {"XonDroppedWithoutFlowControl", DropByte(0x11), {}, true, 3, "\"stuck_bits\": []"},
    // Under soft flow control no payload holds XON: nothing to drop.
    {"XonDroppedUnderSoftFlowControl",
     DropByte(0x11),
     {"-f", "soft"},
     true,
     0,
     "\"verdict\": \"pass\""},
};

class RelayTest : public CheckedLink, public ::testing::WithParamInterface<RelayCase> {};

// A line that clears, sets or drops the same in every block is found out: every block it
// changed is damaged, and a bit it holds is named stuck.
TEST_P(RelayTest, TheBlocksItChangedAreDamagedAndItsBitsNamed) {
    const RelayCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartReceiver(c.line, c.json));
    FaultyCable cable(ports.talk_cable, ports.listen_cable, {c.fault});
    std::vector<std::string> args = {"--count", std::to_string(kBlocks)};
    args.insert(args.end(), c.line.begin(), c.line.end());
    auto sender = StartSender(args);
    EXPECT_EQ(sender->Wait(), 0);
    EXPECT_EQ(ReceiverEnds(), c.status) << ReceiverErrors();
    EXPECT_NE(summary.find(c.said), std::string::npos) << summary;
    if (!c.json) {
        EXPECT_EQ(summary.rfind("summary: fail, from block 0, ", 0), 0u) << summary;
        return;
    }
    if (c.fault.kind == Fault::kEveryByte) {
        EXPECT_EQ(CountsOf(summary).good, 0u) << summary;
        EXPECT_EQ(CountsOf(summary).damaged, kBlocks) << summary;
        EXPECT_GT(CountsOf(summary).bit_errors, kBlocks) << summary;
        // The headers still read back: the count starts at the first block.
        EXPECT_EQ(JsonNumber(summary, "first_sequence"), 0) << summary;
    } else if (c.status != 0) {
        // A block with XON in it is short by as many bytes; none is lost.
        const auto holding = Holding(0x11, kBlocks);
        ASSERT_GT(holding.first, 0u);
        Counts expected{kBlocks - holding.first, 0, 0, 0, holding.first};
        expected.missing_bytes = holding.second;
        EXPECT_EQ(CountsOf(summary), expected) << summary;
    }
}

INSTANTIATE_TEST_SUITE_P(Cable, RelayTest, ::testing::ValuesIn(kRelayCases),
                         ::testing::PrintToStringParamName());

// ---- Ends given other settings ----

struct OtherSettingsCase {
    const char *name;
    std::vector<std::string> sender, receiver;
    const char *said; // on the receiver's standard error
};

const OtherSettingsCase kOtherSettingsCases[] = {
    {"LongerBlocks",
     {"--block-bytes", "200"},
     {},
     "8 data bits, XON and XOFF sent, 200 bytes a block, not 8 data bits, XON and XOFF sent, "
     "100 bytes a block"},
    {"ShorterBlocks", {}, {"--block-bytes", "150"}, "100 bytes a block, not "},
    {"SoftFlowControlHereAlone",
     {},
     {"-f", "soft"},
     "8 data bits, XON and XOFF sent, 100 bytes a block, not 8 data bits, XON and XOFF left out"},
    {"SoftFlowControl", {"-f", "soft"}, {}, "8 data bits, XON and XOFF left out"},
};

class OtherSettingsTest : public CheckedLink,
                          public ::testing::WithParamInterface<OtherSettingsCase> {};

// A receiver whose blocks come with other settings than its own says so once and fails,
// instead of counting every block damaged.
TEST_P(OtherSettingsTest, TheReceiverSaysSoAndFails) {
    const OtherSettingsCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartReceiver(c.receiver));
    WireCarrier wire(ports.talk_cable, ports.listen_cable, 0);
    std::vector<std::string> args = {"--count", "50"};
    args.insert(args.end(), c.sender.begin(), c.sender.end());
    auto sender = StartSender(args);
    EXPECT_EQ(ReceiverEnds(), 3) << ReceiverErrors();
    const std::string errors = ReceiverErrors();
    const std::string kSaid = "the blocks are sent with other settings than this end's: ";
    const size_t at = errors.find(kSaid);
    ASSERT_NE(at, std::string::npos) << errors;
    EXPECT_EQ(errors.find(kSaid, at + 1), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.said, at), std::string::npos) << errors;
    EXPECT_NE(errors.find("(give both ends the same -d, -f and --block-bytes)"), std::string::npos)
        << errors;
    EXPECT_NE(summary.find("\"verdict\": \"fail\""), std::string::npos) << summary;
    EXPECT_EQ(CountsOf(summary).damaged, 0u) << summary;
    EXPECT_EQ(sender->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, OtherSettingsTest, ::testing::ValuesIn(kOtherSettingsCases),
                         ::testing::PrintToStringParamName());

// ---- Runs that start or end out of step ----

// The sender was sending before the receiver saw anything: the receiver counts from the
// first block it sees, and those before it are neither lost nor good.
TEST_F(CheckedLink, AReceiverStartedLateCountsFromTheFirstBlockItSees) {
    const size_t kMissed = 40;
    FaultyCable cable(ports.talk_cable, ports.listen_cable, {}, kMissed);
    auto sender = StartSender({"--count", std::to_string(kBlocks)});
    ASSERT_TRUE(Eventually([&] { return cable.blocks() >= kMissed; }));
    ASSERT_NO_FATAL_FAILURE(StartReceiver());
    cable.Release();

    EXPECT_EQ(sender->Wait(), 0);
    EXPECT_EQ(ReceiverEnds(), 0) << ReceiverErrors();
    EXPECT_EQ(JsonNumber(summary, "first_sequence"), kMissed) << summary;
    EXPECT_EQ(CountsOf(summary), Counts{kBlocks - kMissed}) << summary;
    EXPECT_NE(ReceiverErrors().find("counting from block " + std::to_string(kMissed)),
              std::string::npos)
        << ReceiverErrors();
}

// The first sender is killed mid-run, with no end block; the one started after it runs to
// its end. The receiver sees a run that never ended.
TEST_F(CheckedLink, ASenderThatStartsAgainFailsTheRun) {
    ASSERT_NO_FATAL_FAILURE(StartReceiver());
    FaultyCable cable(ports.talk_cable, ports.listen_cable);
    auto first = StartSender({"--seconds", "30"});
    ASSERT_TRUE(Eventually([&] { return cable.blocks() >= 50; }));
    first->Signal(SIGKILL);
    EXPECT_EQ(first->Wait(), 128 + SIGKILL);

    auto second = StartSender({"--count", "100"}, "second.err");
    EXPECT_EQ(second->Wait(), 0);
    EXPECT_EQ(ReceiverEnds(), 3);
    EXPECT_NE(ReceiverErrors().find("a new run"), std::string::npos) << ReceiverErrors();
    EXPECT_NE(summary.find("\"verdict\": \"fail\""), std::string::npos) << summary;
}

// ---- Blocks the harness forges ----

// The wire bytes of a run's blocks, as steps separated by spaces: N is data block N, eN
// the end block saying N were sent, hN the first half of data block N.
std::string Forged(uint32_t run, const std::string &steps) {
    std::string bytes;
    std::istringstream in(steps);
    for (std::string step; in >> step;) {
        TestBlock block;
        block.run = run;
        block.kind = step[0] == 'e' ? TestBlockKind::kEnd : TestBlockKind::kData;
        const bool half = step[0] == 'h';
        block.sequence = static_cast<uint32_t>(std::stoul(step.substr(half || step[0] == 'e')));
        TestSettings settings;
        uint8_t wire[kTestBlockBytes];
        TestBlockEncode(block, settings, wire);
        bytes.append(reinterpret_cast<const char *>(wire),
                     half ? kTestBlockBytes / 2 : sizeof wire);
    }
    return bytes;
}

struct ForgedCase {
    const char *name;
    const char *steps;
    const char *reason;
};

const ForgedCase kForgedCases[] = {
    {"EndSaysNoneWereSent", "0 1 2 3 4 5 6 7 8 9 e0",
     "the end block says 0 blocks were sent, but block 9 came"},
    {"BlocksAfterTheEnd", "0 1 2 3 4 5 6 7 8 9 e10 10 11 12 13 14 15 16 17 18 19",
     "blocks of a run came after its end block (block 10, the end block saying 10 blocks were "
     "sent)"},
    {"TwoEnds", "0 1 2 3 4 e5 5 6 7 8 9 e10",
     "blocks of a run came after its end block (block 5, the end block saying 5 blocks were sent)"},
};

class ForgedTest : public CheckedLink, public ::testing::WithParamInterface<ForgedCase> {};

// Every block intact, its CRC holding, and the end block at odds with them: the run fails
// with the reason.
TEST_P(ForgedTest, AnEndBlockAtOddsWithItsRunFailsIt) {
    const ForgedCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartReceiver());
    const std::atomic<bool> stop{false};
    ASSERT_TRUE(WriteWhole(ports.listen_cable.master(), Forged(0x0f0f, c.steps), stop));
    EXPECT_EQ(ReceiverEnds(), 3) << ReceiverErrors();
    EXPECT_EQ(JsonNumber(summary, "lost"), 0) << summary;
    EXPECT_EQ(JsonNumber(summary, "damaged"), 0) << summary;
    EXPECT_EQ(JsonString(summary, "verdict"), "fail") << summary;
    EXPECT_EQ(JsonString(summary, "reason"), c.reason) << summary;
}

INSTANTIATE_TEST_SUITE_P(EndBlocks, ForgedTest, ::testing::ValuesIn(kForgedCases),
                         ::testing::PrintToStringParamName());

// A relay still holds an earlier run's blocks, its end block among them, when the receiver
// starts; the run after them is counted as if they had not come.
TEST_F(CheckedLink, AnEarlierRunLeftInARelayIsSetAside) {
    ASSERT_NO_FATAL_FAILURE(StartReceiver());
    const std::atomic<bool> stop{false};
    ASSERT_TRUE(WriteWhole(ports.listen_cable.master(),
                           Forged(0x01d, "4907 4908 4909 4910 4911 4912 e4913"), stop));
    FaultyCable cable(ports.talk_cable, ports.listen_cable);
    auto sender = StartSender({"--count", std::to_string(kBlocks)});
    EXPECT_EQ(sender->Wait(), 0);
    EXPECT_EQ(ReceiverEnds(), 0) << ReceiverErrors();
    EXPECT_EQ(CountsOf(summary), Counts{kBlocks}) << summary;
    EXPECT_EQ(JsonNumber(summary, "first_sequence"), 0) << summary;
    EXPECT_EQ(JsonNumber(summary, "set_aside"), 7) << summary;
    EXPECT_EQ(JsonString(summary, "verdict"), "pass") << summary;
    EXPECT_NE(ReceiverErrors().find("7 blocks of an earlier run set aside"), std::string::npos)
        << ReceiverErrors();
    EXPECT_EQ(ReceiverErrors().find("a new run"), std::string::npos) << ReceiverErrors();
}

// Ctrl-C while a block is coming: that block is left out, neither damaged nor lost.
TEST_F(CheckedLink, TheBlockTheReceiversStopCutsIsLeftOut) {
    ASSERT_NO_FATAL_FAILURE(StartReceiver());
    const std::atomic<bool> stop{false};
    ASSERT_TRUE(WriteWhole(ports.listen_cable.master(), Forged(0x0c0c, "0 1 2 3 4 h5"), stop));
    ASSERT_TRUE(Eventually([&] {
        return ReceiverErrors().find("counting from block 0") != std::string::npos;
    })) << ReceiverErrors();
    receiver->Signal(SIGINT);
    EXPECT_EQ(ReceiverEnds(), 3);
    EXPECT_EQ(CountsOf(summary), Counts{5}) << summary;
    EXPECT_EQ(JsonNumber(summary, "left_out"), 1) << summary;
}

// The summary's rate and an interval line's measure the same pace, however long the
// receiver waited for its first block.
TEST_F(CheckedLink, TheSummarysRateIsTheIntervalLinesRate) {
    ASSERT_NO_FATAL_FAILURE(StartReceiver());
    std::this_thread::sleep_for(milliseconds(1500)); // waiting, before any block
    WireCarrier wire(ports.talk_cable, ports.listen_cable, 20000);
    auto sender = StartSender({"--count", "400"});
    EXPECT_EQ(sender->Wait(), 0);
    EXPECT_EQ(ReceiverEnds(), 0) << ReceiverErrors();
    const std::string &out = receiver->output();
    const size_t first = out.find("{\"event\": \"interval\"");
    ASSERT_NE(first, std::string::npos) << out;
    const double interval =
        JsonNumber(out.substr(first, out.find('\n', first) - first), "bytes_per_second");
    const double total = JsonNumber(summary, "bytes_per_second");
    EXPECT_GT(interval, total * 0.75) << out;
    EXPECT_LT(interval, total * 1.25) << out;
}

// ---- Ctrl-C at either end ----

struct StopCase {
    const char *name;
    enum Stopped { kSender, kReceiver, kReceiverBeforeAnyBlock } stopped;
    int sig;
};

const StopCase kStopCases[] = {
    {"SenderInterrupted", StopCase::kSender, SIGINT},
    {"SenderTerminated", StopCase::kSender, SIGTERM},
    {"ReceiverInterrupted", StopCase::kReceiver, SIGINT},
    {"ReceiverTerminated", StopCase::kReceiver, SIGTERM},
    {"ReceiverInterruptedBeforeAnyBlock", StopCase::kReceiverBeforeAnyBlock, SIGINT},
};

class StopTest : public CheckedLink, public ::testing::WithParamInterface<StopCase> {};

// A stopped sender still sends its end block, so nothing is missing; a stopped receiver
// gives its summary with the verdict so far, and no end block has come.
TEST_P(StopTest, EndsWithTheSummaryAndTheVerdict) {
    const StopCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartReceiver());
    if (c.stopped == StopCase::kReceiverBeforeAnyBlock) {
        receiver->Signal(c.sig);
        EXPECT_EQ(ReceiverEnds(), 3);
        EXPECT_EQ(CountsOf(summary), Counts{}) << summary;
        EXPECT_NE(summary.find("\"verdict\": \"fail\""), std::string::npos) << summary;
        return;
    }
    FaultyCable cable(ports.talk_cable, ports.listen_cable);
    auto sender = StartSender({"--seconds", "30"});
    ASSERT_TRUE(Eventually([&] { return cable.blocks() >= 50; }));

    if (c.stopped == StopCase::kSender) {
        sender->Signal(c.sig);
        EXPECT_EQ(sender->Wait(), 0);
        sender->ReadOutputFor(kDeadline);
        EXPECT_NE(sender->output().find(" blocks and the end block"), std::string::npos)
            << sender->output();
        EXPECT_EQ(ReceiverEnds(), 0) << ReceiverErrors();
        EXPECT_EQ(CountsOf(summary), Counts{static_cast<uint64_t>(SentBlocks(sender->output()))})
            << summary << "\n"
            << sender->output();
    } else {
        // It has counted blocks by now.
        ASSERT_TRUE(Eventually([&] {
            return ReceiverErrors().find("counting from block 0") != std::string::npos;
        })) << ReceiverErrors();
        receiver->Signal(c.sig);
        EXPECT_EQ(ReceiverEnds(), 3);
        EXPECT_NE(summary.find("\"verdict\": \"fail\""), std::string::npos) << summary;
        EXPECT_GE(JsonNumber(summary, "good"), 1) << summary;
        EXPECT_EQ(JsonNumber(summary, "lost"), 0) << summary;
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest, ::testing::ValuesIn(kStopCases),
                         ::testing::PrintToStringParamName());

// ---- The JSON report, read by a JSON parser ----

// Every line an object; NaN or Infinity is no JSON.
const char kJsonCheck[] = R"(
import json, sys
def no_constant(name):
    raise ValueError("not JSON: " + name)
counts = ["good", "lost", "duplicated", "reordered", "damaged", "stray_bytes", "bit_errors",
          "bits_compared", "missing_bytes", "extra_bytes"]
keys = ["event", "seconds", "bit_error_rate", "bytes_per_second"] + counts
lines = open(sys.argv[1]).read().splitlines()
objects = [json.loads(line, parse_constant=no_constant) for line in lines]
events = [o["event"] for o in objects]
assert events[-1] == "summary" and events.count("summary") == 1, events
assert events.count("interval") >= 1, events
for o in objects:
    missing = [k for k in keys if k not in o]
    assert not missing, (missing, o)
    assert all(type(o[k]) is int and o[k] >= 0 for k in counts), o
    for absent in ["line_bytes_per_second", "block_wire_ms", "line_errors"]:
        assert absent not in o, (absent, o)
    if "latency_ms" in o:
        assert sorted(o["latency_ms"]) == ["max", "p50", "p99"], o
        latency = o["latency_ms"]
        # p50 and p99 are within 1/32 of the true value, printed to the microsecond.
        assert 0 <= latency["p50"] <= latency["p99"] <= latency["max"] * 1.04 + 0.002, o
    if o["event"] == "interval":
        assert "verdict" not in o and "first_sequence" not in o, o
summary = objects[-1]
assert summary["verdict"] == "pass", summary
assert type(summary["first_sequence"]) is int, summary
assert "latency_ms" in summary, summary
)";

TEST_F(CheckedLink, TheJsonReportIsJsonWithEveryKey) {
    const std::string python = FindProgram("python3");
    ASSERT_NE(python, "") << "python3 reads the report";
    ASSERT_NO_FATAL_FAILURE(StartReceiver());
    // Paced so the run is long enough for an interval line before the summary.
    WireCarrier wire(ports.talk_cable, ports.listen_cable, 20000);
    auto sender = StartSender({"--count", "300"});
    EXPECT_EQ(sender->Wait(), 0);
    EXPECT_EQ(ReceiverEnds(), 0) << ReceiverErrors();

    const std::string report = ports.dir.File("report.json");
    WriteText(report, receiver->output());
    Process::Options options;
    options.cwd = ports.dir.path();
    options.input_pipe = false;
    options.wrap = false;
    options.args = {"-c", kJsonCheck, report};
    Process check(python, options);
    EXPECT_EQ(check.Wait(), 0) << receiver->output();
}

// ---- --reflect ----

// The receiver writes every intact block back; they come back to the sender's port, which
// the sender does not read.
TEST_F(CheckedLink, AReflectingReceiverSendsEveryBlockBackAndPasses) {
    ASSERT_NO_FATAL_FAILURE(StartReceiver({"--reflect"}));
    FaultyCable cable(ports.talk_cable, ports.listen_cable, {}, 0, true);
    auto sender = StartSender({"--count", std::to_string(kBlocks)});
    EXPECT_EQ(sender->Wait(), 0);
    EXPECT_EQ(ReceiverEnds(), 0) << ReceiverErrors();
    EXPECT_EQ(CountsOf(summary), Counts{kBlocks}) << summary;
    const std::string forwarded = cable.forwarded();
    EXPECT_EQ(forwarded.size(), (kBlocks + 1) * kTestBlockBytes);
    EXPECT_TRUE(Eventually([&] { return cable.carried_back() == forwarded; }))
        << FirstDifference(cable.carried_back(), forwarded);
}

} // namespace
} // namespace wiretest
