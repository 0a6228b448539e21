// SPDX-License-Identifier: MIT
// wiretalk --test and wirelisten --test over several ports at once: four cables the
// harness plays, one of them faulty or two of them crossed; loopback plugs on eight ports
// that both programs share; a port that is not there or that goes, with and without -r;
// the JUnit report read by Python's XML parser; the table on a terminal; and one port,
// whose lines stay as they were.

#include "faulty_cable.h"
#include "pty_harness.h"
#include "wire_expect.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace wiretest {
namespace {

const size_t kBlocks = 200;

// The counts a total line sums, by their JSON keys.
const char *const kSummed[] = {"good",    "lost",        "duplicated", "reordered",
                               "damaged", "stray_bytes", "bit_errors", "bits_compared"};

// The lines of text, without their newlines.
std::vector<std::string> LinesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The port names name0 to name(count - 1).
std::vector<std::string> Names(const std::string &name, size_t count, size_t first = 0) {
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        names.push_back(name + std::to_string(first + i));
    }
    return names;
}

// Runs a Python script over file: its status, and what it printed in *out.
int Python(const ScratchDir &dir, const char *script, const std::string &file, std::string *out) {
    const std::string python = FindProgram("python3");
    EXPECT_NE(python, "") << "python3 reads the report";
    Process::Options options;
    options.cwd = dir.path();
    options.input_pipe = false;
    options.wrap = false;
    options.args = {"-c", script, file};
    Process check(python, options);
    check.ReadOutputFor(kDeadline);
    *out = check.output();
    return check.Wait();
}

// Both programs over several ports in one scratch directory: cables the harness plays
// between a sender's ports and a receiver's, or loopback plugs that both share, and the
// two programs, wiretalk --test and wirelisten --test.
class ManyPorts : public ::testing::Test {
  protected:
    // A new cable whose slave is the port name.
    PtyCable &Cable(const std::string &name) {
        cables.push_back(std::make_unique<PtyCable>());
        cables.back()->LinkAs(dir.File(name));
        return *cables.back();
    }

    // Cables from the sender's ports s0, s1, ... to the receiver's r0, r1, ...: sender's
    // port i reaches the receiver's port to[i] through a relay with faults[i].
    void Links(const std::vector<size_t> &to, const std::vector<std::vector<Fault>> &faults = {}) {
        std::vector<PtyCable *> sending, receiving;
        for (size_t i = 0; i < to.size(); ++i) {
            sending.push_back(&Cable("s" + std::to_string(i)));
        }
        for (size_t i = 0; i < to.size(); ++i) {
            receiving.push_back(&Cable("r" + std::to_string(i)));
        }
        for (size_t i = 0; i < to.size(); ++i) {
            relays.push_back(std::make_unique<FaultyCable>(
                *sending[i], *receiving[to[i]],
                i < faults.size() ? faults[i] : std::vector<Fault>{}));
        }
    }

    // Loopback plugs on the ports P1 to Pcount: the far end of each carries what it gets
    // back into the port crossed[i] leads to (its own, unless another is named).
    void Plugs(size_t count, const std::map<size_t, size_t> &crossed = {}) {
        for (size_t i = 1; i <= count; ++i) {
            plugs[i] = &Cable("P" + std::to_string(i));
        }
        for (size_t i = 1; i <= count; ++i) {
            const auto other = crossed.find(i);
            Plug(i, other != crossed.end() ? other->second : i);
        }
    }
    void Plug(size_t from, size_t into) {
        echoes[from] = std::make_unique<WireCarrier>(*plugs[from], *plugs[into], 0);
    }
    // Pulls plug number out of its port: the port goes, and its name with it.
    void Unplug(size_t number) {
        echoes[number].reset();
        plugs[number]->CloseFar();
        unlink(dir.File("P" + std::to_string(number)).c_str());
    }

    Process::Options Options(const std::string &errors, const std::vector<std::string> &args) {
        Process::Options options;
        options.cwd = dir.path();
        options.input_pipe = false;
        options.error_file = dir.File(errors);
        options.args = {"--test"};
        options.args.insert(options.args.end(), args.begin(), args.end());
        return options;
    }

