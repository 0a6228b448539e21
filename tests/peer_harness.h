// SPDX-License-Identifier: MIT
// Other programs on our port: the terminal programs a person runs on a serial line
// (picocom, tio, minicom, cu, screen), each in a session of its own with a
// pseudo-terminal for its screen and keyboard, and what the system shows of the locks a
// port's users take (UUCP lock files, flock, exclusive mode, open descriptors).
#ifndef PEER_HARNESS_H
#define PEER_HARNESS_H

#include "pty_harness.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace wiretest {

// Where the programs keep their UUCP lock files.
const std::string kLockDir = "/var/lock";

// A terminal program run as from a terminal of its own: a new session whose controlling
// terminal is a pseudo-terminal the harness reads (and nobody types on), in cwd, with
// env ("NAME=value") added to the test's environment. Killed at destruction, with every
// process of its session: a lock file it leaves is the caller's to remove.
class TerminalSession {
  public:
    TerminalSession(const std::vector<std::string> &argv, const std::string &cwd,
                    const std::vector<std::string> &env);
    ~TerminalSession();
    TerminalSession(const TerminalSession &) = delete;
    TerminalSession &operator=(const TerminalSession &) = delete;

    // The program's PID, which is also its session's and process group's.
    pid_t pid() const {
        return pid_;
    }
    // Everything the program has written to its terminal so far.
    std::string Screen() const;
    // Waits until the screen shows text; false at the deadline.
    bool ScreenContaining(const std::string &text, milliseconds deadline = kDeadline) const;
    // The exit status, 128 + the signal for a killed program, or -1 if it is still
    // running at the deadline.
    int Wait(milliseconds deadline = kDeadline);
    bool Ended();
    // Sends sig to every process of the session, and waits until none is left.
    void KillAll(int sig);
    // Whether a process of the session has the device rdev open.
    bool HasOpen(dev_t rdev) const;

  private:
    pid_t pid_ = -1;
    int terminal_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex screen_mutex_;
    std::string screen_;
    std::thread reader_;
};

// The PIDs of the live processes of session sid (zombies left out).
std::vector<pid_t> SessionMembers(pid_t sid);

bool ProcessAlive(pid_t pid);

// The PID a UUCP lock file names (ten ASCII digits and a newline, or a binary int);
// 0 when there is no such file or it names none.
pid_t LockFilePid(const std::string &path);

// The PIDs holding an exclusive flock on the file at path (/proc/locks).
std::vector<pid_t> ExclusiveFlockHolders(const std::string &path);

// Whether the terminal fd is open on is in exclusive mode (TIOCEXCL).
bool TerminalExclusive(int fd);

} // namespace wiretest

#endif
