// SPDX-License-Identifier: MIT
// wiretalk --terminal, end to end: one pseudo-terminal is the console (the program's
// controlling terminal and its standard input, output and error; the test types on its
// master and reads the screen there), a second one the port, whose master plays the
// device. Keys reach the device one by one, what the device sends reaches the screen
// byte for byte, the Ctrl-T commands, every end gives the console back as it was, and
// the same through ser2net.

#include "pty_harness.h"
#include "remote_harness.h"
#include "wire_expect.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace wiretest {
namespace {

using namespace std::string_literals;

const std::string kCtrlT = "\x14";
const std::string kHelpHint = "; Ctrl-T ? for help";
const std::string kNoLines = "wiretalk: port has no modem-control lines\r\n";

// The console: a pseudo-terminal as a shell leaves one (canonical, echoing), with a few
// settings of the user's own, so that a program that puts back some standard settings
// rather than the ones it found is seen.
class Console {
  public:
    Console() {
        EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        struct termios tio;
        EXPECT_EQ(tcgetattr(slave_, &tio), 0);
        tio.c_iflag |= IXANY;
        tio.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
        tio.c_cc[VKILL] = 0x0b;
        tio.c_cc[VMIN] = 3;
        EXPECT_EQ(tcsetattr(slave_, TCSANOW, &tio), 0);
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Console() {
        close(master_);
        close(slave_);
    }
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    int slave() const {
        return slave_;
    }
    struct termios Attributes() const {
        struct termios tio = {};
        EXPECT_EQ(tcgetattr(slave_, &tio), 0);
        return tio;
    }
    bool Raw() const {
        return (Attributes().c_lflag & ICANON) == 0;
    }
    void Type(const std::string &keys) const {
        EXPECT_TRUE(TryWriteAll(master_, keys));
    }
    // Reads the screen until done(what came since the mark) holds, the deadline passes,
    // the screen is gone or, once what is there has been read, running() no longer holds;
    // gives done's last word.
    bool ReadUntil(const std::function<bool(const std::string &)> &done) {
        const auto until = Clock::now() + kDeadline;
        while (!done(Since())) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(master_, &readable);
            // In slices, so a program that has gone is seen.
            const long slice = std::min<long>(left.count(), 20000);
            struct timeval tv = {0, static_cast<suseconds_t>(slice)};
            const bool ran = !running || running();
            if (select(master_ + 1, &readable, nullptr, nullptr, &tv) <= 0) {
                if (!ran) {
                    break;
                }
                continue;
            }
            char buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0) {
                seen_.append(buf, static_cast<size_t>(n));
            } else if (!(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                break; // EIO: no one has the console open any more
            }
        }
        return done(Since());
    }
    bool Await(const std::string &text) {
        return ReadUntil([&](const std::string &since) { return since.find(text) != npos; });
    }
    // What the screen showed since the mark, without the lines a wrapper such as
    // valgrind writes there ("==PID== ...").
    std::string Since() const {
        std::string since = seen_.substr(mark_);
        for (size_t at = since.find("=="); at != npos; at = since.find("==", at)) {
            const size_t digits = since.find_first_not_of("0123456789", at + 2);
            const size_t end = since.find('\n', at);
            if ((at == 0 || since[at - 1] == '\n') && digits != npos && digits > at + 2 &&
                since.compare(digits, 2, "==") == 0 && end != npos) {
                since.erase(at, end + 1 - at);
            } else {
                at += 2;
            }
        }
        return since;
    }
    const std::string &Seen() const {
        return seen_;
    }
    // Marks what was seen up to at (the end by default), so Since starts there.
    void Mark(size_t at = npos) {
        mark_ = at == npos ? seen_.size() : at;
    }

    // Whether the program is still running, when set.
    std::function<bool()> running;

