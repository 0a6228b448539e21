// SPDX-License-Identifier: MIT
#include "pty_harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <ftw.h>
#include <linux/close_range.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Starts programs as child processes and plays the far end of their serial lines over
// pseudo-terminals. What a test writes to a cable's master is input for the program on the slave,
// and the program's replies are read from the master, by the test or by a thread that carries them
// to another cable. The reads wait in select against a steady-clock deadline and then take what
// has come, so a silent program ends a wait and does not hang the test. A child's exit status is
// collected once and kept, because its PID means nothing after that.
extern char **environ;

namespace wiretest {

namespace {

// A program that ends while the harness still writes to it must not end the tests too.
[[maybe_unused]] const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Reads errno, so call it straight after the call that failed, before anything else can change it.
[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

// Waits until fd is readable or the deadline passes; false on the deadline.
bool WaitReadable(int fd, Clock::time_point deadline) {
    for (;;) {
        // Worked out afresh on each pass from the fixed deadline, so a signal that interrupts
        // select does not lengthen the wait.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        // A deadline already reached gives false without a look at fd, even if bytes are waiting
        // there.
        if (left.count() <= 0) {
            return false;
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        // select wants whole seconds and the rest apart: 1500000 microseconds left become 1 s and
        // 500000 us.
        struct timeval tv = {static_cast<time_t>(left.count() / 1000000),
                             static_cast<suseconds_t>(left.count() % 1000000)};
        int n = select(fd + 1, &readable, nullptr, nullptr, &tv);
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            Fail("select");
        }
    }
}

// Reads what is there into out. Gives false once the stream has ended (end of file,
// or EIO from a master whose slave is gone).
bool ReadSome(int fd, std::string &out, size_t most = 4096) {
    char buf[4096];
    // One call takes at most 4096 bytes; a smaller most leaves the rest queued for a later read.
    ssize_t n = read(fd, buf, std::min(most, sizeof buf));
    if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        return true;
    }
    // Nothing to read yet is not the end of the stream: out stays as it was and the caller goes
    // back to waiting.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    return false;
}

} // namespace

// A write may take part of the bytes, so done marks where the next one starts. Empty bytes succeed
// without a write.
bool TryWriteAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            // A full non-blocking descriptor is waited on with no timeout, so this lasts until the
            // reader makes room or goes away.
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(fd, &writable);
            select(fd + 1, nullptr, &writable, nullptr, nullptr);
        } else if (!(n < 0 && errno == EINTR)) {
            // With SIGPIPE ignored, a pipe whose reader is gone shows up here as a failed write
            // with EPIPE.
            return false;
        }
    }
    return true;
}

namespace {

void WriteAll(int fd, const std::string &bytes) {
    if (!TryWriteAll(fd, bytes)) {
        Fail("write");
    }
}

void MakeRaw(int fd) {
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        Fail("tcgetattr");
    }
    // Changes the settings just read, so the line speed stays; echo, line editing and newline
    // translation go off, and bytes pass unchanged.
    cfmakeraw(&tio);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        Fail("tcsetattr");
    }
}

} // namespace

ScratchDir::ScratchDir(Reach reach) {
    std::string pattern = reach == Reach::kThisUser ? std::string(SCRATCH_DIR) + "/run-XXXXXX"
                                                    : std::string("/tmp/wire-test-XXXXXX");
    // mkdtemp writes the name it chose over the X's, so it needs the string's own buffer and path_
    // is copied afterwards.
    if (mkdtemp(&pattern[0]) == nullptr) {
        Fail("mkdtemp");
    }
    path_ = pattern;
    // mkdtemp makes it 0700: every user may enter this one.
    if (reach == Reach::kEveryUser && chmod(path_.c_str(), 0755) != 0) {
        Fail("chmod");
    }
}

