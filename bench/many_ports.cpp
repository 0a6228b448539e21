// SPDX-License-Identifier: MIT
// many_ports.cpp - many ports in one process, on pseudo-terminal links the bench carries.
//
//   links  the bench's own CPU time a megabyte on each kind of link and number of its
//          carrying threads, under 64 pairs of programs at full speed
//   many   one wiretalk --test over 64 links beside one wirelisten --test over their far
//          ends, then 64 pairs (a sender and a receiver a link) on the same kind of
//          links, then one pair alone: megabytes moved, the programs' CPU seconds (their
//          rusage), CPU a megabyte in their code and in system calls, against the
//          pairs', the bytes a write and a read, each port's rate and verdict
//   soak   peak resident sizes (VmHWM) of both programs over 16 links after a minute and
//          after the run's minutes
#include "many_ports.h"

#include "bench_rows.h"
#include "pty_harness.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wirebench {

namespace {

using namespace wiretest;

const size_t kManyLinks = 64;
const size_t kSoakLinks = 16;
const int kManySeconds = 5;
const size_t kManyCarriers = 4;
const size_t kSoakCarriers = 2;
const double kCpuBound = 1.3;  // the CPU a megabyte of one process each, at most, x the pairs'
const double kEvenBound = 0.8; // the slowest port's rate, at least, x the fastest's
const double kBlockBytes = 100;
const size_t kCarryBytes = 64 * 1024;

// How a link is made of pseudo-terminals.
enum class Layout {
    kShared, // one a link: both programs on its slave, the bench writing back what its
             // master reads
    kJoined, // two a link: the sender on one's slave, the receiver on the other's, the
             // bench carrying from the one's master to the other's
};

const char *LayoutName(Layout layout) {
    return layout == Layout::kShared ? "one pty a link, both programs on its slave"
                                     : "two ptys a link, masters joined";
}

// count links in one scratch directory, carried by carriers threads of the bench, each
// with one poll over its share of them, until destroyed. A sender opens p0, p1, ...; a
// receiver p0, p1, ... on shared links, q0, q1, ... on joined ones.
class Links {
  public:
    Links(size_t count, Layout layout, size_t carriers) : layout_(layout), carriers_(carriers) {
        for (size_t i = 0; i < count; ++i) {
            sending_.push_back(std::make_unique<PtyCable>());
            sending_.back()->LinkAs(dir_.File(Sender(i)));
            if (layout == Layout::kJoined) {
                receiving_.push_back(std::make_unique<PtyCable>());
                receiving_.back()->LinkAs(dir_.File(Receiver(i)));
            }
        }
        for (size_t first = 0; first < carriers; ++first) {
            threads_.emplace_back([this, first] { Carry(first); });
        }
    }
    ~Links() {
        stop_ = true;
        for (std::thread &thread : threads_) {
            thread.join();
        }
    }
    Links(const Links &) = delete;
    Links &operator=(const Links &) = delete;

    const ScratchDir &dir() const {
        return dir_;
    }
    size_t count() const {
        return sending_.size();
    }
    std::string Sender(size_t i) const {
        return "p" + std::to_string(i);
    }
    std::string Receiver(size_t i) const {
        return layout_ == Layout::kShared ? Sender(i) : "q" + std::to_string(i);
    }