  private:
    static constexpr size_t npos = std::string::npos;
    int master_ = -1;
    int slave_ = -1;
    std::string seen_;
    size_t mark_ = 0;
};

// The words, one space apart, for messages.
std::string Joined(const std::vector<std::string> &words) {
    std::string all;
    for (const std::string &word : words) {
        all += (all.empty() ? "" : " ") + word;
    }
    return all;
}

// One wiretalk --terminal on ttyS0, whose far end is the device, with the console as
// its controlling terminal and all three standard streams.
class TerminalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device.LinkAs(dir.File("ttyS0"));
        before = console.Attributes();
        console.running = [this] { return pid_ <= 0 || !Ended(); };
    }

    void TearDown() override {
        // Ended as a user ends it, so it gives back its lock file; killed if it will not go.
        if (pid_ > 0 && !Ended()) {
            kill(pid_, SIGTERM);
            if (!Eventually([this] { return Ended(); }, milliseconds(3000), milliseconds(5))) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }

    // Starts wiretalk -T with args, in the scratch directory, with settings
    // ("NAME=value") added to its environment; run under WIRE_TEST_WRAPPER when wrap.
    void Start(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
               bool wrap = true) {
        std::vector<std::string> words;
        const char *wrapper = getenv("WIRE_TEST_WRAPPER");
        if (wrap && wrapper != nullptr) {
            std::istringstream split(wrapper);
            for (std::string word; split >> word;) {
                words.push_back(word);
            }
        }
        words.push_back(WIRETALK_UNDER_TEST);
        words.push_back("-T");
        words.insert(words.end(), args.begin(), args.end());
        const std::string path =
            words[0].find('/') != std::string::npos ? words[0] : FindProgram(words[0]);
        ASSERT_FALSE(path.empty()) << words[0] << ": not found on PATH";
        std::vector<char *> argv;
        for (std::string &word : words) {
            argv.push_back(&word[0]);
        }
        argv.push_back(nullptr);
        std::vector<std::string> environment = EnvironmentWith(env);
        std::vector<char *> envp;
        for (std::string &setting : environment) {
            envp.push_back(&setting[0]);
        }
        envp.push_back(nullptr);
        const int tty = console.slave();
        const char *cwd = dir.path().c_str();
        struct sigaction by_default = {};
        by_default.sa_handler = SIG_DFL;

        fflush(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            // Only calls that are safe between fork and exec: the test runs threads.
            if (setsid() < 0 || ioctl(tty, TIOCSCTTY, 0) != 0 || dup2(tty, 0) < 0 ||
                dup2(tty, 1) < 0 || dup2(tty, 2) < 0 || chdir(cwd) != 0) {
                _exit(127);
            }
            syscall(SYS_close_range, 3U, ~0U, 0U);
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
                sigaction(sig, &by_default, nullptr);
            }
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(path.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        reaped_ = false;
    }

    // Starts it and waits until it has said its start line and made the console raw;
    // the screen's mark is then past the start line.
    void StartReady(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                    bool wrap = true) {
        Start(args, env, wrap);
        ASSERT_TRUE(console.Await(kHelpHint)) << console.Seen();
        ASSERT_TRUE(Eventually([&] { return console.Raw() || Ended(); })) << console.Seen();
        ASSERT_FALSE(Ended()) << console.Seen();
        // The whole line was written before the console went raw.
        const size_t hint = console.Seen().find(kHelpHint);
        ASSERT_TRUE(console.ReadUntil([&](const std::string &) {
            return console.Seen().find('\n', hint) != std::string::npos;
        })) << console.Seen();
        console.Mark(console.Seen().find('\n', hint) + 1);
    }

    // Types keys and waits until exactly they have reached the device.
    void TypeThrough(const std::string &keys) {
        console.Type(keys);
        EXPECT_EQ(device.Read(keys.size()), keys);
    }

    // The device sends bytes; waits until the screen ends with shown.
    void SendShown(const std::string &bytes, const std::string &shown) {
        device.Write(bytes);
        EXPECT_TRUE(console.ReadUntil([&](const std::string &since) {
            return since.size() >= shown.size() &&
                   since.compare(since.size() - shown.size(), shown.size(), shown) == 0;
        })) << console.Since();
    }

    // Quits with Ctrl-T q; gives the status.
    int Quit() {
        console.Type(kCtrlT + "q");
        return Wait();
    }

    bool Ended() {
        int status;
        if (!reaped_ && waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return reaped_;
    }

    // The exit status, 128 + the signal for a program ended by one, -1 if it is still
    // running at the deadline (it is then killed).
    int Wait() {
        if (!Eventually([this] { return Ended(); }, kDeadline, milliseconds(5))) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            reaped_ = true;
            return -1;
        }
        return status_;
    }

    // The console's settings are the ones it had before the start, word by word.
    void ExpectRestored() {
        const struct termios after = console.Attributes();
        EXPECT_EQ(after.c_iflag, before.c_iflag) << "input flags";
        EXPECT_EQ(after.c_oflag, before.c_oflag) << "output flags";
        EXPECT_EQ(after.c_cflag, before.c_cflag) << "control flags";
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "local flags";
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(after.c_cc), NCCS),
                  std::string(reinterpret_cast<const char *>(before.c_cc), NCCS))
            << "control characters";
    }

    pid_t pid() const {
        return pid_;
    }

    ScratchDir dir;
    PtyCable device;
    Console console;
    struct termios before = {}; // the console's settings before the start

  private:
    pid_t pid_ = -1;
    bool reaped_ = true;
    int status_ = -1;
};