ScratchDir::~ScratchDir() {
    // FTW_DEPTH visits a directory's contents before the directory, which remove needs to find
    // empty. FTW_PHYS keeps the walk from following links, so a link to a terminal is itself
    // removed.
    nftw(
        path_.c_str(),
        [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 8,
        FTW_DEPTH | FTW_PHYS);
}

PtyCable::PtyCable() {
    char name[256];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        Fail("openpty");
    }
    slave_name_ = name;
    // A lock file for a terminal that has just been made is left over from a killed
    // program that had one of the same number: no process can be holding this one.
    const std::string number = slave_name_.substr(slave_name_.rfind('/') + 1);
    // For /dev/pts/5 the number is 5, and the two names removed are LCK..5 and LCK..pts_5. A file
    // that is not there is no error.
    unlink(("/var/lock/LCK.." + number).c_str());
    unlink(("/var/lock/LCK..pts_" + number).c_str());
    MakeRaw(master_);
    MakeRaw(slave_);
    // openpty does not set close-on-exec itself; without it a program started later could hold an
    // end open after the test closed its own.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // ReadSome and TryWriteAll count on EAGAIN from the master where a blocking call would hang
    // past the deadline.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyCable::~PtyCable() {
    CloseFar();
    close(slave_);
}

void PtyCable::LinkAs(const std::string &link) const {
    if (symlink(slave_name_.c_str(), link.c_str()) != 0) {
        Fail("symlink");
    }
}

void PtyCable::Write(const std::string &bytes) const {
    WriteAll(master_, bytes);
}

std::string PtyCable::Read(size_t count, milliseconds deadline) const {
    std::string got;
    auto until = Clock::now() + deadline;
    // Asks for no more than is still missing: with 3 of 8 bytes in hand the next read takes at
    // most 5, and later bytes stay queued.
    while (got.size() < count && WaitReadable(master_, until)) {
        if (!ReadSome(master_, got, count - got.size())) {
            break;
        }
    }
    return got;
}

std::string PtyCable::ReadAvailable(size_t most, milliseconds deadline) const {
    std::string got;
    if (WaitReadable(master_, Clock::now() + deadline)) {
        ReadSome(master_, got, most);
    }
    return got;
}

std::string PtyCable::Drain(milliseconds quiet) const {
    std::string got;
    // The deadline starts again after each piece, so quiet limits the gap between pieces and not
    // the whole time; a line that never pauses keeps this going.
    while (WaitReadable(master_, Clock::now() + quiet)) {
        if (!ReadSome(master_, got)) {
            break;
        }
    }
    return got;
}

size_t PtyCable::Pending() const {
    int count = 0;
    // Asked of the slave, where the program's input queues, and it takes nothing out of the queue.
    if (ioctl(slave_, FIONREAD, &count) != 0) {
        Fail("FIONREAD");
    }
    return static_cast<size_t>(count);
}

bool PtyCable::WaitPending(size_t count, milliseconds deadline) const {
    // Tests for equality, so bytes beyond count make the wait fail just as too few do.
    return Eventually([&] { return Pending() == count; }, deadline, milliseconds(2));
}

void PtyCable::CloseFar() {
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
}

// The thread keeps references to both cables, so they must outlive the carrier.
WireCarrier::WireCarrier(const PtyCable &from, const PtyCable &to, int bytes_per_second)
    : thread_([this, &from, &to, bytes_per_second] {
          // The fixed seed gives the same sequence of piece limits in every run.
          std::mt19937 random(4800);
          std::uniform_int_distribution<int> piece(1, 8);
          while (!stop_) {
              size_t most = bytes_per_second > 0 ? static_cast<size_t>(piece(random)) : 4096;
              // The short wait lets the loop look at stop_ again about every 20 ms while the line
              // is silent.
              std::string bytes = from.ReadAvailable(most, milliseconds(20));
              if (bytes.empty()) {
                  continue;
              }
              to.Write(bytes);
              if (bytes_per_second > 0) {
                  // Sleeps as long as the piece would take on the wire: 8 bytes at 960 bytes a
                  // second give 8333 microseconds.
                  std::this_thread::sleep_for(std::chrono::microseconds(
                      1000000 * static_cast<long>(bytes.size()) / bytes_per_second));
              }
          }
      }) {}

WireCarrier::~WireCarrier() {
    stop_ = true;
    thread_.join();
}