    // Starts the receiver, its standard output a pipe or output_file, and waits until it
    // waits for blocks.
    void StartReceiver(const std::vector<std::string> &args, const std::string &output_file = "") {
        Process::Options options = Options("listen.err", args);
        options.output_file = output_file;
        unlink(options.error_file.c_str()); // an earlier run's
        receiver = std::make_unique<Process>(WIRELISTEN_UNDER_TEST, options);
        ASSERT_TRUE(Eventually([&] {
            return ReceiverErrors().find("waiting for test blocks") != std::string::npos;
        })) << ReceiverErrors();
    }
    void StartSender(const std::vector<std::string> &args) {
        const Process::Options options = Options("talk.err", args);
        unlink(options.error_file.c_str());
        sender = std::make_unique<Process>(WIRETALK_UNDER_TEST, options);
    }
    // Starts the sender of kBlocks blocks on each of ports.
    void SendBlocks(std::vector<std::string> ports) {
        ports.insert(ports.begin(), {"--count", std::to_string(kBlocks)});
        StartSender(ports);
    }
    std::string ReceiverErrors() const {
        return ReadFile(dir.File("listen.err"));
    }
    std::string SenderErrors() const {
        return ReadFile(dir.File("talk.err"));
    }

    // Waits for the receiver to end: its status, its output in out.
    int ReceiverEnds() {
        receiver->ReadOutputFor(kDeadline);
        out = receiver->output();
        return receiver->Wait();
    }
    int SenderEnds() {
        sender->ReadOutputFor(kDeadline);
        return sender->Wait();
    }

    // The receiver's JSON summary of port, or "".
    std::string Summary(const std::string &port) const {
        const std::string start = "{\"event\": \"summary\", \"port\": \"" + port + "\", ";
        for (const std::string &line : LinesOf(out)) {
            if (line.compare(0, start.size(), start) == 0) {
                return line;
            }
        }
        return "";
    }
    // The receiver's JSON total, or "".
    std::string Total() const {
        const std::vector<std::string> lines = LinesOf(out);
        return !lines.empty() && lines.back().compare(0, 18, "{\"event\": \"total\",") == 0
                   ? lines.back()
                   : "";
    }

    // Every summary of ports passes, fed by the sender's port of the name given beside it.
    void ExpectPassed(const std::vector<std::string> &ports,
                      const std::vector<std::string> &sources) {
        for (size_t i = 0; i < ports.size(); ++i) {
            SCOPED_TRACE(ports[i]);
            const std::string summary = Summary(ports[i]);
            EXPECT_EQ(JsonString(summary, "verdict"), "pass") << out;
            EXPECT_EQ(CountsOf(summary), Counts{kBlocks}) << summary;
            EXPECT_EQ(JsonString(summary, "source"), sources[i] + " (this machine)") << summary;
            EXPECT_EQ(summary.find("\"fault\""), std::string::npos) << summary;
        }
    }

    // The total sums the summaries of ports, and tells passed of them.
    void ExpectTotal(const std::vector<std::string> &ports, size_t passed) {
        const std::string total = Total();
        ASSERT_NE(total, "") << out;
        EXPECT_EQ(JsonString(total, "verdict"), passed == ports.size() ? "pass" : "fail") << total;
        EXPECT_EQ(JsonNumber(total, "ports"), ports.size()) << total;
        EXPECT_EQ(JsonNumber(total, "passed"), passed) << total;
        EXPECT_EQ(JsonNumber(total, "failed"), ports.size() - passed) << total;
        for (const char *key : kSummed) {
            double sum = 0;
            for (const std::string &port : ports) {
                sum += JsonNumber(Summary(port), key);
            }
            EXPECT_EQ(JsonNumber(total, key), sum) << key << "\n" << out;
        }
    }

    ScratchDir dir;
    std::vector<std::unique_ptr<PtyCable>> cables;
    std::vector<std::unique_ptr<FaultyCable>> relays;
    std::map<size_t, PtyCable *> plugs;
    std::map<size_t, std::unique_ptr<WireCarrier>> echoes;
    std::unique_ptr<Process> sender;
    std::unique_ptr<Process> receiver;
    std::string out; // the receiver's standard output, once it has ended
};

// What the standard error of the receiver stamped for port, each error's growth added
// up: "wirelisten: r2: 2027-01-04 03:12:07: lost 3, damaged 1".
std::map<std::string, uint64_t> Stamped(const std::string &errors, const std::string &port) {
    const std::regex stamp("^wirelisten: " + port +
                           ": [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: (.*)$");
    std::map<std::string, uint64_t> grew;
    for (const std::string &line : LinesOf(errors)) {
        std::smatch found;
        if (!std::regex_match(line, found, stamp)) {
            continue;
        }
        std::istringstream said(found[1].str());
        for (std::string item; std::getline(said, item, ',');) {
            const size_t number = item.find_last_of(' ');
            const size_t from = item.find_first_not_of(' ');
            grew[item.substr(from, number - from)] += std::stoull(item.substr(number + 1));
        }
    }
    return grew;
}