  private:
    // Carries links first, first + carriers_, ...: what one end's master reads is written
    // to the other end's master, and that link is not read again until it is all written.
    void Carry(size_t first) {
        struct Leg {
            int from;
            int to;
            size_t start;
            size_t end;
        };
        std::vector<Leg> legs;
        for (size_t i = first; i < sending_.size(); i += carriers_) {
            const int from = sending_[i]->master();
            legs.push_back(
                {from, layout_ == Layout::kShared ? from : receiving_[i]->master(), 0, 0});
        }
        std::vector<char> buffers(legs.size() * kCarryBytes);
        std::vector<struct pollfd> entries(legs.size());
        while (!stop_) {
            for (size_t i = 0; i < legs.size(); ++i) {
                const bool held = legs[i].end > legs[i].start;
                entries[i] = {held ? legs[i].to : legs[i].from,
                              static_cast<short>(held ? POLLOUT : POLLIN), 0};
            }
            if (poll(entries.data(), entries.size(), 50) <= 0) {
                continue;
            }
            for (size_t i = 0; i < legs.size(); ++i) {
                Leg &leg = legs[i];
                char *buffer = &buffers[i * kCarryBytes];
                if (entries[i].revents == 0) {
                    continue;
                }
                if (leg.end == leg.start) {
                    const ssize_t got = read(leg.from, buffer, kCarryBytes);
                    if (got <= 0) {
                        continue;
                    }
                    leg.start = 0;
                    leg.end = static_cast<size_t>(got);
                }
                const ssize_t put = write(leg.to, buffer + leg.start, leg.end - leg.start);
                if (put > 0) {
                    leg.start += static_cast<size_t>(put);
                }
            }
        }
    }

    ScratchDir dir_;
    Layout layout_;
    size_t carriers_;
    std::vector<std::unique_ptr<PtyCable>> sending_;
    std::vector<std::unique_ptr<PtyCable>> receiving_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

double Seconds(const struct timeval &time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// The bench's own CPU seconds so far, every thread's, user and system.
double BenchCpu() {
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// What a program used, as it ended.
struct Usage {
    double cpu = 0;    // seconds, user and system
    double system = 0; // seconds in the system's calls among them
    double reads = 0;  // system calls that read, and the bytes they gave
    double read_bytes = 0;
    double writes = 0; // system calls that wrote, and the bytes they took
    double written_bytes = 0;
};

// A count from /proc/PID/io; 0 where it has none.
double IoField(const std::string &io, const std::string &key) {
    const size_t at = io.find(key + ": ");
    return at == std::string::npos ? 0 : std::stod(io.substr(at + key.size() + 2));
}

// Waits until the program has ended, up to deadline, and gives what it used: its CPU
// seconds from its rusage, and its reads and writes from /proc/PID/io, which a process
// that has ended keeps until it is reaped. It is left unreaped, for Process::Wait to give
// its status.
Usage AtEnd(const Process &program, milliseconds deadline) {
    Usage used;
    for (auto until = Clock::now() + deadline; Clock::now() < until;) {
        siginfo_t info = {};
        struct rusage usage = {};
        // The system call itself: glibc's waitid has no rusage.
        if (syscall(SYS_waitid, P_PID, program.pid(), &info, WEXITED | WNOWAIT | WNOHANG, &usage) !=
            0) {
            break;
        }
        if (info.si_pid == program.pid()) {
            used.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
            used.system = Seconds(usage.ru_stime);
            const std::string io = ReadFile("/proc/" + std::to_string(program.pid()) + "/io");
            used.reads = IoField(io, "syscr");
            used.read_bytes = IoField(io, "rchar");
            used.writes = IoField(io, "syscw");
            used.written_bytes = IoField(io, "wchar");
            return used;
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    fprintf(stderr, "process %d did not end: its use is not counted\n",
            static_cast<int>(program.pid()));
    return used;
}

// One program on links, its standard output and error in files named for it.
std::unique_ptr<Process> Start(const Links &links, const char *exe, const std::string &name,
                               const std::vector<std::string> &args) {
    Process::Options options;
    options.cwd = links.dir().path();
    options.wrap = false;
    options.output_file = links.dir().File(name + ".out");
    options.error_file = links.dir().File(name + ".err");
    options.args = args;
    return std::make_unique<Process>(exe, options);
}

// Waits until the receiver named name waits for blocks on all its ports: it says so once
// for them all, or for its one port.
bool Ready(const Links &links, const std::string &name, size_t ports) {
    const std::string said = ports == 1
                                 ? "waiting for test blocks"
                                 : "waiting for test blocks on " + std::to_string(ports) + " ports";
    return Eventually(
        [&] { return ReadFile(links.dir().File(name + ".err")).find(said) != std::string::npos; });
}

// A size in kB from a /proc status file; 0 where it has none.
long StatusKb(const std::string &path, const std::string &key) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            return std::stol(line.substr(key.size() + 1));
        }
    }
    return 0;
}

double Number(const std::string &line, const std::string &key) {
    std::smatch match;
    if (!std::regex_search(line, match, std::regex("\"" + key + "\": (-?[0-9][-+.0-9eE]*)"))) {
        return -1;
    }
    return std::stod(match[1]);
}

std::string Text(const std::string &line, const std::string &key) {
    std::smatch match;
    if (!std::regex_search(line, match, std::regex("\"" + key + "\": \"([^\"]*)\""))) {
        return "";
    }
    return match[1];
}

// One port's summary as a receiver gave it in JSON.
struct PortSummary {
    std::string port; // empty for a receiver of one port
    double rate = -1; // bytes a second
    double good = 0;
    std::string verdict = "none";
};

std::vector<PortSummary> Summaries(const std::string &path) {
    std::vector<PortSummary> summaries;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"event\": \"summary\"") == std::string::npos) {
            continue;
        }
        summaries.push_back({Text(line, "port"), Number(line, "bytes_per_second"),
                             Number(line, "good"), Text(line, "verdict")});
    }
    return summaries;
}

