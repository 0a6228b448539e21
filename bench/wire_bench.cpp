// SPDX-License-Identifier: MIT
// wire_bench - what wirelisten and wiretalk cost, each beside cat doing the same job
// on the same kind of pseudo-terminal cable, in one run. Prints one table.
//
//   idle        wake-ups and CPU time of an idle wirelisten over kIdleSeconds, per hour
//   latency     one byte at the far end until it can be read from the program's output;
//               one key typed on wiretalk --terminal's console until it can be read at
//               the far end of its port, beside picocom
//   throughput  bytes a second printed (also as -x rows, -t lines and lines that --eol any
//               ends, stamped by --stamp delta), blocks a second put on the wire, and
//               bytes a second of a file sent --raw
//   test        the link test (--test): bytes a second wirelisten --test counts of a
//               flood of test blocks, blocks and bytes a second wiretalk --test sends
//   memory      peak and growth of the resident size over a 100,000-line link session
//   heap        allocations counted by valgrind, and whose they are
//   remote      latency and the bytes a second printed through ser2net (RFC 2217 on
//               127.0.0.1), beside the same pty read directly
//   many        one wiretalk --test and one wirelisten --test over 64 links, beside a
//               pair of programs a link (many_ports.cpp, with links and the soaks)
//
// Run it through the build: cmake --build build --target bench

#include "bench_rows.h"
#include "many_ports.h"
#include "pty_harness.h"
#include "remote_harness.h"
#include "wire_expect.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

using namespace wiretest;
using namespace wirebench;

namespace {

const int kIdleSeconds = 30;
const int kLatencySamples = 500;
const size_t kThroughputBytes = 4 << 20;
const int kThroughputBlocks = 50000;
const int kMemoryLines = 100000;
const int kMemoryEarlyLines = 1000;
const double kLineBytesPerSecond = 480; // 4800 baud, 10 bits a byte
const int kTestBlocks = 50000;
const size_t kTestBlockBytes = 100;
const double kFastLineBytesPerSecond = 1.2e6; // 12 Mbaud, 10 bits a byte
const std::string kCat = "/bin/cat";

std::vector<Row> rows;

} // namespace

namespace wirebench {

void AddRow(const Row &row) {
    rows.push_back(row);
}

std::string Fixed(double value, int digits) {
    if (value == static_cast<double>(static_cast<long>(value))) {
        digits = 0;
    }
    char text[64];
    snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

} // namespace wirebench

namespace {

// ---- /proc readings -------------------------------------------------------------------

long StatusField(const std::string &path, const std::string &key) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) {
            return std::stol(line.substr(key.size() + 1));
        }
    }
    return 0;
}

// Context switches of every thread of pid: one for each time a thread went to sleep and
// was woken again.
long WakeUps(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    long total = 0;
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return 0;
    }
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::string status = tasks + "/" + entry->d_name + "/status";
        total += StatusField(status, "voluntary_ctxt_switches") +
                 StatusField(status, "nonvoluntary_ctxt_switches");
    }
    closedir(dir);
    return total;
}