// ---- Four cables, one of them faulty ----

struct FaultyLinkCase {
    const char *name;
    size_t faulty; // the link
    std::vector<Fault> faults;
    Counts expected;                         // its summary's
    std::map<std::string, uint64_t> stamped; // on standard error, with the time
};

const FaultyLinkCase kFaultyLinkCases[] = {
    {"ThreeBlocksDropped", 2, {Drop(10), Drop(20), Drop(30)}, {kBlocks - 3, 3}, {{"lost", 3}}},
    {"ABitFlipped", 0, {FlipBit(50, 75, 2)}, {kBlocks - 1, 0, 0, 0, 1, 0, 1}, {{"damaged", 1}}},
    {"BytesCut", 3, {Cut(50, 70, 3)}, {kBlocks - 1, 0, 0, 0, 1, 0, 0, 3}, {{"damaged", 1}}},
    {"OneDoubledOneDropped",
     1,
     {Double(40), Drop(90)},
     {kBlocks - 1, 1, 1},
     {{"lost", 1}, {"duplicated", 1}}},
};

class FaultyLinkTest : public ManyPorts, public ::testing::WithParamInterface<FaultyLinkCase> {};

// The faulty link alone fails, with the counts of what its relay did; the total sums
// them all, and the faulty port's errors are stamped with the time.
TEST_P(FaultyLinkTest, ThatPortAloneFailsWithItsCounts) {
    const FaultyLinkCase &c = GetParam();
    std::vector<std::vector<Fault>> faults(4);
    faults[c.faulty] = c.faults;
    Links({0, 1, 2, 3}, faults);
    std::vector<std::string> args = {"--json"};
    const std::vector<std::string> ports = Names("r", 4);
    args.insert(args.end(), ports.begin(), ports.end());
    ASSERT_NO_FATAL_FAILURE(StartReceiver(args));
    SendBlocks(Names("s", 4));
    EXPECT_EQ(SenderEnds(), 0) << SenderErrors();

    EXPECT_EQ(ReceiverEnds(), 3) << ReceiverErrors();
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(ports[i]);
        const std::string summary = Summary(ports[i]);
        ASSERT_NE(summary, "") << out;
        EXPECT_EQ(JsonString(summary, "verdict"), i == c.faulty ? "fail" : "pass") << summary;
        EXPECT_EQ(CountsOf(summary), i == c.faulty ? c.expected : Counts{kBlocks}) << summary;
        EXPECT_EQ(JsonString(summary, "source"), "s" + std::to_string(i) + " (this machine)");
        EXPECT_NE(summary.find("\"crossed\": false"), std::string::npos) << summary;
        EXPECT_EQ(relays[i]->blocks(), kBlocks);
        const std::map<std::string, uint64_t> none;
        EXPECT_EQ(Stamped(ReceiverErrors(), ports[i]), i == c.faulty ? c.stamped : none)
            << ReceiverErrors();
    }
    ExpectTotal(ports, 3);
}

INSTANTIATE_TEST_SUITE_P(Links, FaultyLinkTest, ::testing::ValuesIn(kFaultyLinkCases),
                         ::testing::PrintToStringParamName());

// ---- Two cables crossed ----

struct CrossedCase {
    const char *name;
    const char *expect; // --expect; nullptr: none
    int status;
    std::vector<std::string> faults; // each port's "fault", "" for none
};

const CrossedCase kCrossedCases[] = {
    {"WithoutExpect", nullptr, 0, {"", "", "", ""}},
    {"ExpectingTheStraightPairs",
     "r0=s0,r1=s1,r2=s2,r3=s3",
     3,
     {"not fed by s0", "not fed by s1", "", ""}},
    {"ExpectingTheCrossedPairs", "r0=s1,r1=s0,r2=s2,r3=s3", 0, {"", "", "", ""}},
};

class CrossedTest : public ManyPorts, public ::testing::WithParamInterface<CrossedCase> {};