// What one run over links gave.
struct Outcome {
    double talk_cpu = 0;
    double listen_cpu = 0;
    double talk_system = 0; // the system's share of each
    double listen_system = 0;
    double talk_writes = 0; // the senders' writes and the bytes they took
    double talk_written = 0;
    double listen_reads = 0; // the receivers' reads and the bytes they gave
    double listen_read = 0;
    void Add(const Usage &talk, const Usage &listen) {
        talk_cpu += talk.cpu;
        listen_cpu += listen.cpu;
        talk_system += talk.system;
        listen_system += listen.system;
        talk_writes += talk.writes;
        talk_written += talk.written_bytes;
        listen_reads += listen.reads;
        listen_read += listen.read_bytes;
    }
    double bench_cpu = 0;
    double megabytes = 0;           // good blocks' bytes, every port's
    std::string statuses;           // the programs' exit statuses, sender's first
    std::vector<PortSummary> ports; // in the order of the links, "none" where none came
    double CpuPerMegabyte() const {
        return megabytes > 0 ? (talk_cpu + listen_cpu) / megabytes : -1;
    }
    // The slowest port's rate over the fastest's.
    double Evenness() const {
        double slowest = -1;
        double fastest = 0;
        for (const PortSummary &port : ports) {
            slowest = slowest < 0 || port.rate < slowest ? port.rate : slowest;
            fastest = std::max(fastest, port.rate);
        }
        return fastest > 0 ? std::max(slowest, 0.0) / fastest : -1;
    }
    size_t Passed() const {
        return static_cast<size_t>(std::count_if(
            ports.begin(), ports.end(), [](const PortSummary &p) { return p.verdict == "pass"; }));
    }
};

// Adds a summary found for the port (the link's receiving end) to outcome, in link order.
void Tally(Outcome &outcome, const std::vector<PortSummary> &found, const std::string &port) {
    PortSummary summary;
    summary.port = port;
    for (const PortSummary &candidate : found) {
        if (candidate.port == port || (found.size() == 1 && candidate.port.empty())) {
            summary = candidate;
            summary.port = port;
        }
    }
    outcome.megabytes += summary.good * kBlockBytes / 1e6;
    outcome.ports.push_back(summary);
}

std::vector<std::string> TestArgs(int seconds, const std::vector<std::string> &ports) {
    std::vector<std::string> args = {"--test", "--seconds", std::to_string(seconds)};
    args.insert(args.end(), ports.begin(), ports.end());
    return args;
}