// ---- Start-up ----

struct StartCase {
    const char *name;
    std::vector<std::string> args;
    std::string line;
};

const StartCase kStartCases[] = {
    {"Defaults",
     {},
     "wiretalk: ttyS0 at "s + std::to_string(BUILD_BAUD) + " 8N1; Ctrl-T ? for help"},
    // A pseudo-terminal keeps 8 data bits and no parity: the frame's other words vary.
    {"TwoStopBitsSoftFlow",
     {"-b", "9600", "-s", "2", "-f", "soft"},
     "wiretalk: ttyS0 at 9600 8N2 flow xon/xoff; Ctrl-T ? for help"},
    {"HardFlow",
     {"-b", "57600", "-f", "hard"},
     "wiretalk: ttyS0 at 57600 8N1 flow rts/cts; Ctrl-T ? for help"},
};

class TerminalStartTest : public TerminalTest, public ::testing::WithParamInterface<StartCase> {};

// One line on the console before anything else, then the console raw as this mode
// keeps it while it runs.
TEST_P(TerminalStartTest, SaysOneLineThenMakesTheConsoleRaw) {
    const StartCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartReady(c.args));
    EXPECT_EQ(console.Seen(), c.line + "\r\n");
    const struct termios tio = console.Attributes();
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "local flags";
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u) << "input flags";
    EXPECT_EQ(tio.c_oflag & OPOST, 0u) << "output flags";
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_EQ(Quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Frames, TerminalStartTest, ::testing::ValuesIn(kStartCases),
                         ::testing::PrintToStringParamName());

// A standard input that is no terminal is misuse.
TEST(TerminalMisuse, StandardInputThatIsNoTerminal) {
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a pipe" : "/dev/null");
        OnePort port;
        Process::Options options;
        options.input_pipe = pipe;
        options.error_file = port.dir.File("stderr.txt");
        options.args = {"--terminal"};
        auto talker = port.Start(kTalker, options);
        EXPECT_EQ(talker->Wait(), 2);
        talker->ReadOutputFor(kDeadline); // to the end: the program has gone
        EXPECT_EQ(talker->output(), "");
        EXPECT_EQ(ReadFile(options.error_file),
                  "wiretalk: --terminal needs a terminal on standard input\n"
                  "Try 'wiretalk --help' for more information.\n");
    }
}

// ---- Keys ----

// Each key reaches the device as it is, before the next is typed and with no Enter:
// the control keys too, which the program does not take for itself.
TEST_F(TerminalTest, SendsEachKeyAtOnceAsItIs) {
    ASSERT_NO_FATAL_FAILURE(StartReady({}));
    const std::vector<std::string> keys = {"a",    "\x03", "b",    "\t",      "\x1b[A",
                                           "\x7f", "\x04", "\x1a", "\x1c",    "\x11",
                                           "\x13", "\0"s,  "\xff", "\xc3\xa9"};
    for (const std::string &key : keys) {
        SCOPED_TRACE(testing::PrintToString(key));
        TypeThrough(key);
    }
    EXPECT_FALSE(Ended());
    EXPECT_EQ(console.Since(), "") << "nothing echoed";
    EXPECT_EQ(Quit(), 0);
}

struct EnterCase {
    const char *name;
    std::vector<std::string> args;
    std::string sent; // for "x" Enter "y"
    std::string shown;
};