// s0 reaches r1 and s1 reaches r0: each row names the sender's port that feeds it, and
// --expect fails a port fed by another than the one it names.
TEST_P(CrossedTest, EachRowNamesItsSource) {
    const CrossedCase &c = GetParam();
    const std::vector<size_t> to = {1, 0, 2, 3};
    const std::vector<std::string> from = {"s1", "s0", "s2", "s3"}; // what feeds r0 to r3
    Links(to);
    std::vector<std::string> args = {"--json"};
    if (c.expect != nullptr) {
        args.insert(args.end(), {"--expect", c.expect});
    }
    const std::vector<std::string> ports = Names("r", 4);
    args.insert(args.end(), ports.begin(), ports.end());
    ASSERT_NO_FATAL_FAILURE(StartReceiver(args));
    SendBlocks(Names("s", 4));
    EXPECT_EQ(SenderEnds(), 0) << SenderErrors();

    EXPECT_EQ(ReceiverEnds(), c.status) << ReceiverErrors();
    size_t passed = 0;
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(ports[i]);
        const std::string summary = Summary(ports[i]);
        ASSERT_NE(summary, "") << out;
        EXPECT_EQ(JsonString(summary, "source"), from[i] + " (this machine)") << summary;
        EXPECT_EQ(CountsOf(summary), Counts{kBlocks}) << summary;
        const bool fails = !c.faults[i].empty();
        passed += fails ? 0 : 1;
        EXPECT_EQ(JsonString(summary, "verdict"), fails ? "fail" : "pass") << summary;
        EXPECT_EQ(JsonString(summary, "fault"), c.faults[i]) << summary;
        EXPECT_NE(summary.find(fails ? "\"crossed\": true" : "\"crossed\": false"),
                  std::string::npos)
            << summary;
        EXPECT_EQ(JsonString(summary, "expected"), fails ? "s" + std::to_string(i) : "") << summary;
    }
    ExpectTotal(ports, passed);
}

INSTANTIATE_TEST_SUITE_P(Cables, CrossedTest, ::testing::ValuesIn(kCrossedCases),
                         ::testing::PrintToStringParamName());

// ---- The JUnit report ----

// Each testcase: its name, then its failure's type and message, then its system-out
// line by line.
const char kJunitDump[] = R"(
import sys, xml.etree.ElementTree as E
root = E.parse(sys.argv[1]).getroot()
suite = root.find("testsuite")
print("suite", suite.get("tests"), suite.get("failures"), suite.get("errors"))
for case in suite.findall("testcase"):
    print("case", case.get("name"))
    for e in case:
        if e.tag in ("failure", "error"):
            print(e.tag, e.get("type"), e.get("message"))
            assert e.text == e.get("message"), (e.text, e.get("message"))
        elif e.tag == "system-out":
            for line in (e.text or "").splitlines():
                print("out", line)
        else:
            raise ValueError(e.tag)
)";

// One testcase a port; the faulty one fails with its counts, its interval lines kept.
TEST_F(ManyPorts, TheJunitReportHasATestcaseAPortAndTheFailuresLines) {
    Links({0, 1, 2, 3}, {{}, {Drop(10), Drop(20), Drop(30)}});
    const std::string report = dir.File("report.xml");
    std::vector<std::string> args = {"--junit", report, "--interval", "0.1"};
    const std::vector<std::string> ports = Names("r", 4);
    args.insert(args.end(), ports.begin(), ports.end());
    ASSERT_NO_FATAL_FAILURE(StartReceiver(args));
    SendBlocks(Names("s", 4));
    EXPECT_EQ(SenderEnds(), 0) << SenderErrors();
    EXPECT_EQ(ReceiverEnds(), 3) << ReceiverErrors();

    std::string found;
    ASSERT_EQ(Python(dir, kJunitDump, report, &found), 0) << ReadFile(report);
    const std::vector<std::string> lines = LinesOf(found);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "suite 4 1 0") << found;
    std::map<std::string, std::vector<std::string>> cases;
    std::vector<std::string> order;
    for (size_t at = 1; at < lines.size(); ++at) {
        if (lines[at].compare(0, 5, "case ") == 0) {
            order.push_back(lines[at].substr(5));
        } else if (!order.empty()) {
            cases[order.back()].push_back(lines[at]);
        }
    }
    EXPECT_EQ(order, ports) << found;
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(ports[i]);
        const std::vector<std::string> &said = cases[ports[i]];
        ASSERT_GE(said.size(), 1u) << found;
        const std::string source = "out source: s" + std::to_string(i) + " (this machine)";
        if (i != 1) {
            EXPECT_EQ(said, std::vector<std::string>{source}) << found;
            continue;
        }
        ASSERT_GE(said.size(), 3u) << found;
        EXPECT_EQ(said[0],
                  "failure link good " + std::to_string(kBlocks - 3) +
                      ", lost 3, duplicated 0, reordered 0, damaged 0, stray bytes 0, "
                      "bit errors 0 in " +
                      std::to_string((kBlocks - 3) * (kTestBlockBytes - kTestHeaderBytes) * 8) +
                      " bits")
            << found;
        EXPECT_EQ(said[1], source) << found;
        // Then its interval lines, as the text report gives them, the last with the loss.
        for (size_t k = 2; k < said.size(); ++k) {
            EXPECT_EQ(said[k].compare(0, 8, "out r1: "), 0) << said[k];
            EXPECT_NE(said[k].find(" s: good "), std::string::npos) << said[k];
        }
        EXPECT_NE(said.back().find(", lost 3, "), std::string::npos) << found;
    }
    // Standard output is the text report beside it.
    EXPECT_NE(out.find("r1 \xe2\x86\x90 s1 (this machine): summary: fail, "), std::string::npos)
        << out;
    EXPECT_EQ(LinesOf(out).back().compare(0, 30, "total: fail, 4 ports: 3 passed"), 0) << out;
}