Process::Process(const std::string &exe, const Options &options) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (options.input_pipe && pipe2(in, O_CLOEXEC) != 0) {
        Fail("pipe2");
    }
    int out_fd;
    if (options.output_file.empty()) {
        if (pipe2(out, O_CLOEXEC) != 0) {
            Fail("pipe2");
        }
        out_fd = out[1];
    } else {
        out_fd = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_fd < 0) {
            Fail("open output file");
        }
    }
    // Everything the child needs is made here: the test runs threads, so between fork
    // and exec the child may only make calls that are safe there, and nothing that
    // allocates. WIRE_TEST_WRAPPER runs the program under another, such as valgrind.
    std::vector<std::string> words;
    const char *wrapper = getenv("WIRE_TEST_WRAPPER");
    if (options.wrap && wrapper != nullptr) {
        // Split at white space with no regard to quotes: a wrapper of "valgrind -q" gives two
        // words, and the program and its arguments follow them.
        std::istringstream split(wrapper);
        for (std::string word; split >> word;) {
            words.push_back(word);
        }
    }
    words.push_back(exe);
    words.insert(words.end(), options.args.begin(), options.args.end());
    // execve does not search PATH, so a bare name is looked up here, before the fork.
    const std::string path =
        words[0].find('/') != std::string::npos ? words[0] : FindProgram(words[0]);
    if (path.empty()) {
        throw std::runtime_error(words[0] + ": not found on PATH");
    }
    // These pointers lead into the strings of words, which must not change or grow until the exec.
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = EnvironmentWith(options.env);
    std::vector<char *> envp;
    for (std::string &setting : environment) {
        envp.push_back(&setting[0]);
    }
    envp.push_back(nullptr);
    struct rlimit files = {};
    if (options.extra_descriptors > 0) {
        getrlimit(RLIMIT_NOFILE, &files);
        // Leaves 64 descriptors to spare: 1000 extra ones need a soft limit of 1064, and a limit
        // already higher is kept.
        files.rlim_cur = std::max<rlim_t>(files.rlim_cur, options.extra_descriptors + 64);
    }
    const char *input_file = options.input_file.c_str();
    const char *error_file = options.error_file.empty() ? nullptr : options.error_file.c_str();
    const char *cwd = options.cwd.c_str();
    struct sigaction by_default = {};
    by_default.sa_handler = SIG_DFL;
    struct sigaction ignored = {};
    ignored.sa_handler = SIG_IGN;

    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        Fail("fork");
    }
    if (pid_ == 0) {
        int in_fd = options.input_pipe ? in[0] : open(input_file, O_RDONLY);
        // The copies dup2 makes on 0 and 1 lack close-on-exec, so they outlive the exec. A failed
        // open gives -1, which dup2 refuses, and the test sees exit status 127.
        if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || chdir(cwd) != 0) {
            _exit(127);
        }
        if (error_file != nullptr) {
            int err_fd = open(error_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err_fd < 0 || dup2(err_fd, 2) < 0) {
                _exit(127);
            }
        }
        // The program must start with only its three standard streams open, and with
        // the signals a shell may have ignored or blocked back to their defaults.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
            sigaction(sig, &by_default, nullptr);
        }
        // Must follow the loop above, which has just put SIGPIPE back to its default.
        if (options.ignore_sigpipe) {
            sigaction(SIGPIPE, &ignored, nullptr);
        }
        if (options.extra_descriptors > 0) {
            // A bare system call, with the limit worked out before the fork.
            setrlimit(RLIMIT_NOFILE, &files);
            // Comes after close_range, which would close these again, and without O_CLOEXEC, so
            // that the program inherits them.
            for (int i = 0; i < options.extra_descriptors; ++i) {
                if (open("/dev/null", O_RDONLY) < 0) {
                    _exit(127);
                }
            }
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (options.input_pipe) {
        close(in[0]);
        input_ = in[1];
    }
    // While the parent held this write end, the output pipe would never reach end of file.
    close(out_fd);
    if (options.output_file.empty()) {
        output_fd_ = out[0];
        fcntl(output_fd_, F_SETFL, fcntl(output_fd_, F_GETFL) | O_NONBLOCK);
    }
}

