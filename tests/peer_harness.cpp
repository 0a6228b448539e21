// SPDX-License-Identifier: MIT
#include "peer_harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wiretest {

namespace {

// What /proc/<pid>/stat says after the command's name: state, ppid, pgrp, session...
std::vector<std::string> StatFields(const std::string &pid) {
    std::string stat = ReadFile("/proc/" + pid + "/stat");
    std::vector<std::string> fields;
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        return fields;
    }
    std::istringstream split(stat.substr(name_end + 1));
    for (std::string field; fields.size() < 4 && split >> field;) {
        fields.push_back(field);
    }
    return fields;
}

// The names of the entries of a directory under /proc; empty when it cannot be read.
std::vector<std::string> Entries(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (struct dirent *entry = readdir(dir)) {
        names.push_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

} // namespace

TerminalSession::TerminalSession(const std::vector<std::string> &argv, const std::string &cwd,
                                 const std::vector<std::string> &env) {
    // Everything the child needs is made here: the test runs threads, so the child only
    // calls what is safe after a fork.
    std::vector<std::string> environment = EnvironmentWith(env);
    std::vector<std::string> words = argv;
    std::vector<char *> args;
    for (std::string &word : words) {
        args.push_back(&word[0]);
    }
    args.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &setting : environment) {
        envp.push_back(&setting[0]);
    }
    envp.push_back(nullptr);

    struct winsize size = {24, 80, 0, 0};
    fflush(nullptr);
    // A new session whose controlling terminal, and standard streams, are the slave.
    pid_ = forkpty(&terminal_, nullptr, nullptr, &size);
    if (pid_ < 0) {
        throw std::runtime_error(std::string("forkpty: ") + strerror(errno));
    }
    if (pid_ == 0) {
        if (chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        syscall(SYS_close_range, 3U, ~0U, 0U);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
            signal(sig, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    // The program must never block on a full screen.
    reader_ = std::thread([this] {
        while (!stop_) {
            struct pollfd ready = {terminal_, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(terminal_, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> hold(screen_mutex_);
                screen_.append(buf, static_cast<size_t>(n));
            } else if (!(n < 0 && (errno == EINTR || errno == EAGAIN))) {
                break; // EIO: nobody has the terminal open any more
            }
        }
    });
}

TerminalSession::~TerminalSession() {
    // Killed: ending by a signal a program handles takes minicom and cu seconds of
    // hanging up, and picocom and screen ignore SIGHUP.
    KillAll(SIGKILL);
    if (!reaped_) {
        waitpid(pid_, nullptr, 0);
    }
    stop_ = true;
    reader_.join();
    close(terminal_);
}

std::string TerminalSession::Screen() const {
    std::lock_guard<std::mutex> hold(screen_mutex_);
    return screen_;
}

bool TerminalSession::ScreenContaining(const std::string &text, milliseconds deadline) const {
    return Eventually([&] { return Screen().find(text) != std::string::npos; }, deadline);
}

int TerminalSession::Wait(milliseconds deadline) {
    Eventually([this] { return Ended(); }, deadline);
    return reaped_ ? status_ : -1;
}

bool TerminalSession::Ended() {
    int status;
    if (!reaped_ && waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return reaped_;
}

void TerminalSession::KillAll(int sig) {
    if (!reaped_) {
        kill(-pid_, sig); // once reaped, its PID may be another's
    }
    for (pid_t member : SessionMembers(pid_)) {
        kill(member, sig);
    }
    // The leader is our child: reaped here, so it leaves no zombie that a lock file's
    // PID would still name.
    Eventually([this] { return Ended() && SessionMembers(pid_).empty(); });
}

bool TerminalSession::HasOpen(dev_t rdev) const {
    for (pid_t member : SessionMembers(pid_)) {
        std::string fds = "/proc/" + std::to_string(member) + "/fd";
        for (const std::string &fd : Entries(fds)) {
            struct stat st;
            if (fd[0] != '.' && stat((fds + "/" + fd).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                st.st_rdev == rdev) {
                return true;
            }
        }
    }
    return false;
}

std::vector<pid_t> SessionMembers(pid_t sid) {
    std::vector<pid_t> members;
    for (const std::string &name : Entries("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::vector<std::string> fields = StatFields(name);
        if (fields.size() == 4 && fields[0] != "Z" && fields[3] == std::to_string(sid)) {
            members.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return members;
}

bool ProcessAlive(pid_t pid) {
    if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) {
        return false;
    }
    std::vector<std::string> fields = StatFields(std::to_string(pid));
    return fields.empty() || fields[0] != "Z";
}

pid_t LockFilePid(const std::string &path) {
    std::string text = ReadFile(path);
    char *end = nullptr;
    long pid = strtol(text.c_str(), &end, 10);
    return end != text.c_str() && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

std::vector<pid_t> ExclusiveFlockHolders(const std::string &path) {
    std::vector<pid_t> holders;
    struct stat file;
    if (stat(path.c_str(), &file) != 0) {
        return holders;
    }
    // "1: FLOCK  ADVISORY  WRITE 3786 00:1b:3 0 EOF": the device in hex, the inode.
    std::istringstream locks(ReadFile("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
        std::istringstream split(line);
        std::string number, kind, mode, access, pid, where;
        split >> number >> kind >> mode >> access >> pid >> where;
        unsigned major_number = 0, minor_number = 0;
        unsigned long inode = 0;
        if (kind == "FLOCK" && access == "WRITE" &&
            sscanf(where.c_str(), "%x:%x:%lu", &major_number, &minor_number, &inode) == 3 &&
            major_number == major(file.st_dev) && minor_number == minor(file.st_dev) &&
            inode == file.st_ino) {
            holders.push_back(static_cast<pid_t>(std::stol(pid)));
        }
    }
    return holders;
}

bool TerminalExclusive(int fd) {
    int exclusive = 0;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

} // namespace wiretest
