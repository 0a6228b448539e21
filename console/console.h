// SPDX-License-Identifier: MIT
// console.h - what both programs do at their console: their own standard streams kept
// apart from the port and checked, the command line read and answered, the port opened
// and reported, the worker started and waited for, and the last words on every way a
// program ends.
//
// A program started with a standard stream closed would otherwise see its port open
// in that slot, and print onto the line or read its input from it. And standard output
// that cannot be written (a full disk, /dev/full, a pipe whose reader is gone) must end
// the program at once, so a capture holds an exact prefix of what was printed and the
// exit status tells.
//
// What a program holds beyond its process (a lock file) is given back however it ends:
// exit, the output failure, and SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGQUIT, after
// which the signal is raised again so the shell still sees the program ended by it.
//
// Exit statuses: 0 on success, help and version; 1 when a session ends on a failure, a
// standard stream cannot be given /dev/null, or the worker cannot be started or waited
// for; 2 on misuse; 255 when the port is refused (the program's own choice).
#ifndef CONSOLE_H
#define CONSOLE_H

#include "command_line/command_line.h"
#include "port/port.h"

#include <signal.h>
#include <stdint.h>

// The steps every program starts with: opens /dev/null on each of descriptors 0, 1
// and 2 that is closed (ending the program with status 1, and the reason on standard
// error if it is open, when /dev/null cannot be opened), then reads the command line
// into chosen from the build's defaults, device and baud, and answers what is not a
// run: the help (showing the defaults) or the version on standard output, status 0;
// misuse as "<program>: <reason>" and a hint to try --help on standard error, status 2;
// -L, the ports listed (ConsoleListPorts) and its status. Returns only when the program
// is to open its port. defaults is a second object of chosen's own type, as it was made:
// it gets the same device and baud, and is what the help shows.
void ConsoleStart(int argc, char **argv, const CommandLineProgram &program, const char *device,
                  unsigned long baud, CommandLine &chosen, CommandLine &defaults);

// The request for the port chosen names, for role.
PortRequest ConsoleRequest(const CommandLine &chosen, PortRole role);

// Makes release (async-signal-safe, harmless to call twice) run at every end of the
// process: exit, ConsoleFlushOrEnd's, and the signals above where they are not ignored
// (a signal the shell left ignored stays so). Each release asked for runs, in the order
// asked, once a call; a few are kept (the port's, the console's).
void ConsoleAtEveryEnd(void (*release)());

// From now on SIGINT and SIGTERM set *stop (to the signal's number) instead of ending
// the program, and interrupt the call the worker waits in (EINTR), so it can end its run
// its own way. The port's writes and waits give up on it as well (PortStopOn).
void ConsoleStopOn(volatile sig_atomic_t *stop);

// Tells the user what came of opening the port at path: "fd====> N\n" on standard
// output with what open() gave, then on standard error a note for a lock directory
// that could not be used or a stale lock taken over, and the reason for a refusal as
// "<program>: <path>: <reason>\n":
//   kOpenFailed    the system's text, "Permission denied"
//   kInUse         "in use by process <pid>", or "in use" when the holder is unknown, or
//                  "in use: LCK..<name> is no regular file" / "in use: LCK..<name>
//                  cannot be read (<the system's text>)" for a lock file name that
//                  holds something else
//   kNotATerminal  "not a terminal"
//   kPastLimit     "port descriptor past FD_SETSIZE"
//   kCannotRun     "port cannot run at <baud> baud", with " (nearest <rate>)" where the
//                  port tells the rate it can run nearest to it
//   kCannotTake    "port cannot take <setting>", the setting it refused in the frame
//                  table's words ("7 data bits", "even parity", "2 stop bits",
//                  "hardware flow control") or a modem-control setting's
//                  (PortModemRefusal: "DTR on", "DTR off", "RTS on", "RTS off",
//                  "RS-485", "a break"); "port cannot take its settings" when the
//                  port names none
//   kNoModemLines  "port has no modem-control lines"
//                  These three end with ", and its settings could not be put back:
//                  <the system's text>" when the port's settings could not be put back.
//   kGone          "port gone during set-up: <the system's text>"
//   kRemoteFailed  the reason a port on another machine gives: "cannot connect:
//                  Connection refused", "refused by the device server: <its text>",
//                  "device server did not answer SET-BAUDRATE", "protocol error: ..."
// Without descriptor_line the "fd====> N" line is left out.
void ConsoleReportPort(const char *program, const PortRequest &request, const PortResult &result,
                       bool descriptor_line = true);

// A program's way to its port: makes PortRelease run at every end, opens the port
// (PortOpen) and reports what came of it (ConsoleReportPort).
PortResult ConsoleOpenPort(const char *program, const PortRequest &request,
                           bool descriptor_line = true);

// Starts worker(session) on a thread of its own, calls started(thread, session) (if
// any) with standard output held, so what it prints comes before anything the worker
// prints, and waits for the worker. The signals sent to the process are held off in
// this thread from before the worker starts, so they all reach the worker. A worker that cannot be
// started or waited for ends the program with status 1: the thread error on standard output (not
// when quiet) and the reason on standard error. Gives 0 once the worker has ended.
int ConsoleRunWorker(const char *program, void *(*worker)(void *), void *session, bool quiet,
                     void (*started)(uintmax_t thread, void *session) = nullptr);

// Flushes standard output. If that fails, or any earlier write to it failed, writes
// "output error\n" to standard error (only once, whichever thread gets there first)
// and ends the process at once with status 1, without flushing anything else.
void ConsoleFlushOrEnd();

// The columns of the terminal at fd (TIOCGWINSZ where the system has it), else COLUMNS,
// else 80.
int ConsoleColumns(int fd);

// A block of lines drawn in place on standard output, a terminal. ConsoleDrawAbove
// moves the cursor up over the lines of the block drawn before; ConsoleDrawLine writes
// a line of the block, after "\r\033[K" (the line cleared) where over is set, cut to
// the terminal's width less one so it never wraps and the block keeps its height.
void ConsoleDrawAbove(size_t lines);
void ConsoleDrawLine(const char *line, bool over);

// Prints the ports this system has (PortListEach), one a line, the fields separated by
// two spaces: the path, its driver, for a USB adapter its maker's and product's names
// (as one field, "maker product") and its /dev/serial/by-id name where there is one, and
// "in use by process N" where a lock is held ("in use: LCK..<name> is no regular file"
// where something else stands at its lock file name). Empty fields are left out. Gives the exit
// status: 0, or 1 when the platform cannot list its ports ("<program>: cannot list the
// ports here: no /sys/class/tty\n" on standard error, or with the system's text).
int ConsoleListPorts(const char *program, const char *sys_root, const char *dev_root,
                     const char *lock_dir);

#endif
