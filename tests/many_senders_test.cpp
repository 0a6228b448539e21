// SPDX-License-Identifier: MIT
// wiretalk --test over several pseudo-terminals whose masters the test reads: each port's
// own stream of blocks (decoded: its port number, its name blocks, its sequence numbers
// and its end block), a port that takes nothing, a port that cannot be opened, and a port
// that goes, with and without -r.

#include "link_check/link_block.h"
#include "link_check/link_names.h"
#include "pty_harness.h"
#include "wire_expect.h"

#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace wiretest {
namespace {

// A port's stream as it came, block by block (blocks of 100 bytes, 8 data bits).
class StreamView {
  public:
    void Feed(const std::string &bytes) {
        held_ += bytes;
        size_t at = 0;
        for (; held_.size() - at >= kTestBlockBytes; at += kTestBlockBytes) {
            TestBlock block;
            TestSettings settings;
            if (!TestBlockDecode(reinterpret_cast<const uint8_t *>(held_.data() + at), settings,
                                 &block)) {
                ++damaged;
                continue;
            }
            Take(block);
        }
        held_.erase(0, at);
    }
    // Bytes after the last whole block.
    size_t rest() const {
        return held_.size();
    }
    // The stream in words, to compare: its name, port, the name blocks before its data,
    // its data blocks and its end.
    std::string Describe() const {
        std::ostringstream out;
        out << "'" << (TestNameWhole(slot) ? slot.name : "") << "', port";
        for (const unsigned port : ports) {
            out << " " << port;
        }
        out << ", " << runs.size() << " run, " << names_first << " name blocks first, data "
            << first << ".." << last << (in_order ? "" : " out of order") << ", end " << end << ", "
            << damaged << " damaged, " << after_end << " after the end";
        return out.str();
    }

    std::set<unsigned> ports;
    std::set<uint32_t> runs;
    std::set<uint32_t> boots;
    TestNameSlot slot;
    size_t names_first = 0; // name blocks before the first data block
    size_t names_later = 0; // and after it
    long first = -1, last = -1;
    bool in_order = true; // each data block the one after the last
    long end = -1;        // the end block's count
    size_t damaged = 0;
    size_t after_end = 0; // blocks after the end block