Process::~Process() {
    // Ended as a user ends it, so it gives back its lock file; killed if it will not go.
    if (!reaped_) {
        kill(pid_, SIGTERM);
        // A program stopped by Pause does not act on SIGTERM until it is continued.
        kill(pid_, SIGCONT);
        Wait(milliseconds(3000));
    }
    CloseInput();
    CloseOutput();
}

void Process::WriteInput(const std::string &bytes) const {
    WriteAll(input_, bytes);
}

bool Process::TryWriteInput(const std::string &bytes) const {
    return TryWriteAll(input_, bytes);
}

void Process::CloseInput() {
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

bool Process::ReadOutputUntil(const std::function<bool(const std::string &)> &done,
                              milliseconds deadline) {
    auto until = Clock::now() + deadline;
    // done sees everything collected so far, earlier calls included, so text that has already come
    // ends the wait without a read.
    while (!done(output_) && output_fd_ >= 0 && WaitReadable(output_fd_, until)) {
        if (!ReadSome(output_fd_, output_)) {
            break;
        }
    }
    return done(output_);
}

bool Process::ReadOutputContaining(const std::string &text, milliseconds deadline) {
    return ReadOutputUntil(
        [&text](const std::string &out) { return out.find(text) != std::string::npos; }, deadline);
}

void Process::ReadOutputFor(milliseconds period) {
    ReadOutputUntil([](const std::string &) { return false; }, period);
}

void Process::CloseOutput() {
    if (output_fd_ >= 0) {
        close(output_fd_);
        output_fd_ = -1;
    }
}

void Process::Signal(int sig) const {
    kill(pid_, sig);
}

void Process::Pause() const {
    kill(pid_, SIGSTOP);
    int status = 0;
    // WUNTRACED makes waitpid report a stop as well as an end; kill alone returns before the
    // program has surely stopped.
    while (waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status)) {
    }
}

void Process::Resume() const {
    kill(pid_, SIGCONT);
}

int Process::Wait(milliseconds deadline) {
    if (!Eventually([this] { return Ended(); }, deadline, milliseconds(5))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        // status_ is still -1 here, so a later Wait gives -1 again.
        reaped_ = true;
        return -1;
    }
    return status_;
}

bool Process::Ended() {
    int status;
    // Once reaped, the PID may belong to another process, so waitpid is not called again.
    if (!reaped_ && waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // A program ended by SIGTERM, signal 15, gives 143, as a shell reports it.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return reaped_;
}

long CpuTicks(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name, field 2, may hold spaces and parentheses, so counting starts after the
    // last ')', at field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) { // utime, stime
            ticks += std::stol(field);
        }
    }
    return ticks;
}

bool CanOpen(int count) {
    struct rlimit files;
    return getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_max >= static_cast<rlim_t>(count);
}

std::string ReadFile(const std::string &path) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Flushed here so that an error in writing the buffered bytes is caught too.
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())).flush()) {
        Fail("write " + path);
    }
}

std::string PidText(pid_t pid) {
    char text[16];
    snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

pid_t DeadPid() {
    pid_t child = fork();
    if (child < 0) {
        Fail("fork");
    }
    if (child == 0) {
        // _exit skips the exit handlers and stdio buffers the child copied from the test.
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return child;
}

std::string FindProgram(const std::string &program) {
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry in PATH stands for the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string> &settings) {
    auto name = [](const std::string &setting) { return setting.substr(0, setting.find('=')); };
    std::vector<std::string> environment;
    for (char **setting = environ; *setting != nullptr; ++setting) {
        bool replaced = false;
        for (const std::string &own : settings) {
            // Whole names are compared: "PATH=/x" replaces PATH but leaves PATH_INFO alone.
            replaced = replaced || name(own) == name(*setting);
        }
        if (!replaced) {
            environment.push_back(*setting);
        }
    }
    environment.insert(environment.end(), settings.begin(), settings.end());
    return environment;
}

bool Eventually(const std::function<bool()> &holds, milliseconds deadline, milliseconds poll) {
    auto until = Clock::now() + deadline;
    while (!holds()) {
        if (Clock::now() >= until) {
            // One last look, since the condition may have come true after the previous check.
            return holds();
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace wiretest