// The receiver's guard: it ends on its own a second after the end blocks.
const int kReceiverGrace = 60;
const milliseconds kEndDeadline(120000);

// One wirelisten --test --json over the far ends of every link, for seconds and a grace;
// *senders gets the near ends, for the sender.
std::unique_ptr<Process> StartListener(const Links &links, int seconds,
                                       std::vector<std::string> *senders) {
    std::vector<std::string> receivers;
    for (size_t i = 0; i < links.count(); ++i) {
        senders->push_back(links.Sender(i));
        receivers.push_back(links.Receiver(i));
    }
    std::vector<std::string> listen_args = TestArgs(seconds + kReceiverGrace, receivers);
    listen_args.insert(listen_args.begin() + 1, "--json");
    return Start(links, WIRELISTEN_BENCH, "listen", listen_args);
}

// One wiretalk --test over every link and one wirelisten --test --json over their far ends,
// the sender for seconds.
Outcome OneProcessEach(const Links &links, int seconds) {
    std::vector<std::string> senders;
    auto listener = StartListener(links, seconds, &senders);
    Outcome outcome;
    if (Ready(links, "listen", links.count())) {
        const double bench_start = BenchCpu();
        auto talker = Start(links, WIRETALK_BENCH, "talk", TestArgs(seconds, senders));
        const Usage talk = AtEnd(*talker, milliseconds(seconds * 1000) + kEndDeadline);
        outcome.Add(talk, AtEnd(*listener, kEndDeadline));
        outcome.bench_cpu = BenchCpu() - bench_start;
        outcome.statuses = std::to_string(talker->Wait()) + ", " + std::to_string(listener->Wait());
    } else {
        fprintf(stderr, "many: the receiver did not wait on every port: %s\n",
                ReadFile(links.dir().File("listen.err")).c_str());
        outcome.statuses = "not run";
    }
    const std::vector<PortSummary> found = Summaries(links.dir().File("listen.out"));
    for (size_t i = 0; i < links.count(); ++i) {
        Tally(outcome, found, links.Receiver(i));
    }
    return outcome;
}

// The statuses of programs, as "N x S" for each status S that N of them gave.
std::string Statuses(std::vector<std::unique_ptr<Process>> &programs) {
    std::vector<int> statuses;
    for (auto &program : programs) {
        statuses.push_back(program->Wait());
    }
    std::string text;
    std::sort(statuses.begin(), statuses.end());
    for (size_t at = 0; at < statuses.size();) {
        const size_t next = static_cast<size_t>(
            std::upper_bound(statuses.begin(), statuses.end(), statuses[at]) - statuses.begin());
        text += (text.empty() ? "" : " ") + std::to_string(next - at) + " x " +
                std::to_string(statuses[at]);
        at = next;
    }
    return text;
}

// A wiretalk --test and a wirelisten --test --json of one port on every link, all at
// once, the senders for seconds.
Outcome PairEach(const Links &links, int seconds) {
    std::vector<std::unique_ptr<Process>> listeners;
    std::vector<std::unique_ptr<Process>> talkers;
    Outcome outcome;
    for (size_t i = 0; i < links.count(); ++i) {
        listeners.push_back(Start(links, WIRELISTEN_BENCH, "listen" + std::to_string(i),
                                  {"--test", "--json", "--seconds",
                                   std::to_string(seconds + kReceiverGrace), links.Receiver(i)}));
    }
    for (size_t i = 0; i < links.count(); ++i) {
        if (!Ready(links, "listen" + std::to_string(i), 1)) {
            fprintf(stderr, "many: receiver %zu did not wait\n", i);
            outcome.statuses = "not run";
            return outcome;
        }
    }
    const double bench_start = BenchCpu();
    for (size_t i = 0; i < links.count(); ++i) {
        talkers.push_back(Start(links, WIRETALK_BENCH, "talk" + std::to_string(i),
                                TestArgs(seconds, {links.Sender(i)})));
    }
    for (auto &talker : talkers) {
        outcome.Add(AtEnd(*talker, milliseconds(seconds * 1000) + kEndDeadline), Usage());
    }
    for (auto &listener : listeners) {
        outcome.Add(Usage(), AtEnd(*listener, kEndDeadline));
    }
    outcome.bench_cpu = BenchCpu() - bench_start;
    outcome.statuses = Statuses(talkers) + ", " + Statuses(listeners);
    for (size_t i = 0; i < links.count(); ++i) {
        Tally(outcome, Summaries(links.dir().File("listen" + std::to_string(i) + ".out")),
              links.Receiver(i));
    }
    return outcome;
}