double CpuSeconds(pid_t pid) {
    return static_cast<double>(CpuTicks(pid)) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long ResidentKb(pid_t pid, const char *key) {
    return StatusField("/proc/" + std::to_string(pid) + "/status", key);
}

// ---- the programs and their reference -------------------------------------------------

void WaitStartup(Process &listener, milliseconds deadline = kDeadline) {
    // The start-up output holds two banners (its descriptor is not always 3 here: under
    // valgrind, the log file has one).
    listener.ReadOutputUntil(
        [](const std::string &out) {
            size_t first = out.find(kBanner);
            return first != std::string::npos && out.find(kBanner, first + 1) != std::string::npos;
        },
        deadline);
}

// A program on one cable: wirelisten reading it (with options), or cat reading it (cat
// FILE) the way a person would check a port by hand.
// Through a device server: wirelisten reading the cable through ser2net, with its
// default character delay or without.
enum class Served { kDirect, kCharDelay, kNoCharDelay };
struct Reader {
    ScratchDir dir;
    PtyCable cable;
    std::unique_ptr<Ser2net> server;
    std::unique_ptr<Process> process;

    explicit Reader(bool listener, const std::vector<std::string> &listener_options = {},
                    Served through = Served::kDirect) {
        cable.LinkAs(dir.File(listener ? "ttyS1" : "port"));
        Process::Options options;
        options.cwd = dir.path();
        options.input_pipe = false;
        if (listener) {
            options.args = listener_options;
            if (through != Served::kDirect) {
                Ser2net::Line served{&cable};
                served.char_delay = through == Served::kCharDelay;
                server = std::make_unique<Ser2net>(dir, std::vector<Ser2net::Line>{served});
                options.args.push_back(server->Url());
            }
            process = std::make_unique<Process>(WIRELISTEN_BENCH, options);
            WaitStartup(*process);
        } else {
            options.args = {"port"};
            process = std::make_unique<Process>(kCat, options);
        }
        std::this_thread::sleep_for(milliseconds(200));
    }
};

void Idle() {
    Reader listener(true);
    Reader cat(false);
    std::this_thread::sleep_for(milliseconds(1000));
    long wakes[2] = {WakeUps(listener.process->pid()), WakeUps(cat.process->pid())};
    double cpu[2] = {CpuSeconds(listener.process->pid()), CpuSeconds(cat.process->pid())};
    listener.process->ReadOutputFor(std::chrono::seconds(kIdleSeconds));
    double per_hour = 3600.0 / kIdleSeconds;
    rows.push_back({"idle wake-ups per hour", "wirelisten",
                    (WakeUps(listener.process->pid()) - wakes[0]) * per_hour,
                    (WakeUps(cat.process->pid()) - wakes[1]) * per_hour, "",
                    "limit: 360 (one per 10 s)"});
    rows.push_back({"idle CPU seconds per hour", "wirelisten",
                    (CpuSeconds(listener.process->pid()) - cpu[0]) * per_hour,
                    (CpuSeconds(cat.process->pid()) - cpu[1]) * per_hour, "s",
                    "over " + std::to_string(kIdleSeconds) + " s, 10 ms ticks"});
}

// Microseconds from one byte written at the far end until it is in the reader's output.
std::vector<double> Latencies(Reader &reader) {
    std::vector<double> samples;
    size_t seen = 0;
    for (int i = 0; i < kLatencySamples; ++i) {
        auto start = Clock::now();
        reader.cable.Write("x");
        reader.process->ReadOutputUntil([&](const std::string &out) {
            size_t at = out.find('x', seen);
            if (at == std::string::npos) {
                return false;
            }
            seen = at + 1;
            return true;
        });
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        reader.process->ReadOutputFor(milliseconds(2));
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

// A terminal program on a port, as a person runs it: in a session of its own (setsid -c)
// whose controlling terminal, its standard input, output and error, is a console of its
// own, another pseudo-terminal, whose master plays the keyboard. (picocom ends its whole
// process group on a signal.)
struct Terminal {
    ScratchDir dir;
    PtyCable port;
    PtyCable console;
    std::unique_ptr<Process> process;

    Terminal(const std::string &exe, const std::vector<std::string> &args) {
        port.LinkAs(dir.File("ttyS0"));
        Process::Options options;
        options.cwd = dir.path();
        options.input_pipe = false;
        options.input_file = console.slave_name();
        options.output_file = console.slave_name();
        options.error_file = console.slave_name();
        options.args = {"-c", exe};
        options.args.insert(options.args.end(), args.begin(), args.end());
        process = std::make_unique<Process>("setsid", options);
        // Ready once a key reaches the port: the console is raw by then.
        for (int i = 0; i < 100 && port.ReadAvailable(1, milliseconds(100)).empty(); ++i) {
            console.Write("x");
        }
        port.Drain(milliseconds(200));
        console.Drain(milliseconds(10));
    }
};

// Microseconds from one key typed on the console until it can be read at the far end of
// the port.
std::vector<double> KeyLatencies(Terminal &terminal) {
    std::vector<double> samples;
    for (int i = 0; i < kLatencySamples; ++i) {
        auto start = Clock::now();
        terminal.console.Write("x");
        if (terminal.port.Read(1).empty()) {
            fprintf(stderr, "key to port: a key never arrived\n");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        std::this_thread::sleep_for(milliseconds(2));
    }
    std::sort(samples.begin(), samples.end());
    return samples;
}

// wiretalk --terminal beside picocom, quiet and without a lock file, each on a console
// of its own.
void KeyLatency() {
    if (FindProgram("picocom").empty() || FindProgram("setsid").empty()) {
        fprintf(stderr, "latency: picocom or setsid is not installed (apt-get install "
                        "picocom util-linux)\n");
        return;
    }
    Terminal ours(WIRETALK_BENCH, {"-T"});
    const std::vector<double> ours_samples = KeyLatencies(ours);
    Terminal theirs("picocom", {"-q", "--nolock", "ttyS0"});
    const std::vector<double> theirs_samples = KeyLatencies(theirs);
    if (ours_samples.empty() || theirs_samples.empty()) {
        return;
    }
    auto at = [](const std::vector<double> &v, double q) {
        return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
    };
    const std::string note = std::to_string(kLatencySamples) + " keys; beside: picocom";
    rows.push_back({"key to port, median", "wiretalk", at(ours_samples, 0.5),
                    at(theirs_samples, 0.5), "us", note});
    rows.push_back({"key to port, 99th percentile", "wiretalk", at(ours_samples, 0.99),
                    at(theirs_samples, 0.99), "us", note});
}

void Latency() {
    Reader listener(true);
    Reader cat(false);
    std::vector<double> ours = Latencies(listener);
    std::vector<double> theirs = Latencies(cat);
    auto at = [](const std::vector<double> &v, double q) {
        return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
    };
    std::string note = std::to_string(kLatencySamples) + " bytes, output through a pipe";
    rows.push_back({"latency, median", "wirelisten", at(ours, 0.5), at(theirs, 0.5), "us", note});
    rows.push_back(
        {"latency, 99th percentile", "wirelisten", at(ours, 0.99), at(theirs, 0.99), "us", note});
    KeyLatency();
}

// A stream of letters, 'a' to 'z' over and over, with a newline after every line_bytes
// - 1 of them (none when line_bytes is 0).
std::string Letters(size_t line_bytes) {
    std::string stream(kThroughputBytes, 'a');
    for (size_t i = 0; i < stream.size(); ++i) {
        const size_t column = line_bytes != 0 ? i % line_bytes : i;
        stream[i] = line_bytes != 0 && column == line_bytes - 1
                        ? '\n'
                        : static_cast<char>('a' + column % 26);
    }
    return stream;
}

// How many of the stream's bytes the output shows, counted on from scanned: as text
// (the default, -t, and cat), the letters and the newlines that end lines of them, after
// a letter or, where a read ended just before it, after the banner (a banner's own ends
// '=', a time stamp has neither); as hexdump -C rows (-x), the bytes each whole row
// holds, the characters between its bars, the first at column 60.
using Shown = size_t (*)(const std::string &out, size_t &scanned);

size_t TextShown(const std::string &out, size_t &scanned) {
    size_t shown = 0;
    for (; scanned < out.size(); ++scanned) {
        const char c = out[scanned];
        const char before = scanned > 0 ? out[scanned - 1] : '\0';
        shown += (c >= 'a' && c <= 'z') ||
                 (c == '\n' && ((before >= 'a' && before <= 'z') || before == '\n'));
    }
    return shown;
}

size_t RowsShown(const std::string &out, size_t &scanned) {
    const size_t kBar = 60;
    size_t shown = 0;
    for (size_t end; (end = out.find('\n', scanned)) != std::string::npos; scanned = end + 1) {
        const size_t length = end - scanned;
        if (length > kBar + 1 && out[scanned + kBar] == '|' && out[end - 1] == '|') {
            shown += length - kBar - 2;
        }
    }
    return shown;
}

// Bytes a second the reader shows of a stream written at the far end as fast as the
// cable takes it.
double ShowRate(Reader &reader, const std::string &stream, Shown shown) {
    auto start = Clock::now();
    std::thread writer([&] { reader.cable.Write(stream); });
    size_t count = 0;
    size_t scanned = 0;
    reader.process->ReadOutputUntil(
        [&](const std::string &out) {
            count += shown(out, scanned);
            return count >= stream.size();
        },
        std::chrono::seconds(120));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    writer.join();
    return static_cast<double>(count) / seconds;
}

// Seconds until all bytes of the program's blocks have been read at the far end; what
// arrived in *arrived, where given.
double SendTime(const std::string &exe, const std::vector<std::string> &args,
                const std::string &input, size_t bytes, std::string *arrived = nullptr) {
    ScratchDir dir;
    PtyCable cable;
    cable.LinkAs(dir.File("ttyS0"));
    { std::ofstream(dir.File("input"), std::ios::binary) << input; }
    Process::Options options;
    options.cwd = dir.path();
    options.input_pipe = false;
    options.input_file = dir.File("input");
    options.output_file = "/dev/null";
    options.args = args;
    auto start = Clock::now();
    Process sender(exe, options);
    std::string got = cable.Read(bytes, std::chrono::seconds(120));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender.Wait();
    if (got.size() != bytes) {
        fprintf(stderr, "%s: %zu of %zu bytes arrived\n", exe.c_str(), got.size(), bytes);
    }
    if (arrived != nullptr) {
        *arrived = got;
    }
    return seconds;
}

void Throughput() {
    // wirelisten as it shows the stream by default and with -x and -t, each beside cat
    // moving the same stream; the note after the rate names the stream where it has lines.
    const struct {
        const char *measure;
        std::vector<std::string> options;
        Shown shown;
        size_t line_bytes;
        const char *stream;
    } views[] = {
        {"throughput, bytes printed", {}, TextShown, 0, ""},
        {"throughput, bytes shown, -x", {"-x"}, RowsShown, 0, ""},
        {"throughput, bytes shown, -t", {"-t"}, TextShown, 64, "; 64-byte lines"},
        {"throughput, shown, --eol any, delta",
         {"--eol", "any", "--stamp", "delta"},
         TextShown,
         64,
         "; 64-byte lines"},
    };
    for (const auto &view : views) {
        const std::string stream = Letters(view.line_bytes);
        Reader listener(true, view.options);
        Reader cat(false);
        double ours = ShowRate(listener, stream, view.shown);
        double theirs = ShowRate(cat, stream, TextShown);
        rows.push_back(
            {view.measure, "wirelisten", ours, theirs, "B/s",
             Fixed(ours / kLineBytesPerSecond, 0) + " x a 4800-baud line" + view.stream});
    }
    std::string lines;
    std::string blocks;
    for (int i = 0; i < kThroughputBlocks; ++i) {
        std::string text = "line " + std::to_string(i) + "\n";
        lines += text;
        text.resize(100, '\0');
        blocks += text;
    }
    double ours = SendTime(WIRETALK_BENCH, {}, lines, blocks.size());
    double theirs = SendTime("/bin/sh", {"-c", "exec cat input > ttyS0"}, blocks, blocks.size());
    double ours_rate = kThroughputBlocks / ours;
    rows.push_back({"throughput, blocks sent", "wiretalk", ours_rate, kThroughputBlocks / theirs,
                    "blocks/s",
                    Fixed(ours_rate * 100 / kLineBytesPerSecond, 0) + " x a 4800-baud line"});
    // The same bytes as a file sent exactly (--raw), beside cat.
    const double bytes = static_cast<double>(blocks.size());
    const double raw_rate = bytes / SendTime(WIRETALK_BENCH, {"--raw"}, blocks, blocks.size());
    rows.push_back({"throughput, bytes sent, --raw", "wiretalk", raw_rate, bytes / theirs, "B/s",
                    Fixed(raw_rate / kLineBytesPerSecond, 0) + " x a 4800-baud line"});
}

// ---- a port on another machine ---------------------------------------------------------

// wirelisten on a pty through ser2net, beside wirelisten on the same kind of pty read
// directly: the latency of one byte and the bytes a second it prints, with ser2net's
// default wait of a few characters' time before it sends what came, and without.
void Remote() {
    if (!HaveSer2net()) {
        fprintf(stderr, "remote: ser2net is not installed (apt-get install ser2net)\n");
        return;
    }
    const std::vector<std::string> line = {"-b", "115200"};
    Reader direct(true, line);
    const std::vector<double> theirs = Latencies(direct);
    const std::string stream = Letters(0);
    const double direct_rate = ShowRate(direct, stream, TextShown);
    auto at = [](const std::vector<double> &v, double q) {
        return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
    };
    for (const bool char_delay : {true, false}) {
        Reader served(true, line, char_delay ? Served::kCharDelay : Served::kNoCharDelay);
        const std::vector<double> ours = Latencies(served);
        const std::string beside =
            std::string(char_delay ? "" : "chardelay: false; ") + "beside: the pty read directly";
        const std::string note = std::to_string(kLatencySamples) + " bytes; " + beside;
        rows.push_back({"latency via ser2net, median", "wirelisten", at(ours, 0.5), at(theirs, 0.5),
                        "us", note});
        rows.push_back({"latency via ser2net, 99th pct", "wirelisten", at(ours, 0.99),
                        at(theirs, 0.99), "us", note});
        const double served_rate = ShowRate(served, stream, TextShown);
        rows.push_back(
            {"receive ceiling via ser2net", "wirelisten", served_rate, direct_rate, "B/s",
             Fixed(served_rate / kFastLineBytesPerSecond, 1) + " x a 12-Mbaud line; " + beside});
    }
}

// ---- the link test ---------------------------------------------------------------------

// Every byte of the output, counted on from scanned (cat's copy of a stream of blocks).
size_t BytesShown(const std::string &out, size_t &scanned) {
    const size_t shown = out.size() - scanned;
    scanned = out.size();
    return shown;
}

// The number at key in a JSON report line; -1 where the line has none.
double JsonField(const std::string &json, const std::string &key) {
    std::smatch match;
    if (!std::regex_search(json, match, std::regex("\"" + key + "\": (-?[0-9][-+.0-9eE]*)"))) {
        return -1;
    }
    return std::stod(match[1]);
}

// The summary wirelisten --test --json gives for blocks written at the far end of its
// port as fast as the cable takes them.
std::string TestSummary(const std::string &blocks) {
    ScratchDir dir;
    PtyCable cable;
    cable.LinkAs(dir.File("ttyS1"));
    Process::Options options;
    options.cwd = dir.path();
    options.input_pipe = false;
    options.error_file = dir.File("errors");
    options.args = {"--test", "--json"};
    Process listener(WIRELISTEN_BENCH, options);
    // It flushes its port's input as it opens it: nothing is written before it waits.
    for (auto until = Clock::now() + kDeadline;
         ReadFile(dir.File("errors")).find("waiting for test blocks") == std::string::npos &&
         Clock::now() < until;) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    std::thread writer([&] { cable.Write(blocks); });
    std::string summary;
    listener.ReadOutputUntil(
        [&](const std::string &out) {
            const size_t at = out.find("\"event\": \"summary\"");
            if (at == std::string::npos || out.find('\n', at) == std::string::npos) {
                return false;
            }
            summary = out.substr(at, out.find('\n', at) - at);
            return true;
        },
        std::chrono::seconds(120));
    writer.join();
    listener.Wait();
    return summary;
}

// wiretalk --test into a pty read as fast as it goes, beside cat copying the same blocks
// from a file; wirelisten --test counting those blocks as fast as a pty gives them,
// beside cat copying them from a pty. The rates stand beside the fastest line the test
// is for.
void LinkTest() {
    const size_t bytes = (kTestBlocks + 1) * kTestBlockBytes; // the end block too
    std::string blocks;
    const double ours = SendTime(WIRETALK_BENCH, {"--test", "--count", std::to_string(kTestBlocks)},
                                 "", bytes, &blocks);
    const double theirs =
        SendTime("/bin/sh", {"-c", "exec cat input > ttyS0"}, blocks, blocks.size());
    const double sent = static_cast<double>(bytes) / ours;
    const std::string fast = " x a 12-Mbaud line (1.2 MB/s)";
    rows.push_back({"test blocks sent, --test", "wiretalk", (kTestBlocks + 1) / ours,
                    (kTestBlocks + 1) / theirs, "blocks/s",
                    std::to_string(kTestBlocks + 1) + " blocks, the end block among them"});
    rows.push_back({"test bytes sent, --test", "wiretalk", sent,
                    static_cast<double>(blocks.size()) / theirs, "B/s",
                    Fixed(sent / kFastLineBytesPerSecond, 1) + fast});

    const std::string summary = TestSummary(blocks);
    const double counted = JsonField(summary, "bytes_per_second");
    Reader cat(false);
    const double copied = ShowRate(cat, blocks, BytesShown);
    std::string note = Fixed(counted / kFastLineBytesPerSecond, 1) + fast;
    if (JsonField(summary, "good") != kTestBlocks ||
        summary.find("\"verdict\": \"pass\"") == std::string::npos) {
        note += "; not all counted good: " + summary;
    }
    rows.push_back({"test bytes counted, --test", "wirelisten", counted, copied, "B/s", note});
}

// Resident sizes of one program over a long session.
struct Memory {
    long early = 0;
    long late = 0;
    long peak = 0;
};

Memory Sample(pid_t pid, Memory memory, bool early) {
    (early ? memory.early : memory.late) = ResidentKb(pid, "VmRSS");
    memory.peak = ResidentKb(pid, "VmHWM");
    return memory;
}

void MemoryUse() {
    TwoPorts ports;
    auto &[dir, talk_cable, listen_cable] = ports;
    std::string lines;
    for (int i = 0; i < kMemoryLines; ++i) {
        lines += "line " + std::to_string(i) + "\n";
    }

    Process::Options options;
    options.cwd = dir.path();
    options.input_pipe = false;
    Process listener(WIRELISTEN_BENCH, options);
    WaitStartup(listener);
    options.input_pipe = true; // kept open until the last sample
    options.output_file = "/dev/null";
    Process talker(WIRETALK_BENCH, options);
    WireCarrier wire(talk_cable, listen_cable, 0);
    std::thread feeder([&] { talker.WriteInput(lines); });

    // Every newline but those ending a banner ('=') or a timeout line ('t') ends a line
    // that came over the link (those lines end in a digit).
    long received = 0;
    size_t scanned = 1;
    auto count_to = [&](long target) {
        listener.ReadOutputUntil(
            [&](const std::string &out) {
                for (; scanned < out.size(); ++scanned) {
                    received +=
                        out[scanned] == '\n' && out[scanned - 1] != '=' && out[scanned - 1] != 't';
                }
                return received >= target;
            },
            std::chrono::seconds(120));
    };
    Memory listen_memory;
    Memory talk_memory;
    count_to(kMemoryEarlyLines);
    listen_memory = Sample(listener.pid(), listen_memory, true);
    talk_memory = Sample(talker.pid(), talk_memory, true);
    count_to(kMemoryLines);
    feeder.join();
    listen_memory = Sample(listener.pid(), listen_memory, false);
    talk_memory = Sample(talker.pid(), talk_memory, false);
    talker.CloseInput();
    talker.Wait();
    if (received < kMemoryLines) {
        fprintf(stderr, "memory: only %ld lines arrived\n", received);
    }

    // cat moving the same bytes from a port into a pipe.
    Reader cat(false);
    Memory cat_memory;
    std::string head = lines.substr(0, lines.find("line 1000\n"));
    cat.cable.Write(head);
    cat.process->ReadOutputUntil([&](const std::string &out) { return out.size() >= head.size(); });
    cat_memory = Sample(cat.process->pid(), cat_memory, true);
    std::thread writer([&] { cat.cable.Write(lines.substr(head.size())); });
    cat.process->ReadOutputUntil([&](const std::string &out) { return out.size() >= lines.size(); },
                                 std::chrono::seconds(120));
    writer.join();
    cat_memory = Sample(cat.process->pid(), cat_memory, false);

    std::string note = std::to_string(kMemoryLines) + " lines through the link; limit: 1.05 x cat";
    rows.push_back({"peak resident size", "wirelisten", static_cast<double>(listen_memory.peak),
                    static_cast<double>(cat_memory.peak), "kB", note});
    rows.push_back({"peak resident size", "wiretalk", static_cast<double>(talk_memory.peak),
                    static_cast<double>(cat_memory.peak), "kB", note});
    rows.push_back({"resident growth, line 1,000 to end", "wirelisten",
                    static_cast<double>(listen_memory.late - listen_memory.early),
                    static_cast<double>(cat_memory.late - cat_memory.early), "kB", ""});
    rows.push_back({"resident growth, line 1,000 to end", "wiretalk",
                    static_cast<double>(talk_memory.late - talk_memory.early),
                    static_cast<double>(cat_memory.late - cat_memory.early), "kB", ""});
}

// ---- heap, counted by valgrind ----------------------------------------------------------

struct HeapCount {
    long allocs = -1;
    long bytes = 0;
    std::string sites; // who asked for each block still held at exit
    bool own = false;  // any of them asked for by the programs' own code
};

HeapCount ParseValgrind(const std::string &log) {
    HeapCount count;
    std::smatch match;
    static const std::regex total(
        "total heap usage: ([0-9,]+) allocs, [0-9,]+ frees, ([0-9,]+) bytes");
    if (std::regex_search(log, match, total)) {
        auto number = [](std::string text) {
            text.erase(std::remove(text.begin(), text.end(), ','), text.end());
            return std::stol(text);
        };
        count.allocs = number(match[1]);
        count.bytes = number(match[2]);
    }
    // Each loss record: the allocator, then its callers. The first caller is the owner.
    std::istringstream lines(log);
    bool in_record = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("in loss record") != std::string::npos) {
            in_record = true;
            continue;
        }
        if (!in_record) {
            continue;
        }
        static const std::regex frame("by 0x[0-9A-F]+: ([^ ]+) \\(([^)]*)\\)");
        if (std::regex_search(line, match, frame)) {
            std::string function = match[1];
            std::string where = match[2];
            if (function == "malloc" || function == "calloc" || function == "realloc") {
                continue; // glibc's own wrapper of the allocator
            }
            bool own = where.find("wirelisten.cpp") != std::string::npos ||
                       where.find("wiretalk.cpp") != std::string::npos ||
                       where.find("serial_line.cpp") != std::string::npos;
            count.own = count.own || own;
            std::string owner = function == "_IO_file_doallocate" ? "stdio buffer"
                                : function == "allocate_dtv"      ? "thread TLS"
                                                                  : function;
            if (count.sites.find(owner) == std::string::npos) {
                count.sites += (count.sites.empty() ? "" : ", ") + owner;
            }
            in_record = false;
        }
    }
    return count;
}

enum class Role { kSender, kListener, kCat };

// One short session of a program under valgrind: wiretalk sends 1,000 lines from a file;
// wirelisten, or cat reading its port, takes in 100 lines and ends as the cable is pulled.
HeapCount Valgrind(Role role) {
    ScratchDir dir;
    PtyCable cable;
    cable.LinkAs(dir.File(role == Role::kSender     ? "ttyS0"
                          : role == Role::kListener ? "ttyS1"
                                                    : "port"));
    std::string lines;
    for (int i = 0; i < 1000; ++i) {
        lines += "line " + std::to_string(i) + "\n";
    }
    { std::ofstream(dir.File("input"), std::ios::binary) << lines; }
    Process::Options options;
    options.cwd = dir.path();
    options.input_pipe = false;
    options.wrap = false;
    // Without freeing the C runtime's buffers at exit, every block is still held then
    // and shows in the leak report with the code that asked for it.
    options.args = {"--leak-check=full", "--run-libc-freeres=no", "--run-cxx-freeres=no",
                    "--show-leak-kinds=all", "--log-file=" + dir.File("valgrind.log")};
    switch (role) {
    case Role::kSender:
        options.args.push_back(WIRETALK_BENCH);
        options.input_file = dir.File("input");
        options.output_file = "/dev/null";
        break;
    case Role::kListener:
        options.args.push_back(WIRELISTEN_BENCH);
        break;
    case Role::kCat:
        options.args.push_back(kCat);
        options.args.push_back("port");
        break;
    }
    Process process("valgrind", options);
    if (role == Role::kSender) {
        cable.Read(1000 * 100, std::chrono::seconds(60));
        cable.Drain(milliseconds(500));
    } else {
        if (role == Role::kListener) {
            WaitStartup(process, std::chrono::seconds(60));
        } else {
            std::this_thread::sleep_for(milliseconds(1500)); // cat says nothing on start
        }
        for (int i = 0; i < 100; ++i) {
            cable.Write("line " + std::to_string(i) + "\n");
            std::this_thread::sleep_for(milliseconds(1));
        }
        process.ReadOutputUntil(
            [](const std::string &out) {
                return Received(out).find("line 99\n") != std::string::npos;
            },
            std::chrono::seconds(60));
        cable.CloseFar(); // wirelisten ends with "read error", cat with EIO
    }
    process.Wait(std::chrono::seconds(60));
    return ParseValgrind(ReadFile(dir.File("valgrind.log")));
}

void Heap() {
    if (system("valgrind --version > /dev/null 2>&1") != 0) {
        rows.push_back({"heap allocations", "both", -1, -1, "", "valgrind not found"});
        return;
    }
    HeapCount cat = Valgrind(Role::kCat);
    for (Role role : {Role::kSender, Role::kListener}) {
        HeapCount count = Valgrind(role);
        rows.push_back({"heap allocations, whole process",
                        role == Role::kSender ? "wiretalk" : "wirelisten",
                        static_cast<double>(count.allocs), static_cast<double>(cat.allocs), "",
                        std::to_string(count.bytes) + " B (limit: 32768 B); own code: " +
                            (count.own ? "YES" : "none") + "; by: " + count.sites});
    }
    rows.push_back({"heap allocations, whole process", "cat", static_cast<double>(cat.allocs), -1,
                    "", std::to_string(cat.bytes) + " B; by: " + cat.sites});
}

void PrintTable() {
    printf("\n%-36s %-11s %14s %14s %8s  %s\n", "measure", "program", "figure", "cat", "ratio",
           "note");
    for (const Row &row : rows) {
        std::string figure = row.figure < 0 ? "-" : Fixed(row.figure, row.figure < 100 ? 2 : 0);
        std::string reference =
            row.reference < 0 ? "-" : Fixed(row.reference, row.reference < 100 ? 2 : 0);
        std::string ratio =
            row.reference > 0 && row.figure >= 0 ? Fixed(row.figure / row.reference, 2) : "-";
        printf("%-36s %-11s %14s %14s %8s  %s\n", row.measure.c_str(), row.program.c_str(),
               (figure + (row.unit.empty() ? "" : " " + row.unit)).c_str(),
               (reference + (row.unit.empty() || row.reference < 0 ? "" : " " + row.unit)).c_str(),
               ratio.c_str(), row.note.c_str());
    }
}

} // namespace

// With arguments, only the measures named (idle, latency, throughput, test, memory, heap,
// remote, many, links, soak, soak-30). Without, all but links and the soaks, which take
// minutes: soak runs 3 minutes, soak-30 half an hour.
int main(int argc, char **argv) {
    const std::vector<std::string> chosen(argv + 1, argv + argc);
    const struct {
        const char *name;
        void (*run)();
        bool named_only;
    } measures[] = {{"idle", Idle, false},
                    {"latency", Latency, false},
                    {"throughput", Throughput, false},
                    {"test", LinkTest, false},
                    {"memory", MemoryUse, false},
                    {"heap", Heap, false},
                    {"remote", Remote, false},
                    {"many", ManyPorts, false},
                    {"links", LinkCost, true},
                    {"soak", [] { Soak(3); }, true},
                    {"soak-30", [] { Soak(30); }, true}};
    for (const auto &measure : measures) {
        if (chosen.empty()
                ? !measure.named_only
                : std::find(chosen.begin(), chosen.end(), measure.name) != chosen.end()) {
            fprintf(stderr, "%s...\n", measure.name);
            measure.run();
        }
    }
    PrintTable();
    return 0;
}