const EnterCase kEnterCases[] = {
    {"CrByDefault", {}, "x\ry", ""},
    {"Cr", {"--eol", "cr"}, "x\ry", ""},
    {"Lf", {"--eol", "lf"}, "x\ny", ""},
    {"CrLf", {"--eol", "crlf"}, "x\r\ny", ""},
    {"LocalEcho", {"--local-echo"}, "x\ry", "x\r\ny"},
    {"LocalEchoCrLf", {"--local-echo", "--eol", "crlf"}, "x\r\ny", "x\r\ny"},
};

class TerminalEnterTest : public TerminalTest, public ::testing::WithParamInterface<EnterCase> {};

// Enter (CR from the terminal) goes as --eol says; only --local-echo shows the keys.
TEST_P(TerminalEnterTest, SendsEnterAsTheLineEndAsked) {
    const EnterCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartReady(c.args));
    TypeThrough("x");
    console.Type("\ry");
    EXPECT_EQ(device.Read(c.sent.size() - 1), c.sent.substr(1));
    SendShown("!", "!");
    EXPECT_EQ(console.Since(), c.shown + "!");
    EXPECT_EQ(Quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(LineEnds, TerminalEnterTest, ::testing::ValuesIn(kEnterCases),
                         ::testing::PrintToStringParamName());

// ---- What the device sends ----

struct ShownCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> pieces; // each read by the program before the next is sent
    std::string shown;               // then "!" sent; stamps as "<stamp>"
};

const ShownCase kShownCases[] = {
    {"ByteForByte", {}, {EveryByteValue(2)}, EveryByteValue(2) + "!"},
    {"MapInCr",
     {"--map-in", "cr"},
     {"a\r", "\nb\rc\n\r\r\n\0\r"s, "d"},
     "a\r\nb\r\nc\n\r\n\r\n\0\r\nd!"s},
    {"MapInLf", {"--map-in", "lf"}, {"a\nb\r", "c\r\n\n"}, "a\r\nb\rc\r\r\n\r\n!"},
    {"Stamps",
     {"-t"},
     {"one\ntwo\r", "\nthree\rfour\r\n\n"},
     "<stamp>one\n<stamp>two\r\n<stamp>three\r<stamp>four\r\n<stamp>\n<stamp>!"},
    {"StampsOnMappedLines",
     {"--map-in", "cr", "--stamp", "clock"},
     {"a\rb\r", "\nc"},
     "<stamp>a\r\n<stamp>b\r\n<stamp>c!"},
};

class TerminalShownTest : public TerminalTest, public ::testing::WithParamInterface<ShownCase> {};