std::string Within(bool within) {
    return within ? "within" : "NOT within";
}

double Per(double bytes, double calls) {
    return calls > 0 ? bytes / calls : -1;
}

void PrintOutcome(const char *name, const Outcome &outcome) {
    printf("  %-18s %10.1f %12.2f %12.2f %10.2f %11.2f %10.0f %10.0f  %s\n", name,
           outcome.megabytes, outcome.talk_cpu, outcome.listen_cpu, outcome.CpuPerMegabyte() * 1000,
           outcome.bench_cpu, Per(outcome.talk_written, outcome.talk_writes),
           Per(outcome.listen_read, outcome.listen_reads), outcome.statuses.c_str());
}

// Each program's CPU a megabyte, in its own code and in the system's calls.
void PrintShares(const char *name, const Outcome &outcome) {
    const double ms = outcome.megabytes > 0 ? 1000 / outcome.megabytes : 0;
    printf("  %-18s %11.2f + %10.2f %11.2f + %10.2f\n", name,
           (outcome.talk_cpu - outcome.talk_system) * ms, outcome.talk_system * ms,
           (outcome.listen_cpu - outcome.listen_system) * ms, outcome.listen_system * ms);
}

void PrintHeading() {
    printf("  %-18s %10s %12s %12s %10s %11s %10s %10s  %s\n", "", "MB moved", "CPU s talk",
           "CPU s listen", "CPU ms/MB", "bench CPU s", "B a write", "B a read",
           "statuses (talk, listen)");
}

} // namespace

void LinkCost() {
    const struct {
        Layout layout;
        size_t carriers;
    } kinds[] = {{Layout::kShared, 1}, {Layout::kShared, 4}, {Layout::kShared, 16},
                 {Layout::kJoined, 1}, {Layout::kJoined, 4}, {Layout::kJoined, 16}};
    printf("\nlinks: %zu pairs of programs, %d s, on each kind of link\n", kManyLinks,
           kManySeconds);
    printf("  %-44s %8s %10s %11s %10s %14s  %s\n", "link", "carriers", "MB carried", "bench CPU s",
           "CPU ms/MB", "programs ms/MB", "passed");
    for (const auto &kind : kinds) {
        Links links(kManyLinks, kind.layout, kind.carriers);
        const Outcome outcome = PairEach(links, kManySeconds);
        const double carried = outcome.megabytes; // the good blocks: what arrived
        const double per_megabyte = carried > 0 ? outcome.bench_cpu / carried * 1000 : -1;
        printf("  %-44s %8zu %10.1f %11.2f %10.2f %14.2f  %zu\n", LayoutName(kind.layout),
               kind.carriers, carried, outcome.bench_cpu, per_megabyte,
               outcome.CpuPerMegabyte() * 1000, outcome.Passed());
        AddRow({"bench CPU a MB carried", "bench", per_megabyte, -1, "ms",
                std::string(LayoutName(kind.layout)) + "; " + std::to_string(kind.carriers) +
                    " carrying threads; " + Fixed(carried, 0) + " MB under " +
                    std::to_string(kManyLinks) + " pairs"});
    }
}

