// SPDX-License-Identifier: MIT
// link_junit.h - the JUnit report of wirelisten --test --junit FILE, for a CI server
// (Jenkins' JUnit plugin, GitLab's unit test reports): one testcase a receiving port.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <testsuites tests="2" failures="1" errors="0" time="600.512">
//     <testsuite name="wirelisten --test" tests="2" failures="1" errors="0"
//      time="600.512" timestamp="2027-01-04T03:02:07" hostname="lab1">
//       <testcase name="/dev/ttyUSB1" classname="wirelisten.link" time="600.412">
//         <system-out>source: /dev/ttyUSB0 (this machine)
//   </system-out>
//       </testcase>
//       <testcase name="/dev/ttyUSB3" classname="wirelisten.link" time="600.498">
//         <failure message="lost 12, ..." type="link">lost 12, ...</failure>
//         <system-out>source: /dev/ttyUSB2 (this machine)
//   (the port's lines)</system-out>
//       </testcase>
//     </testsuite>
//   </testsuites>
//
// (one testsuite tag, on one line). A port that passed has no child but its source; one
// that failed has <failure type="link">, one that could not be opened or went <error
// type="port">, each with its message as the attribute and as the text (GitLab shows
// the text, Jenkins the attribute), and the lines spooled for it. The timestamp is the
// run's start in local time with no offset from UTC, as Ant and Jenkins write it; the
// times are seconds to the millisecond; the hostname is "localhost" where the system
// gives none.
//
// Every name and text is escaped for XML: &, <, > and " as entities, tab, LF and CR in an
// attribute (and CR in text) as character references, so a parser gives them back as
// they were, and each byte that XML 1.0 cannot carry (a control byte other than tab, LF
// and CR, a byte of no UTF-8 character or of an overlong, surrogate, U+FFFE, U+FFFF or
// past U+10FFFF one) as '?'. So any port name or text gives a well-formed file.
//
// Each port's lines are spooled during the run to a temporary file (tmpfile()), so the
// program's memory stays as it was at the start however long the run. A port keeps its
// first kJunitHeadBytes and its last kJunitTailBytes of lines, and where more came, a
// line "... N lines left out ..." stands between them: so the spool, and the report of
// kJunitMostPorts failing ports, stay within a few megabytes (GitLab takes no file over
// 30 MB). Where the spool cannot keep a line (a full disk), it keeps no more, and the
// <system-out> of each port that did not pass ends "(the lines could not all be kept:
// REASON)".
//
// The report is written to a new file beside FILE (FILE, a dot, and a suffix of its own,
// made with mode 0666 less the umask), flushed to the disk, and renamed over FILE. A
// symbolic link at FILE is replaced, not followed; anything else at FILE that is not a
// regular file (a directory, a FIFO, a device) is left alone and refused. Where the file
// cannot be written, the new file is removed and FILE is as it was.
#ifndef LINK_JUNIT_H
#define LINK_JUNIT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

const size_t kJunitMostPorts = 64;
const uint64_t kJunitHeadBytes = uint64_t{128} * 1024; // of a port's lines, kept from the first
const uint64_t kJunitTailBytes = uint64_t{128} * 1024; // and up to the last

// What the spool keeps of one port's lines.
struct JunitSpooled {
    uint64_t lines = 0;      // every line the port had
    uint64_t head_bytes = 0; // kept from the first line on
    uint64_t head_lines = 0;
    uint64_t tail_bytes = 0; // written round the port's tail since its head filled
};

// A report under way: FILE, and the lines of its ports.
struct JunitReport {
    const char *path = nullptr; // FILE
    FILE *spool = nullptr;
    int spool_error = 0; // the first write to the spool that failed: it keeps no more
    size_t ports = 0;
    JunitSpooled spooled[kJunitMostPorts];
};

// How a port's run ended.
enum class JunitVerdict {
    kPassed,
    kFailed, // the test failed: <failure>
    kError,  // the port could not be opened, or went: <error>
};

// What the report says of one port.
struct JunitPort {
    const char *name = nullptr;   // the DEVICE as given
    const char *source = nullptr; // "/dev/ttyUSB2 (this machine)"; null or empty: none
    JunitVerdict verdict = JunitVerdict::kPassed;
    const char *message = nullptr; // a failure's counts and reason, or why the port failed
    double seconds = 0;            // the port's time in the run
};

// What the report says of the whole run.
struct JunitRun {
    time_t started = 0; // the wall clock at the run's start
    double seconds = 0; // the run's length
};

// Makes *report ready for ports ports (at most kJunitMostPorts) to be written to path at
// the end: the spool made, and a file made and removed beside path, so a directory that
// cannot take one is found before the run. True, or false with *why the reason (the
// system's text, or "not a regular file").
bool JunitOpen(JunitReport *report, const char *path, size_t ports, const char **why);

// Keeps len bytes of text, whole lines of port's (a newline is added where the last has
// none), for its <system-out>. A port past the report's, or a spool that failed, keeps
// nothing.
void JunitSpool(JunitReport *report, size_t port, const char *text, size_t len);

// Writes the whole report, ports[0] to ports[report->ports - 1], to report->path, the
// lines spooled for each port that did not pass read back into its <system-out>. True,
// or false with *why the reason, and report->path left as it was.
bool JunitWrite(const JunitReport &report, const JunitRun &run, const JunitPort *ports,
                const char **why);

// Gives the spool back.
void JunitClose(JunitReport *report);

#endif