// ---- Loopback plugs ----

struct PlugCase {
    const char *name;
    std::map<size_t, size_t> crossed; // plug: the port it carries into
};

const PlugCase kPlugCases[] = {
    {"EachOnItsOwnPort", {}},
    {"TwoCrossed", {{3, 4}, {4, 3}}},
};

class PlugTest : public ManyPorts, public ::testing::WithParamInterface<PlugCase> {};

// Both programs on P1 to P8 at once: every port passes, fed by itself or, where two plugs
// are crossed, by the other, which its row shows without failing it.
TEST_P(PlugTest, EveryPortPassesAndShowsItsFeed) {
    const PlugCase &c = GetParam();
    const size_t kPlugs = 8;
    Plugs(kPlugs, c.crossed);
    const std::vector<std::string> ports = Names("P", kPlugs, 1);
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), ports.begin(), ports.end());
    ASSERT_NO_FATAL_FAILURE(StartReceiver(args));
    SendBlocks(ports);
    EXPECT_EQ(SenderEnds(), 0) << SenderErrors();

    EXPECT_EQ(ReceiverEnds(), 0) << ReceiverErrors();
    std::vector<std::string> sources;
    for (size_t i = 1; i <= kPlugs; ++i) {
        const auto other = c.crossed.find(i);
        sources.push_back("P" + std::to_string(other != c.crossed.end() ? other->second : i));
    }
    ExpectPassed(ports, sources);
    for (size_t i = 0; i < kPlugs; ++i) {
        SCOPED_TRACE(ports[i]);
        const std::string summary = Summary(ports[i]);
        const bool crossed = sources[i] != ports[i];
        EXPECT_NE(summary.find(crossed ? "\"crossed\": true" : "\"crossed\": false"),
                  std::string::npos)
            << summary;
        EXPECT_EQ(JsonString(summary, "expected"), crossed ? ports[i] : "") << summary;
    }
    ExpectTotal(ports, kPlugs);
}

INSTANTIATE_TEST_SUITE_P(Plugs, PlugTest, ::testing::ValuesIn(kPlugCases),
                         ::testing::PrintToStringParamName());

// ---- Ports missing or gone ----

// A DEVICE that is not there fails alone; the others pass.
TEST_F(ManyPorts, AMissingPortFailsAlone) {
    Plugs(3);
    ASSERT_NO_FATAL_FAILURE(StartReceiver({"--json", "P1", "P2", "missing", "P3"}));
    SendBlocks({"P1", "P2", "P3"});
    EXPECT_EQ(SenderEnds(), 0) << SenderErrors();
    EXPECT_EQ(ReceiverEnds(), 3) << ReceiverErrors();
    ExpectPassed({"P1", "P2", "P3"}, {"P1", "P2", "P3"});
    const std::string summary = Summary("missing");
    EXPECT_EQ(JsonString(summary, "verdict"), "fail") << out;
    EXPECT_EQ(JsonString(summary, "fault"), "the port could not be opened") << summary;
    EXPECT_EQ(CountsOf(summary), Counts{}) << summary;
    EXPECT_NE(ReceiverErrors().find("wirelisten: missing: "), std::string::npos)
        << ReceiverErrors();
    ExpectTotal({"P1", "P2", "missing", "P3"}, 3);
}

struct NoPortCase {
    const char *name;
    Program program;
};

const NoPortCase kNoPortCases[] = {
    {"Receiver", kListener},
    {"Sender", kTalker},
};

class NoPortTest : public ManyPorts, public ::testing::WithParamInterface<NoPortCase> {};