void ManyPorts() {
    Outcome many;
    Outcome pairs;
    Outcome alone;
    {
        Links links(kManyLinks, Layout::kShared, kManyCarriers);
        many = OneProcessEach(links, kManySeconds);
    }
    {
        Links links(kManyLinks, Layout::kShared, kManyCarriers);
        pairs = PairEach(links, kManySeconds);
    }
    {
        Links links(1, Layout::kShared, 1);
        alone = PairEach(links, kManySeconds);
    }
    printf("\nmany ports: %zu links (%s; %zu carrying threads), the senders for %d s\n", kManyLinks,
           LayoutName(Layout::kShared), kManyCarriers, kManySeconds);
    PrintHeading();
    PrintOutcome("one process each", many);
    PrintOutcome("a pair a link", pairs);
    PrintOutcome("one pair alone", alone);
    printf("  %-18s %24s %24s\n", "CPU ms a MB", "wiretalk user + system",
           "wirelisten user + system");
    PrintShares("one process each", many);
    PrintShares("a pair a link", pairs);
    PrintShares("one pair alone", alone);
    const double ratio = many.CpuPerMegabyte() / pairs.CpuPerMegabyte();
    const double alone_ratio = many.CpuPerMegabyte() / alone.CpuPerMegabyte();
    printf("  CPU a MB, one process each over a pair a link: %.2f (bound: %.1f at most): %s; "
           "over one pair alone: %.2f: %s\n",
           ratio, kCpuBound, Within(ratio > 0 && ratio <= kCpuBound).c_str(), alone_ratio,
           Within(alone_ratio > 0 && alone_ratio <= kCpuBound).c_str());
    printf("  slowest port over fastest: %.2f (bound: %.1f or more): %s; a pair a link: %.2f\n",
           many.Evenness(), kEvenBound, Within(many.Evenness() >= kEvenBound).c_str(),
           pairs.Evenness());
    printf("  %-6s %16s %-8s %16s %-8s\n", "port", "one process each", "verdict", "a pair a link",
           "verdict");
    const size_t rows = std::max(many.ports.size(), pairs.ports.size());
    const PortSummary none;
    for (size_t i = 0; i < rows; ++i) {
        const PortSummary &one = i < many.ports.size() ? many.ports[i] : none;
        const PortSummary &pair = i < pairs.ports.size() ? pairs.ports[i] : none;
        printf("  %-6s %12.0f B/s %-8s %12.0f B/s %-8s\n",
               (one.port.empty() ? pair.port : one.port).c_str(), one.rate, one.verdict.c_str(),
               pair.rate, pair.verdict.c_str());
    }

    const std::string beside = "beside: " + std::to_string(kManyLinks) + " pairs";
    AddRow(
        {"many ports, MB moved", "both", many.megabytes, pairs.megabytes, "MB",
         std::to_string(kManyLinks) + " ports, " + std::to_string(kManySeconds) + " s; " + beside});
    AddRow({"many ports, CPU seconds", "wiretalk", many.talk_cpu, pairs.talk_cpu, "s", beside});
    AddRow(
        {"many ports, CPU seconds", "wirelisten", many.listen_cpu, pairs.listen_cpu, "s", beside});
    AddRow({"many ports, CPU a MB", "both", many.CpuPerMegabyte() * 1000,
            pairs.CpuPerMegabyte() * 1000, "ms",
            beside + "; bound: " + Fixed(kCpuBound, 1) +
                " x: " + Within(ratio > 0 && ratio <= kCpuBound)});
    AddRow({"many ports, CPU a MB", "both", many.CpuPerMegabyte() * 1000,
            alone.CpuPerMegabyte() * 1000, "ms",
            "beside: one pair alone; bound: " + Fixed(kCpuBound, 1) +
                " x: " + Within(alone_ratio > 0 && alone_ratio <= kCpuBound)});
    AddRow({"many ports, slowest / fastest port", "wirelisten", many.Evenness(), pairs.Evenness(),
            "",
            beside + "; bound: " + Fixed(kEvenBound, 1) +
                " or more: " + Within(many.Evenness() >= kEvenBound)});
    AddRow({"many ports, ports passed", "wirelisten", static_cast<double>(many.Passed()),
            static_cast<double>(pairs.Passed()), "",
            "of " + std::to_string(kManyLinks) + "; " + beside});
}