// The screen shows what the device sends as it comes, mapped and stamped as asked, and
// the log, appended to what it held, gets every byte exactly as it came.
TEST_P(TerminalShownTest, ShowsWhatArrivesAndLogsItExactly) {
    const ShownCase &c = GetParam();
    const std::string kept = "kept\n";
    WriteText(dir.File("log.bin"), kept);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-l", "log.bin"});
    ASSERT_NO_FATAL_FAILURE(StartReady(args));
    std::string sent;
    for (const std::string &piece : c.pieces) {
        device.Write(piece);
        ASSERT_TRUE(device.WaitPending(0));
        sent += piece;
    }
    SendShown("!", "!");
    EXPECT_EQ(Stamps(console.Since(), true), c.shown) << Joined(c.args);
    EXPECT_TRUE(Eventually([&] { return ReadFile(dir.File("log.bin")) == kept + sent + "!"; }))
        << FirstDifference(ReadFile(dir.File("log.bin")), kept + sent + "!");
    EXPECT_EQ(Quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Screen, TerminalShownTest, ::testing::ValuesIn(kShownCases),
                         ::testing::PrintToStringParamName());

// ---- The commands after Ctrl-T ----

struct CommandCase {
    const char *name;
    std::string first; // what the device sends before the command
    std::string keys;  // after Ctrl-T
    std::string shown; // on the screen after first
    std::string sent;  // to the device
};

const CommandCase kCommandCases[] = {
    {"CtrlTTwiceSendsOne", "", kCtrlT, "", kCtrlT},
    {"UnknownKeySendsNothing", "", "x", "wiretalk: Ctrl-T x is no command; Ctrl-T ? for help\r\n",
     ""},
    {"OnALineOfItsOwn", "abc", "x", "\r\nwiretalk: Ctrl-T x is no command; Ctrl-T ? for help\r\n",
     ""},
    {"Break", "", "b", "wiretalk: break sent (250 ms)\r\n", ""},
    {"DtrOnAPty", "", "d", kNoLines, ""},
    {"RtsOnAPty", "", "r", kNoLines, ""},
    {"LinesOnAPty", "", "l", kNoLines, ""},
    {"Keys", "", "?",
     "wiretalk: Ctrl-T, then:\r\n"
     "  q       quit\r\n"
     "  b       send a break of 250 ms\r\n"
     "  d       toggle DTR\r\n"
     "  r       toggle RTS\r\n"
     "  l       show the modem lines\r\n"
     "  s       show the status\r\n"
     "  f       send a file\r\n"
     "  ?       show these keys\r\n"
     "  Ctrl-T  send Ctrl-T\r\n",
     ""},
};

class TerminalCommandTest : public TerminalTest,
                            public ::testing::WithParamInterface<CommandCase> {};

// Each command shows what it says and sends only what it sends, and the program goes
// on: the next key reaches the device right after, the next byte from it the screen.
TEST_P(TerminalCommandTest, ShowsItsLinesAndGoesOn) {
    const CommandCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartReady({}));
    SendShown(c.first, c.first);
    console.Type(kCtrlT + c.keys + "z");
    EXPECT_EQ(device.Read(c.sent.size() + 1), c.sent + "z");
    SendShown("!", "!");
    EXPECT_EQ(console.Since(), c.first + c.shown + "!");
    EXPECT_EQ(Quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Escape, TerminalCommandTest, ::testing::ValuesIn(kCommandCases),
                         ::testing::PrintToStringParamName());

// The status counts the bytes each way.
TEST_F(TerminalTest, StatusCountsTheBytesEachWay) {
    ASSERT_NO_FATAL_FAILURE(StartReady({}));
    TypeThrough("abc");
    SendShown("hello", "hello");
    console.Type(kCtrlT + "s");
    ASSERT_TRUE(console.Await("line errors")) << console.Since();
    ASSERT_TRUE(console.ReadUntil([](const std::string &since) {
        return since.find("\r\n", since.find("line errors")) != std::string::npos;
    })) << console.Since();
    EXPECT_EQ(console.Since(), "hello\r\nwiretalk: ttyS0 at " + std::to_string(BUILD_BAUD) +
                                   " 8N1\r\nwiretalk: sent 3 bytes, received 5 bytes\r\n"
                                   "wiretalk: line errors: not counted by this port\r\n");
    EXPECT_EQ(Quit(), 0);
}

struct FileCase {
    const char *name;
    std::string typed; // at the prompt
    std::string sent;
    std::string said; // the last line said
};

const std::string kFileBytes = EveryByteValue(4);

const FileCase kFileCases[] = {
    {"Sent", "data.bin\r", kFileBytes, "sent 1024 of 1024 bytes in "},
    {"NameEdited",
     "dq\x7f"
     "ata.bim\x7fn\r",
     kFileBytes, "sent 1024 of 1024 bytes in "},
    {"NameKilled",
     "junk\x15"
     "data.bin\r",
     kFileBytes, "sent 1024 of 1024 bytes in "},
    {"EmptyName", "\r", "", "wiretalk: no file sent\r\n"},
    {"CtrlC", "data.bin\x03", "", "wiretalk: no file sent\r\n"},
    {"Esc", "data.bin\x1b", "", "wiretalk: no file sent\r\n"},
    {"Missing", "missing.bin\r", "", "wiretalk: missing.bin: No such file or directory\r\n"},
};

class TerminalFileTest : public TerminalTest, public ::testing::WithParamInterface<FileCase> {};

// Ctrl-T f sends the file named at its prompt exactly, or nothing, and goes on.
TEST_P(TerminalFileTest, SendsTheFileNamed) {
    const FileCase &c = GetParam();
    WriteText(dir.File("data.bin"), kFileBytes);
    ASSERT_NO_FATAL_FAILURE(StartReady({}));
    console.Type(kCtrlT + "f");
    ASSERT_TRUE(console.Await("wiretalk: file to send: ")) << console.Since();
    console.Type(c.typed);
    ASSERT_TRUE(console.Await(c.said)) << console.Since();
    console.Type("z");
    const std::string got = device.Read(c.sent.size() + 1);
    EXPECT_EQ(got, c.sent + "z") << FirstDifference(got, c.sent + "z");
    EXPECT_EQ(Quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, TerminalFileTest, ::testing::ValuesIn(kFileCases),
                         ::testing::PrintToStringParamName());

// ---- Every end gives the console back ----

enum class End { kQuit, kSignal, kInputEnd, kPortGone };

struct EndCase {
    const char *name;
    End end;
    int sig;
    int status;
};

const EndCase kEndCases[] = {
    {"Quit", End::kQuit, 0, 0},
    {"Sigterm", End::kSignal, SIGTERM, 128 + SIGTERM},
    {"Sighup", End::kSignal, SIGHUP, 128 + SIGHUP},
    {"Sigint", End::kSignal, SIGINT, 128 + SIGINT},
    {"EndOfInput", End::kInputEnd, 0, 0},
    {"PortGone", End::kPortGone, 0, 1},
};

class TerminalEndTest : public TerminalTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TerminalEndTest, RestoresTheConsole) {
    const EndCase &c = GetParam();
    // The end of input is faked by the shim (Ctrl-D), which must stand between the
    // program and its C library.
    const bool shim = c.end == End::kInputEnd;
    ASSERT_NO_FATAL_FAILURE(StartReady(
        {}, shim ? WithFaultShim({"WIRE_SHIM_INPUT_END=4"}) : std::vector<std::string>{}, !shim));
    TypeThrough("a");
    switch (c.end) {
    case End::kQuit:
        console.Type(kCtrlT + "q");
        break;
    case End::kSignal:
        kill(pid(), c.sig);
        break;
    case End::kInputEnd:
        console.Type("\x04");
        break;
    case End::kPortGone:
        device.CloseFar();
        break;
    }
    EXPECT_EQ(Wait(), c.status);
    ExpectRestored();
    if (c.end == End::kPortGone) {
        EXPECT_TRUE(console.Await("\n")) << console.Since();
        EXPECT_EQ(console.Since(), "wiretalk: ttyS0: the port hung up\r\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, TerminalEndTest, ::testing::ValuesIn(kEndCases),
                         ::testing::PrintToStringParamName());

// ---- Through ser2net ----

// The terminal on a port behind ser2net, over rfc2217:// and over tcp:// (which sets
// nothing, so the start line names no rate): keys one by one, the device's bytes on the
// screen, and Ctrl-T q gives the console back.
class TerminalServerTest : public TerminalTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TerminalServerTest, ThroughSer2net) {
    if (!HaveSer2net()) {
        GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
    }
    const bool rfc2217 = GetParam();
    Ser2net server(dir, {{&device, rfc2217}});
    ASSERT_NO_FATAL_FAILURE(StartReady({server.Url()}));
    const std::string frame = rfc2217 ? " at " + std::to_string(BUILD_BAUD) + " 8N1" : "";
    EXPECT_EQ(console.Seen(), "wiretalk: " + server.Url() + frame + "; Ctrl-T ? for help\r\n");
    for (const std::string &key : {"a"s, "\x03"s, "b"s, "\r"s, "\xff"s}) {
        SCOPED_TRACE(testing::PrintToString(key));
        TypeThrough(key);
    }
    const std::string bytes = EveryByteValue(2);
    device.Write(bytes);
    EXPECT_TRUE(console.ReadUntil([&](const std::string &since) {
        return since.size() >= bytes.size();
    })) << console.Since().size()
        << " bytes shown";
    EXPECT_TRUE(console.Since() == bytes) << FirstDifference(console.Since(), bytes);
    EXPECT_EQ(Quit(), 0);
    ExpectRestored();
}

INSTANTIATE_TEST_SUITE_P(Kinds, TerminalServerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &kind) {
                             return kind.param ? "Rfc2217" : "Tcp";
                         });

} // namespace
} // namespace wiretest