// Not one of the DEVICEs is there: nothing to test on.
TEST_P(NoPortTest, NoneThereIs255) {
    Process program(GetParam().program.exe, Options("errors", {"gone1", "gone2", "gone3"}));
    program.ReadOutputFor(kDeadline);
    EXPECT_EQ(program.Wait(), 255) << ReadFile(dir.File("errors"));
    EXPECT_EQ(program.output(), "");
    const std::string errors = ReadFile(dir.File("errors"));
    for (const std::string port : {"gone1", "gone2", "gone3"}) {
        EXPECT_NE(errors.find(std::string(GetParam().program.name) + ": " + port + ": "),
                  std::string::npos)
            << errors;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, NoPortTest, ::testing::ValuesIn(kNoPortCases),
                         ::testing::PrintToStringParamName());

// The lines of text that start with start.
size_t LinesStarting(const std::string &text, const std::string &start) {
    size_t count = 0;
    for (const std::string &line : LinesOf(text)) {
        count += line.compare(0, start.size(), start) == 0 ? 1 : 0;
    }
    return count;
}

// A number in text after key ("P2: summary  sent 1380 blocks"): -1 where key is not.
long long NumberAfter(const std::string &text, const std::string &key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : strtoll(text.c_str() + at + key.size(), nullptr, 10);
}

struct GoneCase {
    const char *name;
    bool reconnect; // -r on both programs
};

const GoneCase kGoneCases[] = {
    {"Gone", false},
    {"BackUnderR", true},
};

class GoneTest : public ManyPorts, public ::testing::WithParamInterface<GoneCase> {};

// P2's plug is pulled mid-run. It fails alone; under -r both programs take it up again
// once it is back, and its row counts the blocks that went meanwhile as lost.
TEST_P(GoneTest, APortThatGoesFailsAlone) {
    const GoneCase &c = GetParam();
    Plugs(4);
    const std::vector<std::string> ports = Names("P", 4, 1);
    std::vector<std::string> args = {"--json"};
    if (c.reconnect) {
        args.push_back("-r");
    }
    args.insert(args.end(), ports.begin(), ports.end());
    ASSERT_NO_FATAL_FAILURE(StartReceiver(args));
    args[0] = "--seconds"; // until stopped
    args.insert(args.begin() + 1, "60");
    StartSender(args);
    ASSERT_TRUE(Eventually([&] {
        return ReceiverErrors().find("wirelisten: P2: counting from block 0") != std::string::npos;
    })) << ReceiverErrors();

    Unplug(2);
    // Each program has said so.
    const std::string said = c.reconnect ? "P2: waiting for the port\n" : "P2: ";
    ASSERT_TRUE(Eventually([&] {
        return LinesStarting(ReceiverErrors(), "wirelisten: P2: ") >= 2 &&
               SenderErrors().find("wiretalk: " + said) != std::string::npos &&
               ReceiverErrors().find("wirelisten: " + said) != std::string::npos;
    })) << ReceiverErrors()
        << SenderErrors();
    if (c.reconnect) {
        PtyCable &back = Cable("P2");
        plugs[2] = &back;
        ASSERT_TRUE(Eventually([&] {
            return ReceiverErrors().find("wirelisten: P2: open again after ") != std::string::npos;
        })) << ReceiverErrors();
        // The sender is back on it once its blocks come; the first is lost with the gap.
        EXPECT_NE(back.ReadAvailable(1, kDeadline), "") << SenderErrors();
        Plug(2, 2);
    }
    sender->Signal(SIGINT);
    EXPECT_EQ(SenderEnds(), c.reconnect ? 0 : 1) << SenderErrors();
    EXPECT_EQ(ReceiverEnds(), 3) << ReceiverErrors();
    const std::string sent = sender->output();
    ExpectTotal(ports, 3);
    for (const std::string port : {"P1", "P3", "P4"}) {
        SCOPED_TRACE(port);
        const std::string summary = Summary(port);
        EXPECT_EQ(JsonString(summary, "verdict"), "pass") << summary;
        EXPECT_EQ(JsonNumber(summary, "good"), NumberAfter(sent, port + ": summary  sent "))
            << summary << "\n"
            << sent;
        EXPECT_EQ(JsonNumber(summary, "lost"), 0) << summary;
    }
    const std::string summary = Summary("P2");
    EXPECT_EQ(JsonString(summary, "verdict"), "fail") << summary;
    if (!c.reconnect) {
        EXPECT_EQ(JsonString(summary, "fault").compare(0, 14, "the port went:"), 0) << summary;
        return;
    }
    EXPECT_EQ(JsonString(summary, "fault"), "") << summary;
    // Its run went on to its end block through the new plug; every sequence number it used
    // is good, lost in the gap, or the one block the port cut as it went.
    const long long blocks = NumberAfter(sent, "P2: summary  sent ");
    EXPECT_NE(
        sent.find("P2: summary  sent " + std::to_string(blocks) + " blocks and the end block"),
        std::string::npos)
        << sent;
    const Counts counts = CountsOf(summary);
    EXPECT_GE(counts.lost, 1u) << summary;
    EXPECT_LE(counts.damaged, 1u) << summary;
    EXPECT_EQ(counts.duplicated + counts.reordered, 0u) << summary;
    EXPECT_EQ(counts.good + counts.lost + counts.damaged, static_cast<uint64_t>(blocks))
        << summary << "\n"
        << sent;
}

INSTANTIATE_TEST_SUITE_P(Plugs, GoneTest, ::testing::ValuesIn(kGoneCases),
                         ::testing::PrintToStringParamName());

// ---- A terminal ----

// The receiver's standard output a terminal: each interval redraws one line a port in
// place, and the end is a table, a row a port and the total last.
TEST_F(ManyPorts, ATerminalGetsRedrawnLinesAndTheTable) {
    Links({0, 1, 2, 3}, {{}, {}, {Drop(10), Drop(20), Drop(30)}});
    PtyCable screen;
    struct winsize size = {};
    size.ws_row = 40;
    size.ws_col = 200;
    ASSERT_EQ(ioctl(screen.master(), TIOCSWINSZ, &size), 0);
    std::vector<std::string> args = {"--interval", "0.1"};
    const std::vector<std::string> ports = Names("r", 4);
    args.insert(args.end(), ports.begin(), ports.end());
    ASSERT_NO_FATAL_FAILURE(StartReceiver(args, screen.slave_name()));
    SendBlocks(Names("s", 4));
    EXPECT_EQ(SenderEnds(), 0) << SenderErrors();

    // Read while it runs, so that it is never held by a full terminal.
    std::string shown;
    const auto until = Clock::now() + kDeadline;
    while (receiver->Ended() == false && Clock::now() < until) {
        shown += screen.ReadAvailable(4096, milliseconds(50));
    }
    EXPECT_EQ(receiver->Wait(), 3) << ReceiverErrors();
    shown += screen.Drain(milliseconds(100));

    const size_t heading = shown.find(" verdict ");
    ASSERT_NE(heading, std::string::npos) << shown;
    const size_t table = shown.rfind('\n', heading) + 1;
    // Before the table: blocks of four lines, each block after the first drawn over the
    // one before it.
    const std::string drawn = shown.substr(0, table);
    const std::string up = "\033[4A";
    EXPECT_NE(drawn.find(up), std::string::npos) << drawn;
    for (size_t at = drawn.find(up); at != std::string::npos; at = drawn.find(up, at + 1)) {
        size_t line = at + up.size();
        for (const std::string &port : ports) {
            const std::string start = "\r\033[K" + port + "  ";
            EXPECT_EQ(drawn.compare(line, start.size(), start), 0) << drawn.substr(at, 200);
            line = drawn.find('\n', line) + 1;
        }
    }
    EXPECT_NE(drawn.find("\r\033[Kr2  "), std::string::npos) << drawn;
    EXPECT_NE(drawn.find(", lost 3, "), std::string::npos) << drawn;

    // The table: each row's words.
    std::vector<std::vector<std::string>> rows;
    for (const std::string &line : LinesOf(shown.substr(table))) {
        std::istringstream words(line);
        rows.emplace_back();
        for (std::string word; words >> word;) {
            rows.back().push_back(word);
        }
    }
    ASSERT_EQ(rows.size(), 6u) << shown.substr(table);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"port", "source", "verdict", "good", "lost",
                                                 "duplicated", "reordered", "damaged", "stray"}));
    for (size_t i = 0; i < ports.size(); ++i) {
        const bool faulty = i == 2;
        const std::vector<std::string> row = {ports[i],
                                              "\xe2\x86\x90",
                                              "s" + std::to_string(i),
                                              "(this",
                                              "machine)",
                                              faulty ? "fail" : "pass",
                                              std::to_string(faulty ? kBlocks - 3 : kBlocks),
                                              faulty ? "3" : "0",
                                              "0",
                                              "0",
                                              "0",
                                              "0"};
        EXPECT_EQ(rows[1 + i], row) << shown.substr(table);
    }
    EXPECT_EQ(rows[5],
              (std::vector<std::string>{"total", "4", "ports", "fail",
                                        std::to_string(4 * kBlocks - 3), "3", "0", "0", "0", "0"}))
        << shown.substr(table);
    // Rows are aligned: every line's columns start where the heading's do.
    const std::vector<std::string> lines = LinesOf(shown.substr(table));
    const size_t verdict = lines[0].find("verdict");
    for (size_t i = 1; i < lines.size(); ++i) {
        // The arrow is three bytes but one column.
        const size_t shift = lines[i].find("\xe2\x86\x90") != std::string::npos ? 2 : 0;
        EXPECT_TRUE(lines[i].compare(verdict + shift, 4, "pass") == 0 ||
                    lines[i].compare(verdict + shift, 4, "fail") == 0)
            << lines[i];
    }
}