void Soak(int minutes) {
    const int seconds = minutes * 60;
    Links links(kSoakLinks, Layout::kShared, kSoakCarriers);
    std::vector<std::string> senders;
    auto listener = StartListener(links, seconds, &senders);
    if (!Ready(links, "listen", links.count())) {
        fprintf(stderr, "soak: the receiver did not wait on every port: %s\n",
                ReadFile(links.dir().File("listen.err")).c_str());
        return;
    }
    auto talker = Start(links, WIRETALK_BENCH, "talk", TestArgs(seconds, senders));

    // Each program's sizes, once a second while it runs: at the first sample past a
    // minute, and the last one before it ended.
    struct Sizes {
        long peak_at_minute = -1;
        long resident_at_minute = -1;
        long peak = -1;
        long resident = -1;
    };
    Sizes sizes[2];
    Process *programs[2] = {talker.get(), listener.get()};
    const auto start = Clock::now();
    while (!(programs[0]->Ended() && programs[1]->Ended())) {
        const bool past_minute = Clock::now() - start >= std::chrono::seconds(60);
        for (int i = 0; i < 2; ++i) {
            const std::string status = "/proc/" + std::to_string(programs[i]->pid()) + "/status";
            const long peak = StatusKb(status, "VmHWM");
            const long resident = StatusKb(status, "VmRSS");
            if (programs[i]->Ended() || peak <= 0) {
                continue; // ended: a zombie has no sizes
            }
            sizes[i].peak = peak;
            sizes[i].resident = resident;
            if (past_minute && sizes[i].peak_at_minute < 0) {
                sizes[i].peak_at_minute = peak;
                sizes[i].resident_at_minute = resident;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const std::string statuses =
        std::to_string(talker->Wait()) + ", " + std::to_string(listener->Wait());
    std::string total = "no total line";
    double passed = 0;
    double megabytes = 0;
    for (const PortSummary &summary : Summaries(links.dir().File("listen.out"))) {
        passed += summary.verdict == "pass";
        megabytes += summary.good * kBlockBytes / 1e6;
    }
    {
        std::ifstream in(links.dir().File("listen.out"));
        for (std::string line; std::getline(in, line);) {
            if (line.find("\"event\": \"total\"") != std::string::npos) {
                total = "total: " + Text(line, "verdict");
                passed = Number(line, "passed");
            }
        }
    }
    const std::string later = std::to_string(minutes) + " min";
    printf("\nsoak: %zu links (%s), the sender for %s\n", kSoakLinks, LayoutName(Layout::kShared),
           later.c_str());
    printf("  %-12s %16s %16s %16s %16s\n", "program", "VmHWM at 1 min",
           ("VmHWM at " + later).c_str(), "VmRSS at 1 min", ("VmRSS at " + later).c_str());
    const char *names[2] = {"wiretalk", "wirelisten"};
    for (int i = 0; i < 2; ++i) {
        printf("  %-12s %13ld kB %13ld kB %13ld kB %13ld kB\n", names[i], sizes[i].peak_at_minute,
               sizes[i].peak, sizes[i].resident_at_minute, sizes[i].resident);
    }
    printf("  %s, %.0f of %zu ports passed, %.0f MB moved; statuses (talk, listen): %s\n",
           total.c_str(), passed, kSoakLinks, megabytes, statuses.c_str());
    const std::string note = std::to_string(kSoakLinks) + " ports; " + total + ", " +
                             Fixed(passed, 0) + " passed; beside: the peak at 1 min";
    for (int i = 0; i < 2; ++i) {
        AddRow({"soak, peak resident size, " + later, names[i], static_cast<double>(sizes[i].peak),
                static_cast<double>(sizes[i].peak_at_minute), "kB", note});
    }
}

} // namespace wirebench
