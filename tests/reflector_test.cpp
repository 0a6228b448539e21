// SPDX-License-Identifier: MIT
// wirelisten --reflect when its write-back cannot keep up: on the README's socat pair at
// full speed, where the sender never reads what comes back, and held by a far end that
// reads nothing, then stopped with SIGINT. Then the port's whole writes, WriteAll on a
// full pipe and the remote write to a server that suspended it, when a signal comes,
// with and without the stop set.

#include "port/port.h"
#include "port/write_all.h"
#include "pty_harness.h"
#include "remote_harness.h"
#include "wire_expect.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wiretest {
namespace {

// The number after key in text ("key 12" or "\"key\": 12"), or -1 where key is not.
long long NumberAfter(const std::string &text, const std::string &key) {
    const size_t at = text.rfind(key);
    if (at == std::string::npos) {
        return -1;
    }
    size_t digits = at + key.size();
    while (digits < text.size() && (text[digits] == ' ' || text[digits] == ':')) {
        ++digits;
    }
    return strtoll(text.c_str() + digits, nullptr, 10);
}

// The line of text that starts with start, or "".
std::string LineStarting(const std::string &text, const std::string &start) {
    const size_t at = text.find(start);
    if (at == std::string::npos || (at != 0 && text[at - 1] != '\n')) {
        return "";
    }
    return text.substr(at, text.find('\n', at) - at);
}

// The socat command of the README's "Trying it without hardware", its links moved from
// /tmp into dir: its words, without the "&" that sends it to the background.
std::vector<std::string> ReadmeSocat(const std::string &dir) {
    std::ifstream readme(README_FILE);
    std::string line;
    while (std::getline(readme, line)) {
        const size_t at = line.find("socat pty,");
        if (at == std::string::npos) {
            continue;
        }
        std::vector<std::string> words;
        size_t from = at;
        while (from < line.size()) {
            const size_t end = line.find(' ', from);
            const std::string word = line.substr(from, end - from);
            if (!word.empty() && word != "&") {
                words.push_back(word);
            }
            from = end == std::string::npos ? line.size() : end + 1;
        }
        for (std::string &word : words) {
            // From past each replacement: dir may itself be under /tmp.
            for (size_t tmp = word.find("/tmp/"); tmp != std::string::npos;
                 tmp = word.find("/tmp/", tmp + dir.size() + 1)) {
                word.replace(tmp, 5, dir + "/");
            }
        }
        return words;
    }
    return {};
}

bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Starts program in dir with args, its standard error in dir's file error.
std::unique_ptr<Process> StartIn(const ScratchDir &dir, const char *program,
                                 const std::vector<std::string> &args, const std::string &error) {
    Process::Options options;
    options.cwd = dir.path();
    options.input_pipe = false;
    options.error_file = dir.File(error);
    options.args = args;
    return std::make_unique<Process>(program, options);
}

// Waits until the receiver whose standard error is dir's file error waits for blocks.
bool Waiting(const ScratchDir &dir, const std::string &error) {
    return Eventually([&] {
        return ReadFile(dir.File(error)).find("waiting for test blocks") != std::string::npos;
    });
}

// The round trip on the README's pair at full speed: the sender and a receiver share
// ttyV0, the reflector sends every block back from ttyV1. Both directions run full at
// once; the reflector goes on reading while the way back is full, so the run ends, and
// every block the sender sent either came back or is counted as not reflected.
TEST(ReflectorTest, OnTheReadmeSocatPairAtFullSpeedEnds) {
    const std::string socat_path = FindProgram("socat");
    if (socat_path.empty()) {
        GTEST_SKIP() << "socat is not installed";
    }
    ScratchDir dir;
    std::vector<std::string> command = ReadmeSocat(dir.path());
    ASSERT_GE(command.size(), 3u) << "no socat command in " << README_FILE;
    ASSERT_EQ(command[0], "socat");
    Process::Options socat_options;
    socat_options.cwd = dir.path();
    socat_options.input_pipe = false;
    socat_options.wrap = false;
    socat_options.args.assign(command.begin() + 1, command.end());
    Process socat(socat_path, socat_options);
    ASSERT_TRUE(Eventually([&] { return Exists(dir.File("ttyV0")) && Exists(dir.File("ttyV1")); }));

    // Both listeners outlast the sender by far, each ending a second after its end block:
    // once nothing reads ttyV0, socat stops carrying either way, and a sender still
    // draining its port would wait on it.
    auto reflector = StartIn(dir, WIRELISTEN_UNDER_TEST, {"--reflect", "--seconds", "30", "ttyV1"},
                             "reflect.err");
    ASSERT_TRUE(Waiting(dir, "reflect.err")) << ReadFile(dir.File("reflect.err"));
    auto receiver =
        StartIn(dir, WIRELISTEN_UNDER_TEST, {"--test", "--seconds", "30", "ttyV0"}, "listen.err");
    ASSERT_TRUE(Waiting(dir, "listen.err")) << ReadFile(dir.File("listen.err"));
    auto sender =
        StartIn(dir, WIRETALK_UNDER_TEST, {"--test", "--seconds", "3", "ttyV0"}, "talk.err");

    auto summary_of = [](Process &program) {
        program.ReadOutputUntil([](const std::string &out) {
            const size_t at = out.find("summary");
            return at != out.npos && out.find('\n', at) != out.npos;
        });
        return LineStarting(program.output(), "summary");
    };
    const std::string sent = summary_of(*sender);
    EXPECT_EQ(sender->Wait(), 0) << ReadFile(dir.File("talk.err"));
    ASSERT_NE(sent, "") << sender->output();
    const std::string reflected = summary_of(*reflector);
    EXPECT_EQ(reflector->Wait(), 0) << ReadFile(dir.File("reflect.err"));
    ASSERT_NE(reflected, "") << reflector->output();
    const std::string back = summary_of(*receiver);
    receiver->Wait();
    ASSERT_NE(back, "") << receiver->output();

    // Far more blocks than the pair's buffers hold went each way.
    const long long blocks = NumberAfter(sent, "sent");
    EXPECT_GT(blocks, 10000) << sent;
    EXPECT_NE(reflected.find("summary: pass, from block 0"), std::string::npos) << reflected;
    EXPECT_EQ(NumberAfter(reflected, "good"), blocks) << reflected << "\n" << sent;
    const long long not_reflected = NumberAfter(reflected, "not reflected");
    ASSERT_GE(not_reflected, 0) << reflected;
    EXPECT_NE(back.find(", duplicated 0, reordered 0, damaged 0,"), std::string::npos) << back;
    EXPECT_EQ(NumberAfter(back, "good") + not_reflected, blocks) << back << "\n" << reflected;
}

// Carries what arrives at from's master to to's master until stop, never blocking: the
// cable of the sender, one way.
void CarryOneWay(const PtyCable &from, const PtyCable &to, const std::atomic<bool> &stop) {
    char buf[4096];
    while (!stop) {
        struct pollfd readable = {from.master(), POLLIN, 0};
        if (poll(&readable, 1, 20) <= 0) {
            continue;
        }
        const ssize_t n = read(from.master(), buf, sizeof buf);
        for (ssize_t done = 0; n > 0 && done < n && !stop;) {
            const ssize_t put = write(to.master(), buf + done, static_cast<size_t>(n - done));
            if (put > 0) {
                done += put;
            } else {
                struct pollfd writable = {to.master(), POLLOUT, 0};
                poll(&writable, 1, 20);
            }
        }
    }
}

// The far end of the reflector reads nothing, so its write-back is held from the first
// few kilobytes on. It goes on counting what comes, and SIGINT ends it with its summary.
TEST(ReflectorTest, HeldByAFarEndThatReadsNothingEndsOnSigint) {
    TwoPorts ports;
    std::atomic<bool> stop{false};
    std::thread carrier([&] { CarryOneWay(ports.talk_cable, ports.listen_cable, stop); });

    Process::Options listen;
    listen.cwd = ports.dir.path();
    listen.input_pipe = false;
    listen.error_file = ports.dir.File("listen.err");
    listen.args = {"--reflect", "--json"};
    auto reflector = std::make_unique<Process>(WIRELISTEN_UNDER_TEST, listen);
    Process::Options talk;
    talk.cwd = ports.dir.path();
    talk.input_pipe = false;
    talk.error_file = ports.dir.File("talk.err");
    talk.args = {"--test"};
    auto sender = std::make_unique<Process>(WIRETALK_UNDER_TEST, talk);

    // An interval line that counts blocks with no room to go back: the write-back is
    // held, and reading goes on.
    const bool held = reflector->ReadOutputUntil([](const std::string &out) {
        const size_t line = out.rfind("{\"event\": \"interval\"");
        return line != out.npos && NumberAfter(out.substr(line), "\"not_reflected\"") > 0;
    });
    EXPECT_TRUE(held) << reflector->output() << ReadFile(ports.dir.File("listen.err"));
    const long long good_when_held = NumberAfter(reflector->output(), "\"good\"");

    reflector->Signal(SIGINT);
    const int status = reflector->Wait(milliseconds(5000));
    EXPECT_TRUE(status == 0 || status == 3) << status << ReadFile(ports.dir.File("listen.err"));
    reflector->ReadOutputFor(milliseconds(100));
    const std::string summary = LineStarting(reflector->output(), "{\"event\": \"summary\"");
    ASSERT_NE(summary, "") << reflector->output();
    EXPECT_GE(NumberAfter(summary, "\"good\""), good_when_held) << summary;
    EXPECT_GT(NumberAfter(summary, "\"not_reflected\""), 0) << summary;

    sender.reset();
    stop = true;
    carrier.join();
}

// ---- A write that is held while signals come ----

std::string ComPort(int command, const std::string &value) {
    return std::string("\xff\xfa\x2c", 3) + static_cast<char>(command) + value + "\xff\xf0";
}

volatile sig_atomic_t stop_flag = 0;

void NoteSignal(int) {}

// Where the write is held: a pipe nobody reads yet (WriteAll), or a port on an RFC 2217
// server that sent FLOWCONTROL-SUSPEND (the remote write).
enum class Held { kPipe, kSuspendedServer };

struct HeldWriteCase {
    const char *name;
    Held held;
    bool stop;  // the stop is set before the signals come
    int result; // the write's
};

class HeldWriteTest : public ::testing::TestWithParam<HeldWriteCase> {};

// The writer, held, is sent SIGUSR1 (no SA_RESTART) until it returns or twenty have
// come; only then is the hold let go. With the stop set it gives up with EINTR at the
// first signal; without, it writes every byte once the hold goes.
TEST_P(HeldWriteTest, GivesUpOnASignalOnlyOnceTheStopIsSet) {
    const HeldWriteCase &c = GetParam();
    const std::string bytes = c.held == Held::kPipe ? std::string(256 * 1024, 'x') // past a pipe's
                                                    : std::string(100, 'y');
    std::atomic<bool> done{false};
    std::atomic<int> signals{0};
    auto let_go = [&] { return done || signals >= 20; };

    std::string got;
    int fds[2] = {-1, -1};
    std::unique_ptr<ScriptedServer> server;
    std::thread reader;
    Port port;
    if (c.held == Held::kPipe) {
        ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
        reader = std::thread([&] {
            Eventually(let_go);
            char buf[65536];
            while (got.size() < bytes.size()) {
                const bool written = done; // then what read finds empty is all there is
                const ssize_t n = read(fds[0], buf, sizeof buf);
                if (n > 0) {
                    got.append(buf, static_cast<size_t>(n));
                } else if (written) {
                    break;
                }
            }
        });
    } else {
        server = std::make_unique<ScriptedServer>([&](ServerSide &side) {
            side.Send(kGreeting);
            side.Send(ComPort(108, "")); // FLOWCONTROL-SUSPEND
            side.AnswerSettings();
            Eventually(let_go);
            side.Send(ComPort(109, "")); // FLOWCONTROL-RESUME
            got = side.ReadData(bytes.size(), milliseconds(c.stop ? 300 : 15000));
        });
        PortRequest request;
        const std::string url = server->Url();
        request.path = url.c_str();
        request.role = PortRole::kSender;
        request.baud = 9600;
        const PortResult opened = PortOpen(request);
        ASSERT_EQ(opened.outcome, PortOutcome::kReady) << opened.reason;
        port = opened.port;
    }

    struct sigaction action = {};
    struct sigaction before = {};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    stop_flag = c.stop ? SIGINT : 0;
    PortStopOn(&stop_flag);
    const pthread_t writer = pthread_self();
    std::thread signaller([&] {
        while (!let_go()) {
            struct pollfd none = {-1, 0, 0};
            poll(&none, 0, 10);
            pthread_kill(writer, SIGUSR1);
            ++signals;
        }
    });
    const int result = c.held == Held::kPipe ? WriteAll(fds[1], bytes.data(), bytes.size())
                                             : PortWrite(port, bytes.data(), bytes.size());
    const int error = errno;
    done = true;
    signaller.join();
    PortStopOn(nullptr);
    sigaction(SIGUSR1, &before, nullptr);
    if (c.held == Held::kPipe) {
        close(fds[1]);
        reader.join();
        close(fds[0]);
    } else {
        server->Join();
        PortClose(&port);
    }

    EXPECT_EQ(result, c.result);
    if (c.result != 0) {
        EXPECT_EQ(error, EINTR);
        EXPECT_LT(got.size(), bytes.size());
    } else {
        EXPECT_EQ(got.size(), bytes.size());
        EXPECT_TRUE(got == bytes) << "the bytes came changed";
    }
}

const HeldWriteCase kHeldWriteCases[] = {
    {"PipeNoStop", Held::kPipe, false, 0},
    {"PipeStopped", Held::kPipe, true, -1},
    {"SuspendedNoStop", Held::kSuspendedServer, false, 0},
    {"SuspendedStopped", Held::kSuspendedServer, true, -1},
};

INSTANTIATE_TEST_SUITE_P(Writes, HeldWriteTest, ::testing::ValuesIn(kHeldWriteCases),
                         ::testing::PrintToStringParamName());

} // namespace
} // namespace wiretest