// ---- One port ----

// The keys of every JSON line, in order, as "event: key key ...".
const char kJsonKeys[] = R"(
import json, sys
for line in open(sys.argv[1]).read().splitlines():
    o = json.loads(line)
    print(o["event"] + ":", " ".join(o.keys()))
)";

// The words of text without those in left_out.
std::string Without(const std::string &text, const std::vector<std::string> &left_out) {
    std::istringstream words(text);
    std::string kept;
    for (std::string word; words >> word;) {
        if (std::find(left_out.begin(), left_out.end(), word) == left_out.end()) {
            kept += (kept.empty() ? "" : " ") + word;
        }
    }
    return kept;
}

// The keys of a receiver's JSON lines by event, each event's the same on every line
// (an interval line's latencies left out).
std::map<std::string, std::string> KeysByEvent(const ScratchDir &dir, const std::string &out,
                                               const std::string &name) {
    const std::string file = dir.File(name);
    WriteText(file, out);
    std::string found;
    EXPECT_EQ(Python(dir, kJsonKeys, file, &found), 0) << out;
    std::map<std::string, std::string> keys;
    for (const std::string &line : LinesOf(found)) {
        const size_t colon = line.find(':');
        const std::string event = line.substr(0, colon);
        // An interval line has latencies where blocks came in it.
        const std::string told = event == "summary"
                                     ? line.substr(colon + 2)
                                     : Without(line.substr(colon + 2), {"latency_ms"});
        EXPECT_TRUE(keys.count(event) == 0 || keys[event] == told) << found;
        keys[event] = told;
    }
    return keys;
}