  private:
    void Take(const TestBlock &block) {
        ports.insert(block.port);
        runs.insert(block.run);
        boots.insert(block.boot);
        after_end += end >= 0 ? 1 : 0;
        if (block.kind == TestBlockKind::kName) {
            TestNameTake(&slot, block);
            ++(first < 0 ? names_first : names_later);
        } else if (block.kind == TestBlockKind::kData) {
            const long sequence = static_cast<long>(block.sequence);
            in_order = in_order && (first < 0 || sequence == last + 1);
            first = first < 0 ? sequence : first;
            last = sequence;
        } else {
            end = static_cast<long>(block.sequence);
        }
    }
    std::string held_;
};

// How a stream of port number port named name is to read: its name blocks first, data
// blocks first to last in order, then, where it ended, the end block saying last + 1.
std::string Expected(const std::string &name, unsigned port, long first, long last,
                     bool ended = true) {
    StreamView view;
    TestBlock from;
    from.port = static_cast<uint8_t>(port);
    TestBlock names[kTestMostNameBlocks];
    const size_t count = TestNameBlocks(name.c_str(), from, names);
    for (size_t i = 0; i < count; ++i) {
        TestNameTake(&view.slot, names[i]);
    }
    view.ports = {port};
    view.runs = {0};
    view.names_first = count;
    view.first = first;
    view.last = last;
    view.end = ended ? last + 1 : -1;
    return view.Describe();
}

// The far end of a cable, read in a thread of its own and decoded as it comes, until it
// is destroyed.
class FarReader {
  public:
    explicit FarReader(const PtyCable &cable) : thread_([this, &cable] { Run(cable.master()); }) {}
    ~FarReader() {
        Stop();
    }
    // Reads no more: gives the stream as it came.
    StreamView Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return view_;
    }
    FarReader(const FarReader &) = delete;
    FarReader &operator=(const FarReader &) = delete;
    StreamView View() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return view_;
    }

  private:
    void Run(int fd) {
        char buf[65536];
        while (!stop_) {
            struct pollfd entry = {fd, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            std::lock_guard<std::mutex> hold(mutex_);
            view_.Feed(std::string(buf, static_cast<size_t>(n)));
        }
    }
    mutable std::mutex mutex_;
    StreamView view_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What stands at a port's path.
enum class At {
    kReads,  // a pseudo-terminal whose far end reads all that comes
    kStalls, // a pseudo-terminal whose far end reads nothing until the sender has ended
    kMissing,
    kFile, // a file: no terminal
};

struct ManyCase {
    const char *name;
    std::vector<At> ports;
    int status;
    std::string total_end; // after the total line's rate
};

const ManyCase kManyCases[] = {
    {"EveryPortReads", {At::kReads, At::kReads, At::kReads}, 0, ""},
    {"APortThatTakesNothing", {At::kReads, At::kStalls, At::kReads}, 1, "; 1 of 3 ports cut short"},
    {"APortThatCannotBeOpened",
     {At::kReads, At::kMissing, At::kReads},
     1,
     "; 1 of 3 ports could not be opened"},
    {"APortThatIsNoTerminal", {At::kFile, At::kReads}, 1, "; 1 of 2 ports could not be opened"},
    {"TakesNothingAndCannotBeOpened",
     {At::kStalls, At::kMissing, At::kReads},
     1,
     "; 1 of 3 ports cut short; 1 of 3 ports could not be opened"},
    {"NoPortCanBeOpened", {At::kMissing, At::kFile}, 255, ""},
};

const long kCount = 5000; // 500 kB a port: more than a pseudo-terminal holds

// A port's name as given: long enough for two name blocks.
std::string PortName(size_t i) {
    return "ttyLinkA" + std::to_string(i);
}

class ManySendersTest : public ::testing::TestWithParam<ManyCase> {
  protected:
    std::string Errors() const {
        return ReadFile(dir.File("talk.err"));
    }
    ScratchDir dir;
};

TEST_P(ManySendersTest, EachPortGetsItsOwnStreamAndFailsAlone) {
    const ManyCase &c = GetParam();
    const size_t n = c.ports.size();
    std::vector<std::unique_ptr<PtyCable>> cables(n);
    std::vector<std::unique_ptr<FarReader>> readers(n);
    Process::Options options;
    options.cwd = dir.path();
    options.error_file = dir.File("talk.err");
    options.args = {"--test", "--count", std::to_string(kCount)};
    for (size_t i = 0; i < n; ++i) {
        const std::string path = dir.File(PortName(i));
        if (c.ports[i] == At::kReads || c.ports[i] == At::kStalls) {
            cables[i] = std::make_unique<PtyCable>();
            cables[i]->LinkAs(path);
        } else if (c.ports[i] == At::kFile) {
            WriteText(path, "");
        }
        if (c.ports[i] == At::kReads) {
            readers[i] = std::make_unique<FarReader>(*cables[i]);
        }
        options.args.push_back(PortName(i));
    }
    Process sender(WIRETALK_UNDER_TEST, options);

    if (std::find(c.ports.begin(), c.ports.end(), At::kStalls) != c.ports.end()) {
        // Every port that reads gets its whole run while the one that takes nothing holds
        // the sender (it has its count to send): it held none of them up.
        ASSERT_TRUE(Eventually([&] {
            for (size_t i = 0; i < n; ++i) {
                if (readers[i] != nullptr && readers[i]->View().end < 0) {
                    return false;
                }
            }
            return true;
        })) << Errors();
        EXPECT_FALSE(sender.Ended());
        sender.Signal(SIGINT);
    }
    EXPECT_EQ(sender.Wait(), c.status) << Errors();
    sender.ReadOutputFor(kDeadline);
    const std::string &out = sender.output();

    std::string opening; // said as the ports are opened
    std::string errors;  // said as the run goes
    std::string summaries;
    uint64_t total_bytes = 0;
    long total_blocks = 0;
    std::set<uint32_t> runs;
    for (size_t i = 0; i < n; ++i) {
        const std::string name = PortName(i);
        StreamView view;
        if (c.ports[i] == At::kReads) {
            ASSERT_TRUE(Eventually([&] { return readers[i]->View().end >= 0; })) << name;
            view = readers[i]->View();
            EXPECT_EQ(view.Describe(), Expected(name, i, 0, kCount - 1));
            EXPECT_EQ(view.rest(), 0u) << name;
        } else if (c.ports[i] == At::kStalls) {
            view.Feed(cables[i]->Drain(milliseconds(200)));
            // Its blocks as far as the port took them, and no end block.
            EXPECT_GE(view.last, 0) << name;
            EXPECT_EQ(view.Describe(), Expected(name, i, 0, view.last, false));
            errors += PortMessage(kTalker, name,
                                  "the port takes nothing more: the end block "
                                  "is not sent");
        } else if (c.ports[i] == At::kMissing) {
            opening += PortMessage(kTalker, name, "No such file or directory");
        } else {
            opening += PortMessage(kTalker, name, "not a terminal");
        }
        if (c.status == 255) {
            continue;
        }
        const long blocks = view.last + 1;
        const uint64_t bytes = (view.names_first + view.names_later + static_cast<size_t>(blocks) +
                                (view.end >= 0 ? 1 : 0)) *
                                   kTestBlockBytes +
                               view.rest();
        total_blocks += blocks;
        total_bytes += bytes;
        runs.insert(view.runs.begin(), view.runs.end());
        summaries += name + ": summary  sent " + std::to_string(blocks) + " blocks" +
                     (view.end >= 0 ? " and the end block" : "") + ", " + std::to_string(bytes) +
                     " bytes in <T> s, <R> bytes/s\n";
        if (view.boots.size() == 1) {
            EXPECT_EQ(*view.boots.begin(), TestBootTag()) << name;
        }
    }
    EXPECT_EQ(Errors(), opening + errors);
    if (c.status == 255) {
        EXPECT_EQ(out, "");
        return;
    }
    // A run of each port's own.
    EXPECT_EQ(runs.size(),
              static_cast<size_t>(std::count(c.ports.begin(), c.ports.end(), At::kReads) +
                                  std::count(c.ports.begin(), c.ports.end(), At::kStalls)));
    const std::string total = "total  sent " + std::to_string(total_blocks) + " blocks on " +
                              std::to_string(n) + " ports, " + std::to_string(total_bytes) +
                              " bytes in <T> s, <R> bytes/s" + c.total_end + "\n";
    // Each status line starts with its port's name; the summary comes last.
    const std::string shown = std::regex_replace(
        out, std::regex(" in [0-9]+\\.[0-9]{2} s, [0-9]+ bytes/s"), " in <T> s, <R> bytes/s");
    const size_t summary_at = shown.size() - std::min(shown.size(), (summaries + total).size());
    EXPECT_EQ(shown.substr(summary_at), summaries + total) << out;
    std::istringstream status(shown.substr(0, summary_at));
    for (std::string line; std::getline(status, line);) {
        EXPECT_TRUE(std::regex_match(line, std::regex("ttyLinkA[0-9]: +[0-9]+ s  sent .*")))
            << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Sender, ManySendersTest, ::testing::ValuesIn(kManyCases),
                         ::testing::PrintToStringParamName());

// On a terminal the status lines are one a port, each drawn again in place every
// interval; the summary follows them.
TEST(ManySendersOnATerminal, DrawTheStatusLinesAgainInPlace) {
    ScratchDir dir;
    PtyCable first, second, screen;
    first.LinkAs(dir.File("ttyOne"));
    second.LinkAs(dir.File("ttyTwo"));
    FarReader first_reader(first);
    FarReader second_reader(second);
    Process::Options options;
    options.cwd = dir.path();
    options.output_file = screen.slave_name();
    options.error_file = dir.File("talk.err");
    options.args = {"--test", "--seconds", "600", "--interval", "0.1", "ttyOne", "ttyTwo"};
    Process sender(WIRETALK_UNDER_TEST, options);
    const std::string line =
        "tty(One|Two): +[0-9]+ s  sent [0-9]+ blocks, [0-9]+ bytes, [0-9]+ bytes/s";
    const std::string again = "\x1b\\[2A(\r\x1b\\[K" + line + "\n){2}";
    std::string shown;
    ASSERT_TRUE(Eventually([&] {
        shown += screen.ReadAvailable(65536, milliseconds(10));
        return std::regex_search(shown, std::regex(again + again));
    })) << shown;
    sender.Signal(SIGINT);
    EXPECT_EQ(sender.Wait(), 0) << ReadFile(dir.File("talk.err"));
    shown += screen.Drain(milliseconds(100));
    EXPECT_TRUE(std::regex_match(
        shown, std::regex("ttyOne: +[0-9]+ s  .*\nttyTwo: +[0-9]+ s  .*\n(" + again +
                          ")+ttyOne: summary  .*\nttyTwo: summary  .*\ntotal  sent .*\n")))
        << shown;
    EXPECT_EQ(ReadFile(dir.File("talk.err")), "");
}

// A port that goes while two are sent on: said, and its run ends there while the other's
// goes on; under -r it is waited for, and once it is back at its path its run goes on,
// its name blocks first, with the sequence numbers after those it sent.
struct GoneCase {
    const char *name;
    bool reconnect;
};

class PortGoesTest : public ::testing::TestWithParam<GoneCase> {
  protected:
    std::string Errors() const {
        return ReadFile(dir.File("talk.err"));
    }
    ScratchDir dir;
};

TEST_P(PortGoesTest, TheOtherPortGoesOn) {
    const GoneCase &c = GetParam();
    const std::string stays = "ttyStays0";
    const std::string goes = "ttyGoes01";
    PtyCable staying;
    staying.LinkAs(dir.File(stays));
    auto going = std::make_unique<PtyCable>();
    going->LinkAs(dir.File(goes));
    FarReader stay_reader(staying);
    auto go_reader = std::make_unique<FarReader>(*going);
    Process::Options options;
    options.cwd = dir.path();
    options.error_file = dir.File("talk.err");
    options.args = {"--test", "--seconds", "600", "--interval", "0.2", stays, goes};
    if (c.reconnect) {
        options.args.push_back("-r");
    }
    Process sender(WIRETALK_UNDER_TEST, options);
    ASSERT_TRUE(Eventually([&] { return go_reader->View().last >= 20; })) << Errors();
    const StreamView before = go_reader->Stop();
    going->CloseFar();
    unlink(dir.File(goes).c_str());
    // As far as it came: its name blocks first, its blocks from 0, and no end block.
    EXPECT_EQ(before.Describe(), Expected(goes, 1, 0, before.last, false));
    const std::string gone = PortMessage(kTalker, goes, "Input/output error");
    const std::string waiting = PortMessage(kTalker, goes, "waiting for the port");
    const std::string said = c.reconnect ? gone + waiting : gone;
    ASSERT_TRUE(Eventually([&] { return Errors() == said; })) << Errors();

    std::unique_ptr<PtyCable> back;
    std::unique_ptr<FarReader> back_reader;
    if (c.reconnect) {
        back = std::make_unique<PtyCable>();
        back->LinkAs(dir.File(goes));
        back_reader = std::make_unique<FarReader>(*back);
        ASSERT_TRUE(Eventually([&] { return back_reader->View().last >= 0; })) << Errors();
    }
    // The staying port's name blocks come again every interval.
    ASSERT_TRUE(Eventually([&] { return stay_reader.View().names_later > 0; }));
    sender.Signal(SIGINT);
    EXPECT_EQ(sender.Wait(), c.reconnect ? 0 : 1) << Errors();
    EXPECT_EQ(Errors(), said);
    sender.ReadOutputFor(kDeadline);

    ASSERT_TRUE(Eventually([&] { return stay_reader.View().end >= 0; }));
    const StreamView stay = stay_reader.View();
    EXPECT_EQ(stay.Describe(), Expected(stays, 0, 0, stay.last));
    EXPECT_NE(stay.runs, before.runs);
    const std::string &out = sender.output();
    EXPECT_NE(out.find(stays + ": summary  sent " + std::to_string(stay.last + 1) +
                       " blocks and the end block, "),
              std::string::npos)
        << out;
    if (!c.reconnect) {
        EXPECT_NE(out.find(goes + ": summary  sent "), std::string::npos) << out;
        EXPECT_NE(out.find(" bytes/s; 1 of 2 ports went\n"), std::string::npos) << out;
        return;
    }
    ASSERT_TRUE(Eventually([&] { return back_reader->View().end >= 0; }));
    // Its run goes on: its name blocks first again, then the blocks after those it sent.
    const StreamView again = back_reader->View();
    EXPECT_EQ(again.Describe(), Expected(goes, 1, again.first, again.last));
    EXPECT_GT(again.first, before.last);
    EXPECT_EQ(again.runs, before.runs);
    EXPECT_NE(out.find(goes + ": summary  sent " + std::to_string(again.last + 1) +
                       " blocks and the end block, "),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("ports went"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Sender, PortGoesTest,
                         ::testing::Values(GoneCase{"WithoutReconnect", false},
                                           GoneCase{"UnderReconnect", true}),
                         ::testing::PrintToStringParamName());

// Under -r a port missing at the start is waited for while the other is sent on; once it
// is there its run starts, its name blocks first.
TEST(ManySendersUnderReconnect, APortMissingAtTheStartIsWaitedFor) {
    ScratchDir dir;
    PtyCable here;
    here.LinkAs(dir.File("ttyHere0"));
    FarReader here_reader(here);
    Process::Options options;
    options.cwd = dir.path();
    options.error_file = dir.File("talk.err");
    options.args = {"--test", "-r", "--seconds", "600", "ttyHere0", "ttyLater1"};
    Process sender(WIRETALK_UNDER_TEST, options);
    const std::string said = PortMessage(kTalker, "ttyLater1", "No such file or directory") +
                             PortMessage(kTalker, "ttyLater1", "waiting for the port");
    ASSERT_TRUE(Eventually([&] { return ReadFile(options.error_file) == said; }))
        << ReadFile(options.error_file);
    ASSERT_TRUE(Eventually([&] { return here_reader.View().last >= 20; }));
    PtyCable later;
    later.LinkAs(dir.File("ttyLater1"));
    FarReader later_reader(later);
    ASSERT_TRUE(Eventually([&] { return later_reader.View().last >= 20; }));
    sender.Signal(SIGINT);
    EXPECT_EQ(sender.Wait(), 0);
    EXPECT_EQ(ReadFile(options.error_file), said);
    ASSERT_TRUE(Eventually([&] { return later_reader.View().end >= 0; }));
    ASSERT_TRUE(Eventually([&] { return here_reader.View().end >= 0; }));
    const StreamView view = later_reader.View();
    EXPECT_EQ(view.Describe(), Expected("ttyLater1", 1, 0, view.last));
    const StreamView first = here_reader.View();
    EXPECT_EQ(first.Describe(), Expected("ttyHere0", 0, 0, first.last));
}

// One port under -r: the output and the wire of one port (no name, no name blocks), and
// once the port is back its run goes on.
TEST(ManySendersUnderReconnect, OnePortGoesAndComesBackAsOnePort) {
    ScratchDir dir;
    auto cable = std::make_unique<PtyCable>();
    cable->LinkAs(dir.File("ttyS0"));
    auto reader = std::make_unique<FarReader>(*cable);
    Process::Options options;
    options.cwd = dir.path();
    options.error_file = dir.File("talk.err");
    options.args = {"--test", "-r", "--seconds", "600"};
    Process sender(WIRETALK_UNDER_TEST, options);
    ASSERT_TRUE(Eventually([&] { return reader->View().last >= 20; }));
    const StreamView before = reader->Stop();
    cable->CloseFar();
    unlink(dir.File("ttyS0").c_str());
    const std::string said = PortMessage(kTalker, "ttyS0", "Input/output error") +
                             PortMessage(kTalker, "ttyS0", "waiting for the port");
    ASSERT_TRUE(Eventually([&] { return ReadFile(options.error_file) == said; }))
        << ReadFile(options.error_file);
    PtyCable back;
    back.LinkAs(dir.File("ttyS0"));
    FarReader back_reader(back);
    ASSERT_TRUE(Eventually([&] { return back_reader.View().last >= 0; }));
    sender.Signal(SIGINT);
    EXPECT_EQ(sender.Wait(), 0);
    EXPECT_EQ(ReadFile(options.error_file), said);
    sender.ReadOutputFor(kDeadline);
    ASSERT_TRUE(Eventually([&] { return back_reader.View().end >= 0; }));
    const StreamView again = back_reader.View();
    // No name blocks: the name, and those sent first, are none.
    EXPECT_EQ(before.Describe(), "'', port 0, 1 run, 0 name blocks first, data 0.." +
                                     std::to_string(before.last) +
                                     ", end -1, 0 damaged, 0 after the end");
    EXPECT_EQ(again.Describe(),
              "'', port 0, 1 run, 0 name blocks first, data " + std::to_string(again.first) + ".." +
                  std::to_string(again.last) + ", end " + std::to_string(again.last + 1) +
                  ", 0 damaged, 0 after the end");
    EXPECT_GT(again.first, before.last);
    EXPECT_EQ(again.runs, before.runs);
    const std::string shown = std::regex_replace(
        sender.output(), std::regex(" in [0-9]+\\.[0-9]{2} s, [0-9]+ bytes/s"), " in <T> s");
    EXPECT_TRUE(std::regex_match(shown, std::regex("( +[0-9]+ s  sent [0-9]+ blocks, [0-9]+ bytes, "
                                                   "[0-9]+ bytes/s[a-z0-9, ]*\\n)*summary  sent " +
                                                   std::to_string(again.last + 1) +
                                                   " blocks and the end block, [0-9]+ bytes in "
                                                   "<T> s\\n")))
        << sender.output();
}

} // namespace
} // namespace wiretest
