// SPDX-License-Identifier: MIT
// Test harness: pseudo-terminal cables and the programs under test as processes.
//
// A PtyCable is one pseudo-terminal pair. The program opens the slave through a link
// in the test's scratch directory, as it would open /dev/ttyS0 or /dev/ttyS1; the
// master plays the far end of a null-modem cable. Both ends are raw. The harness keeps
// its own slave descriptor open, so the pair stays alive until the test has drained it
// and the line settings can be read back with tcgetattr. A new cable removes the lock
// files a killed program may have left for a terminal of the same number.
#ifndef PTY_HARNESS_H
#define PTY_HARNESS_H

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace wiretest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous on purpose: a deadline only ends a wait that would otherwise hang.
const milliseconds kDeadline{15000};

// Where a scratch directory is made.
enum class Reach {
    kThisUser,  // under the build tree, which another user may not be able to enter
    kEveryUser, // under /tmp, which every user may enter: for a test acting as another too
};

// A fresh directory, removed with everything in it at the end.
class ScratchDir {
  public:
    explicit ScratchDir(Reach reach = Reach::kThisUser);
    ~ScratchDir();
    const std::string &path() const {
        return path_;
    }
    std::string File(const std::string &name) const {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

class PtyCable {
  public:
    PtyCable();
    ~PtyCable();
    PtyCable(const PtyCable &) = delete;
    PtyCable &operator=(const PtyCable &) = delete;

    int master() const {
        return master_;
    }
    int slave() const {
        return slave_;
    }
    const std::string &slave_name() const {
        return slave_name_;
    }
    // Makes link a symbolic link to the slave device.
    void LinkAs(const std::string &link) const;

    // The far end: writes every byte, reads what the program sent.
    void Write(const std::string &bytes) const;
    // Reads until count bytes have come in total, the deadline passes or the line ends.
    std::string Read(size_t count, milliseconds deadline = kDeadline) const;
    // Waits up to deadline for the line to be readable, then reads at most most bytes.
    std::string ReadAvailable(size_t most, milliseconds deadline) const;
    // Reads until nothing more comes for quiet, or the line ends.
    std::string Drain(milliseconds quiet) const;
    // Bytes waiting in the port's input queue, not yet read by the program.
    size_t Pending() const;
    // Waits until exactly count bytes are waiting there; false at the deadline.
    bool WaitPending(size_t count, milliseconds deadline = kDeadline) const;
    // Pulls the cable: closes the master.
    void CloseFar();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slave_name_;
};

// A program under test: its name, its executable and the name of the port it opens.
struct Program {
    const char *name;
    const char *exe;
    const char *port;
};

// Test names and messages show a program by its name.
inline void PrintTo(const Program &program, std::ostream *os) {
    *os << program.name;
}

// The two ports of a link in one scratch directory: ttyS0 for wiretalk, ttyS1 for
// wirelisten, each on a cable of its own.
struct TwoPorts {
    TwoPorts() {
        talk_cable.LinkAs(dir.File("ttyS0"));
        listen_cable.LinkAs(dir.File("ttyS1"));
    }
    ScratchDir dir;
    PtyCable talk_cable;
    PtyCable listen_cable;
};

// Carries bytes from one cable's far end to the other's, in pieces of 1 to 8 bytes at
// bytes_per_second, or as fast as they come when that is 0, until destroyed.
class WireCarrier {
  public:
    WireCarrier(const PtyCable &from, const PtyCable &to, int bytes_per_second);
    ~WireCarrier();
    WireCarrier(const WireCarrier &) = delete;
    WireCarrier &operator=(const WireCarrier &) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One program under test. Its standard input is a pipe (or /dev/null), its standard
// output a pipe the harness collects (or a file), its standard error the test's own
// (or a file).
class Process {
  public:
    struct Options {
        std::string cwd;
        bool input_pipe = true; // false: input_file
        std::string input_file = "/dev/null";
        std::string output_file;       // empty: a pipe into output()
        std::string error_file;        // empty: the test's own standard error
        std::vector<std::string> args; // after the program's name
        bool wrap = true;              // run under WIRE_TEST_WRAPPER, if set
        bool ignore_sigpipe = false;   // as a shell started with SIGPIPE ignored leaves it
        int extra_descriptors = 0;     // opened on /dev/null before the program starts
        std::vector<std::string> env;  // "NAME=value" set for the program
    };
    Process(const std::string &exe, const Options &options);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const {
        return pid_;
    }
    void WriteInput(const std::string &bytes) const;
    // As WriteInput, but gives false once the program no longer reads its input.
    bool TryWriteInput(const std::string &bytes) const;
    void CloseInput();

    // Collects standard output until done(output) holds, the deadline passes or the
    // program closes it. Gives done's final verdict.
    bool ReadOutputUntil(const std::function<bool(const std::string &)> &done,
                         milliseconds deadline = kDeadline);
    bool ReadOutputContaining(const std::string &text, milliseconds deadline = kDeadline);
    // Collects whatever comes within period, or until the program closes its output.
    void ReadOutputFor(milliseconds period);
    const std::string &output() const {
        return output_;
    }
    // Closes the harness's end of the output pipe: the program's reader is gone.
    void CloseOutput();

    void Signal(int sig) const;
    // Stops the program and waits until it is stopped; Resume lets it go on.
    void Pause() const;
    void Resume() const;
    // The exit status, 128 + the signal for a killed program, or -1 if it is still
    // running at the deadline (it is then killed).
    int Wait(milliseconds deadline = kDeadline);
    // Whether the program has ended, without waiting for it.
    bool Ended();

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_fd_ = -1;
    std::string output_;
    bool reaped_ = false;
    int status_ = -1;
};

// Writes every byte to fd, waiting while it is full. Gives false when the reader is gone.
bool TryWriteAll(int fd, const std::string &bytes);

std::string ReadFile(const std::string &path);
// Makes path a file holding exactly bytes.
void WriteText(const std::string &path, const std::string &bytes);

// A UUCP lock file's text for pid: the PID in ten columns and a newline.
std::string PidText(pid_t pid);

// A PID no process has: a child's, once it has been reaped.
pid_t DeadPid();

// The full path of program on PATH; empty when it is not installed.
std::string FindProgram(const std::string &program);

// The test's environment with settings ("NAME=value") added, each in place of the
// test's own of that name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string> &settings);

// Polls every poll until holds() or the deadline; gives holds()'s last word.
bool Eventually(const std::function<bool()> &holds, milliseconds deadline = kDeadline,
                milliseconds poll = milliseconds(10));

// Whether the hard limit on open files lets a program open count descriptors.
bool CanOpen(int count);

// The CPU time a process has used, user and system, in clock ticks (/proc).
long CpuTicks(pid_t pid);

// A case of a table of cases shows by its name: in test names, through
// PrintToStringParamName, and in the names ctest gives the cases, which are the test's
// name with "  # GetParam() = " and the printed case after it, so they must stay short
// and the same from build to build. Google Test finds this printer by the namespace a
// case's struct is declared in, which for the tables is each test file's unnamed
// namespace: hence this unnamed one, which is that of every file that includes it.
namespace {
template <typename Case, typename = decltype(std::string(std::declval<const Case &>().name))>
std::ostream &operator<<(std::ostream &os, const Case &c) {
    return os << c.name;
}
} // namespace

} // namespace wiretest

#endif