// One DEVICE: its lines have the keys of a port among several, but for those that tell
// the port, and no total follows them.
TEST_F(ManyPorts, OnePortsLinesHaveNoneOfThePortsKeys) {
    Links({0, 1});
    std::map<std::string, std::string> keys[2];
    for (size_t count = 1; count <= 2; ++count) {
        SCOPED_TRACE(std::to_string(count) + " ports");
        std::vector<std::string> args = {"--json", "--interval", "0.1"};
        const std::vector<std::string> ports = Names("r", count);
        args.insert(args.end(), ports.begin(), ports.end());
        ASSERT_NO_FATAL_FAILURE(StartReceiver(args));
        SendBlocks(Names("s", count));
        EXPECT_EQ(SenderEnds(), 0) << SenderErrors();
        EXPECT_EQ(ReceiverEnds(), 0) << ReceiverErrors();
        keys[count - 1] = KeysByEvent(dir, out, "keys" + std::to_string(count));
    }
    const std::map<std::string, std::string> &one = keys[0];
    const std::map<std::string, std::string> &two = keys[1];
    ASSERT_EQ(one.size(), 2u) << "interval and summary lines alone";
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(two.count("total"), 1u);
    for (const std::string event : {"interval", "summary"}) {
        SCOPED_TRACE(event);
        ASSERT_EQ(one.count(event), 1u);
        EXPECT_EQ(one.at(event).find("port"), std::string::npos) << one.at(event);
        EXPECT_EQ(one.at(event),
                  Without(two.at(event), {"port", "source", "crossed", "expected", "fault"}));
    }
    // As a receiver of one port has always written them.
    EXPECT_EQ(one.at("summary"),
              "event seconds good lost duplicated reordered damaged stray_bytes bit_errors "
              "bits_compared bit_error_rate missing_bytes extra_bytes bytes_per_second "
              "bit_errors_by_position stuck_bits latency_ms verdict first_sequence set_aside "
              "left_out");
}

} // namespace
} // namespace wiretest
